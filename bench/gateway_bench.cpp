// Action gateway costs: deciding an allowed action, and issuing receipts unsigned and signed with
// an Ed25519 keystore key (the head lookup, link hash, signature and store write of one issue).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "gateway/gateway.h"
#include "gateway/keystore_signer.h"
#include "policy/bundle.h"
#include "provenance/store.h"

namespace {

namespace gw = vellicor::gateway;
namespace protocol = vellicor::protocol;

// The rules cover the file, command and mcp_tool kinds, plus path deny globs, so each Authorize
// runs against several rule kinds.
constexpr char kBundle[] = R"(schema = 1
[paths]
deny = ["*.pem", "secrets/**", "**/.ssh/**"]
[vellicor]
policy_id = "pol_bench0001"
version = "v1"
[[rule]]
id = "env"
kind = "file"
pattern = "*.env"
decision = "DENY"
reason_code = "ENV"
why = "Env files hold secrets"
[[rule]]
id = "push"
kind = "command"
pattern = "git/push"
decision = "REQUIRE_APPROVAL"
reason_code = "PUSH"
why = "Pushes need review"
[[rule]]
id = "fs"
kind = "mcp_tool"
pattern = "mcp/fs/*"
decision = "REQUIRE_APPROVAL"
reason_code = "FS"
why = "Filesystem writes need review"
)";

// Parses the bundle fresh on each call and moves it out of the result; a parse error is fatal.
vellicor::policy::Bundle Bundle() {
  auto b = vellicor::policy::Parse(kBundle);
  if (!b) vellicor::base::Fatal(b.error());
  return std::move(*b);
}

// An agent identity, not an operator (the third field is false).
const vellicor::identity::Identity kAgent{"org_bench0001", "agent_bench0001", false, "", "k"};

// Every action shares the same fixed ID, idempotency key and two-member argument object; only the
// kind, target, tool and operation vary.
protocol::ActionRequest Action(const std::string& kind, const std::string& id,
                               const std::string& tool, const std::string& op) {
  protocol::ActionRequest a;
  a.SchemaVersion = "vellicor/v0";
  a.ID = "act_bench000001";
  a.OrganizationID = "org_bench0001";
  a.SessionID = "sess_bench00001";
  a.TaskID = "task_bench00001";
  a.Tool = tool;
  a.Operation = op;
  a.Arguments = protocol::Json{{"path", "src/main.cpp"}, {"lines", 40}};
  a.Target.Kind = kind;
  a.Target.Identifier = id;
  a.Target.Environment = "prod";
  a.IdempotencyKey = "123e4567-e89b-12d3-a456-426614174000";
  a.CreatedAt = "2025-03-01T09:00:00Z";
  return a;
}

void BM_AuthorizeAllowedMCP(benchmark::State& state) {
  auto g = gw::NewWithStores(nullptr, gw::ApprovalTTL, nullptr, nullptr);
  const auto b = Bundle();
  const auto action = Action("mcp_tool", "fs", "mcp", "git/status");
  for (auto _ : state) {
    auto d = g->Authorize({.Caller = kAgent, .AgentID = "", .Bundle = b, .Request = action});
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_AuthorizeAllowedMCP);

void BM_AuthorizeAllowedFile(benchmark::State& state) {
  auto g = gw::NewWithStores(nullptr, gw::ApprovalTTL, nullptr, nullptr);
  const auto b = Bundle();
  // The path ends in neither .pem nor .env and contains no secrets or .ssh directory.
  const auto action = Action("file", "/work/repo/src/gateway/gateway.cpp", "fs", "write");
  for (auto _ : state) {
    auto d = g->Authorize({.Caller = kAgent, .AgentID = "", .Bundle = b, .Request = action});
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_AuthorizeAllowedFile);

// Authorizes and executes one action at construction, so that the timed loop measures receipt
// issuing alone.
struct IssueSetup {
  std::unique_ptr<gw::Gateway> g = gw::NewWithStores(nullptr, gw::ApprovalTTL, nullptr, nullptr);
  protocol::ActionRequest action = Action("mcp_tool", "fs", "mcp", "git/status");
  protocol::PolicyDecision decision;
  protocol::ExecutionResult result;

  IssueSetup() {
    const auto b = Bundle();
    decision = *g->Authorize({.Caller = kAgent, .AgentID = "", .Bundle = b, .Request = action});
    result =
        g->Execute(
             {.Caller = kAgent, .AgentID = "", .Bundle = b, .Request = action, .SessionLive = true},
             decision, std::nullopt,
             [](const protocol::ActionRequest&) {
               return gw::ExecutorOutput{"ok", "executed", std::nullopt};
             })
            .value_or(protocol::ExecutionResult{});
  }
};

// Each iteration issues another receipt for the same action and decision onto the gateway's chain.
// The first failure stops the run, and items processed equals the iteration count.
void IssueLoop(benchmark::State& state, IssueSetup& s) {
  for (auto _ : state) {
    auto r = s.g->IssueReceipt(kAgent, "", s.action, s.decision, std::nullopt, s.result);
    if (!r) {
      state.SkipWithError(r.error().Why.c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_IssueReceiptUnsigned(benchmark::State& state) {
  IssueSetup s;
  IssueLoop(state, s);
}
BENCHMARK(BM_IssueReceiptUnsigned);

void BM_IssueReceiptSignedEd25519(benchmark::State& state) {
  IssueSetup s;
  // The process id in the path keeps concurrent runs from sharing a key file. The file is removed
  // right after generation, while the returned store is kept for signing.
  const std::string path = "/tmp/gateway_bench_keys_" + std::to_string(::getpid()) + ".json";
  auto keys = vellicor::provenance::Store::Generate(path);
  std::remove(path.c_str());
  if (!keys) {
    state.SkipWithError(keys.error().c_str());
    return;
  }
  // The signer is attached after IssueSetup has run, so only the receipts issued in the timed loop
  // are signed.
  s.g->Signer = std::make_shared<gw::KeystoreSigner>(
      std::shared_ptr<vellicor::provenance::Store>(std::move(*keys)));
  IssueLoop(state, s);
}
BENCHMARK(BM_IssueReceiptSignedEd25519);

}  // namespace

BENCHMARK_MAIN();
