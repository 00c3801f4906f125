/*
 * Shared setup for the gateway tests: the GatewayTest fixture, fixed ids, a rule bundle, builders
 * for identities and actions, and an error matcher. The fixture keeps handles to the approval and
 * receipt stores it gives the gateway. Tests can therefore read or rewrite stored data directly,
 * or rebuild gw_ with NewWithStores over other stores.
 */
#pragma once

// A gateway over in-memory stores with a clock the test moves, a small bundle and builders of
// actions and callers.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "gateway/gateway.h"
#include "identity/identity.h"
#include "policy/bundle.h"
#include "protocol/records.h"

namespace vellicor::gateway::testing {

// The second organisation and the second agent exist to test isolation and mismatches. kSession is
// the session of every built action.
inline constexpr char kOrg[] = "org_acme0001";
inline constexpr char kOtherOrg[] = "org_other001";
inline constexpr char kAgent[] = "agent_builder01";
inline constexpr char kOtherAgent[] = "agent_intruder1";
inline constexpr char kSession[] = "sess_session0001";

// The rules in file order. Shadowing is deliberate: git/status is allowed before git/* denies,
// and mcp/fs/read is allowed before mcp/fs/* escalates.
inline constexpr char kBundleText[] = R"(schema = 1
[paths]
deny = ["*.pem", "secrets/**", ".ssh/*"]
[vellicor]
policy_id = "pol_test0001"
version = "v1"
[[rule]]
id = "f-keys"
kind = "file"
pattern = "keys/*.pem"
decision = "ALLOW"
reason_code = "KEYS"
why = "Keys may be read"
[[rule]]
id = "f-env"
kind = "file"
pattern = "*.env"
decision = "DENY"
reason_code = "ENV_FILE"
why = "Env files hold secrets"
[[rule]]
id = "f-ci"
kind = "file"
pattern = ".github/workflows/*"
decision = "DENY"
reason_code = "CI_CONFIG"
why = "CI workflows are protected"
[[rule]]
id = "f-infra"
kind = "file"
pattern = "infra/**"
decision = "REQUIRE_APPROVAL"
reason_code = "INFRA"
why = "Infra changes"
[[rule]]
id = "c-status"
kind = "command"
pattern = "git/status"
decision = "ALLOW"
reason_code = "STATUS"
why = "Read only"
[[rule]]
id = "c-push"
kind = "command"
pattern = "git/push"
decision = "REQUIRE_APPROVAL"
reason_code = "PUSH_REVIEW"
why = "Pushes need review"
[[rule]]
id = "c-git"
kind = "command"
pattern = "git/*"
decision = "DENY"
reason_code = "GIT_BLOCKED"
why = "Other git operations are blocked"
[[rule]]
id = "m-read"
kind = "mcp_tool"
pattern = "mcp/fs/read"
decision = "ALLOW"
reason_code = "FS_READ"
why = "Reading is fine"
[[rule]]
id = "m-fs"
kind = "mcp_tool"
pattern = "mcp/fs/*"
decision = "REQUIRE_APPROVAL"
reason_code = "FS_WRITE"
why = "Filesystem writes need review."
[[rule]]
id = "t-exceeded"
kind = "tolm"
pattern = "exceeded"
decision = "DENY"
reason_code = "TOLM_COVERAGE"
why = "Change too large to analyse"
[[rule]]
id = "t-high"
kind = "tolm"
pattern = "high"
decision = "REQUIRE_APPROVAL"
reason_code = "TOLM_HIGH"
why = "High severity findings"
[[rule]]
id = "t-low"
kind = "tolm"
pattern = "low"
decision = "DENY"
reason_code = "TOLM_LOW"
why = "Any finding blocks"
)";

// Parses kBundleText for each fixture; its [paths] deny list is the floor that overrides even
// allowing rules. On a parse error it records a nonfatal failure and returns an empty bundle, so
// construction completes.
inline policy::Bundle TestBundle() {
  auto b = policy::Parse(kBundleText);
  if (!b) {
    ADD_FAILURE() << b.error();
    return {};
  }
  return std::move(*b);
}

// Identities are built positionally. The flag is true only for Operator, which leaves the agent id
// empty, while Agent leaves the principal name empty. Passing another org is how tests cross
// organisations.
inline identity::Identity Operator(std::string name = "prin_alice0001", std::string org = kOrg) {
  return {std::move(org), "", true, std::move(name), "okey_1"};
}

inline identity::Identity Agent(std::string id = kAgent, std::string org = kOrg) {
  return {std::move(org), std::move(id), false, "", "akey_1"};
}

// Everything is fixed except the target kind and identifier, tool and operation. All built actions
// share one action id, which results and receipts echo.
inline protocol::ActionRequest Action(std::string kind, std::string identifier, std::string tool,
                                      std::string op) {
  protocol::ActionRequest a;
  a.SchemaVersion = "vellicor/v0";
  a.ID = "act_action000001";
  a.OrganizationID = kOrg;
  a.SessionID = kSession;
  a.TaskID = "task_task000001";
  a.Tool = std::move(tool);
  a.Operation = std::move(op);
  a.Arguments = protocol::Json{{"branch", "main"}, {"force", false}};
  a.Target.Kind = std::move(kind);
  a.Target.Identifier = std::move(identifier);
  a.Target.Environment = "prod";
  a.Target.Repository = "acme/app";
  a.Target.Branch = "main";
  a.Target.Commit = "abc123";
  a.IdempotencyKey = "123e4567-e89b-12d3-a456-426614174000";
  a.CreatedAt = "2025-03-01T09:00:00Z";
  return a;
}

// The escalating action of most tests: git push, decided by rule c-push.
inline protocol::ActionRequest PushAction() { return Action("command", "acme/app", "git", "push"); }

// Any status not listed expects the internal-error message, which covers the 500 signing and store
// failures.
inline void ExpectError(const base::Error& got, int status, const std::string& code,
                        const std::string& why) {
  EXPECT_EQ(got.HTTPStatus, status);
  EXPECT_EQ(got.Code, code);
  EXPECT_EQ(got.Why, why);
  const char* message = status == 400   ? "Invalid request"
                        : status == 403 ? "Forbidden"
                        : status == 404 ? "Not found"
                        : status == 409 ? "Conflict"
                                        : "Internal error";
  EXPECT_EQ(got.Message, message);
}

class GatewayTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so now_ and both stores exist before gw_ is built
  // over them. The clock lambda reads now_, so Advance or a direct write moves gateway time.
  GatewayTest()
      : approvals_(NewMemApprovalStore()),
        receipts_(NewMemReceiptStore()),
        gw_(NewWithStores([this] { return now_; }, ApprovalTTL, approvals_, receipts_)),
        bundle_(TestBundle()) {}

  void Advance(base::Duration d) { now_ = now_.Add(d); }

  // Escalate authorizes the push action as the agent and returns its approval id.
  std::string Escalate(const protocol::ActionRequest& action = PushAction()) {
    auto d =
        gw_->Authorize({.Caller = Agent(), .AgentID = "", .Bundle = bundle_, .Request = action});
    // On an Authorize error it records a failure and returns an empty id.
    if (!d) {
      ADD_FAILURE() << d.error().ErrorText();
      return "";
    }
    // PushAction escalates under c-push. A different action passed in must also need approval, or
    // this expectation fails.
    EXPECT_EQ(d->Decision, "REQUIRE_APPROVAL");
    return d->ApprovalID;
  }

  base::Time now_ = *base::ParseRFC3339("2025-03-01T09:30:00Z");
  std::shared_ptr<ApprovalStore> approvals_;
  std::shared_ptr<ReceiptStore> receipts_;
  std::unique_ptr<Gateway> gw_;
  policy::Bundle bundle_;
};

}  // namespace vellicor::gateway::testing
