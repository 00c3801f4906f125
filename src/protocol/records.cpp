/*
 * Defines how each protocol record maps to JSON and how it is checked. A Fields template per
 * record lists its keys in declared order and marks with kOmitEmpty the keys that may be dropped
 * when empty. Each ToJSON and FromJSON passes the record to WriteFields or ReadFields. Each
 * Validate runs its checks in a fixed order and returns the first failure: schema version,
 * prefixed IDs, required text, vocabulary membership, then timestamps. A few records also answer
 * time or authority questions: session activity, grant liveness, scope coverage and whether a
 * delegation stays within its parent's authority.
 */
#include "protocol/records.h"

#include <algorithm>

#include "base/quote.h"
#include "protocol/fields.h"
#include "protocol/ids.h"

namespace vellicor::protocol {
namespace {

// Linear search over a fixed vocabulary array using exact, case-sensitive byte comparison. An
// empty value matches only if the array itself lists the empty string.
template <size_t N>
bool OneOf(const std::array<std::string_view, N>& vocabulary, std::string_view v) {
  return std::find(vocabulary.begin(), vocabulary.end(), v) != vocabulary.end();
}

// Wraps a message as a failed Status, so a validator can return an error in a single expression.
base::Status Fail(std::string msg) { return std::unexpected(std::move(msg)); }

// Checks each (prefix, value) pair in list order and stops at the first failure. A record with
// several bad IDs therefore reports the one listed earliest. Every pointer must refer to a live
// field of the record being validated.
base::Status CheckIDs(std::initializer_list<std::pair<std::string_view, const std::string*>> ids) {
  for (const auto& [prefix, v] : ids) {
    if (auto r = CheckID(prefix, *v); !r) return r;
  }
  return {};
}

}  // namespace

// Vocabulary predicates used by the validators below. Each accepts only an exact member of its
// array.
bool IsDecision(std::string_view v) { return OneOf(kDecisions, v); }
bool IsApprovalDecision(std::string_view v) { return OneOf(kApprovalDecisions, v); }
bool IsTargetKind(std::string_view v) { return OneOf(kTargetKinds, v); }
bool IsEvidenceKind(std::string_view v) { return OneOf(kEvidenceKinds, v); }
bool IsProvider(std::string_view v) { return OneOf(kProviders, v); }
bool IsSpiffeKind(std::string_view v) { return OneOf(kSpiffeKinds, v); }

// ---- AgentSession ----

template <RecordOf<AgentSession> R, class Visit>
void Fields(R& r, Visit&& visit) {
  // This visit order is the key order ToJSON writes, so reordering these lines changes the
  // canonical bytes Marshal produces for every AgentSession. The kOmitEmpty fields are the
  // optional ones, and Validate checks them only when they are set.
  visit("schema_version", r.SchemaVersion);
  visit("id", r.ID);
  visit("organization_id", r.OrganizationID);
  visit("agent_id", r.AgentID);
  visit("principal_id", r.PrincipalID);
  visit("task_id", r.TaskID, kOmitEmpty);
  visit("parent_session_id", r.ParentSessionID, kOmitEmpty);
  visit("environment", r.Environment);
  visit("repository", r.Repository, kOmitEmpty);
  visit("branch", r.Branch, kOmitEmpty);
  visit("expires_at", r.ExpiresAt, kOmitEmpty);
  visit("revoked", r.Revoked);
  visit("created_at", r.CreatedAt);
}

Json AgentSession::ToJSON() const { return WriteFields(*this); }

base::Result<AgentSession> AgentSession::FromJSON(const Json& j) {
  return ReadFields<AgentSession>(j);
}

// TaskID and ParentSessionID are optional, but when present they must carry the task and session
// prefixes. ExpiresAt is checked the same way. CreatedAt is always required.
base::Status AgentSession::Validate() const {
  VELLICOR_TRY(CheckVersion(SchemaVersion));
  VELLICOR_TRY(CheckIDs({{PrefixSession, &ID},
                         {PrefixOrganization, &OrganizationID},
                         {PrefixAgent, &AgentID},
                         {PrefixPrincipal, &PrincipalID}}));
  if (!TaskID.empty()) VELLICOR_TRY(CheckID(PrefixTask, TaskID));
  if (!ParentSessionID.empty()) VELLICOR_TRY(CheckID(PrefixSession, ParentSessionID));
  if (Environment.empty()) return Fail("environment is required");
  if (!ExpiresAt.empty()) VELLICOR_TRY(CheckTime(ExpiresAt));
  return CheckTime(CreatedAt);
}

// Revocation overrides everything. An empty ExpiresAt means the session never expires. An
// ExpiresAt that does not parse makes the session inactive rather than open. Before is strict, so
// with expiry 12:00:00 the session is active at 11:59:59 but not at 12:00:00.
bool AgentSession::Active(const base::Time& t) const {
  if (Revoked) return false;
  if (ExpiresAt.empty()) return true;
  auto exp = ParseTimestamp(ExpiresAt);
  return exp && t.Before(*exp);
}

// ---- TaskContext ----

template <RecordOf<TaskContext> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("schema_version", r.SchemaVersion);
  visit("id", r.ID);
  visit("organization_id", r.OrganizationID);
  visit("session_id", r.SessionID);
  visit("title", r.Title);
  visit("description", r.Description, kOmitEmpty);
  visit("repository", r.Repository, kOmitEmpty);
  visit("branch", r.Branch, kOmitEmpty);
  visit("base_commit", r.BaseCommit, kOmitEmpty);
  visit("created_at", r.CreatedAt);
}

Json TaskContext::ToJSON() const { return WriteFields(*this); }

base::Result<TaskContext> TaskContext::FromJSON(const Json& j) {
  return ReadFields<TaskContext>(j);
}

base::Status TaskContext::Validate() const {
  VELLICOR_TRY(CheckVersion(SchemaVersion));
  // Description, Repository, Branch and BaseCommit are free text and are not checked. Only the
  // IDs, Title and CreatedAt are checked.
  VELLICOR_TRY(CheckIDs(
      {{PrefixTask, &ID}, {PrefixOrganization, &OrganizationID}, {PrefixSession, &SessionID}}));
  if (Title.empty()) return Fail("title is required");
  return CheckTime(CreatedAt);
}

// ---- AuthorityScope ----

template <RecordOf<AuthorityScope> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("resource", r.Resource);
  // Actions is an optional list: absent and empty are distinct on the wire. For coverage, both
  // mean no action is granted.
  visit("actions", r.Actions);
  visit("environment", r.Environment, kOmitEmpty);
}

Json AuthorityScope::ToJSON() const { return WriteFields(*this); }

base::Result<AuthorityScope> AuthorityScope::FromJSON(const Json& j) {
  return ReadFields<AuthorityScope>(j);
}

bool AuthorityScope::Covers(std::string_view resource, std::string_view action,
                            std::string_view env) const {
  // An empty environment on either side skips the environment test. Only two non-empty, different
  // environments reject.
  if (!Environment.empty() && !env.empty() && Environment != env) return false;
  bool resource_ok = resource == Resource;
  if (!resource_ok && Resource.size() >= 2 && Resource.ends_with("/*")) {
    resource_ok = resource.starts_with(std::string_view(Resource).substr(0, Resource.size() - 1));
  }
  // A scope whose Actions is absent covers nothing, even when the resource matches.
  if (!resource_ok || !Actions) return false;
  return std::any_of(Actions->begin(), Actions->end(),
                     [&](const std::string& a) { return a == "*" || a == action; });
}

// ---- Delegation ----

template <RecordOf<Delegation> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("schema_version", r.SchemaVersion);
  visit("id", r.ID);
  visit("organization_id", r.OrganizationID);
  visit("parent_agent_id", r.ParentAgentID);
  visit("child_agent_id", r.ChildAgentID);
  visit("session_id", r.SessionID);
  visit("scopes", r.Scopes);
  visit("expires_at", r.ExpiresAt);
  visit("revoked", r.Revoked);
  visit("created_at", r.CreatedAt);
}

Json Delegation::ToJSON() const { return WriteFields(*this); }

base::Result<Delegation> Delegation::FromJSON(const Json& j) { return ReadFields<Delegation>(j); }

// Unlike a session, a delegation must carry an expiry and a non-empty scope list. The parent may
// be an agent or a principal, but the child must be an agent and must differ from the parent by
// exact string comparison.
base::Status Delegation::Validate() const {
  VELLICOR_TRY(CheckVersion(SchemaVersion));
  VELLICOR_TRY(CheckIDs({{PrefixDelegation, &ID}, {PrefixOrganization, &OrganizationID}}));
  VELLICOR_TRY(CheckAgentOrPrincipal(ParentAgentID));
  VELLICOR_TRY(CheckID(PrefixAgent, ChildAgentID));
  if (ParentAgentID == ChildAgentID) return Fail("delegation parent and child must differ");
  VELLICOR_TRY(CheckID(PrefixSession, SessionID));
  if (!Scopes || Scopes->empty()) return Fail("delegation must carry at least one scope");
  VELLICOR_TRY(CheckTime(ExpiresAt));
  return CheckTime(CreatedAt);
}

base::Status Delegation::WithinParent(const std::vector<AuthorityScope>& parent) const {
  if (!Scopes) return {};
  for (const AuthorityScope& cs : *Scopes) {
    if (!cs.Actions) continue;
    for (const std::string& a : *cs.Actions) {
      bool covered = std::any_of(parent.begin(), parent.end(), [&](const AuthorityScope& p) {
        return p.Covers(cs.Resource, a, cs.Environment);
      });
      // Reports only the first uncovered resource/action pair, quoted, in child scope order.
      if (!covered) {
        return Fail("child scope " + base::Quote(cs.Resource) + " action " + base::Quote(a) +
                    " exceeds parent authority");
      }
    }
  }
  return {};
}

// ---- WorkloadIdentity ----

template <RecordOf<WorkloadIdentity> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("agent_id", r.AgentID);
  visit("session_id", r.SessionID);
  visit("task_id", r.TaskID);
  visit("environment", r.Environment);
  visit("repository", r.Repository, kOmitEmpty);
  visit("branch", r.Branch, kOmitEmpty);
  visit("spiffe_id", r.SpiffeID, kOmitEmpty);
  visit("delegation_chain", r.DelegationChain, kOmitEmpty);
}

Json WorkloadIdentity::ToJSON() const { return WriteFields(*this); }

base::Result<WorkloadIdentity> WorkloadIdentity::FromJSON(const Json& j) {
  return ReadFields<WorkloadIdentity>(j);
}

// Has no schema version check. AgentID, SessionID and TaskID are all mandatory here, even though
// TaskID is optional on a session.
base::Status WorkloadIdentity::Validate() const {
  VELLICOR_TRY(
      CheckIDs({{PrefixAgent, &AgentID}, {PrefixSession, &SessionID}, {PrefixTask, &TaskID}}));
  if (Environment.empty()) return Fail("environment is required");
  if (!SpiffeID.empty()) {
    // The SPIFFE parse error is passed through unchanged as the failure message.
    if (auto r = ParseSpiffeID(SpiffeID); !r) return Fail(r.error());
  }
  // Each chain entry is checked for the delegation prefix before the length limit is tested. A
  // chain that is both too long and holds a malformed ID therefore reports the ID error.
  for (const std::string& id : DelegationChain) VELLICOR_TRY(CheckID(PrefixDelegation, id));
  if (DelegationChain.size() > kMaxDelegationChain) return Fail("delegation chain too deep");
  return {};
}

// ---- ActionTarget ----

template <RecordOf<ActionTarget> R, class Visit>
void Fields(R& r, Visit&& visit) {
  // ActionTarget has no Validate of its own. ActionRequest::Validate checks Kind, Identifier and
  // Environment inline.
  visit("kind", r.Kind);
  visit("identifier", r.Identifier);
  visit("environment", r.Environment);
  visit("repository", r.Repository, kOmitEmpty);
  visit("branch", r.Branch, kOmitEmpty);
  visit("commit", r.Commit, kOmitEmpty);
}

Json ActionTarget::ToJSON() const { return WriteFields(*this); }

base::Result<ActionTarget> ActionTarget::FromJSON(const Json& j) {
  return ReadFields<ActionTarget>(j);
}

// ---- ActionRequest ----

template <RecordOf<ActionRequest> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("schema_version", r.SchemaVersion);
  visit("id", r.ID);
  visit("organization_id", r.OrganizationID);
  visit("session_id", r.SessionID);
  visit("task_id", r.TaskID);
  visit("tool", r.Tool);
  visit("operation", r.Operation);
  visit("arguments", r.Arguments);
  visit("target", r.Target);
  visit("credential_scope", r.CredentialScope, kOmitEmpty);
  visit("idempotency_key", r.IdempotencyKey);
  visit("created_at", r.CreatedAt);
}

Json ActionRequest::ToJSON() const { return WriteFields(*this); }

base::Result<ActionRequest> ActionRequest::FromJSON(const Json& j) {
  return ReadFields<ActionRequest>(j);
}

// Arguments, CredentialScope and the target's Repository, Branch and Commit are not checked here.
// The idempotency key must pass IsUUID, so any other non-empty text is rejected as well as empty
// text.
base::Status ActionRequest::Validate() const {
  VELLICOR_TRY(CheckVersion(SchemaVersion));
  VELLICOR_TRY(CheckIDs({{PrefixAction, &ID},
                         {PrefixOrganization, &OrganizationID},
                         {PrefixSession, &SessionID},
                         {PrefixTask, &TaskID}}));
  if (Tool.empty() || Operation.empty()) return Fail("tool and operation are required");
  if (!IsTargetKind(Target.Kind)) return Fail("invalid target kind " + base::Quote(Target.Kind));
  if (Target.Identifier.empty() || Target.Environment.empty()) {
    return Fail("target identifier and environment are required");
  }
  if (!IsUUID(IdempotencyKey)) return Fail("idempotency_key must be a UUID");
  return CheckTime(CreatedAt);
}

// ---- PolicyReference, Constraint ----

template <RecordOf<PolicyReference> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("policy_id", r.PolicyID);
  visit("version", r.Version);
  visit("ruleset_hash", r.RulesetHash, kOmitEmpty);
}

Json PolicyReference::ToJSON() const { return WriteFields(*this); }

base::Result<PolicyReference> PolicyReference::FromJSON(const Json& j) {
  return ReadFields<PolicyReference>(j);
}

template <RecordOf<Constraint> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("type", r.Type);
  visit("detail", r.Detail);
}

Json Constraint::ToJSON() const { return WriteFields(*this); }

base::Result<Constraint> Constraint::FromJSON(const Json& j) { return ReadFields<Constraint>(j); }

// ---- PolicyDecision ----

template <RecordOf<PolicyDecision> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("schema_version", r.SchemaVersion);
  visit("organization_id", r.OrganizationID);
  visit("action_id", r.ActionID);
  visit("decision", r.Decision);
  visit("reason_code", r.ReasonCode);
  visit("why", r.Why);
  visit("policy", r.Policy);
  visit("constraints", r.Constraints, kOmitEmpty);
  visit("approval_id", r.ApprovalID, kOmitEmpty);
  visit("created_at", r.CreatedAt);
}

Json PolicyDecision::ToJSON() const { return WriteFields(*this); }

base::Result<PolicyDecision> PolicyDecision::FromJSON(const Json& j) {
  return ReadFields<PolicyDecision>(j);
}

// The decision must be in kDecisions. The referenced policy needs a policy-prefixed ID and a
// version, while RulesetHash stays optional.
base::Status PolicyDecision::Validate() const {
  VELLICOR_TRY(CheckVersion(SchemaVersion));
  VELLICOR_TRY(CheckIDs({{PrefixOrganization, &OrganizationID}, {PrefixAction, &ActionID}}));
  if (!IsDecision(Decision)) return Fail("invalid decision " + base::Quote(Decision));
  if (ReasonCode.empty() || Why.empty()) return Fail("reason_code and why are required");
  VELLICOR_TRY(CheckID(PrefixPolicy, Policy.PolicyID));
  if (Policy.Version.empty()) return Fail("policy version is required");
  // REQUIRE_APPROVAL must name an approval. Other decisions may also carry one, and the next check
  // applies to it whenever it is set.
  if (Decision == DecisionRequireApproval && ApprovalID.empty()) {
    return Fail("REQUIRE_APPROVAL must reference an approval_id");
  }
  if (!ApprovalID.empty()) VELLICOR_TRY(CheckID(PrefixApproval, ApprovalID));
  return CheckTime(CreatedAt);
}

// ---- ApprovalRequest ----

template <RecordOf<ApprovalRequest> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("schema_version", r.SchemaVersion);
  visit("id", r.ID);
  visit("organization_id", r.OrganizationID);
  visit("action_id", r.ActionID);
  visit("binding_digest", r.BindingDigest);
  visit("requested_by", r.RequestedBy);
  visit("reason", r.Reason);
  visit("expires_at", r.ExpiresAt, kOmitEmpty);
  visit("created_at", r.CreatedAt);
}

Json ApprovalRequest::ToJSON() const { return WriteFields(*this); }

base::Result<ApprovalRequest> ApprovalRequest::FromJSON(const Json& j) {
  return ReadFields<ApprovalRequest>(j);
}

// BindingDigest must pass IsHex64. ExpiresAt is optional and, unlike CreatedAt, is not checked
// here.
base::Status ApprovalRequest::Validate() const {
  VELLICOR_TRY(CheckVersion(SchemaVersion));
  VELLICOR_TRY(CheckIDs(
      {{PrefixApproval, &ID}, {PrefixOrganization, &OrganizationID}, {PrefixAction, &ActionID}}));
  if (!IsHex64(BindingDigest)) return Fail("binding_digest must be hex SHA-256");
  if (RequestedBy.empty() || Reason.empty()) return Fail("requested_by and reason are required");
  return CheckTime(CreatedAt);
}

// ---- ApprovalDecision ----

template <RecordOf<ApprovalDecision> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("approval_id", r.ApprovalID);
  visit("decider", r.Decider);
  visit("decision", r.Decision);
  visit("comment", r.Comment, kOmitEmpty);
  visit("decided_at", r.DecidedAt);
}

Json ApprovalDecision::ToJSON() const { return WriteFields(*this); }

base::Result<ApprovalDecision> ApprovalDecision::FromJSON(const Json& j) {
  return ReadFields<ApprovalDecision>(j);
}

// An approval decision carries no schema version or organization. It is checked for its approval
// reference, decider, vocabulary value and DecidedAt.
base::Status ApprovalDecision::Validate() const {
  VELLICOR_TRY(CheckID(PrefixApproval, ApprovalID));
  if (Decider.empty()) return Fail("decider is required");
  if (!IsApprovalDecision(Decision))
    return Fail("invalid approval decision " + base::Quote(Decision));
  return CheckTime(DecidedAt);
}

// ---- BindingFields ----

template <RecordOf<BindingFields> R, class Visit>
void Fields(R& r, Visit&& visit) {
  // BindingFields is only written, never read back here. Its key order and omissions fix the bytes
  // produced for it, so any change here changes that output.
  visit("agent_id", r.AgentID);
  visit("session_id", r.SessionID);
  visit("task_id", r.TaskID);
  visit("tool", r.Tool);
  visit("operation", r.Operation);
  visit("arguments_hash", r.ArgumentsHash);
  visit("repository_state", r.RepositoryState);
  visit("tolm_evidence_hash", r.TolmEvidenceHash, kOmitEmpty);
  visit("policy_version", r.PolicyVersion);
  visit("environment", r.Environment);
  visit("credential_scope", r.CredentialScope, kOmitEmpty);
}

Json BindingFields::ToJSON() const { return WriteFields(*this); }

// ---- EvidenceReference ----

template <RecordOf<EvidenceReference> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("id", r.ID);
  visit("kind", r.Kind);
  visit("ref_id", r.RefID, kOmitEmpty);
  visit("digest", r.Digest);
  visit("uri", r.URI, kOmitEmpty);
}

Json EvidenceReference::ToJSON() const { return WriteFields(*this); }

base::Result<EvidenceReference> EvidenceReference::FromJSON(const Json& j) {
  return ReadFields<EvidenceReference>(j);
}

// RefID and URI are optional and not checked. Only the evidence-prefixed ID, the kind vocabulary
// and a Digest passing IsHex64 are required.
base::Status EvidenceReference::Validate() const {
  VELLICOR_TRY(CheckID(PrefixEvidence, ID));
  if (!IsEvidenceKind(Kind)) return Fail("invalid evidence kind " + base::Quote(Kind));
  if (!IsHex64(Digest)) return Fail("evidence digest must be hex SHA-256");
  return {};
}

// ---- CredentialGrant ----

template <RecordOf<CredentialGrant> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("schema_version", r.SchemaVersion);
  visit("id", r.ID);
  visit("organization_id", r.OrganizationID);
  visit("session_id", r.SessionID);
  visit("task_id", r.TaskID);
  visit("provider", r.Provider);
  visit("scope", r.Scope);
  visit("expires_at", r.ExpiresAt);
  visit("revoked", r.Revoked);
  visit("created_at", r.CreatedAt);
}

Json CredentialGrant::ToJSON() const { return WriteFields(*this); }

base::Result<CredentialGrant> CredentialGrant::FromJSON(const Json& j) {
  return ReadFields<CredentialGrant>(j);
}

base::Status CredentialGrant::Validate() const {
  VELLICOR_TRY(CheckVersion(SchemaVersion));
  VELLICOR_TRY(CheckIDs({{PrefixCredential, &ID},
                         {PrefixOrganization, &OrganizationID},
                         {PrefixSession, &SessionID},
                         {PrefixTask, &TaskID}}));
  if (!IsProvider(Provider)) return Fail("invalid provider " + base::Quote(Provider));
  if (Scope.empty()) return Fail("scope is required");
  VELLICOR_TRY(CheckTime(ExpiresAt));
  return CheckTime(CreatedAt);
}

// Unlike AgentSession::Active, there is no exception for an empty ExpiresAt. An expiry that
// ParseTimestamp rejects makes the grant not live. Expiry is strict, as in Active.
bool CredentialGrant::Live(const base::Time& t) const {
  if (Revoked) return false;
  auto exp = ParseTimestamp(ExpiresAt);
  return exp && t.Before(*exp);
}

// ---- ReceiptPolicy, ExecutionResult ----

template <RecordOf<ReceiptPolicy> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("policy_id", r.PolicyID);
  visit("version", r.Version);
}

Json ReceiptPolicy::ToJSON() const { return WriteFields(*this); }

base::Result<ReceiptPolicy> ReceiptPolicy::FromJSON(const Json& j) {
  return ReadFields<ReceiptPolicy>(j);
}

template <RecordOf<ExecutionResult> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("action_id", r.ActionID);
  visit("binding_digest", r.BindingDigest);
  visit("outcome", r.Outcome);
  visit("detail", r.Detail, kOmitEmpty);
  visit("executed_at", r.ExecutedAt);
}

Json ExecutionResult::ToJSON() const { return WriteFields(*this); }

base::Result<ExecutionResult> ExecutionResult::FromJSON(const Json& j) {
  return ReadFields<ExecutionResult>(j);
}

// ---- Receipt ----

template <RecordOf<Receipt> R, class Visit>
void Fields(R& r, Visit&& visit) {
  // PrevReceiptHash is always written, while signature and key_id are dropped when empty. The same
  // receipt can therefore be serialized before and after those two fields are filled in.
  visit("schema_version", r.SchemaVersion);
  visit("id", r.ID);
  visit("organization_id", r.OrganizationID);
  visit("action_id", r.ActionID);
  visit("session_id", r.SessionID);
  visit("task_id", r.TaskID);
  visit("agent_id", r.AgentID);
  visit("policy", r.Policy);
  visit("decision", r.Decision);
  visit("binding_digest", r.BindingDigest);
  visit("approval_id", r.ApprovalID, kOmitEmpty);
  visit("credential_grant_id", r.CredentialGrantID, kOmitEmpty);
  visit("evidence", r.Evidence);
  visit("result", r.Result, kOmitEmpty);
  visit("prev_receipt_hash", r.PrevReceiptHash);
  visit("signature", r.Signature, kOmitEmpty);
  visit("key_id", r.KeyID, kOmitEmpty);
  visit("created_at", r.CreatedAt);
}

Json Receipt::ToJSON() const { return WriteFields(*this); }

base::Result<Receipt> Receipt::FromJSON(const Json& j) { return ReadFields<Receipt>(j); }

// The policy ID is checked in the same pass as the record IDs, so it is reported in that order.
// ApprovalID, CredentialGrantID, Result, Signature and KeyID are not checked.
base::Status Receipt::Validate() const {
  VELLICOR_TRY(CheckVersion(SchemaVersion));
  VELLICOR_TRY(CheckIDs({{PrefixReceipt, &ID},
                         {PrefixOrganization, &OrganizationID},
                         {PrefixAction, &ActionID},
                         {PrefixSession, &SessionID},
                         {PrefixTask, &TaskID},
                         {PrefixAgent, &AgentID},
                         {PrefixPolicy, &Policy.PolicyID}}));
  if (Policy.Version.empty()) return Fail("policy version is required");
  if (!IsDecision(Decision)) return Fail("invalid decision " + base::Quote(Decision));
  if (!IsHex64(BindingDigest)) return Fail("binding_digest must be hex SHA-256");
  // An absent Evidence list is accepted. Each present entry is validated, and its message is
  // prefixed with "evidence: ".
  if (Evidence) {
    for (const EvidenceReference& e : *Evidence) {
      if (auto r = e.Validate(); !r) return Fail("evidence: " + r.error());
    }
  }
  // PrevReceiptHash must pass IsHex64 and is checked after the evidence entries.
  if (!IsHex64(PrevReceiptHash)) return Fail("prev_receipt_hash must be hex SHA-256");
  return CheckTime(CreatedAt);
}

}  // namespace vellicor::protocol
