/*
 * Tests each protocol record's Validate rules and the order they run in, session and grant
 * liveness, authority scope coverage and delegation narrowing, and the JSON writing and reading of
 * every record. The builders at the top return minimal records that pass Validate. ExpectMessages
 * copies one, applies a single mutation and compares the first error, so rows that break two
 * fields pin which check runs first. ExpectRoundTrip and Rewrite go from record to text and back,
 * pinning key order, the omission of empty fields and the error text of reading.
 */
#include "protocol/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/ids.h"
#include "support/receipts.h"

namespace vellicor::protocol {
namespace {

using ::vellicor::testsupport::MakeReceipt;

// 64 lower-case hex digits, which IsHex64 accepts; used wherever a SHA-256 digest is required.
const std::string kHex(64, 'a');
const std::string kTime = "2025-03-01T09:30:00Z";
// One hour after kTime. It serves as an expiry that falls after creation, and as the reference
// instant in the liveness rows.
const std::string kLater = "2025-03-01T10:30:00Z";

// Success becomes the empty string, matching the convention of the want fields for valid rows.
std::string ErrorOf(const base::Status& r) { return r ? "" : r.error(); }

// ---- valid records ----

AgentSession Session() {
  // TaskID, ParentSessionID and ExpiresAt stay empty; Validate checks each of them only when it is
  // set.
  AgentSession s;
  s.SchemaVersion = SchemaVersion;
  s.ID = "sess_00000001";
  s.OrganizationID = "org_acme0001";
  s.AgentID = "agent_00000001";
  s.PrincipalID = "prin_00000001";
  s.Environment = "prod";
  s.CreatedAt = kTime;
  return s;
}

// The optional descriptive fields stay empty so the round-trip test can add them.
TaskContext Task() {
  TaskContext t;
  t.SchemaVersion = SchemaVersion;
  t.ID = "task_00000001";
  t.OrganizationID = "org_acme0001";
  t.SessionID = "sess_00000001";
  t.Title = "fix the build";
  t.CreatedAt = kTime;
  return t;
}

Delegation Dlg() {
  Delegation d;
  d.SchemaVersion = SchemaVersion;
  d.ID = "dlg_00000001";
  d.OrganizationID = "org_acme0001";
  d.ParentAgentID = "prin_00000001";
  d.ChildAgentID = "agent_00000001";
  d.SessionID = "sess_00000001";
  d.Scopes = std::vector<AuthorityScope>{{"repo/*", std::vector<std::string>{"read"}, ""}};
  d.ExpiresAt = kLater;
  d.CreatedAt = kTime;
  return d;
}

WorkloadIdentity Workload() {
  // Workload identities carry no schema version or id of their own. SpiffeID and DelegationChain
  // stay empty here.
  WorkloadIdentity w;
  w.AgentID = "agent_00000001";
  w.SessionID = "sess_00000001";
  w.TaskID = "task_00000001";
  w.Environment = "prod";
  return w;
}

ActionRequest Action() {
  ActionRequest a;
  a.SchemaVersion = SchemaVersion;
  a.ID = "act_00000001";
  a.OrganizationID = "org_acme0001";
  a.SessionID = "sess_00000001";
  a.TaskID = "task_00000001";
  a.Tool = "git";
  a.Operation = "push";
  // Fields in order: kind, identifier, environment, repository, branch, commit. The last three may
  // stay empty.
  a.Target = {"git", "repo/main", "prod", "", "", ""};
  // Must be a hyphenated UUID; a plain key such as key-1 fails.
  a.IdempotencyKey = "123e4567-e89b-12d3-a456-426614174000";
  a.CreatedAt = kTime;
  return a;
}

PolicyDecision Decision() {
  // A policy decision has no id of its own. ApprovalID stays empty, which ALLOW permits.
  PolicyDecision d;
  d.SchemaVersion = SchemaVersion;
  d.OrganizationID = "org_acme0001";
  d.ActionID = "act_00000001";
  d.Decision = "ALLOW";
  d.ReasonCode = "rule_match";
  d.Why = "allowed by rule";
  // Policy id, version and ruleset hash. The hash is left empty, and Validate does not inspect it.
  d.Policy = {"pol_default1", "1", ""};
  d.CreatedAt = kTime;
  return d;
}

// The binding digest uses kHex. ExpiresAt stays empty, and Validate does not read it.
ApprovalRequest Approval() {
  ApprovalRequest a;
  a.SchemaVersion = SchemaVersion;
  a.ID = "appr_00000001";
  a.OrganizationID = "org_acme0001";
  a.ActionID = "act_00000001";
  a.BindingDigest = kHex;
  a.RequestedBy = "agent_00000001";
  a.Reason = "production push";
  a.CreatedAt = kTime;
  return a;
}

ApprovalDecision Answer() {
  // Fields: approval id, decider, decision, comment and decided-at. The decision must be
  // lower-case approved or rejected.
  return ApprovalDecision{"appr_00000001", "alice", "approved", "", kTime};
}

// Fields: id, kind, ref id, digest and URI. Only the id, kind and digest are checked.
EvidenceReference Evidence() { return EvidenceReference{"ev_00000001", "runtime", "", kHex, ""}; }

CredentialGrant Grant() {
  CredentialGrant g;
  g.SchemaVersion = SchemaVersion;
  g.ID = "cred_00000001";
  g.OrganizationID = "org_acme0001";
  g.SessionID = "sess_00000001";
  g.TaskID = "task_00000001";
  // The provider must be a recognised name; the validation rows show AWS refused.
  g.Provider = "github_app";
  g.Scope = "repo:read";
  g.ExpiresAt = kLater;
  g.CreatedAt = kTime;
  return g;
}

// ---- validation ----

template <class R>
struct Case {
  const char* name;
  // Applied to a copy of the valid record, so each row starts from the same baseline.
  std::function<void(R&)> mutate;
  std::string want;  // empty: valid
};

template <class R>
void ExpectMessages(const R& valid, const std::vector<Case<R>>& cases) {
  // Stops if the baseline itself is invalid; otherwise a row's message could come from the
  // baseline rather than from its mutation.
  ASSERT_EQ(ErrorOf(valid.Validate()), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R r = valid;
    c.mutate(r);
    // Validate reports only its first failure, so when a row breaks more than one field the
    // message also fixes the order of checks.
    EXPECT_EQ(ErrorOf(r.Validate()), c.want);
  }
}

TEST(ValidateTest, AgentSession) {
  // Optional ids and the expiry are checked only when non-empty, and the environment is checked
  // before the timestamps.
  ExpectMessages<AgentSession>(
      Session(),
      {
          {"version in capitals", [](auto& s) { s.SchemaVersion = "VELLICOR/V0"; },
           "unsupported schema_version \"VELLICOR/V0\""},
          {"id of another kind", [](auto& s) { s.ID = "agent_00000001"; },
           "invalid id \"agent_00000001\": must match sess_ + 8-64 chars"},
          {"no organization", [](auto& s) { s.OrganizationID = ""; },
           "invalid id \"\": must match org_ + 8-64 chars"},
          {"agent", [](auto& s) { s.AgentID = "agent_1"; },
           "invalid id \"agent_1\": must match agent_ + 8-64 chars"},
          {"principal", [](auto& s) { s.PrincipalID = "prin_xoxb-0001"; },
           "id \"prin_xoxb-0001\" appears to contain secret material"},
          {"task when set", [](auto& s) { s.TaskID = "task_1"; },
           "invalid id \"task_1\": must match task_ + 8-64 chars"},
          {"parent when set", [](auto& s) { s.ParentSessionID = "x"; },
           "invalid id \"x\": must match sess_ + 8-64 chars"},
          {"optional fields set",
           [](auto& s) {
             // All three optional fields set to well-formed values must still pass.
             s.TaskID = "task_00000001";
             s.ParentSessionID = "sess_00000002";
             s.ExpiresAt = kLater;
           },
           ""},
          {"environment before times",
           [](auto& s) {
             // Both fields are broken and the environment message wins, so that check comes before
             // the timestamp checks.
             s.Environment = "";
             s.CreatedAt = "";
           },
           "environment is required"},
          {"expiry when set", [](auto& s) { s.ExpiresAt = "tomorrow"; },
           "invalid timestamp \"tomorrow\": must be RFC3339"},
          {"created", [](auto& s) { s.CreatedAt = ""; }, "invalid timestamp \"\": must be RFC3339"},
      });
}

TEST(ValidateTest, TaskContext) {
  // The title is checked before the creation time, and a lower-case z in the timestamp is refused
  // like any other malformed time.
  ExpectMessages<TaskContext>(Task(),
                              {
                                  {"version", [](auto& t) { t.SchemaVersion = "vellicor/v0 "; },
                                   "unsupported schema_version \"vellicor/v0 \""},
                                  {"id", [](auto& t) { t.ID = "sess_00000001"; },
                                   "invalid id \"sess_00000001\": must match task_ + 8-64 chars"},
                                  {"session", [](auto& t) { t.SessionID = ""; },
                                   "invalid id \"\": must match sess_ + 8-64 chars"},
                                  {"title before time",
                                   [](auto& t) {
                                     // With both fields broken, the title message comes first.
                                     t.Title = "";
                                     t.CreatedAt = "x";
                                   },
                                   "title is required"},
                                  {"created", [](auto& t) { t.CreatedAt = "2025-03-01T09:30:00z"; },
                                   "invalid timestamp \"2025-03-01T09:30:00z\": must be RFC3339"},
                              });
}

TEST(ValidateTest, Delegation) {
  // Delegation parents may be agent or principal ids, and the child must be an agent id. Scopes
  // must be present and non-empty, but Validate does not examine their contents.
  ExpectMessages<Delegation>(
      Dlg(),
      {
          {"id", [](auto& d) { d.ID = "dlg_1"; },
           "invalid id \"dlg_1\": must match dlg_ + 8-64 chars"},
          {"agent parent", [](auto& d) { d.ParentAgentID = "agent_00000002"; }, ""},
          {"parent", [](auto& d) { d.ParentAgentID = "sess_00000001"; },
           "invalid parent \"sess_00000001\": must be agent_ or prin_ id"},
          {"child", [](auto& d) { d.ChildAgentID = "prin_00000002"; },
           "invalid id \"prin_00000002\": must match agent_ + 8-64 chars"},
          {"same parent and child before session",
           [](auto& d) {
             // A parent equal to the child is reported ahead of the empty session, so the
             // difference check runs before the session id check.
             d.ParentAgentID = d.ChildAgentID;
             d.SessionID = "";
           },
           "delegation parent and child must differ"},
          {"session", [](auto& d) { d.SessionID = ""; },
           "invalid id \"\": must match sess_ + 8-64 chars"},
          {"absent scopes", [](auto& d) { d.Scopes.reset(); },
           "delegation must carry at least one scope"},
          {"empty scopes", [](auto& d) { d.Scopes->clear(); },
           "delegation must carry at least one scope"},
          {"scopes not inspected", [](auto& d) { d.Scopes = std::vector<AuthorityScope>{{}}; }, ""},
          {"expiry required", [](auto& d) { d.ExpiresAt = ""; },
           "invalid timestamp \"\": must be RFC3339"},
          {"created", [](auto& d) { d.CreatedAt = "2025-02-30T00:00:00Z"; },
           "invalid timestamp \"2025-02-30T00:00:00Z\": must be RFC3339"},
      });
}

TEST(ValidateTest, WorkloadIdentity) {
  // Sixteen ids, dlg_0000000a through dlg_0000000p, each with an 8-character tail, the shortest
  // valid form.
  std::vector<std::string> chain16;
  for (int i = 0; i < 16; ++i) chain16.push_back("dlg_0000000" + std::string(1, 'a' + i));
  // A chain of 16 entries passes and 17 fails as too deep. A malformed 17th entry reports its id
  // error instead, so the entries are checked before the depth.
  ExpectMessages<WorkloadIdentity>(
      Workload(),
      {
          {"agent", [](auto& w) { w.AgentID = ""; },
           "invalid id \"\": must match agent_ + 8-64 chars"},
          {"task", [](auto& w) { w.TaskID = "task"; },
           "invalid id \"task\": must match task_ + 8-64 chars"},
          {"environment", [](auto& w) { w.Environment = ""; }, "environment is required"},
          {"spiffe", [](auto& w) { w.SpiffeID = "spiffe://t/o/user/x"; },
           "invalid spiffe id \"spiffe://t/o/user/x\""},
          {"good spiffe",
           [](auto& w) { w.SpiffeID = "spiffe://t.example/org_acme0001/agent/agent_00000001"; },
           ""},
          {"16 entries", [&](auto& w) { w.DelegationChain = chain16; }, ""},
          {"17 entries",
           [&](auto& w) {
             // Seventeen well-formed entries, one over the limit.
             w.DelegationChain = chain16;
             w.DelegationChain.push_back("dlg_00000099");
           },
           "delegation chain too deep"},
          {"17 entries, one malformed",
           [&](auto& w) {
             // Same length as the row above, but the id error is reported rather than the depth.
             w.DelegationChain = chain16;
             w.DelegationChain.push_back("dlg_x");
           },
           "invalid id \"dlg_x\": must match dlg_ + 8-64 chars"},
      });
}

TEST(ValidateTest, ActionRequest) {
  // Checked fields: the tool, operation, target kind, target identifier and environment,
  // idempotency key and creation time. Arguments and CredentialScope are not checked.
  ExpectMessages<ActionRequest>(
      Action(),
      {
          {"task", [](auto& a) { a.TaskID = ""; },
           "invalid id \"\": must match task_ + 8-64 chars"},
          {"tool", [](auto& a) { a.Tool = ""; }, "tool and operation are required"},
          {"operation",
           [](auto& a) {
             // A bad kind next to the missing operation still yields the tool-and-operation
             // message, so that check comes first.
             a.Operation = "";
             a.Target.Kind = "x";
           },
           "tool and operation are required"},
          {"kind", [](auto& a) { a.Target.Kind = "GIT"; }, "invalid target kind \"GIT\""},
          {"identifier", [](auto& a) { a.Target.Identifier = ""; },
           "target identifier and environment are required"},
          {"target environment", [](auto& a) { a.Target.Environment = ""; },
           "target identifier and environment are required"},
          {"idempotency key", [](auto& a) { a.IdempotencyKey = "key-1"; },
           "idempotency_key must be a UUID"},
          {"created", [](auto& a) { a.CreatedAt = ""; }, "invalid timestamp \"\": must be RFC3339"},
          {"arguments not inspected",
           [](auto& a) {
             // An array of arguments and an odd credential scope both pass Validate. The object
             // shape of Arguments is enforced when reading instead.
             a.Arguments = Json::array({1});
             a.CredentialScope = "!";
           },
           ""},
      });
}

TEST(ValidateTest, PolicyDecision) {
  // Decision names are upper-case only. REQUIRE_APPROVAL needs an approval id, and an approval id
  // that is set must be well formed whatever the decision.
  ExpectMessages<PolicyDecision>(
      Decision(),
      {
          {"action", [](auto& d) { d.ActionID = "appr_00000001"; },
           "invalid id \"appr_00000001\": must match act_ + 8-64 chars"},
          {"decision case", [](auto& d) { d.Decision = "allow"; }, "invalid decision \"allow\""},
          {"reason code", [](auto& d) { d.ReasonCode = ""; }, "reason_code and why are required"},
          {"why", [](auto& d) { d.Why = ""; }, "reason_code and why are required"},
          {"policy id", [](auto& d) { d.Policy.PolicyID = "pol_1"; },
           "invalid id \"pol_1\": must match pol_ + 8-64 chars"},
          {"policy version before approval",
           [](auto& d) {
             // With the version missing and a required approval absent, the version message wins.
             d.Policy.Version = "";
             d.Decision = "REQUIRE_APPROVAL";
           },
           "policy version is required"},
          {"approval required", [](auto& d) { d.Decision = "REQUIRE_APPROVAL"; },
           "REQUIRE_APPROVAL must reference an approval_id"},
          {"approval given",
           [](auto& d) {
             // A well-formed approval id satisfies REQUIRE_APPROVAL.
             d.Decision = "REQUIRE_APPROVAL";
             d.ApprovalID = "appr_00000001";
           },
           ""},
          {"malformed approval on allow", [](auto& d) { d.ApprovalID = "appr_1"; },
           "invalid id \"appr_1\": must match appr_ + 8-64 chars"},
          {"created", [](auto& d) { d.CreatedAt = ""; }, "invalid timestamp \"\": must be RFC3339"},
          {"constraints and ruleset not inspected",
           [](auto& d) {
             // Empty constraints and a non-hex ruleset hash under ALLOW_WITH_CONSTRAINTS pass,
             // because Validate reads neither field.
             d.Decision = "ALLOW_WITH_CONSTRAINTS";
             d.Constraints = {{}};
             d.Policy.RulesetHash = "x";
           },
           ""},
      });
}

TEST(ValidateTest, ApprovalRequest) {
  // appr_ alone has a zero-length tail and fails the 8-character minimum. The digest must be
  // lower-case hex, and ExpiresAt is not validated.
  ExpectMessages<ApprovalRequest>(
      Approval(),
      {
          {"id", [](auto& a) { a.ID = "appr_"; },
           "invalid id \"appr_\": must match appr_ + 8-64 chars"},
          {"upper-case digest", [](auto& a) { a.BindingDigest = std::string(64, 'A'); },
           "binding_digest must be hex SHA-256"},
          {"requested by", [](auto& a) { a.RequestedBy = ""; },
           "requested_by and reason are required"},
          {"reason", [](auto& a) { a.Reason = ""; }, "requested_by and reason are required"},
          {"expiry not inspected", [](auto& a) { a.ExpiresAt = "soon"; }, ""},
          {"created", [](auto& a) { a.CreatedAt = "x"; },
           "invalid timestamp \"x\": must be RFC3339"},
      });
}

TEST(ValidateTest, ApprovalDecision) {
  // The decision accepts approved and rejected, in lower case only.
  ExpectMessages<ApprovalDecision>(
      Answer(),
      {
          {"approval", [](auto& d) { d.ApprovalID = ""; },
           "invalid id \"\": must match appr_ + 8-64 chars"},
          {"decider", [](auto& d) { d.Decider = ""; }, "decider is required"},
          {"rejected", [](auto& d) { d.Decision = "rejected"; }, ""},
          {"decision case", [](auto& d) { d.Decision = "Approved"; },
           "invalid approval decision \"Approved\""},
          {"decided", [](auto& d) { d.DecidedAt = ""; }, "invalid timestamp \"\": must be RFC3339"},
      });
}

TEST(ValidateTest, EvidenceReference) {
  // The evidence kind must be a recognised name, and the digest must be 64 lower-case hex digits.
  ExpectMessages<EvidenceReference>(
      Evidence(),
      {
          {"id", [](auto& e) { e.ID = "ev_1"; },
           "invalid id \"ev_1\": must match ev_ + 8-64 chars"},
          {"kind", [](auto& e) { e.Kind = "x"; }, "invalid evidence kind \"x\""},
          {"digest", [](auto& e) { e.Digest = ""; }, "evidence digest must be hex SHA-256"},
      });
}

TEST(ValidateTest, CredentialGrant) {
  // Unlike sessions, grants need an expiry; an empty one fails as a timestamp.
  ExpectMessages<CredentialGrant>(
      Grant(),
      {
          {"id", [](auto& g) { g.ID = "cred_1"; },
           "invalid id \"cred_1\": must match cred_ + 8-64 chars"},
          {"provider", [](auto& g) { g.Provider = "AWS"; }, "invalid provider \"AWS\""},
          {"scope", [](auto& g) { g.Scope = ""; }, "scope is required"},
          {"expiry required", [](auto& g) { g.ExpiresAt = ""; },
           "invalid timestamp \"\": must be RFC3339"},
          {"created", [](auto& g) { g.CreatedAt = ""; }, "invalid timestamp \"\": must be RFC3339"},
      });
}

TEST(ValidateTest, Receipt) {
  // Receipt evidence entries are validated one by one, and their errors are prefixed with
  // "evidence:". A list that is present but empty passes, and several fields are not inspected.
  ExpectMessages<Receipt>(
      MakeReceipt(),
      {
          {"agent", [](auto& r) { r.AgentID = ""; },
           "invalid id \"\": must match agent_ + 8-64 chars"},
          {"policy id", [](auto& r) { r.Policy.PolicyID = ""; },
           "invalid id \"\": must match pol_ + 8-64 chars"},
          {"policy version", [](auto& r) { r.Policy.Version = ""; }, "policy version is required"},
          {"decision", [](auto& r) { r.Decision = ""; }, "invalid decision \"\""},
          {"upper-case digest", [](auto& r) { r.BindingDigest = std::string(64, 'F'); },
           "binding_digest must be hex SHA-256"},
          {"evidence entry",
           [](auto& r) {
             // Two entries with the bad kind on the second, showing that entries past the first
             // are checked too.
             r.Evidence = std::vector{Evidence(), Evidence()};
             (*r.Evidence)[1].Kind = "x";
           },
           "evidence: invalid evidence kind \"x\""},
          {"empty evidence", [](auto& r) { r.Evidence.emplace(); }, ""},
          {"prev", [](auto& r) { r.PrevReceiptHash = ""; },
           "prev_receipt_hash must be hex SHA-256"},
          {"created", [](auto& r) { r.CreatedAt = ""; }, "invalid timestamp \"\": must be RFC3339"},
          {"unchecked fields",
           [](auto& r) {
             // Validate accepts all of these malformed values.
             r.ApprovalID = "x";
             r.CredentialGrantID = "y";
             r.KeyID = "z";
             r.Signature = "s";
             r.Result = ExecutionResult{};
           },
           ""},
      });
}

// ---- liveness ----

TEST(LivenessTest, ActiveAndLive) {
  // One second before kLater.
  base::Time before = *ParseTimestamp("2025-03-01T10:29:59Z");
  base::Time at = *ParseTimestamp(kLater);
  // Each row feeds the same expiry and revoked flag to a session and to a grant, then checks
  // Active and Live at instant t.
  struct Row {
    const char* name;
    std::string expires;
    bool revoked;
    base::Time t;
    bool active, live;
  };
  // Active treats a missing expiry as open-ended, while Live treats it as not live. Both are false
  // at the exact expiry instant, when revoked, or when the expiry cannot be parsed. The offset row
  // names the same instant as kLater, so one second before it still counts.
  const Row rows[] = {
      {"no expiry", "", false, at, true, false},
      {"no expiry, revoked", "", true, at, false, false},
      {"before expiry", kLater, false, before, true, true},
      {"at expiry", kLater, false, at, false, false},
      {"expiry with offset", "2025-03-01T12:30:00+02:00", false, before, true, true},
      {"revoked", kLater, true, before, false, false},
      {"unparseable expiry", "later", false, before, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AgentSession s = Session();
    s.ExpiresAt = r.expires;
    s.Revoked = r.revoked;
    EXPECT_EQ(s.Active(r.t), r.active);
    CredentialGrant g = Grant();
    g.ExpiresAt = r.expires;
    g.Revoked = r.revoked;
    EXPECT_EQ(g.Live(r.t), r.live);
  }
}

// ---- authority ----

AuthorityScope Scope(std::string resource, std::optional<std::vector<std::string>> actions,
                     std::string env = "") {
  // Shorthand that builds a scope from a resource, an optional action list and an environment,
  // which defaults to empty.
  return AuthorityScope{std::move(resource), std::move(actions), std::move(env)};
}

TEST(AuthorityTest, Covers) {
  using V = std::vector<std::string>;
  struct Row {
    AuthorityScope scope;
    const char *resource, *action, *env;
    bool want;
  };
  const Row rows[] = {
      {Scope("repo/*", V{"read"}, "prod"), "repo/x", "read", "prod", true},
      {Scope("repo/*", V{"read"}, "prod"), "repo/x", "read", "", true},
      {Scope("repo/*", V{"read"}, "prod"), "repo/x", "write", "prod", false},
      {Scope("repo/*", V{"read"}, "prod"), "repo/x", "read", "dev", false},
      {Scope("repo/*", V{"read"}), "repo/", "read", "dev", true},
      {Scope("repo/*", V{"read"}), "repo/a/b", "read", "", true},
      {Scope("repo/*", V{"read"}), "repo", "read", "", false},
      {Scope("repo/*", V{"read"}), "repository/x", "read", "", false},
      {Scope("repo", V{"*"}), "repo", "anything", "dev", true},
      {Scope("repo", V{"*"}), "repo/x", "read", "", false},
      {Scope("*", V{"*"}), "*", "read", "", true},
      {Scope("*", V{"*"}), "repo", "read", "", false},
      {Scope("/*", V{"read"}), "/etc", "read", "", true},
      {Scope("/*", V{"read"}), "etc", "read", "", false},
      {Scope("repo", std::nullopt), "repo", "read", "", false},
      {Scope("repo", V{}), "repo", "read", "", false},
      {Scope("Repo", V{"read"}), "repo", "read", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.scope.Resource + " " + r.resource + " " + r.action + " " + r.env);
    // Covers takes the resource, action and environment of one request.
    EXPECT_EQ(r.scope.Covers(r.resource, r.action, r.env), r.want);
  }
}

TEST(AuthorityTest, WithinParent) {
  using V = std::vector<std::string>;
  using S = std::vector<AuthorityScope>;
  struct Row {
    const char* name;
    S child, parent;
    std::string want;
  };
  // Each child action must be covered by some parent scope for the child's resource and
  // environment, so actions may be split over several parent scopes. The first uncovered action,
  // in child order, is reported. A parent resource of * is literal and covers only a child
  // resource of *.
  const Row rows[] = {
      {"narrower prefix",
       {Scope("repo/a/*", V{"read"})},
       {Scope("repo/*", V{"read", "write"})},
       ""},
      {"equal prefix", {Scope("repo/*", V{"read"})}, {Scope("repo/*", V{"read"})}, ""},
      {"no environment within prod",
       {Scope("repo/a", V{"read"})},
       {Scope("repo/*", V{"read"}, "prod")},
       ""},
      {"other environment",
       {Scope("repo/a", V{"read"}, "dev")},
       {Scope("repo/*", V{"read"}, "prod")},
       "child scope \"repo/a\" action \"read\" exceeds parent authority"},
      {"first uncovered action",
       {Scope("repo/a", V{"read", "delete", "admin"})},
       {Scope("repo/*", V{"read"})},
       "child scope \"repo/a\" action \"delete\" exceeds parent authority"},
      {"actions split over parent scopes",
       {Scope("repo/a", V{"read", "write"})},
       {Scope("repo/*", V{"read"}), Scope("repo/a", V{"write"})},
       ""},
      {"child without actions", {Scope("anything", V{})}, {}, ""},
      {"empty parent",
       {Scope("repo/a", V{"read"})},
       {},
       "child scope \"repo/a\" action \"read\" exceeds parent authority"},
      {"bare star parent",
       {Scope("repo/x", V{"read"})},
       {Scope("*", V{"*"})},
       "child scope \"repo/x\" action \"read\" exceeds parent authority"},
      {"bare star child", {Scope("*", V{"read"})}, {Scope("*", V{"*"})}, ""},
      {"later child scope",
       {Scope("repo/a", V{"read"}), Scope("db/x", V{"read"})},
       {Scope("repo/*", V{"*"})},
       "child scope \"db/x\" action \"read\" exceeds parent authority"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Delegation d = Dlg();
    // The child scopes go on the delegation, and the parent list is passed in.
    d.Scopes = r.child;
    EXPECT_EQ(ErrorOf(d.WithinParent(r.parent)), r.want);
  }
}

// ---- JSON form ----

template <class R>
void ExpectRoundTrip(const R& r) {
  // Writes, parses and reads the record and requires equality, then writes again and requires
  // identical text. This shows that writing is deterministic and that reading keeps every field.
  std::string text = Marshal(r.ToJSON());
  auto parsed = ParseJSON(text);
  ASSERT_TRUE(parsed) << parsed.error();
  auto back = R::FromJSON(*parsed);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r) << text;
  EXPECT_EQ(Marshal(back->ToJSON()), text);
}

// Every record type is tried with its optional fields both empty and set, so writing and reading
// must agree on each omission rule.
TEST(RecordJSONTest, RoundTripsEveryRecord) {
  AgentSession s = Session();
  s.TaskID = "task_00000001";
  s.ParentSessionID = "sess_00000002";
  s.Repository = "acme/app";
  s.Branch = "main";
  s.ExpiresAt = kLater;
  s.Revoked = true;
  ExpectRoundTrip(s);
  // Both the fully populated session and the minimal one must survive the trip.
  ExpectRoundTrip(Session());

  TaskContext t = Task();
  t.Description = "d";
  t.Repository = "r";
  t.Branch = "b";
  t.BaseCommit = "c";
  ExpectRoundTrip(t);

  Delegation d = Dlg();
  // Absent and empty action lists are distinct states that must survive the trip, as must an
  // absent scope list.
  d.Scopes->push_back(Scope("db", std::nullopt, "prod"));
  d.Scopes->push_back(Scope("x", std::vector<std::string>{}));
  d.Revoked = true;
  ExpectRoundTrip(d);
  d.Scopes.reset();
  ExpectRoundTrip(d);

  WorkloadIdentity w = Workload();
  w.DelegationChain = {"dlg_00000001", "dlg_00000002"};
  w.SpiffeID = "spiffe://t/o/agent/a";
  ExpectRoundTrip(w);

  ActionRequest a = Action();
  ExpectRoundTrip(a);
  // The arguments are stored already in FreeForm shape, with sorted keys and double numbers. That
  // is the shape reading produces, so the record compares equal after the trip.
  a.Arguments = FreeForm(
      Json{{"path", "a<b"}, {"n", 10.0}, {"nested", {{"z", Json::array({true, nullptr})}}}});
  a.CredentialScope = "repo:write";
  a.Target.Commit = "abc";
  ExpectRoundTrip(a);

  PolicyDecision p = Decision();
  p.Decision = "ALLOW_WITH_CONSTRAINTS";
  // A constraint is a type and a detail.
  p.Constraints = {{"time", "office hours"}};
  p.Policy.RulesetHash = kHex;
  p.ApprovalID = "appr_00000001";
  ExpectRoundTrip(p);

  ApprovalRequest ar = Approval();
  ar.ExpiresAt = kLater;
  ExpectRoundTrip(ar);
  ApprovalDecision ad = Answer();
  ad.Comment = "ok";
  ExpectRoundTrip(ad);

  CredentialGrant g = Grant();
  g.Revoked = true;
  ExpectRoundTrip(g);

  Receipt r = MakeReceipt();
  ExpectRoundTrip(r);
  // An evidence list that is present but empty is a third state beside absent and populated.
  r.Evidence.emplace();
  ExpectRoundTrip(r);
  EvidenceReference e = Evidence();
  e.RefID = "run-1";
  e.URI = "https://example.com/e";
  r.Evidence = std::vector{e};
  // Fields in order: action id, binding digest, outcome, detail and executed-at, matching the
  // written result object.
  r.Result = ExecutionResult{"act_00000001", kHex, "executed", "ok", kTime};
  r.ApprovalID = "appr_00000001";
  r.CredentialGrantID = "cred_00000001";
  r.Signature = "abcd";
  r.KeyID = "key-1";
  ExpectRoundTrip(r);
}

// Pins the exact written text. Required keys and the revoked flag are written even when empty or
// false, absent optional records and lists become null or vanish depending on the field, and empty
// optional strings are omitted.
TEST(RecordJSONTest, KeyOrderAndOmitEmpty) {
  struct Row {
    const char* name;
    Json json;
    std::string want;
  };
  // The arguments are given unsorted; the written form sorts them at every depth.
  ActionRequest a = Action();
  a.Arguments = Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3.5}}}};
  PolicyDecision p = Decision();
  Receipt bare = MakeReceipt();
  Receipt full = MakeReceipt();
  full.Evidence = std::vector{Evidence()};
  full.Result = ExecutionResult{"act_00000001", kHex, "failed", "", kTime};
  full.Signature = "sig";
  full.KeyID = "k1";
  // MakeReceipt's prev_receipt_hash is 64 zeros, and that key is written between the evidence or
  // result and the signature.
  const std::string tail = "\"prev_receipt_hash\":\"" + std::string(64, '0') + "\"";

  const Row rows[] = {
      {"session, optional fields empty", Session().ToJSON(),
       R"({"schema_version":"vellicor/v0","id":"sess_00000001","organization_id":"org_acme0001",)"
       R"("agent_id":"agent_00000001","principal_id":"prin_00000001","environment":"prod",)"
       R"("revoked":false,"created_at":"2025-03-01T09:30:00Z"})"},
      {"delegation without scopes",
       [] {
         // An absent scope list is written as null rather than omitted.
         Delegation d = Dlg();
         d.Scopes.reset();
         return d.ToJSON();
       }()["scopes"],
       "null"},
      {"scope actions absent", Scope("r", std::nullopt).ToJSON(),
       R"({"resource":"r","actions":null})"},
      {"scope actions empty", Scope("r", std::vector<std::string>{}, "prod").ToJSON(),
       R"({"resource":"r","actions":[],"environment":"prod"})"},
      {"workload, empty chain", Workload().ToJSON(),
       R"({"agent_id":"agent_00000001","session_id":"sess_00000001","task_id":"task_00000001","environment":"prod"})"},
      {"action, no arguments", Action().ToJSON()["arguments"], "null"},
      {"action, arguments sorted", a.ToJSON()["arguments"], R"({"a":{"b":3.5,"y":2},"z":1})"},
      {"action target", Action().ToJSON()["target"],
       R"({"kind":"git","identifier":"repo/main","environment":"prod"})"},
      {"decision", p.ToJSON(),
       R"({"schema_version":"vellicor/v0","organization_id":"org_acme0001","action_id":"act_00000001",)"
       R"("decision":"ALLOW","reason_code":"rule_match","why":"allowed by rule",)"
       R"("policy":{"policy_id":"pol_default1","version":"1"},"created_at":"2025-03-01T09:30:00Z"})"},
      {"approval decision", Answer().ToJSON(),
       R"({"approval_id":"appr_00000001","decider":"alice","decision":"approved","decided_at":"2025-03-01T09:30:00Z"})"},
      {"grant", Grant().ToJSON(),
       R"({"schema_version":"vellicor/v0","id":"cred_00000001","organization_id":"org_acme0001",)"
       R"("session_id":"sess_00000001","task_id":"task_00000001","provider":"github_app","scope":"repo:read",)"
       R"("expires_at":"2025-03-01T10:30:00Z","revoked":false,"created_at":"2025-03-01T09:30:00Z"})"},
      {"bare receipt", bare.ToJSON(),
       R"({"schema_version":"vellicor/v0","id":"rcpt_00000001","organization_id":"org_acme0001",)"
       R"("action_id":"act_00000001","session_id":"sess_00000001","task_id":"task_00000001",)"
       R"("agent_id":"agent_00000001","policy":{"policy_id":"pol_default1","version":"1"},"decision":"ALLOW",)"
       R"("binding_digest":")" +
           kHex + R"(","evidence":null,)" + tail + R"(,"created_at":"2025-03-01T09:30:00Z"})"},
      {"full receipt", full.ToJSON(),
       R"({"schema_version":"vellicor/v0","id":"rcpt_00000001","organization_id":"org_acme0001",)"
       R"("action_id":"act_00000001","session_id":"sess_00000001","task_id":"task_00000001",)"
       R"("agent_id":"agent_00000001","policy":{"policy_id":"pol_default1","version":"1"},"decision":"ALLOW",)"
       R"("binding_digest":")" +
           kHex + R"(","evidence":[{"id":"ev_00000001","kind":"runtime","digest":")" + kHex +
           R"("}],"result":{"action_id":"act_00000001","binding_digest":")" + kHex +
           R"(","outcome":"failed","executed_at":"2025-03-01T09:30:00Z"},)" + tail +
           R"(,"signature":"sig","key_id":"k1","created_at":"2025-03-01T09:30:00Z"})"},
  };
  // Compares the marshalled text, so both key order and omission are checked.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Marshal(r.json), r.want);
  }
}

TEST(RecordJSONTest, ReadingRules) {
  // A failed parse is flagged through EXPECT_TRUE, and reading then proceeds on a default Json.
  auto read = [](const std::string& text) {
    auto j = ParseJSON(text);
    EXPECT_TRUE(j) << text;
    return Receipt::FromJSON(j ? *j : Json());
  };
  // Keys match in another letter case; unknown keys are ignored; null leaves a field empty.
  auto r = read(
      R"({"ID":"rcpt_00000001","Decision":"DENY","extra":1,"key_id":null,"evidence":[],"result":null})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ID, "rcpt_00000001");
  EXPECT_EQ(r->Decision, "DENY");
  EXPECT_EQ(r->KeyID, "");
  ASSERT_TRUE(r->Evidence.has_value());
  EXPECT_TRUE(r->Evidence->empty());
  EXPECT_FALSE(r->Result.has_value());
  // Null evidence leaves the list absent, unlike [] above, which makes it present and empty.
  auto absent = read(R"({"evidence":null})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->Evidence.has_value());

  // A wrong type at any depth fails the whole read, as does a top-level array.
  const char* wrongTypes[] = {
      R"({"id":1})",
      R"({"policy":"pol_default1"})",
      R"({"policy":{"version":1}})",
      R"({"evidence":{}})",
      R"({"evidence":["x"]})",
      R"({"evidence":[{"digest":false}]})",
      R"({"result":[]})",
      R"([])",
  };
  for (const char* text : wrongTypes) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read(text));
  }

  auto action = [](const std::string& text) { return ActionRequest::FromJSON(*ParseJSON(text)); };
  EXPECT_FALSE(action(R"({"arguments":[1]})"));
  EXPECT_FALSE(action(R"({"arguments":"x"})"));
  EXPECT_FALSE(action(R"({"target":"x"})"));
  // The arguments are normalised on reading: keys are sorted at every depth, and 2.0 and 1e0 are
  // written back as 2 and 1.
  auto args = action(R"({"arguments":{"b":1,"a":{"d":2.0,"c":1e0}}})");
  ASSERT_TRUE(args) << args.error();
  ASSERT_TRUE(args->Arguments.has_value());
  EXPECT_EQ(Marshal(*args->Arguments), R"({"a":{"c":1,"d":2},"b":1})");
  // An empty object is kept as present and written back as {}, not null.
  auto empty = action(R"({"arguments":{}})");
  ASSERT_TRUE(empty && empty->Arguments);
  EXPECT_EQ(Marshal(empty->ToJSON()["arguments"]), "{}");

  // Type errors are refused for a bool flag, a non-array actions field inside a scope, and a
  // non-string chain entry.
  EXPECT_FALSE(AgentSession::FromJSON(*ParseJSON(R"({"revoked":"yes"})")));
  EXPECT_FALSE(Delegation::FromJSON(*ParseJSON(R"({"scopes":[{"actions":"read"}]})")));
  EXPECT_FALSE(WorkloadIdentity::FromJSON(*ParseJSON(R"({"delegation_chain":[1]})")));
}

// Rewrite reads text as an R and writes it back; a reading failure yields its message.
template <class R>
std::string Rewrite(const std::string& text) {
  // Parse failures are prefixed with "parse:" and reading failures with "error:", so a row's want
  // text shows which stage failed.
  auto j = ParseJSON(text);
  if (!j) return "parse: " + j.error();
  auto r = R::FromJSON(*j);
  if (!r) return "error: " + r.error();
  return Marshal(r->ToJSON());
}

// FromJSON does not validate, so short ids and placeholder times such as e and c are read and
// written back untouched.
TEST(RecordJSONTest, CanonicalTextsWriteBackUnchanged) {
  // Every key of every record set, so each key's name, position and reading are pinned.
  const std::string h = kHex;
  struct Row {
    const char* name;
    std::string (*rewrite)(const std::string&);
    std::string text;
  };
  const Row rows[] = {
      {"session", Rewrite<AgentSession>,
       R"({"schema_version":"vellicor/v0","id":"sess_1","organization_id":"org_1","agent_id":"agent_1",)"
       R"("principal_id":"prin_1","task_id":"task_1","parent_session_id":"sess_0","environment":"prod",)"
       R"("repository":"r","branch":"b","expires_at":"e","revoked":true,"created_at":"c"})"},
      {"task", Rewrite<TaskContext>,
       R"({"schema_version":"vellicor/v0","id":"task_1","organization_id":"org_1","session_id":"sess_1",)"
       R"("title":"t","description":"d","repository":"r","branch":"b","base_commit":"c0","created_at":"c"})"},
      {"scope", Rewrite<AuthorityScope>,
       R"({"resource":"r/*","actions":["a","*"],"environment":"e"})"},
      {"delegation", Rewrite<Delegation>,
       R"({"schema_version":"vellicor/v0","id":"dlg_1","organization_id":"org_1","parent_agent_id":"prin_1",)"
       R"("child_agent_id":"agent_1","session_id":"sess_1","scopes":[{"resource":"x","actions":null},)"
       R"({"resource":"y","actions":[]}],"expires_at":"e","revoked":true,"created_at":"c"})"},
      {"workload", Rewrite<WorkloadIdentity>,
       R"({"agent_id":"agent_1","session_id":"sess_1","task_id":"task_1","environment":"prod",)"
       R"("repository":"r","branch":"b","spiffe_id":"spiffe://t/o/agent/a","delegation_chain":["dlg_1","dlg_2"]})"},
      {"target", Rewrite<ActionTarget>,
       R"({"kind":"git","identifier":"i","environment":"prod","repository":"r","branch":"b","commit":"c0"})"},
      {"action", Rewrite<ActionRequest>,
       R"({"schema_version":"vellicor/v0","id":"act_1","organization_id":"org_1","session_id":"sess_1",)"
       R"("task_id":"task_1","tool":"git","operation":"push","arguments":{"a":[1.5,null,{"b":"\u003c"}],"z":{}},)"
       R"("target":{"kind":"git","identifier":"i","environment":"prod"},"credential_scope":"s",)"
       R"("idempotency_key":"k","created_at":"c"})"},
      {"policy reference", Rewrite<PolicyReference>,
       R"({"policy_id":"pol_1","version":"1","ruleset_hash":"h"})"},
      {"decision", Rewrite<PolicyDecision>,
       R"({"schema_version":"vellicor/v0","organization_id":"org_1","action_id":"act_1",)"
       R"("decision":"REQUIRE_APPROVAL","reason_code":"rc","why":"w",)"
       R"("policy":{"policy_id":"pol_1","version":"1","ruleset_hash":"h"},)"
       R"("constraints":[{"type":"t","detail":"d"},{"type":"","detail":""}],"approval_id":"appr_1","created_at":"c"})"},
      {"approval request", Rewrite<ApprovalRequest>,
       R"({"schema_version":"vellicor/v0","id":"appr_1","organization_id":"org_1","action_id":"act_1",)"
       R"("binding_digest":"d","requested_by":"q","reason":"why","expires_at":"e","created_at":"c"})"},
      {"approval decision", Rewrite<ApprovalDecision>,
       R"({"approval_id":"appr_1","decider":"alice","decision":"rejected","comment":"no","decided_at":"c"})"},
      {"evidence", Rewrite<EvidenceReference>,
       R"({"id":"ev_1","kind":"tolm","ref_id":"r","digest":"d","uri":"u"})"},
      {"grant", Rewrite<CredentialGrant>,
       R"({"schema_version":"vellicor/v0","id":"cred_1","organization_id":"org_1","session_id":"sess_1",)"
       R"("task_id":"task_1","provider":"vault","scope":"s","expires_at":"e","revoked":true,"created_at":"c"})"},
      {"receipt", Rewrite<Receipt>,
       R"({"schema_version":"vellicor/v0","id":"rcpt_1","organization_id":"org_1","action_id":"act_1",)"
       R"("session_id":"sess_1","task_id":"task_1","agent_id":"agent_1","policy":{"policy_id":"pol_1","version":"1"},)"
       R"("decision":"DENY","binding_digest":")" +
           h +
           R"(","approval_id":"appr_1","credential_grant_id":"cred_1",)"
           R"("evidence":[{"id":"ev_1","kind":"runtime","digest":"d"},{"id":"","kind":"","digest":""}],)"
           R"("result":{"action_id":"act_1","binding_digest":"b","outcome":"executed","detail":"d","executed_at":"x"},)"
           R"("prev_receipt_hash":")" +
           h + R"(","signature":"s","key_id":"k","created_at":"c"})"},
  };
  // Each canonical text must come back byte for byte, so the writer must emit each key the reader
  // maps at the same position it held in the input.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.rewrite(r.text), r.text);
  }

  // How reading treats case, repeats, null and wrong types, down to the error text.
  struct Read {
    const char* name;
    std::string (*rewrite)(const std::string&);
    std::string text, want;
  };
  // The required Delegation keys that are written ahead of scopes when the input sets none of
  // them.
  const std::string scopeHead = R"({"schema_version":"","id":"","organization_id":"",)"
                                R"("parent_agent_id":"","child_agent_id":"","session_id":"",)";
  // A later repeat in another letter case replaces the earlier value. A null comment is omitted,
  // while an absent decision is written as empty. A null list element becomes an empty record, a
  // null target is written with its required keys, and nested errors carry the field name. Fields
  // are read in record order, so policy fails before key_id even though key_id comes first in the
  // text.
  const Read reads[] = {
      {"another case, last repeat wins", Rewrite<ApprovalDecision>,
       R"({"Approval_ID":"appr_1","approval_id":"appr_2","DECIDER":"a","comment":null,"decided_at":"c"})",
       R"({"approval_id":"appr_2","decider":"a","decision":"","decided_at":"c"})"},
      {"null list element is the empty record", Rewrite<Delegation>, R"({"scopes":[null]})",
       scopeHead +
           R"("scopes":[{"resource":"","actions":null}],"expires_at":"","revoked":false,"created_at":""})"},
      {"null record leaves it empty", Rewrite<ActionRequest>, R"({"target":null,"arguments":null})",
       R"({"schema_version":"","id":"","organization_id":"","session_id":"","task_id":"","tool":"",)"
       R"("operation":"","arguments":null,"target":{"kind":"","identifier":"","environment":""},)"
       R"("idempotency_key":"","created_at":""})"},
      {"not an object", Rewrite<Constraint>, "[]", "error: expected an object"},
      {"wrong type", Rewrite<Constraint>, R"({"type":1})",
       R"(error: json: cannot unmarshal number 1 into field "type" of type string)"},
      {"nested wrong type", Rewrite<Receipt>, R"({"result":{"outcome":true}})",
       R"(error: result: json: cannot unmarshal bool into field "outcome" of type string)"},
      {"list element not an object", Rewrite<Receipt>, R"({"evidence":[1]})",
       "error: evidence: expected an object"},
      {"list not an array", Rewrite<PolicyDecision>, R"({"constraints":{}})",
       "error: constraints: expected an array"},
      {"first failure in field order", Rewrite<Receipt>, R"({"key_id":1,"policy":"p"})",
       "error: policy: expected an object"},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.rewrite(r.text), r.want);
  }
}

}  // namespace
}  // namespace vellicor::protocol
