#include "protocol/records.h"

#include <algorithm>

#include "base/quote.h"
#include "protocol/ids.h"

namespace vellicor::protocol {
namespace {

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& vocabulary, std::string_view v) {
  return std::find(vocabulary.begin(), vocabulary.end(), v) != vocabulary.end();
}

Status Fail(std::string msg) { return std::unexpected(std::move(msg)); }

// Put appends a key that the record writes once, in declared order; appending directly keeps
// the ordered map from searching for a key that cannot be there yet.
template <class V>
void Put(Json& j, const char* key, V&& v) {
  j.get_ref<Json::object_t&>().emplace_back(key, std::forward<V>(v));
}

// PutIfSet writes an omitempty text field.
void PutIfSet(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) Put(j, key, v);
}

Json StringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  Json a = Json::array();
  for (const auto& s : *list) a.push_back(s);
  return a;
}

template <class T>
Json RecordList(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  Json a = Json::array();
  for (const auto& r : *list) a.push_back(r.ToJSON());
  return a;
}

// Reading helpers: an absent key or null leaves the field as it is, a value of another type
// fails naming the key, a nested failure is prefixed with its key.

Status ReadStrings(const Json& j,
                   std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (const auto& [key, out] : fields) {
    if (auto r = ReadString(j, key, out); !r) return r;
  }
  return {};
}

template <class T>
Status ReadRecord(const Json& j, std::string_view key, T* out) {
  const Json* v = Field(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return Fail(std::string(key) + ": expected an object");
  auto r = T::FromJSON(*v);
  if (!r) return Fail(std::string(key) + ": " + r.error());
  *out = std::move(*r);
  return {};
}

template <class T>
Status ReadOptionalRecord(const Json& j, std::string_view key, std::optional<T>* out) {
  const Json* v = Field(j, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out->reset();
    return {};
  }
  T rec;
  if (auto r = ReadRecord(j, key, &rec); !r) return r;
  *out = std::move(rec);
  return {};
}

template <class T>
Status ReadRecordList(const Json& j, std::string_view key, std::optional<std::vector<T>>* out) {
  const Json* v = Field(j, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out->reset();
    return {};
  }
  if (!v->is_array()) return Fail(std::string(key) + ": expected an array");
  std::vector<T> list;
  list.reserve(v->size());
  for (const Json& e : *v) {
    if (!e.is_object() && !e.is_null()) return Fail(std::string(key) + ": expected an object");
    T rec;
    if (e.is_object()) {
      auto r = T::FromJSON(e);
      if (!r) return Fail(std::string(key) + ": " + r.error());
      rec = std::move(*r);
    }
    list.push_back(std::move(rec));
  }
  *out = std::move(list);
  return {};
}

// Begin checks that a record is read from an object; null reads as the empty record.
Status Begin(const Json& j) {
  if (j.is_object() || j.is_null()) return {};
  return Fail("expected an object");
}

#define TRY(expr)                         \
  do {                                    \
    if (auto r_ = (expr); !r_) {          \
      return std::unexpected(r_.error()); \
    }                                     \
  } while (0)

Status CheckIDs(std::initializer_list<std::pair<std::string_view, const std::string*>> ids) {
  for (const auto& [prefix, v] : ids) {
    if (auto r = CheckID(prefix, *v); !r) return r;
  }
  return {};
}

}  // namespace

bool IsDecision(std::string_view v) { return OneOf(kDecisions, v); }
bool IsApprovalDecision(std::string_view v) { return OneOf(kApprovalDecisions, v); }
bool IsTargetKind(std::string_view v) { return OneOf(kTargetKinds, v); }
bool IsEvidenceKind(std::string_view v) { return OneOf(kEvidenceKinds, v); }
bool IsProvider(std::string_view v) { return OneOf(kProviders, v); }
bool IsSpiffeKind(std::string_view v) { return OneOf(kSpiffeKinds, v); }

// ---- AgentSession ----

Json AgentSession::ToJSON() const {
  Json j = Json::object();
  Put(j, "schema_version", SchemaVersion);
  Put(j, "id", ID);
  Put(j, "organization_id", OrganizationID);
  Put(j, "agent_id", AgentID);
  Put(j, "principal_id", PrincipalID);
  PutIfSet(j, "task_id", TaskID);
  PutIfSet(j, "parent_session_id", ParentSessionID);
  Put(j, "environment", Environment);
  PutIfSet(j, "repository", Repository);
  PutIfSet(j, "branch", Branch);
  PutIfSet(j, "expires_at", ExpiresAt);
  Put(j, "revoked", Revoked);
  Put(j, "created_at", CreatedAt);
  return j;
}

std::expected<AgentSession, std::string> AgentSession::FromJSON(const Json& j) {
  AgentSession s;
  TRY(Begin(j));
  TRY(ReadStrings(j, {{"schema_version", &s.SchemaVersion},
                      {"id", &s.ID},
                      {"organization_id", &s.OrganizationID},
                      {"agent_id", &s.AgentID},
                      {"principal_id", &s.PrincipalID},
                      {"task_id", &s.TaskID},
                      {"parent_session_id", &s.ParentSessionID},
                      {"environment", &s.Environment},
                      {"repository", &s.Repository},
                      {"branch", &s.Branch},
                      {"expires_at", &s.ExpiresAt}}));
  TRY(ReadBool(j, "revoked", &s.Revoked));
  TRY(ReadString(j, "created_at", &s.CreatedAt));
  return s;
}

Status AgentSession::Validate() const {
  TRY(CheckVersion(SchemaVersion));
  TRY(CheckIDs({{PrefixSession, &ID},
                {PrefixOrganization, &OrganizationID},
                {PrefixAgent, &AgentID},
                {PrefixPrincipal, &PrincipalID}}));
  if (!TaskID.empty()) TRY(CheckID(PrefixTask, TaskID));
  if (!ParentSessionID.empty()) TRY(CheckID(PrefixSession, ParentSessionID));
  if (Environment.empty()) return Fail("environment is required");
  if (!ExpiresAt.empty()) TRY(CheckTime(ExpiresAt));
  return CheckTime(CreatedAt);
}

bool AgentSession::Active(const base::Time& t) const {
  if (Revoked) return false;
  if (ExpiresAt.empty()) return true;
  auto exp = ParseTimestamp(ExpiresAt);
  return exp && t.Before(*exp);
}

// ---- TaskContext ----

Json TaskContext::ToJSON() const {
  Json j = Json::object();
  Put(j, "schema_version", SchemaVersion);
  Put(j, "id", ID);
  Put(j, "organization_id", OrganizationID);
  Put(j, "session_id", SessionID);
  Put(j, "title", Title);
  PutIfSet(j, "description", Description);
  PutIfSet(j, "repository", Repository);
  PutIfSet(j, "branch", Branch);
  PutIfSet(j, "base_commit", BaseCommit);
  Put(j, "created_at", CreatedAt);
  return j;
}

std::expected<TaskContext, std::string> TaskContext::FromJSON(const Json& j) {
  TaskContext t;
  TRY(Begin(j));
  TRY(ReadStrings(j, {{"schema_version", &t.SchemaVersion},
                      {"id", &t.ID},
                      {"organization_id", &t.OrganizationID},
                      {"session_id", &t.SessionID},
                      {"title", &t.Title},
                      {"description", &t.Description},
                      {"repository", &t.Repository},
                      {"branch", &t.Branch},
                      {"base_commit", &t.BaseCommit},
                      {"created_at", &t.CreatedAt}}));
  return t;
}

Status TaskContext::Validate() const {
  TRY(CheckVersion(SchemaVersion));
  TRY(CheckIDs(
      {{PrefixTask, &ID}, {PrefixOrganization, &OrganizationID}, {PrefixSession, &SessionID}}));
  if (Title.empty()) return Fail("title is required");
  return CheckTime(CreatedAt);
}

// ---- AuthorityScope ----

Json AuthorityScope::ToJSON() const {
  Json j = Json::object();
  Put(j, "resource", Resource);
  Put(j, "actions", StringList(Actions));
  PutIfSet(j, "environment", Environment);
  return j;
}

std::expected<AuthorityScope, std::string> AuthorityScope::FromJSON(const Json& j) {
  AuthorityScope s;
  TRY(Begin(j));
  TRY(ReadString(j, "resource", &s.Resource));
  TRY(ReadStringList(j, "actions", &s.Actions));
  TRY(ReadString(j, "environment", &s.Environment));
  return s;
}

bool AuthorityScope::Covers(std::string_view resource, std::string_view action,
                            std::string_view env) const {
  if (!Environment.empty() && !env.empty() && Environment != env) return false;
  bool resourceOK = resource == Resource;
  if (!resourceOK && Resource.size() >= 2 && Resource.ends_with("/*")) {
    resourceOK = resource.starts_with(std::string_view(Resource).substr(0, Resource.size() - 1));
  }
  if (!resourceOK || !Actions) return false;
  return std::any_of(Actions->begin(), Actions->end(),
                     [&](const std::string& a) { return a == "*" || a == action; });
}

// ---- Delegation ----

Json Delegation::ToJSON() const {
  Json j = Json::object();
  Put(j, "schema_version", SchemaVersion);
  Put(j, "id", ID);
  Put(j, "organization_id", OrganizationID);
  Put(j, "parent_agent_id", ParentAgentID);
  Put(j, "child_agent_id", ChildAgentID);
  Put(j, "session_id", SessionID);
  Put(j, "scopes", RecordList(Scopes));
  Put(j, "expires_at", ExpiresAt);
  Put(j, "revoked", Revoked);
  Put(j, "created_at", CreatedAt);
  return j;
}

std::expected<Delegation, std::string> Delegation::FromJSON(const Json& j) {
  Delegation d;
  TRY(Begin(j));
  TRY(ReadStrings(j, {{"schema_version", &d.SchemaVersion},
                      {"id", &d.ID},
                      {"organization_id", &d.OrganizationID},
                      {"parent_agent_id", &d.ParentAgentID},
                      {"child_agent_id", &d.ChildAgentID},
                      {"session_id", &d.SessionID}}));
  TRY(ReadRecordList(j, "scopes", &d.Scopes));
  TRY(ReadString(j, "expires_at", &d.ExpiresAt));
  TRY(ReadBool(j, "revoked", &d.Revoked));
  TRY(ReadString(j, "created_at", &d.CreatedAt));
  return d;
}

Status Delegation::Validate() const {
  TRY(CheckVersion(SchemaVersion));
  TRY(CheckIDs({{PrefixDelegation, &ID}, {PrefixOrganization, &OrganizationID}}));
  TRY(CheckAgentOrPrincipal(ParentAgentID));
  TRY(CheckID(PrefixAgent, ChildAgentID));
  if (ParentAgentID == ChildAgentID) return Fail("delegation parent and child must differ");
  TRY(CheckID(PrefixSession, SessionID));
  if (!Scopes || Scopes->empty()) return Fail("delegation must carry at least one scope");
  TRY(CheckTime(ExpiresAt));
  return CheckTime(CreatedAt);
}

Status Delegation::WithinParent(const std::vector<AuthorityScope>& parent) const {
  if (!Scopes) return {};
  for (const AuthorityScope& cs : *Scopes) {
    if (!cs.Actions) continue;
    for (const std::string& a : *cs.Actions) {
      bool covered = std::any_of(parent.begin(), parent.end(), [&](const AuthorityScope& p) {
        return p.Covers(cs.Resource, a, cs.Environment);
      });
      if (!covered) {
        return Fail("child scope " + base::Quote(cs.Resource) + " action " + base::Quote(a) +
                    " exceeds parent authority");
      }
    }
  }
  return {};
}

// ---- WorkloadIdentity ----

Json WorkloadIdentity::ToJSON() const {
  Json j = Json::object();
  Put(j, "agent_id", AgentID);
  Put(j, "session_id", SessionID);
  Put(j, "task_id", TaskID);
  Put(j, "environment", Environment);
  PutIfSet(j, "repository", Repository);
  PutIfSet(j, "branch", Branch);
  PutIfSet(j, "spiffe_id", SpiffeID);
  if (!DelegationChain.empty()) Put(j, "delegation_chain", DelegationChain);
  return j;
}

std::expected<WorkloadIdentity, std::string> WorkloadIdentity::FromJSON(const Json& j) {
  WorkloadIdentity w;
  TRY(Begin(j));
  TRY(ReadStrings(j, {{"agent_id", &w.AgentID},
                      {"session_id", &w.SessionID},
                      {"task_id", &w.TaskID},
                      {"environment", &w.Environment},
                      {"repository", &w.Repository},
                      {"branch", &w.Branch},
                      {"spiffe_id", &w.SpiffeID}}));
  std::optional<std::vector<std::string>> chain;
  TRY(ReadStringList(j, "delegation_chain", &chain));
  if (chain) w.DelegationChain = std::move(*chain);
  return w;
}

Status WorkloadIdentity::Validate() const {
  TRY(CheckIDs({{PrefixAgent, &AgentID}, {PrefixSession, &SessionID}, {PrefixTask, &TaskID}}));
  if (Environment.empty()) return Fail("environment is required");
  if (!SpiffeID.empty()) {
    if (auto r = ParseSpiffeID(SpiffeID); !r) return Fail(r.error());
  }
  for (const std::string& id : DelegationChain) TRY(CheckID(PrefixDelegation, id));
  if (DelegationChain.size() > kMaxDelegationChain) return Fail("delegation chain too deep");
  return {};
}

// ---- ActionTarget ----

Json ActionTarget::ToJSON() const {
  Json j = Json::object();
  Put(j, "kind", Kind);
  Put(j, "identifier", Identifier);
  Put(j, "environment", Environment);
  PutIfSet(j, "repository", Repository);
  PutIfSet(j, "branch", Branch);
  PutIfSet(j, "commit", Commit);
  return j;
}

std::expected<ActionTarget, std::string> ActionTarget::FromJSON(const Json& j) {
  ActionTarget t;
  TRY(Begin(j));
  TRY(ReadStrings(j, {{"kind", &t.Kind},
                      {"identifier", &t.Identifier},
                      {"environment", &t.Environment},
                      {"repository", &t.Repository},
                      {"branch", &t.Branch},
                      {"commit", &t.Commit}}));
  return t;
}

// ---- ActionRequest ----

Json ActionRequest::ToJSON() const {
  Json j = Json::object();
  Put(j, "schema_version", SchemaVersion);
  Put(j, "id", ID);
  Put(j, "organization_id", OrganizationID);
  Put(j, "session_id", SessionID);
  Put(j, "task_id", TaskID);
  Put(j, "tool", Tool);
  Put(j, "operation", Operation);
  Put(j, "arguments", Arguments ? FreeForm(*Arguments) : Json(nullptr));
  Put(j, "target", Target.ToJSON());
  PutIfSet(j, "credential_scope", CredentialScope);
  Put(j, "idempotency_key", IdempotencyKey);
  Put(j, "created_at", CreatedAt);
  return j;
}

std::expected<ActionRequest, std::string> ActionRequest::FromJSON(const Json& j) {
  ActionRequest a;
  TRY(Begin(j));
  TRY(ReadStrings(j, {{"schema_version", &a.SchemaVersion},
                      {"id", &a.ID},
                      {"organization_id", &a.OrganizationID},
                      {"session_id", &a.SessionID},
                      {"task_id", &a.TaskID},
                      {"tool", &a.Tool},
                      {"operation", &a.Operation}}));
  if (const Json* args = Field(j, "arguments"); args != nullptr && !args->is_null()) {
    if (!args->is_object()) return std::unexpected("arguments: expected an object");
    a.Arguments = FreeForm(*args);
  }
  TRY(ReadRecord(j, "target", &a.Target));
  TRY(ReadStrings(j, {{"credential_scope", &a.CredentialScope},
                      {"idempotency_key", &a.IdempotencyKey},
                      {"created_at", &a.CreatedAt}}));
  return a;
}

Status ActionRequest::Validate() const {
  TRY(CheckVersion(SchemaVersion));
  TRY(CheckIDs({{PrefixAction, &ID},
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

Json PolicyReference::ToJSON() const {
  Json j = Json::object();
  Put(j, "policy_id", PolicyID);
  Put(j, "version", Version);
  PutIfSet(j, "ruleset_hash", RulesetHash);
  return j;
}

std::expected<PolicyReference, std::string> PolicyReference::FromJSON(const Json& j) {
  PolicyReference p;
  TRY(Begin(j));
  TRY(ReadStrings(
      j, {{"policy_id", &p.PolicyID}, {"version", &p.Version}, {"ruleset_hash", &p.RulesetHash}}));
  return p;
}

Json Constraint::ToJSON() const {
  Json j = Json::object();
  Put(j, "type", Type);
  Put(j, "detail", Detail);
  return j;
}

std::expected<Constraint, std::string> Constraint::FromJSON(const Json& j) {
  Constraint c;
  TRY(Begin(j));
  TRY(ReadStrings(j, {{"type", &c.Type}, {"detail", &c.Detail}}));
  return c;
}

// ---- PolicyDecision ----

Json PolicyDecision::ToJSON() const {
  Json j = Json::object();
  Put(j, "schema_version", SchemaVersion);
  Put(j, "organization_id", OrganizationID);
  Put(j, "action_id", ActionID);
  Put(j, "decision", Decision);
  Put(j, "reason_code", ReasonCode);
  Put(j, "why", Why);
  Put(j, "policy", Policy.ToJSON());
  if (!Constraints.empty()) Put(j, "constraints", RecordList(std::optional(Constraints)));
  PutIfSet(j, "approval_id", ApprovalID);
  Put(j, "created_at", CreatedAt);
  return j;
}

std::expected<PolicyDecision, std::string> PolicyDecision::FromJSON(const Json& j) {
  PolicyDecision d;
  TRY(Begin(j));
  TRY(ReadStrings(j, {{"schema_version", &d.SchemaVersion},
                      {"organization_id", &d.OrganizationID},
                      {"action_id", &d.ActionID},
                      {"decision", &d.Decision},
                      {"reason_code", &d.ReasonCode},
                      {"why", &d.Why}}));
  TRY(ReadRecord(j, "policy", &d.Policy));
  std::optional<std::vector<Constraint>> constraints;
  TRY(ReadRecordList(j, "constraints", &constraints));
  if (constraints) d.Constraints = std::move(*constraints);
  TRY(ReadStrings(j, {{"approval_id", &d.ApprovalID}, {"created_at", &d.CreatedAt}}));
  return d;
}

Status PolicyDecision::Validate() const {
  TRY(CheckVersion(SchemaVersion));
  TRY(CheckIDs({{PrefixOrganization, &OrganizationID}, {PrefixAction, &ActionID}}));
  if (!IsDecision(Decision)) return Fail("invalid decision " + base::Quote(Decision));
  if (ReasonCode.empty() || Why.empty()) return Fail("reason_code and why are required");
  TRY(CheckID(PrefixPolicy, Policy.PolicyID));
  if (Policy.Version.empty()) return Fail("policy version is required");
  if (Decision == DecisionRequireApproval && ApprovalID.empty()) {
    return Fail("REQUIRE_APPROVAL must reference an approval_id");
  }
  if (!ApprovalID.empty()) TRY(CheckID(PrefixApproval, ApprovalID));
  return CheckTime(CreatedAt);
}

// ---- ApprovalRequest ----

Json ApprovalRequest::ToJSON() const {
  Json j = Json::object();
  Put(j, "schema_version", SchemaVersion);
  Put(j, "id", ID);
  Put(j, "organization_id", OrganizationID);
  Put(j, "action_id", ActionID);
  Put(j, "binding_digest", BindingDigest);
  Put(j, "requested_by", RequestedBy);
  Put(j, "reason", Reason);
  PutIfSet(j, "expires_at", ExpiresAt);
  Put(j, "created_at", CreatedAt);
  return j;
}

std::expected<ApprovalRequest, std::string> ApprovalRequest::FromJSON(const Json& j) {
  ApprovalRequest a;
  TRY(Begin(j));
  TRY(ReadStrings(j, {{"schema_version", &a.SchemaVersion},
                      {"id", &a.ID},
                      {"organization_id", &a.OrganizationID},
                      {"action_id", &a.ActionID},
                      {"binding_digest", &a.BindingDigest},
                      {"requested_by", &a.RequestedBy},
                      {"reason", &a.Reason},
                      {"expires_at", &a.ExpiresAt},
                      {"created_at", &a.CreatedAt}}));
  return a;
}

Status ApprovalRequest::Validate() const {
  TRY(CheckVersion(SchemaVersion));
  TRY(CheckIDs(
      {{PrefixApproval, &ID}, {PrefixOrganization, &OrganizationID}, {PrefixAction, &ActionID}}));
  if (!IsHex64(BindingDigest)) return Fail("binding_digest must be hex SHA-256");
  if (RequestedBy.empty() || Reason.empty()) return Fail("requested_by and reason are required");
  return CheckTime(CreatedAt);
}

// ---- ApprovalDecision ----

Json ApprovalDecision::ToJSON() const {
  Json j = Json::object();
  Put(j, "approval_id", ApprovalID);
  Put(j, "decider", Decider);
  Put(j, "decision", Decision);
  PutIfSet(j, "comment", Comment);
  Put(j, "decided_at", DecidedAt);
  return j;
}

std::expected<ApprovalDecision, std::string> ApprovalDecision::FromJSON(const Json& j) {
  ApprovalDecision d;
  TRY(Begin(j));
  TRY(ReadStrings(j, {{"approval_id", &d.ApprovalID},
                      {"decider", &d.Decider},
                      {"decision", &d.Decision},
                      {"comment", &d.Comment},
                      {"decided_at", &d.DecidedAt}}));
  return d;
}

Status ApprovalDecision::Validate() const {
  TRY(CheckID(PrefixApproval, ApprovalID));
  if (Decider.empty()) return Fail("decider is required");
  if (!IsApprovalDecision(Decision))
    return Fail("invalid approval decision " + base::Quote(Decision));
  return CheckTime(DecidedAt);
}

// ---- BindingFields ----

Json BindingFields::ToJSON() const {
  Json j = Json::object();
  Put(j, "agent_id", AgentID);
  Put(j, "session_id", SessionID);
  Put(j, "task_id", TaskID);
  Put(j, "tool", Tool);
  Put(j, "operation", Operation);
  Put(j, "arguments_hash", ArgumentsHash);
  Put(j, "repository_state", RepositoryState);
  PutIfSet(j, "tolm_evidence_hash", TolmEvidenceHash);
  Put(j, "policy_version", PolicyVersion);
  Put(j, "environment", Environment);
  PutIfSet(j, "credential_scope", CredentialScope);
  return j;
}

// ---- EvidenceReference ----

Json EvidenceReference::ToJSON() const {
  Json j = Json::object();
  Put(j, "id", ID);
  Put(j, "kind", Kind);
  PutIfSet(j, "ref_id", RefID);
  Put(j, "digest", Digest);
  PutIfSet(j, "uri", URI);
  return j;
}

std::expected<EvidenceReference, std::string> EvidenceReference::FromJSON(const Json& j) {
  EvidenceReference e;
  TRY(Begin(j));
  TRY(ReadStrings(j, {{"id", &e.ID},
                      {"kind", &e.Kind},
                      {"ref_id", &e.RefID},
                      {"digest", &e.Digest},
                      {"uri", &e.URI}}));
  return e;
}

Status EvidenceReference::Validate() const {
  TRY(CheckID(PrefixEvidence, ID));
  if (!IsEvidenceKind(Kind)) return Fail("invalid evidence kind " + base::Quote(Kind));
  if (!IsHex64(Digest)) return Fail("evidence digest must be hex SHA-256");
  return {};
}

// ---- CredentialGrant ----

Json CredentialGrant::ToJSON() const {
  Json j = Json::object();
  Put(j, "schema_version", SchemaVersion);
  Put(j, "id", ID);
  Put(j, "organization_id", OrganizationID);
  Put(j, "session_id", SessionID);
  Put(j, "task_id", TaskID);
  Put(j, "provider", Provider);
  Put(j, "scope", Scope);
  Put(j, "expires_at", ExpiresAt);
  Put(j, "revoked", Revoked);
  Put(j, "created_at", CreatedAt);
  return j;
}

std::expected<CredentialGrant, std::string> CredentialGrant::FromJSON(const Json& j) {
  CredentialGrant g;
  TRY(Begin(j));
  TRY(ReadStrings(j, {{"schema_version", &g.SchemaVersion},
                      {"id", &g.ID},
                      {"organization_id", &g.OrganizationID},
                      {"session_id", &g.SessionID},
                      {"task_id", &g.TaskID},
                      {"provider", &g.Provider},
                      {"scope", &g.Scope},
                      {"expires_at", &g.ExpiresAt}}));
  TRY(ReadBool(j, "revoked", &g.Revoked));
  TRY(ReadString(j, "created_at", &g.CreatedAt));
  return g;
}

Status CredentialGrant::Validate() const {
  TRY(CheckVersion(SchemaVersion));
  TRY(CheckIDs({{PrefixCredential, &ID},
                {PrefixOrganization, &OrganizationID},
                {PrefixSession, &SessionID},
                {PrefixTask, &TaskID}}));
  if (!IsProvider(Provider)) return Fail("invalid provider " + base::Quote(Provider));
  if (Scope.empty()) return Fail("scope is required");
  TRY(CheckTime(ExpiresAt));
  return CheckTime(CreatedAt);
}

bool CredentialGrant::Live(const base::Time& t) const {
  if (Revoked) return false;
  auto exp = ParseTimestamp(ExpiresAt);
  return exp && t.Before(*exp);
}

// ---- ReceiptPolicy, ExecutionResult ----

Json ReceiptPolicy::ToJSON() const {
  Json j = Json::object();
  Put(j, "policy_id", PolicyID);
  Put(j, "version", Version);
  return j;
}

std::expected<ReceiptPolicy, std::string> ReceiptPolicy::FromJSON(const Json& j) {
  ReceiptPolicy p;
  TRY(Begin(j));
  TRY(ReadStrings(j, {{"policy_id", &p.PolicyID}, {"version", &p.Version}}));
  return p;
}

Json ExecutionResult::ToJSON() const {
  Json j = Json::object();
  Put(j, "action_id", ActionID);
  Put(j, "binding_digest", BindingDigest);
  Put(j, "outcome", Outcome);
  PutIfSet(j, "detail", Detail);
  Put(j, "executed_at", ExecutedAt);
  return j;
}

std::expected<ExecutionResult, std::string> ExecutionResult::FromJSON(const Json& j) {
  ExecutionResult r;
  TRY(Begin(j));
  TRY(ReadStrings(j, {{"action_id", &r.ActionID},
                      {"binding_digest", &r.BindingDigest},
                      {"outcome", &r.Outcome},
                      {"detail", &r.Detail},
                      {"executed_at", &r.ExecutedAt}}));
  return r;
}

// ---- Receipt ----

Json Receipt::ToJSON() const {
  Json j = Json::object();
  Put(j, "schema_version", SchemaVersion);
  Put(j, "id", ID);
  Put(j, "organization_id", OrganizationID);
  Put(j, "action_id", ActionID);
  Put(j, "session_id", SessionID);
  Put(j, "task_id", TaskID);
  Put(j, "agent_id", AgentID);
  Put(j, "policy", Policy.ToJSON());
  Put(j, "decision", Decision);
  Put(j, "binding_digest", BindingDigest);
  PutIfSet(j, "approval_id", ApprovalID);
  PutIfSet(j, "credential_grant_id", CredentialGrantID);
  Put(j, "evidence", RecordList(Evidence));
  if (Result) Put(j, "result", Result->ToJSON());
  Put(j, "prev_receipt_hash", PrevReceiptHash);
  PutIfSet(j, "signature", Signature);
  PutIfSet(j, "key_id", KeyID);
  Put(j, "created_at", CreatedAt);
  return j;
}

std::expected<Receipt, std::string> Receipt::FromJSON(const Json& j) {
  Receipt r;
  TRY(Begin(j));
  TRY(ReadStrings(j, {{"schema_version", &r.SchemaVersion},
                      {"id", &r.ID},
                      {"organization_id", &r.OrganizationID},
                      {"action_id", &r.ActionID},
                      {"session_id", &r.SessionID},
                      {"task_id", &r.TaskID},
                      {"agent_id", &r.AgentID}}));
  TRY(ReadRecord(j, "policy", &r.Policy));
  TRY(ReadStrings(j, {{"decision", &r.Decision},
                      {"binding_digest", &r.BindingDigest},
                      {"approval_id", &r.ApprovalID},
                      {"credential_grant_id", &r.CredentialGrantID}}));
  TRY(ReadRecordList(j, "evidence", &r.Evidence));
  TRY(ReadOptionalRecord(j, "result", &r.Result));
  TRY(ReadStrings(j, {{"prev_receipt_hash", &r.PrevReceiptHash},
                      {"signature", &r.Signature},
                      {"key_id", &r.KeyID},
                      {"created_at", &r.CreatedAt}}));
  return r;
}

Status Receipt::Validate() const {
  TRY(CheckVersion(SchemaVersion));
  TRY(CheckIDs({{PrefixReceipt, &ID},
                {PrefixOrganization, &OrganizationID},
                {PrefixAction, &ActionID},
                {PrefixSession, &SessionID},
                {PrefixTask, &TaskID},
                {PrefixAgent, &AgentID},
                {PrefixPolicy, &Policy.PolicyID}}));
  if (Policy.Version.empty()) return Fail("policy version is required");
  if (!IsDecision(Decision)) return Fail("invalid decision " + base::Quote(Decision));
  if (!IsHex64(BindingDigest)) return Fail("binding_digest must be hex SHA-256");
  if (Evidence) {
    for (const EvidenceReference& e : *Evidence) {
      if (auto r = e.Validate(); !r) return Fail("evidence: " + r.error());
    }
  }
  if (!IsHex64(PrevReceiptHash)) return Fail("prev_receipt_hash must be hex SHA-256");
  return CheckTime(CreatedAt);
}

}  // namespace vellicor::protocol
