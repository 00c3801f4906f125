// Operator console costs: the overview page of an organisation with 10,000 receipts (store
// counts, approval list, chain verification, all four anomaly detectors and rendering), the
// bcrypt check every console request makes, and anomaly analysis over 100,000 receipts.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "anomaly/anomaly.h"
#include "base/log.h"
#include "console/console.h"
#include "gateway/gateway.h"
#include "identity/mem_store.h"
#include "identity/secrets.h"
#include "policy/bundle.h"

namespace {

namespace gw = vellicor::gateway;
namespace protocol = vellicor::protocol;
namespace base = vellicor::base;
namespace identity = vellicor::identity;

// The one organisation the whole file uses: it owns the operator token, every seeded action and
// caller, and the identity whose receipts BM_OverviewPart reads.
constexpr char kOrg[] = "org_bench0001";

// One rule, requiring approval for mcp/fs/write; the seeded actions use operation fs/read, which
// its pattern does not name.
constexpr char kBundle[] = R"(schema = 1
[vellicor]
policy_id = "pol_bench0001"
version = "v1"
[[rule]]
id = "fs"
kind = "mcp_tool"
pattern = "mcp/fs/write"
decision = "REQUIRE_APPROVAL"
reason_code = "FS"
why = "Filesystem writes need review"
)";

// Zero-padded lowercase hex of n, at least width digits: Hex(10, 4) gives "000a". The 32-byte
// buffer holds the 24 digits used here plus the terminator.
std::string Hex(unsigned n, int width) {
  char buf[32];
  snprintf(buf, sizeof buf, "%0*x", width, n);
  return buf;
}

// Org is an organisation with one operator, eight agents and n receipts, one a second apart,
// a few of them denials.
struct Org {
  identity::MemStore store;
  std::unique_ptr<gw::Gateway> g;
  vellicor::policy::Bundle bundle;
  std::string secret;

  // Setup order: parse the bundle, mint an operator secret and store its hash, build a gateway on
  // a fake clock, then authorize, execute and issue a receipt for each of n actions. Any failure
  // is fatal.
  explicit Org(int n) {
    auto b = vellicor::policy::Parse(kBundle);
    if (!b) base::Fatal(b.error());
    bundle = *b;
    auto minted = identity::MintOperatorSecret();
    if (!minted) base::Fatal(minted.error());
    // The plaintext secret is kept so that requests can present it as a bearer token; the store
    // gets only the hash.
    secret = minted->Secret;
    auto put = store.PutOperatorToken(
        {minted->KeyID, kOrg, "bench", minted->Hash, base::Now(), {}, false});
    if (!put) base::Fatal(put.error());
    // The clock lives in a shared_ptr so that every copy of the lambda advances one counter. Each
    // reading adds a second, so the first call sees 06:00:01 and receipts come one second apart.
    auto t = std::make_shared<base::Time>(*base::ParseRFC3339("2025-03-01T06:00:00Z"));
    g = gw::NewWithStores(
        [t] {
          *t = t->Add(std::chrono::seconds(1));
          return *t;
        },
        gw::ApprovalTTL, nullptr, nullptr);
    for (int i = 0; i < n; ++i) {
      // i % 8 cycles through eight agents: i = 9 maps to agent 1 again.
      const std::string agent = "agent_" + Hex(static_cast<unsigned>(i % 8), 24);
      identity::Identity caller{kOrg, agent, false, "", "k"};
      protocol::ActionRequest a;
      a.SchemaVersion = "vellicor/v0";
      a.ID = "act_" + Hex(static_cast<unsigned>(i), 24);
      a.OrganizationID = kOrg;
      a.SessionID = "sess_" + Hex(1, 24);
      a.TaskID = "task_" + Hex(1, 24);
      a.Tool = "mcp";
      a.Operation = "fs/read";
      a.Target.Kind = "mcp_tool";
      a.Target.Identifier = "fs";
      a.Target.Environment = "prod";
      a.IdempotencyKey = "123e4567-e89b-12d3-a456-426614174000";
      a.CreatedAt = "2025-03-01T09:00:00Z";
      auto d = g->Authorize({.Caller = caller, .AgentID = "", .Bundle = bundle, .Request = a});
      if (!d) base::Fatal(d.error().Why);
      // The outcome comes from the executor, not the policy: i % 50 < 4 marks 4 of every 50
      // actions as denied, 800 of 10,000.
      const std::string outcome = i % 50 < 4 ? "denied" : "executed";
      protocol::ExecutionResult r =
          g->Execute({.Caller = caller,
                      .AgentID = "",
                      .Bundle = bundle,
                      .Request = a,
                      .SessionLive = true},
                     *d, std::nullopt,
                     [&](const protocol::ActionRequest&) {
                       return gw::ExecutorOutput{"ok", outcome, std::nullopt};
                     })
              .value_or(protocol::ExecutionResult{});
      auto rc = g->IssueReceipt(caller, "", a, *d, std::nullopt, r);
      if (!rc) base::Fatal(rc.error().Why);
    }
  }
};

void BM_ConsoleOverview10k(benchmark::State& state) {
  // Seeding 10,000 receipts happens before the timed loop and is not measured.
  Org org(10000);
  auto console = vellicor::console::Console::New(&org.store, org.g.get(), org.bundle, "/console",
                                                 vellicor::base::SystemClock());
  if (!console) vellicor::base::Fatal(console.error());
  vellicor::net::Handler h = (*console)->Handler();
  vellicor::net::Request req;
  req.method = "GET";
  req.path = req.target = "/";
  // Each iteration authenticates with the operator secret, so every timed request includes the
  // bcrypt check that BM_OperatorAuthenticate measures alone.
  req.headers = {{"Authorization", "Bearer " + org.secret}};
  for (auto _ : state) {
    auto r = h(req);
    // A non-200 answer marks the run as failed, with the response body as its message.
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ConsoleOverview10k)->Unit(benchmark::kMillisecond);

// The credential check alone (one bcrypt at the minting cost), part of every console request.
void BM_OperatorAuthenticate(benchmark::State& state) {
  // With zero actions, setup only mints and stores the operator token.
  Org org(0);
  for (auto _ : state) {
    auto id = identity::Authenticate(org.store, org.secret, "");
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_OperatorAuthenticate)->Unit(benchmark::kMillisecond);

void BM_Analyze100k(benchmark::State& state) {
  std::vector<protocol::Receipt> receipts(100000);
  const base::Time start = *base::ParseRFC3339("2025-03-01T00:00:00Z");
  for (size_t i = 0; i < receipts.size(); ++i) {
    protocol::Receipt& r = receipts[i];
    r.ID = "rcpt_" + Hex(static_cast<unsigned>(i), 24);
    r.AgentID = "agent_" + Hex(static_cast<unsigned>(i % 20), 24);
    r.ActionID = "act_" + Hex(static_cast<unsigned>(i), 24);
    // i % 40 < 3 makes 3 of every 40 receipts denials, 7,500 in all, spread over 20 agents. The
    // timestamps span about 27.8 hours, and now is fixed at 48 hours after the start.
    r.Decision = i % 40 < 3 ? "DENY" : "ALLOW";
    r.CreatedAt = base::FormatRFC3339(start.Add(std::chrono::seconds(i)));
  }
  const base::Time now = start.Add(std::chrono::hours(48));
  for (auto _ : state) {
    auto f = vellicor::anomaly::Analyze(receipts, now, {});
    benchmark::DoNotOptimize(f);
  }
  // The findings count is computed once more, outside the timed loop, only to report it.
  state.counters["findings"] =
      static_cast<double>(vellicor::anomaly::Analyze(receipts, now, {}).size());
}
BENCHMARK(BM_Analyze100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
namespace {

// The parts of the overview that do not depend on the console: reading the receipts, verifying
// the chain and the anomaly analysis over the same 10,000 receipts.
void BM_OverviewPart(benchmark::State& state) {
  // Static, so the three DenseRange runs share one 10,000-receipt organisation built a single
  // time; it is never freed.
  static Org* org = new Org(10000);
  const identity::Identity op{kOrg, "", true, "bench", "k"};
  // Receipts are read once up front, so that part 2 times the analysis alone.
  const auto receipts = org->g->Receipts(op).value();
  const int part = static_cast<int>(state.range(0));
  state.SetLabel(part == 0 ? "receipts" : part == 1 ? "verify chain" : "analyze");
  for (auto _ : state) {
    if (part == 0) benchmark::DoNotOptimize(org->g->Receipts(op));
    if (part == 1) benchmark::DoNotOptimize(org->g->VerifyChain(op));
    // Unlike BM_Analyze100k, this run analyses against the wall clock, not a fixed time.
    if (part == 2) benchmark::DoNotOptimize(vellicor::anomaly::Analyze(receipts, base::Now(), {}));
  }
}
BENCHMARK(BM_OverviewPart)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
