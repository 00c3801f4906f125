// Costs of the PostgreSQL store, on a database of its own created for the run and dropped
// after it. The server comes from VELLICOR_BENCH_DSN, else VELLICOR_TEST_DSN (a role that may
// create databases); scripts/test's throwaway server runs with fsync off, so figures taken
// there leave out the disk's flush time.
//
//   IssueReceipt/threads:N  receipts issued through one action gateway over the store: head
//                           read, link hash, and the receipt with its new head in one
//                           statement; N threads share one organisation's lock
//   IssueReceiptOrgs/org_per_thread:0|1/threads:8
//                           8 threads issuing for one organisation, or each for its own
//   IssueWhileAnotherOrgVerifies
//                           p50/p99 of one organisation's issue while 32 threads loop on
//                           verifying another organisation's 10,000-receipt chain
//   AuthLookup/mem|pg       what an authenticated request asks of its store: the key-id
//                           lookup and the last-use stamp (the bcrypt comparison, the same
//                           for every store, is left out)
//   Authenticate/mem|pg     one whole authentication by an agent secret, bcrypt included
//   DecideApproval          an operator settling a pending approval through the action
//                           gateway: the record read and the verdict written
//   RoundTrip               "SELECT 1" through the pool: the floor under every statement

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "base/time.h"
#include "gateway/gateway.h"
#include "identity/mem_store.h"
#include "identity/secrets.h"
#include "percentiles.h"
#include "store/migrations.h"
#include "store/pg_store.h"

namespace vellicor::store {
namespace {

const std::string kOrg = "org_bench001";

std::string Quote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// WithDatabase rewrites a connection string (either libpq form) to name dbname.
std::string WithDatabase(const std::string& dsn, const std::string& dbname) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    if (err) PQfreemem(err);
    return "";
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string(o->keyword) == "dbname" || o->val == nullptr) continue;
    out += std::string(o->keyword) + "=" + Quote(o->val) + " ";
  }
  PQconninfoFree(opts);
  return out + "dbname=" + Quote(dbname);
}

// Env is the run's scratch database and the store over it.
struct Env {
  std::string admin, name, error;
  std::shared_ptr<Pool> pool;
  std::shared_ptr<PGStore> store;

  ~Env() {
    if (name.empty()) return;
    if (pool) pool->Close();
    // Best effort: a database left behind is dropped with the test cluster.
    if (auto c = Conn::Connect(admin)) (void)(*c)->Exec("DROP DATABASE " + name + " WITH (FORCE)");
  }
};

Env& TheEnv() {
  static Env env = [] {
    Env e;
    const char* dsn = std::getenv("VELLICOR_BENCH_DSN");
    if (dsn == nullptr) dsn = std::getenv("VELLICOR_TEST_DSN");
    if (dsn == nullptr) {
      e.error = "set VELLICOR_BENCH_DSN or VELLICOR_TEST_DSN";
      return e;
    }
    e.admin = dsn;
    auto admin = Conn::Connect(e.admin);
    if (!admin) {
      e.error = admin.error();
      return e;
    }
    e.name = "vb_" + base::RandomHex(8).value_or("0");
    if (auto r = (*admin)->Exec("CREATE DATABASE " + e.name); !r) {
      e.error = r.error();
      e.name.clear();
      return e;
    }
    auto pool = Open(WithDatabase(e.admin, e.name));
    if (!pool) {
      e.error = pool.error();
      return e;
    }
    e.pool = *pool;
    e.store = NewPGStore(e.pool);
    return e;
  }();
  return env;
}

PGStore* StoreOrSkip(benchmark::State& state) {
  Env& env = TheEnv();
  if (!env.store) state.SkipWithError(env.error.c_str());
  return env.store.get();
}

struct ReceiptInput {
  protocol::ActionRequest action;
  protocol::PolicyDecision decision;
  protocol::ExecutionResult result;
};

ReceiptInput Input() {
  ReceiptInput in;
  protocol::ActionRequest& a = in.action;
  a.SchemaVersion = "vellicor/v0";
  a.ID = "act_action000001";
  a.OrganizationID = kOrg;
  a.SessionID = "sess_session0001";
  a.TaskID = "task_task000001";
  a.Tool = "git";
  a.Operation = "status";
  a.Arguments = protocol::Json::object();
  a.Target.Kind = "command";
  a.Target.Identifier = "acme/app";
  a.Target.Environment = "prod";
  a.IdempotencyKey = "123e4567-e89b-12d3-a456-426614174000";
  a.CreatedAt = "2025-03-01T09:00:00Z";
  protocol::PolicyDecision& d = in.decision;
  d.SchemaVersion = "vellicor/v0";
  d.OrganizationID = kOrg;
  d.ActionID = a.ID;
  d.Decision = "ALLOW";
  d.ReasonCode = "ALLOWED";
  d.Why = "allowed";
  d.Policy = {"pol_bench0001", "v1", ""};
  d.CreatedAt = "2025-03-01T09:00:00Z";
  in.result = {a.ID, std::string(64, 'b'), "executed", "ok", "2025-03-01T09:00:01Z"};
  return in;
}

gateway::Gateway* SharedGateway(PGStore* store) {
  static std::shared_ptr<PGStore> s(store, [](PGStore*) {});
  static auto gw = gateway::NewWithStores(base::SystemClock(), gateway::ApprovalTTL, s, s);
  return gw.get();
}

void BM_IssueReceipt(benchmark::State& state) {
  PGStore* store = StoreOrSkip(state);
  if (store == nullptr) return;
  gateway::Gateway* gw = SharedGateway(store);
  const ReceiptInput in = Input();
  const identity::Identity caller{kOrg, "agent_bench001", false, "", "akey_1"};
  for (auto _ : state) {
    auto r = gw->IssueReceipt(caller, "", in.action, in.decision, std::nullopt, in.result);
    if (!r) {
      state.SkipWithError(r.error().ErrorText().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IssueReceipt)->Threads(1)->Threads(4)->UseRealTime();

// Receipts issued by 8 threads at once; arg 0: all for one organisation, 1: each thread for an
// organisation of its own. Organisations serialise only their own receipts, so the second should
// run several times the first.
void BM_IssueReceiptOrgs(benchmark::State& state) {
  PGStore* store = StoreOrSkip(state);
  if (store == nullptr) return;
  gateway::Gateway* gw = SharedGateway(store);
  const ReceiptInput in = Input();
  const std::string org = state.range(0) == 0
                              ? std::string(kOrg)
                              : "org_benchorg" + std::to_string(state.thread_index());
  const identity::Identity caller{org, "agent_bench001", false, "", "akey_1"};
  for (auto _ : state) {
    auto r = gw->IssueReceipt(caller, "", in.action, in.decision, std::nullopt, in.result);
    if (!r) {
      state.SkipWithError(r.error().ErrorText().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IssueReceiptOrgs)
    ->ArgName("org_per_thread")
    ->Arg(0)
    ->Arg(1)
    ->Threads(8)
    ->UseRealTime();

// One organisation's receipt issue while 32 threads loop on verifying the chain of another
// organisation that holds 10,000 receipts; reports the issue's p50 and p99 in microseconds.
void BM_IssueWhileAnotherOrgVerifies(benchmark::State& state) {
  PGStore* store = StoreOrSkip(state);
  if (store == nullptr) return;
  gateway::Gateway* gw = SharedGateway(store);
  const ReceiptInput in = Input();
  const identity::Identity big{"org_bigchain01", "agent_bench001", false, "", "akey_1"};
  const identity::Identity caller{"org_quietorg01", "agent_bench001", false, "", "akey_1"};
  auto held = gw->Receipts(big);
  if (!held) {
    state.SkipWithError(held.error().ErrorText().c_str());
    return;
  }
  for (size_t n = held->size(); n < 10000; ++n) {
    if (!gw->IssueReceipt(big, "", in.action, in.decision, std::nullopt, in.result)) {
      state.SkipWithError("filling the large chain failed");
      return;
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<long> verified{0};
  std::vector<std::thread> verifiers;
  for (int i = 0; i < 32; ++i) {
    verifiers.emplace_back([&] {
      while (!stop.load()) {
        if (gw->VerifyChain(big)) verified.fetch_add(1);
      }
    });
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = gw->IssueReceipt(caller, "", in.action, in.decision, std::nullopt, in.result);
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().ErrorText().c_str());
      break;
    }
  }
  stop = true;
  for (auto& t : verifiers) t.join();
  bench::ReportPercentiles(state, us);
  state.counters["verifications"] = static_cast<double>(verified.load());
}
BENCHMARK(BM_IssueWhileAnotherOrgVerifies)->UseRealTime()->MinTime(5);

// CredentialStore is arg 0: memory, 1: PostgreSQL.
identity::Store* CredentialStore(benchmark::State& state) {
  static identity::MemStore mem;
  if (state.range(0) == 0) return &mem;
  return StoreOrSkip(state);
}

void BM_AuthLookup(benchmark::State& state) {
  identity::Store* store = CredentialStore(state);
  if (store == nullptr) return;
  const std::string kid = "akey_lookup" + std::to_string(state.range(0));
  if (auto put = store->PutCredential(
          identity::Credential{kid, kOrg, "agent_bench001", "hash", base::Now(), {}, false});
      !put) {
    state.SkipWithError(put.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto hit = store->GetCredential(kid);
    benchmark::DoNotOptimize(hit);
    auto touched = store->TouchCredential(kid);
    benchmark::DoNotOptimize(touched);
  }
}
BENCHMARK(BM_AuthLookup)->ArgName("pg")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Authenticate(benchmark::State& state) {
  identity::Store* store = CredentialStore(state);
  if (store == nullptr) return;
  auto minted = identity::MintAgentSecret();
  if (!minted) {
    state.SkipWithError(minted.error().c_str());
    return;
  }
  if (auto put = store->PutCredential(identity::Credential{
          minted->KeyID, kOrg, "agent_bench001", minted->Hash, base::Now(), {}, false});
      !put) {
    state.SkipWithError(put.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto id = identity::Authenticate(*store, minted->Secret, "");
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_Authenticate)->ArgName("pg")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DecideApproval(benchmark::State& state) {
  PGStore* store = StoreOrSkip(state);
  if (store == nullptr) return;
  gateway::Gateway* gw = SharedGateway(store);
  const identity::Identity op{kOrg, "", true, "bench-operator", ""};
  gateway::ApprovalRecord rec;
  protocol::ApprovalRequest& r = rec.Request;
  r.SchemaVersion = "vellicor/v0";
  r.OrganizationID = kOrg;
  r.ActionID = "act_action000001";
  r.BindingDigest = std::string(64, 'a');
  r.RequestedBy = "agent_bench0001";
  r.Reason = "Needs review";
  r.CreatedAt = base::FormatRFC3339(base::NowUTC());
  r.ExpiresAt = base::FormatRFC3339(base::NowUTC().Add(std::chrono::hours(1)));
  rec.Status = std::string(gateway::StatusPending);
  static int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    char id[32];
    std::snprintf(id, sizeof id, "appr_bench%012lld", static_cast<long long>(n++));
    r.ID = id;
    if (auto st = store->PutApproval(kOrg, r.ID, rec); !st) {
      state.SkipWithError(st.error().c_str());
      break;
    }
    state.ResumeTiming();
    auto d = gw->Decide(op, r.ID, true, "");
    if (!d) {
      state.SkipWithError(d.error().Why.c_str());
      break;
    }
  }
}
BENCHMARK(BM_DecideApproval)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RoundTrip(benchmark::State& state) {
  if (StoreOrSkip(state) == nullptr) return;
  Pool& pool = *TheEnv().pool;
  for (auto _ : state) {
    auto r = pool.Exec("SELECT 1");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vellicor::store

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
