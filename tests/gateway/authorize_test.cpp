/*
 * Tests how the gateway decides an action request against a policy bundle and what it stores when
 * an action needs approval. A table of cases fixes the decision, reason code and why text for
 * file, command, mcp and tolm inputs, including paths spelled differently from the protected path.
 * It also checks that only REQUIRE_APPROVAL adds a stored approval. Further tests check the
 * binding digest written into the approval request, that the OnEscalate hook runs only after the
 * approval is stored and cannot undo it by throwing, and which callers and requests are refused
 * before any rule is applied.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/fixture.h"
#include "protocol/hash.h"
#include "support/must.h"

namespace vellicor::gateway::testing {

using ::vellicor::testsupport::Must;
namespace {

using std::chrono::seconds;

// This why is expected whenever no rule decides the action. kFloorWhy is expected when a file path
// hits the deny globs, even if a file rule would allow it.
constexpr char kDefaultWhy[] = "No rule matched; default allow under policy.";
constexpr char kFloorWhy[] = "Policy deny floor: path matches a deny glob.";

class AuthorizeTest : public GatewayTest {};

// Every case also expects the bundle's policy id and version and a CreatedAt equal to the fixture
// clock, which nothing here advances.
TEST_F(AuthorizeTest, DecisionTable) {
  struct Case {
    const char* name;
    protocol::ActionRequest action;
    std::optional<TolmInput> tolm;
    std::string decision, reason, why;
  };
  // The why texts follow patterns. A deny why is "Policy <id>: " plus the rule's reason, with
  // nothing added. An escalation why gets a full stop appended, which is doubled for m-fs because
  // its reason already ends in one. Tolm high with 3 unmatched items appends " Unmatched items:
  // 3.", while a count of -1 adds nothing. Severity "none" is matched as low and denied, and a
  // severity missing from the table falls through to default allow.
  const std::vector<Case> cases = {
      {"default allow", Action("file", "docs/readme.md", "fs", "read"), std::nullopt, "ALLOW",
       "ALLOWED", kDefaultWhy},
      {"deny file rule", Action("file", "config/prod.env", "fs", "read"), std::nullopt, "DENY",
       "ENV_FILE", "Policy f-env: Env files hold secrets"},
      {"allow file rule does not shield from the deny floor",
       Action("file", "keys/server.pem", "fs", "read"), std::nullopt, "DENY", "POLICY_DENIED",
       kFloorWhy},
      {"deny floor", Action("file", "/srv/secrets/db/password", "fs", "read"), std::nullopt, "DENY",
       "POLICY_DENIED", kFloorWhy},
      // Another spelling of a protected path is decided as the path itself.
      {"deny file rule, doubled slash",
       Action("file", "repo/.github//workflows/ci.yml", "fs", "write"), std::nullopt, "DENY",
       "CI_CONFIG", "Policy f-ci: CI workflows are protected"},
      {"deny file rule, dot and dot-dot pieces",
       Action("file", ".github/./x/../workflows/ci.yml/", "fs", "write"), std::nullopt, "DENY",
       "CI_CONFIG", "Policy f-ci: CI workflows are protected"},
      {"deny floor, doubled slash", Action("file", "/home/u/.ssh//authorized_keys", "fs", "read"),
       std::nullopt, "DENY", "POLICY_DENIED", kFloorWhy},
      {"deny floor, trailing slash", Action("file", "/root/.ssh/id_rsa/", "fs", "read"),
       std::nullopt, "DENY", "POLICY_DENIED", kFloorWhy},
      {"an ordinary path spelled with a doubled slash",
       Action("file", "docs//readme.md", "fs", "read"), std::nullopt, "ALLOW", "ALLOWED",
       kDefaultWhy},
      {"approval file rule never escalates", Action("file", "infra/main.tf", "fs", "write"),
       std::nullopt, "ALLOW", "ALLOWED", kDefaultWhy},
      {"first matching command rule allows", Action("command", "acme/app", "git", "status"),
       std::nullopt, "ALLOW", "ALLOWED", kDefaultWhy},
      {"later prefix rule denies", Action("command", "acme/app", "git", "reset"), std::nullopt,
       "DENY", "GIT_BLOCKED", "Policy c-git: Other git operations are blocked"},
      {"command escalates", PushAction(), std::nullopt, "REQUIRE_APPROVAL", "PUSH_REVIEW",
       "Policy c-push: Pushes need review."},
      {"mcp allow shadows escalation", Action("mcp_tool", "fs", "mcp", "fs/read"), std::nullopt,
       "ALLOW", "ALLOWED", kDefaultWhy},
      {"mcp escalation keeps the why's own full stop", Action("mcp_tool", "fs", "mcp", "fs/write"),
       std::nullopt, "REQUIRE_APPROVAL", "FS_WRITE",
       "Policy m-fs: Filesystem writes need review.."},
      {"mcp rules do not match commands", Action("command", "fs", "mcp", "fs/write"), std::nullopt,
       "ALLOW", "ALLOWED", kDefaultWhy},
      {"no deny floor for command targets", Action("command", "key.pem", "make", "build"),
       std::nullopt, "ALLOW", "ALLOWED", kDefaultWhy},
      {"no deny floor for other kinds", Action("git", "secrets/x.pem", "git", "clone"),
       std::nullopt, "ALLOW", "ALLOWED", kDefaultWhy},
      {"tolm coverage denies", Action("file", "docs/a.md", "fs", "write"),
       TolmInput{"none", "exceeded", "", 0}, "DENY", "TOLM_COVERAGE",
       "Policy t-exceeded: Change too large to analyse"},
      {"tolm escalates with unmatched items", Action("file", "docs/a.md", "fs", "write"),
       TolmInput{"critical", "", "", 3}, "REQUIRE_APPROVAL", "TOLM_HIGH",
       "Policy t-high: High severity findings. Unmatched items: 3."},
      {"tolm negative count adds nothing", Action("command", "acme/app", "git", "status"),
       TolmInput{"high", "", "", -1}, "REQUIRE_APPROVAL", "TOLM_HIGH",
       "Policy t-high: High severity findings."},
      {"tolm severity none counts as low", Action("file", "docs/a.md", "fs", "write"),
       TolmInput{"none", "", "", 0}, "DENY", "TOLM_LOW", "Policy t-low: Any finding blocks"},
      {"tolm severity outside the table", Action("file", "docs/a.md", "fs", "write"),
       TolmInput{"bogus", "", "", 0}, "ALLOW", "ALLOWED", kDefaultWhy},
      {"file deny comes before tolm", Action("file", "a.env", "fs", "write"),
       TolmInput{"critical", "", "", 0}, "DENY", "ENV_FILE",
       "Policy f-env: Env files hold secrets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The approval count is taken before and after each call, so a case that does not escalate is
    // shown to store nothing.
    const size_t before = Must(approvals_->ListApprovals(kOrg)).size();
    // With an agent caller an empty AgentID still escalates in this table, unlike the operator
    // caller with an empty AgentID in Refusals.
    auto d = gw_->Authorize(
        {.Caller = Agent(), .AgentID = "", .Bundle = bundle_, .Request = c.action, .Tolm = c.tolm});
    ASSERT_TRUE(d.has_value()) << d.error().ErrorText();
    EXPECT_EQ(d->Decision, c.decision);
    EXPECT_EQ(d->ReasonCode, c.reason);
    EXPECT_EQ(d->Why, c.why);
    EXPECT_EQ(d->Policy.PolicyID, "pol_test0001");
    EXPECT_EQ(d->Policy.Version, "v1");
    EXPECT_EQ(d->CreatedAt, "2025-03-01T09:30:00Z");
    EXPECT_TRUE(d->Constraints.empty());
    EXPECT_TRUE(d->Validate().has_value()) << d->Validate().error();
    const bool escalated = c.decision == "REQUIRE_APPROVAL";
    // ApprovalID is set only on escalation, and exactly then one new approval is stored.
    EXPECT_EQ(!d->ApprovalID.empty(), escalated);
    EXPECT_EQ(Must(approvals_->ListApprovals(kOrg)).size(), before + (escalated ? 1 : 0));
  }
}

TEST_F(AuthorizeTest, EscalationStoresAPendingApprovalBoundToTheAction) {
  // The clock moves one second per reading: expires_at is taken from a later reading than
  // created_at.
  gw_ = NewWithStores(
      [this] {
        // The clock returns the reading before advancing, so the first reading is the start time
        // itself. CreatedAt is therefore the second reading, and ExpiresAt is the third reading
        // plus the TTL, not CreatedAt plus the TTL.
        base::Time t = now_;
        Advance(seconds(1));
        return t;
      },
      ApprovalTTL, approvals_, receipts_);
  protocol::ActionRequest action = PushAction();
  action.OrganizationID = kOtherOrg;  // never trusted over the caller's organisation
  action.CredentialScope = "repo:write";
  const TolmInput tolm{"critical", "", std::string(64, 'c'), 0};

  auto d = gw_->Authorize(
      {.Caller = Agent(), .AgentID = kAgent, .Bundle = bundle_, .Request = action, .Tolm = tolm});
  ASSERT_TRUE(d.has_value()) << d.error().ErrorText();
  EXPECT_EQ(d->Decision, "REQUIRE_APPROVAL");
  // The decision carries the caller's organisation, not the one written into the action.
  EXPECT_EQ(d->OrganizationID, kOrg);

  // Must unwraps the store's lookup, leaving an optional that is empty only when no approval has
  // that id.
  auto rec = Must(approvals_->GetApproval(kOrg, d->ApprovalID));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Status, "pending");
  EXPECT_FALSE(rec->Decision.has_value());
  const protocol::ApprovalRequest& req = rec->Request;
  EXPECT_TRUE(req.Validate().has_value()) << req.Validate().error();
  EXPECT_EQ(req.OrganizationID, kOrg);
  EXPECT_EQ(req.ActionID, action.ID);
  EXPECT_EQ(req.RequestedBy, kAgent);
  EXPECT_EQ(req.Reason, "Pushes need review");
  EXPECT_EQ(req.CreatedAt, "2025-03-01T09:30:01Z");
  EXPECT_EQ(req.ExpiresAt, "2025-03-01T10:30:02Z");

  // The digest covers exactly these facts.
  protocol::BindingFields want;
  want.AgentID = kAgent;
  want.SessionID = kSession;
  want.TaskID = "task_task000001";
  want.Tool = "git";
  want.Operation = "push";
  // The arguments enter the digest only through their hash.
  want.ArgumentsHash = *protocol::HashArguments(action.Arguments);
  // The repository state is repository@branch:commit, which is why an empty target gives "@:"
  // below.
  want.RepositoryState = "acme/app@main:abc123";
  want.TolmEvidenceHash = std::string(64, 'c');
  want.PolicyVersion = "v1";
  want.Environment = "prod";
  want.CredentialScope = "repo:write";
  EXPECT_EQ(req.BindingDigest, *protocol::ComputeBindingDigest(want));

  // With no target repository the state is the two separators alone.
  action.Target.Repository = action.Target.Branch = action.Target.Commit = "";
  // Without tolm input the evidence hash is empty rather than missing.
  auto binding = BindingFor(kAgent, action, bundle_, std::nullopt);
  ASSERT_TRUE(binding.has_value()) << binding.error();
  EXPECT_EQ(binding->Fields.RepositoryState, "@:");
  EXPECT_EQ(binding->Fields.TolmEvidenceHash, "");
}

// The hook reads the approval back, records its five arguments and then throws. Authorize must
// still return the escalation, and the approval must remain stored.
TEST_F(AuthorizeTest, HookRunsAfterStoringAndCannotUndoTheEscalation) {
  std::vector<std::string> seen;
  gw_->OnEscalate = [&](const std::string& org, const std::string& appr, const std::string& act,
                        const std::string& reason, const std::string& policy) {
    // Calling back into the gateway proves the lock is released and the approval stored.
    auto rec = gw_->GetApproval(Agent(), appr);
    ASSERT_TRUE(rec.has_value());
    seen = {org, appr, act, reason, policy};
    // The exception does not reach this test: Authorize returns normally and d holds
    // REQUIRE_APPROVAL.
    throw std::runtime_error("chat webhook down");
  };
  auto d = gw_->Authorize(
      {.Caller = Agent(), .AgentID = "", .Bundle = bundle_, .Request = PushAction()});
  ASSERT_TRUE(d.has_value()) << d.error().ErrorText();
  EXPECT_EQ(d->Decision, "REQUIRE_APPROVAL");
  EXPECT_EQ(seen, (std::vector<std::string>{kOrg, d->ApprovalID, "act_action000001",
                                            "Pushes need review", "pol_test0001"}));
  EXPECT_TRUE(Must(approvals_->GetApproval(kOrg, d->ApprovalID)).has_value());
}

TEST_F(AuthorizeTest, Refusals) {
  // The counter shows that refused requests never reach the escalation hook.
  int hooks = 0;
  gw_->OnEscalate = [&](auto&&...) { ++hooks; };

  protocol::ActionRequest bad = PushAction();
  // Emptying the tool fails validation with 400 before any rule is matched.
  bad.Tool = "";
  auto invalid =
      gw_->Authorize({.Caller = Agent(), .AgentID = "", .Bundle = bundle_, .Request = bad});
  ASSERT_FALSE(invalid.has_value());
  ExpectError(invalid.error(), 400, "INVALID", "tool and operation are required");

  // Refused before any rule is read: even a denied action is not decided.
  auto mismatch = gw_->Authorize({.Caller = Agent(),
                                  .AgentID = kOtherAgent,
                                  .Bundle = bundle_,
                                  .Request = Action("file", "a.env", "fs", "read")});
  // The requested action would be denied by the env-file rule, yet the answer is the 403 mismatch,
  // not a decision.
  ASSERT_FALSE(mismatch.has_value());
  ExpectError(mismatch.error(), 403, "agent_mismatch", "Credential is bound to another agent.");

  // An operator naming no agent gets plain decisions but cannot escalate.
  auto allowed = gw_->Authorize({.Caller = Operator(),
                                 .AgentID = "",
                                 .Bundle = bundle_,
                                 .Request = Action("file", "a.md", "fs", "read")});
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(allowed->Decision, "ALLOW");
  auto unbound = gw_->Authorize(
      {.Caller = Operator(), .AgentID = "", .Bundle = bundle_, .Request = PushAction()});
  ASSERT_FALSE(unbound.has_value());
  // An escalation needs an agent for its binding; without one nothing is stored and the hook does
  // not run.
  ExpectError(unbound.error(), 400, "INVALID", "binding fields incomplete");
  EXPECT_TRUE(Must(approvals_->ListApprovals(kOrg)).empty());
  EXPECT_EQ(hooks, 0);

  // An operator may act for any agent.
  auto for_agent = gw_->Authorize(
      {.Caller = Operator(), .AgentID = kOtherAgent, .Bundle = bundle_, .Request = PushAction()});
  ASSERT_TRUE(for_agent.has_value());
  // When an operator acts for an agent, the stored approval records that agent as its requester.
  EXPECT_EQ(Must(approvals_->GetApproval(kOrg, for_agent->ApprovalID))->Request.RequestedBy,
            kOtherAgent);
  // Exactly one hook ran: the one for the single escalation that succeeded.
  EXPECT_EQ(hooks, 1);
}

}  // namespace
}  // namespace vellicor::gateway::testing
