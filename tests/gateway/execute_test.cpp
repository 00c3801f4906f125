/*
 * Tests Gateway::Execute on the GatewayTest fixture. SetUp authorizes and approves one push, and
 * each test presents that decision and approval again, changed through a Call, to see which check
 * refuses it and whether the counting executor ran. Run and RunScoped each turn a Call into one
 * Execute request. ScopedTest adds a two-link delegation chain from the operator through kParent
 * to kAgent. The refusal tables depend on the order of the checks: a row that breaks several
 * things expects only the earliest check's error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delegation/service.h"
#include "gateway/fixture.h"
#include "support/must.h"

namespace vellicor::gateway::testing {

using ::vellicor::testsupport::Must;
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// BundleWith returns the test bundle under another version, or with a DENY rule for git push
// placed before every other rule.
policy::Bundle BundleWith(const std::string& version, bool deny_push = false) {
  std::string text = kBundleText;
  std::string extra = "version = \"" + version + "\"\n";
  if (deny_push) {
    extra +=
        "[[rule]]\nid = \"c-no-push\"\nkind = \"command\"\npattern = \"git/push\"\n"
        "decision = \"DENY\"\nreason_code = \"NO_PUSH\"\nwhy = \"Frozen\"\n";
  }
  // The matched text is exactly 15 characters, the version line with its newline, so replace swaps
  // only that line. The line sits in the [vellicor] table ahead of the first [[rule]], so an added
  // deny rule comes first in file order and shadows c-push. kBundleText must keep this exact line
  // for find to match.
  text.replace(text.find("version = \"v1\"\n"), 15, extra);
  auto b = policy::Parse(text);
  // A bundle that fails to parse records a nonfatal failure and yields an empty Bundle, so the
  // calling test keeps running.
  if (!b) ADD_FAILURE() << b.error();
  return b.value_or(policy::Bundle{});
}

// The inputs of one Execute call.
struct Call {
  // The defaults describe kAgent's push in a live session. The bundle, decision and approval stay
  // empty until Approved fills them.
  identity::Identity caller = Agent();
  std::string agent_id = kAgent;
  policy::Bundle b;
  protocol::ActionRequest action = PushAction();
  protocol::PolicyDecision decision;
  std::optional<protocol::ApprovalDecision> approval;
  bool session_live = true;
};

class ExecuteTest : public GatewayTest {
 protected:
  // The push matches c-push, so Authorize returns a REQUIRE_APPROVAL decision with an approval id,
  // and the operator then approves it.
  void SetUp() override {
    auto d = gw_->Authorize(
        {.Caller = Agent(), .AgentID = "", .Bundle = bundle_, .Request = PushAction()});
    ASSERT_TRUE(d.has_value());
    decision_ = *d;
    auto a = gw_->Decide(Operator(), d->ApprovalID, true, "ship it");
    ASSERT_TRUE(a.has_value());
    approval_ = *a;
    // The digest is read back from the stored approval rather than the decision, so comparing
    // against it checks that Execute reports the binding recorded at approval time.
    approved_digest_ = Must(approvals_->GetApproval(kOrg, d->ApprovalID))->Request.BindingDigest;
  }

  Call Approved() {
    Call c;
    c.b = bundle_;
    c.decision = decision_;
    c.approval = approval_;
    return c;
  }

  // No Delegation is set, so these runs take the path without a delegation check.
  Execution Run(const Call& c) {
    return gw_->Execute({.Caller = c.caller,
                         .AgentID = c.agent_id,
                         .Bundle = c.b,
                         .Request = c.action,
                         .SessionLive = c.session_live},
                        c.decision, c.approval, exec_);
  }

  int runs_ = 0;
  // Counts every call, so tests can prove that the executor ran or that a refusal stopped before
  // it. The second field of the output becomes the result's Outcome and the first its Detail.
  Executor exec_ = [this](const protocol::ActionRequest&) {
    ++runs_;
    return ExecutorOutput{"pushed 3 commits", "executed", std::nullopt};
  };
  protocol::PolicyDecision decision_;
  protocol::ApprovalDecision approval_;
  std::string approved_digest_;
};

TEST_F(ExecuteTest, ApprovedActionRunsEveryTimeItIsPresented) {
  // Two runs five seconds apart both execute, each stamped with its own time. Presenting the
  // approval does not use it up, so runs_ reaches 1 and then 2.
  for (int i = 1; i <= 2; ++i) {
    Advance(seconds(5));
    Execution e = Run(Approved());
    ASSERT_TRUE(e.has_value()) << e.error().Error.Text();
    EXPECT_EQ(*e, (protocol::ExecutionResult{"act_action000001", approved_digest_, "executed",
                                             "pushed 3 commits", base::FormatRFC3339(now_)}));
    EXPECT_EQ(runs_, i);
  }
}

TEST_F(ExecuteTest, RefusalsInTheOrderTheyAreTested) {
  // Each row breaks its own check and every later one it can, so only the first applicable
  // check explains the refusal.
  const auto drift = [](Call& c) { c.action.Arguments = protocol::Json{{"branch", "evil"}}; };
  const auto dead = [](Call& c) { c.session_live = false; };
  const auto stale = [](Call& c) { c.b = BundleWith("v2"); };
  // Both ids are fresh escalations of the same push. The operator rejects one and leaves the other
  // undecided, so only their stored state differs from the approved one.
  const std::string rejected = [&] {
    const std::string id = Escalate();
    EXPECT_TRUE(gw_->Decide(Operator(), id, false, "").has_value());
    return id;
  }();
  const std::string pending = Escalate();

  struct Case {
    const char* name;
    std::function<void(Call&)> break_it;
    std::string code, why;
  };
  // Example: the first row also makes the bundle stale, kills the session and drifts the
  // arguments, yet expects agent_mismatch. The agent check must therefore precede the version,
  // session and drift checks.
  const std::vector<Case> cases = {
      {"credential for another agent",
       [&](Call& c) {
         c.agent_id = kOtherAgent;
         stale(c);
         dead(c);
         drift(c);
       },
       "agent_mismatch", "Credential is bound to another agent."},
      {"deny rule added since the approval",
       [&](Call& c) {
         // The approval is dropped here and the row still expects DENIED, not APPROVAL_REQUIRED,
         // so the deny re-check comes before the approval checks.
         c.b = BundleWith("v2", true);
         dead(c);
         drift(c);
         c.approval.reset();
       },
       "DENIED", "Denied by policy on re-check: c-no-push."},
      {"decision was a deny",
       [&](Call& c) {
         c.decision.Decision = "DENY";
         c.decision.Why = "Policy x: no";
         c.approval.reset();
       },
       "DENIED", "Denied by policy: Policy x: no"},
      {"no approval presented",
       [&](Call& c) {
         c.approval.reset();
         stale(c);
       },
       "APPROVAL_REQUIRED", "Approval required and not granted."},
      {"approval presented as rejected",
       [&](Call& c) {
         // The presented approval itself says rejected. The next three rows keep it approved and
         // change only the id, which tests the stored record.
         c.approval->Decision = "rejected";
         stale(c);
       },
       "APPROVAL_REQUIRED", "Approval required and not granted."},
      {"approval record missing",
       [&](Call& c) {
         // An id the approval store never issued.
         c.approval->ApprovalID = "appr_000000000000000000000000";
         stale(c);
       },
       "NOT_FOUND", "Approval record missing."},
      {"stored approval rejected",
       [&](Call& c) {
         c.approval->ApprovalID = rejected;
         stale(c);
       },
       "APPROVAL_REQUIRED", "Approval is rejected."},
      {"stored approval expired while pending",
       [&](Call& c) {
         c.approval->ApprovalID = pending;
         // The clock passes ApprovalTTL only for this row, because the loop resets now_ before
         // each row.
         Advance(ApprovalTTL + seconds(1));
         stale(c);
       },
       "APPROVAL_REQUIRED", "Approval is expired."},
      {"policy version changed",
       [&](Call& c) {
         stale(c);
         dead(c);
         drift(c);
       },
       "INVALID", "Stale policy: decision under v1, current v2."},
      {"session no longer live",
       [&](Call& c) {
         dead(c);
         drift(c);
       },
       "REVOKED", "Session is not live."},
      {"no agent to bind",
       [&](Call& c) {
         // An operator with no agent id leaves the binding without an agent, the same case
         // Authorize refuses.
         c.caller = Operator();
         c.agent_id = "";
       },
       "INVALID", "binding fields incomplete"},
      {"action changed after approval", drift, "INVALID", "Action drifted after approval."},
      {"decision word without an executor path",
       [&](Call& c) { c.decision.Decision = "ALLOW_WITH_CONSTRAINTS"; }, "INVALID",
       "Unknown decision ALLOW_WITH_CONSTRAINTS."},
  };
  const base::Time start = now_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = start;
    Call call = Approved();
    c.break_it(call);
    Execution e = Run(call);
    ASSERT_FALSE(e.has_value());
    // Refusals are structured 403 records, unlike executor failures, which arrive as plain text.
    ASSERT_TRUE(e.error().Error.IsRecord()) << e.error().Error.Text();
    ExpectError(*e.error().Error.Record(), 403, c.code, c.why);
    EXPECT_EQ(e.error().Result.Outcome, "denied");
    EXPECT_EQ(e.error().Result.ActionID, "act_action000001");
    EXPECT_EQ(e.error().Result.ExecutedAt, base::FormatRFC3339(now_));
    // A refusal names the digest of the action as presented (empty when it has none); a drift
    // names the new digest and says more in the detail than in the error.
    auto presented = BindingFor(call.agent_id, call.action, call.b, std::nullopt);
    EXPECT_EQ(e.error().Result.BindingDigest, presented ? presented->Digest : "");
    if (c.why == "Action drifted after approval.") {
      EXPECT_NE(e.error().Result.BindingDigest, approved_digest_);
      EXPECT_EQ(e.error().Result.Detail, "Action drifted after approval: digest mismatch.");
    } else {
      EXPECT_EQ(e.error().Result.Detail, c.why);
    }
  }
  // No row reached the executor, not even those refused late, such as drift.
  EXPECT_EQ(runs_, 0);
}

// The agent omits its id. The session check still refuses it with an empty digest in the result.
// Once the session is live the same call runs and reports the approved digest.
TEST_F(ExecuteTest, AgentOmittingItsIdIsCheckedButLeavesNoEntryDigest) {
  Call c = Approved();
  c.agent_id = "";
  c.session_live = false;
  Execution e = Run(c);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Error.Record()->Code, "REVOKED");
  EXPECT_EQ(e.error().Result.BindingDigest, "");

  c.session_live = true;
  e = Run(c);
  ASSERT_TRUE(e.has_value()) << e.error().Error.Text();
  EXPECT_EQ(e->BindingDigest, approved_digest_);
}

// git status is allowed by c-status, so the decision is ALLOW with no approval. It runs even with
// SessionLive false, so the session check is not applied to this allowed action.
TEST_F(ExecuteTest, AllowedActionsSkipTheSessionTestButNotTheDenyRules) {
  auto allowed = gw_->Authorize({.Caller = Agent(),
                                 .AgentID = "",
                                 .Bundle = bundle_,
                                 .Request = Action("command", "x", "git", "status")});
  ASSERT_TRUE(allowed.has_value());
  Execution e = gw_->Execute({.Caller = Agent(),
                              .AgentID = "",
                              .Bundle = bundle_,
                              .Request = Action("command", "x", "git", "status"),
                              .SessionLive = false},
                             *allowed, std::nullopt, exec_);
  ASSERT_TRUE(e.has_value()) << e.error().Error.Text();
  EXPECT_EQ(e->Outcome, "executed");
  EXPECT_EQ(runs_, 1);

  // A decision taken for a file under a rule the bundle no longer allows.
  protocol::PolicyDecision stale = *allowed;
  // The ALLOW decision for git status is reused for file reads, and Execute re-checks each read
  // against the bundle. keys/server.pem matches f-keys (ALLOW) yet is refused by the *.pem entry
  // of the deny floor. Paths with doubled slashes are expected to be caught like single-slash
  // ones.
  for (const auto& [path, why] :
       {std::pair{"deploy/prod.env", "Denied by policy on re-check: f-env."},
        std::pair{"keys/server.pem", "Denied by policy deny floor on re-check."},
        std::pair{".github//workflows/ci.yml", "Denied by policy on re-check: f-ci."},
        std::pair{"home/.ssh//id_rsa", "Denied by policy deny floor on re-check."}}) {
    SCOPED_TRACE(path);
    e = gw_->Execute({.Caller = Agent(),
                      .AgentID = "",
                      .Bundle = bundle_,
                      .Request = Action("file", path, "fs", "read"),
                      .SessionLive = true},
                     stale, std::nullopt, exec_);
    ASSERT_FALSE(e.has_value());
    ExpectError(*e.error().Error.Record(), 403, "DENIED", why);
  }
  EXPECT_EQ(runs_, 1);
}

// The executor's error becomes plain error text rather than a record. The result still carries
// outcome failed, the executor's detail and the approved digest. A throwing executor is reported
// with its exception message.
TEST_F(ExecuteTest, ExecutorFailureIsReportedUnchanged) {
  exec_ = [](const protocol::ActionRequest&) {
    return ExecutorOutput{"upstream said 502", "", "upstream unavailable"};
  };
  Execution e = Run(Approved());
  ASSERT_FALSE(e.has_value());
  EXPECT_FALSE(e.error().Error.IsRecord());
  EXPECT_EQ(e.error().Error.Text(), "upstream unavailable");
  EXPECT_EQ(e.error().Result.Outcome, "failed");
  EXPECT_EQ(e.error().Result.Detail, "upstream said 502");
  EXPECT_EQ(e.error().Result.BindingDigest, approved_digest_);

  exec_ = [](const protocol::ActionRequest&) -> ExecutorOutput {
    throw std::runtime_error("executor crashed");
  };
  e = Run(Approved());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Error.Text(), "executor crashed");
  EXPECT_EQ(e.error().Result.Outcome, "failed");
}

// Holds the root delegation and issues the leaf to kAgent.
constexpr char kParent[] = "agent_parent001";

class ScopedTest : public ExecuteTest {
 protected:
  void SetUp() override {
    ExecuteTest::SetUp();
    const std::vector<protocol::AuthorityScope> scopes = {
        {"prod/git/*", std::vector<std::string>{"push"}, "prod"}};
    auto root = svc_.Issue(Operator(), kParent, scopes, hours(1), kSession, "");
    ASSERT_TRUE(root.has_value()) << root.error().ErrorText();
    root_id_ = root->Delegation.ID;
    auto leaf = svc_.Issue(Agent(kParent), kAgent, scopes, hours(1), kSession, root_id_);
    ASSERT_TRUE(leaf.has_value()) << leaf.error().ErrorText();
    leaf_id_ = leaf->Delegation.ID;
  }

  Execution RunScoped(const Call& c, const std::string& leaf) {
    return gw_->Execute({.Caller = c.caller,
                         .AgentID = c.agent_id,
                         .Bundle = c.b,
                         .Request = c.action,
                         .Delegation = DelegationCheck{&svc_, leaf},
                         .SessionLive = c.session_live},
                        c.decision, c.approval, exec_);
  }

  // The service reads now_ through this lambda, the same clock the gateway uses.
  delegation::Service svc_{nullptr, "vellicor", [this] { return now_; }};
  std::string root_id_, leaf_id_;
};

TEST_F(ScopedTest, DelegationIsTestedBeforeAnythingElse) {
  struct Case {
    const char* name;
    std::function<void(Call&, std::string&)> break_it;
    int status;
    std::string code, why;
  };
  const std::vector<Case> cases = {
      {"leaf missing", [](Call&, std::string& leaf) { leaf = "dlg_000000000000000000000000"; }, 404,
       "NOT_FOUND", ""},
      {"another agent",
       [](Call& c, std::string&) {
         // The leaf addresses kAgent, so an operator naming another agent fails. So does an agent
         // omitting its id, which unscoped runs accept.
         c.caller = Operator();
         c.agent_id = kOtherAgent;
       },
       403, "agent_mismatch", "Delegation does not address the agent."},
      {"agent id not passed", [](Call& c, std::string&) { c.agent_id = ""; }, 403, "agent_mismatch",
       "Delegation does not address the agent."},
      {"another session", [](Call& c, std::string&) { c.action.SessionID = "sess_session0002"; },
       403, "agent_mismatch", "Delegation session does not match the action."},
      {"verb not delegated", [](Call& c, std::string&) { c.action.Operation = "reset"; }, 403,
       "AUTHORITY_EXCEEDED", "Action outside delegated authority."},
      {"environment not delegated",
       [](Call& c, std::string&) { c.action.Target.Environment = "staging"; }, 403,
       "AUTHORITY_EXCEEDED", "Action outside delegated authority."},
  };
  // Rows whose why is empty check only status and code. The missing leaf is the only 404.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call = Approved();
    call.b = BundleWith("v2");  // would be refused as stale if the delegation passed
    std::string leaf = leaf_id_;
    c.break_it(call, leaf);
    Execution e = RunScoped(call, leaf);
    ASSERT_FALSE(e.has_value());
    const base::Error* err = e.error().Error.Record();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->HTTPStatus, c.status);
    EXPECT_EQ(err->Code, c.code);
    if (!c.why.empty()) {
      EXPECT_EQ(err->Why, c.why);
    }
    EXPECT_EQ(e.error().Result.Outcome, "denied");
    // For every delegation refusal, Detail repeats the error's why.
    EXPECT_EQ(e.error().Result.Detail, err->Why);
  }
  EXPECT_EQ(runs_, 0);

  // The unaltered call passes with the real leaf. The plain run after it brings runs_ to 2.
  Execution ok = RunScoped(Approved(), leaf_id_);
  ASSERT_TRUE(ok.has_value()) << ok.error().Error.Text();
  EXPECT_EQ(ok->Outcome, "executed");
  // Without a delegation to test, nothing else changes.
  Execution plain = gw_->Execute({.Caller = Agent(),
                                  .AgentID = kAgent,
                                  .Bundle = bundle_,
                                  .Request = PushAction(),
                                  .SessionLive = true},
                                 decision_, approval_, exec_);
  ASSERT_TRUE(plain.has_value()) << plain.error().Error.Text();
  EXPECT_EQ(runs_, 2);
}

TEST_F(ScopedTest, RevokedLinksKillTheLeaf) {
  // Revoking the root refuses the leaf with an error naming the dead link. Once the leaf is
  // revoked too, the error names the leaf instead, so the leaf's own state is tested before its
  // chain. kAgent is passed, so the approved digest is still reported.
  ASSERT_TRUE(svc_.Revoke(Operator(), root_id_).has_value());
  Execution e = RunScoped(Approved(), leaf_id_);
  ASSERT_FALSE(e.has_value());
  ExpectError(*e.error().Error.Record(), 403, "REVOKED",
              "Delegation chain link dead: " + root_id_ + ".");

  ASSERT_TRUE(svc_.Revoke(Operator(), leaf_id_).has_value());
  e = RunScoped(Approved(), leaf_id_);
  ASSERT_FALSE(e.has_value());
  ExpectError(*e.error().Error.Record(), 403, "REVOKED", "Delegation revoked.");
  EXPECT_EQ(e.error().Result.BindingDigest, approved_digest_);
  EXPECT_EQ(runs_, 0);
}

TEST_F(ScopedTest, DelegationRefusalDeniesButStillEscalates) {
  const size_t before = Must(approvals_->ListApprovals(kOrg)).size();
  protocol::ActionRequest elsewhere = PushAction();
  elsewhere.SessionID = "sess_session0002";
  // A delegation session mismatch comes back from Authorize as a valid DENY decision, not an
  // error. It carries no approval id, yet the approval store gains one record.
  auto d = gw_->Authorize({.Caller = Agent(),
                           .AgentID = kAgent,
                           .Bundle = bundle_,
                           .Request = elsewhere,
                           .Delegation = DelegationCheck{&svc_, leaf_id_}});
  ASSERT_TRUE(d.has_value()) << d.error().ErrorText();
  EXPECT_EQ(d->Decision, "DENY");
  EXPECT_EQ(d->ReasonCode, "agent_mismatch");
  EXPECT_EQ(d->Why, "Delegation session does not match the action.");
  EXPECT_EQ(d->ApprovalID, "");
  EXPECT_EQ(d->OrganizationID, kOrg);
  EXPECT_TRUE(d->Validate().has_value());
  EXPECT_EQ(Must(approvals_->ListApprovals(kOrg)).size(), before + 1);

  // With the delegation satisfied, c-push gives the usual REQUIRE_APPROVAL.
  auto passed = gw_->Authorize({.Caller = Agent(),
                                .AgentID = kAgent,
                                .Bundle = bundle_,
                                .Request = PushAction(),
                                .Delegation = DelegationCheck{&svc_, leaf_id_}});
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->Decision, "REQUIRE_APPROVAL");

  // A failing Authorize wins over the delegation refusal.
  auto unbound = gw_->Authorize({.Caller = Operator(),
                                 .AgentID = "",
                                 .Bundle = bundle_,
                                 .Request = PushAction(),
                                 .Delegation = DelegationCheck{&svc_, leaf_id_}});
  // This fails with an error before any decision exists.
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().Why, "binding fields incomplete");
}

}  // namespace
}  // namespace vellicor::gateway::testing
