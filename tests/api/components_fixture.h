/*
 * Builds an API server for tests that has the gateway, broker, delegation service, signing
 * keystore and policy bundle attached. The gateway, broker and delegation service read the time
 * through lambdas that return now_, so a test moves all three clocks at once by changing that one
 * field. The constructor builds each component and attaches it to server_ from ApiFixture.
 * Escalate and Receipt then call the gateway directly to leave a pending approval or a stored
 * receipt, which route tests can act on over HTTP. ExpectRefusal checks the JSON error envelope
 * that routes send back when they refuse a request.
 */
#pragma once

// An API server with every optional component attached: an action gateway and a delegation
// service on a clock the test moves, a broker, a generated keystore and a small bundle. Its
// helpers escalate actions and issue receipts directly through the gateway, as the MCP road
// would.

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "api/api_fixture.h"
#include "base/time.h"
#include "broker/broker.h"
#include "delegation/service.h"
#include "gateway/gateway.h"
#include "identity/identity.h"
#include "policy/bundle.h"
#include "protocol/records.h"
#include "provenance/store.h"

namespace vellicor::api {

// The bundle has one command rule, and it matches git/push, so the push that Escalate sends is
// held for approval. The status call that Receipt sends matches no rule.
inline constexpr char kComponentsBundle[] = R"(schema = 1
[paths]
allow = ["src/**"]
deny = ["*.pem"]
[vellicor]
policy_id = "pol_test0001"
version = "v1"
[[rule]]
id = "c-push"
kind = "command"
pattern = "git/push"
decision = "REQUIRE_APPROVAL"
reason_code = "PUSH_REVIEW"
why = "Pushes need review."
)";

class ComponentsFixture : public ApiFixture {
 protected:
  // Members are initialised in declaration order, not in the order of this list. receipts_ is
  // declared before gw_, so it already exists when it is handed to the gateway. Each lambda
  // captures this and reads now_ when it is called, not when it is built.
  ComponentsFixture()
      : gw_(gateway::NewWithStores([this] { return now_; }, gateway::ApprovalTTL,
                                   gateway::NewMemApprovalStore(), receipts_)),
        broker_(broker::New(
            "broker-key", nullptr, [this] { return now_; }, broker::MaxTTL)),
        dlg_(delegation::New(nullptr, "vellicor", [this] { return now_; })),
        bundle_(*policy::Parse(kComponentsBundle)) {
    // The process id together with a per-process counter gives every fixture instance its own
    // keystore file. Parallel test processes and successive tests in one binary therefore do not
    // share a file.
    static std::atomic<int> seq{0};
    const std::string path = ::testing::TempDir() + "api_keys_" + std::to_string(::getpid()) + "_" +
                             std::to_string(seq++) + ".json";
    auto keys = provenance::Store::Generate(path);
    // If generation fails, the test is marked failed but construction goes on with keys_ left
    // null. The signer is then not attached.
    EXPECT_TRUE(keys.has_value()) << keys.error();
    if (keys) keys_ = std::move(*keys);
    server_.AttachGateway(gw_.get());
    server_.AttachBroker(broker_.get());
    server_.AttachDelegations(dlg_.get());
    if (keys_) server_.AttachSigner(keys_.get());
    server_.AttachPolicy(bundle_);
  }

  // This is the caller identity that Escalate and Receipt pass to the gateway. Only org and agent
  // vary; the other fields are fixed.
  static identity::Identity AgentID(const std::string& agent, const std::string& org = kOrg) {
    return {org, agent, false, "", "akey_1"};
  }

  // Every call returns the same action id, session, task, target and idempotency key. Only the
  // operation and the organisation change.
  static protocol::ActionRequest Action(const std::string& op, const std::string& org = kOrg) {
    protocol::ActionRequest a;
    a.SchemaVersion = "vellicor/v0";
    a.ID = "act_action000001";
    a.OrganizationID = org;
    a.SessionID = "sess_session0001";
    a.TaskID = "task_task000001";
    a.Tool = "git";
    a.Operation = op;
    a.Arguments = protocol::Json{{"branch", "main"}};
    a.Target.Kind = "command";
    a.Target.Identifier = "acme/app";
    a.Target.Environment = "prod";
    a.Target.Repository = "acme/app";
    a.Target.Branch = "main";
    a.Target.Commit = "abc123";
    a.IdempotencyKey = "123e4567-e89b-12d3-a456-426614174000";
    a.CreatedAt = "2025-03-01T09:00:00Z";
    return a;
  }

  // Escalate asks the gateway to decide a push by agent and returns the pending approval's id.
  std::string Escalate(const std::string& agent = "agent_builder01") {
    auto d = gw_->Authorize(
        {.Caller = AgentID(agent), .AgentID = "", .Bundle = bundle_, .Request = Action("push")});
    // On failure the helper returns an empty id, so any later route call in the test refers to an
    // approval that does not exist.
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().ErrorText());
    return d ? d->ApprovalID : "";
  }

  // Receipt records an allowed status call of agent in org as the next link of its chain.
  protocol::Receipt Receipt(const std::string& org = kOrg,
                            const std::string& agent = "agent_builder01") {
    auto action = Action("status", org);
    auto d = gw_->Authorize(
        {.Caller = AgentID(agent, org), .AgentID = "", .Bundle = bundle_, .Request = action});
    // Failures are recorded, and value_or then supplies empty defaults so that the later steps
    // still run.
    EXPECT_TRUE(d.has_value());
    auto res = gw_->Execute({.Caller = AgentID(agent, org),
                             .AgentID = "",
                             .Bundle = bundle_,
                             .Request = action,
                             .SessionLive = true},
                            d.value_or(protocol::PolicyDecision{}), std::nullopt,
                            [](const protocol::ActionRequest&) {
                              // This stub executor never runs a tool; it always reports ok and
                              // executed.
                              return gateway::ExecutorOutput{"ok", "executed", std::nullopt};
                            })
                   .value_or(protocol::ExecutionResult{});
    // The clock moves one second between execution and issue, so each receipt is stamped later
    // than the one before it.
    now_ = now_.Add(std::chrono::seconds(1));
    auto r = gw_->IssueReceipt(AgentID(agent, org), "", action,
                               d.value_or(protocol::PolicyDecision{}), std::nullopt, res);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().ErrorText());
    return r.value_or(protocol::Receipt{});
  }

  base::Time now_ = *base::ParseRFC3339("2025-03-01T09:30:00Z");
  // The store is shared, so both the gateway and the fixture hold it.
  std::shared_ptr<gateway::ReceiptStore> receipts_ = gateway::NewMemReceiptStore();
  std::unique_ptr<gateway::Gateway> gw_;
  std::unique_ptr<broker::Broker> broker_;
  std::unique_ptr<delegation::Service> dlg_;
  std::unique_ptr<provenance::Store> keys_;
  policy::Bundle bundle_;
};

// ExpectRefusal checks an error envelope's status, code and why.
inline void ExpectRefusal(const net::Response& r, int status, const std::string& code,
                          const std::string& why) {
  EXPECT_EQ(r.status, status) << r.body;
  auto j = protocol::ParseJSON(r.body);
  // ASSERT_TRUE inside a void helper returns only from ExpectRefusal. The calling test keeps
  // running.
  ASSERT_TRUE(j.has_value()) << r.body;
  EXPECT_EQ((*j)["code"], code);
  EXPECT_EQ((*j)["why"], why);
}

}  // namespace vellicor::api
