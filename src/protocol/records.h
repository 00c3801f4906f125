#pragma once

// The wire records every component exchanges.
//
// Each record knows its JSON form once, as a field table walked by protocol/fields.h:
//   ToJSON()   builds the canonical value: keys in declared field order, "omitempty" keys left
//              out when empty/false/absent, absent lists and records written as null where they
//              are not omitempty, free-form arguments with sorted keys and double numbers.
//   FromJSON() reads a value back by the reading rules of protocol/json.h: exact key, else the
//              same key in another letter case; unknown keys ignored; null leaves a field
//              unchanged; a value of the wrong type fails, naming the key.
//   Validate() names the first rule the record breaks, or succeeds.
// Timestamps are text (the producers write 2025-03-01T09:30:00Z, see base::FormatRFC3339).
// Records are plain values with no shared state: any thread may use any operation.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/time.h"
#include "protocol/json.h"

namespace vellicor::protocol {

// The schema version that every versioned record carries in its first field.
inline constexpr std::string_view SchemaVersion = "vellicor/v0";

// Decisions of PolicyDecision.Decision and Receipt.Decision.
inline constexpr std::string_view DecisionAllow = "ALLOW";
inline constexpr std::string_view DecisionDeny = "DENY";
inline constexpr std::string_view DecisionRequireApproval = "REQUIRE_APPROVAL";
inline constexpr std::string_view DecisionAllowWithConstraints = "ALLOW_WITH_CONSTRAINTS";
inline constexpr std::array<std::string_view, 4> kDecisions = {
    DecisionAllow, DecisionDeny, DecisionRequireApproval, DecisionAllowWithConstraints};

// Answers of ApprovalDecision.Decision.
inline constexpr std::string_view ApprovalApproved = "approved";
inline constexpr std::string_view ApprovalRejected = "rejected";
inline constexpr std::array<std::string_view, 2> kApprovalDecisions = {ApprovalApproved,
                                                                       ApprovalRejected};

// Kinds of ActionTarget.Kind.
inline constexpr std::array<std::string_view, 6> kTargetKinds = {
    "git", "file", "other", "command", "mcp_tool", "cloud_api"};

// Kinds of EvidenceReference.Kind.
inline constexpr std::array<std::string_view, 4> kEvidenceKinds = {"tolm", "runtime", "morvenic",
                                                                   "contextual"};

// Providers of CredentialGrant.Provider.
inline constexpr std::array<std::string_view, 8> kProviders = {
    "gcp", "mcp", "azure", "vault", "aws_sts", "database", "github_app", "internal_api"};

// Kinds of a SPIFFE id.
inline constexpr std::array<std::string_view, 4> kSpiffeKinds = {"agent", "session", "task",
                                                                 "delegation"};

// Longest delegation chain a workload identity may carry.
inline constexpr size_t kMaxDelegationChain = 16;

// Membership tests of the vocabularies (exact bytes).
bool IsDecision(std::string_view v);
bool IsApprovalDecision(std::string_view v);
bool IsTargetKind(std::string_view v);
bool IsEvidenceKind(std::string_view v);
bool IsProvider(std::string_view v);
bool IsSpiffeKind(std::string_view v);

// AgentSession is the wire view of an agent session.
struct AgentSession {
  std::string SchemaVersion;    // schema_version
  std::string ID;               // id, sess_
  std::string OrganizationID;   // organization_id, org_
  std::string AgentID;          // agent_id, agent_
  std::string PrincipalID;      // principal_id, prin_
  std::string TaskID;           // task_id, omitempty, task_
  std::string ParentSessionID;  // parent_session_id, omitempty, sess_
  std::string Environment;      // environment, required
  std::string Repository;       // repository, omitempty
  std::string Branch;           // branch, omitempty
  std::string ExpiresAt;        // expires_at, omitempty; empty: never expires
  bool Revoked = false;         // revoked, always written
  std::string CreatedAt;        // created_at

  Json ToJSON() const;
  static base::Result<AgentSession> FromJSON(const Json& j);
  // Refusals in order: version; ids sess_/org_/agent_/prin_; task_id and parent_session_id when
  // set; "environment is required"; expires_at when set; created_at.
  base::Status Validate() const;
  // Active: not revoked and (no expiry, or t strictly before a parseable expires_at).
  bool Active(const base::Time& t) const;

  friend bool operator==(const AgentSession&, const AgentSession&) = default;
};

// TaskContext is the wire view of a task.
struct TaskContext {
  std::string SchemaVersion;   // schema_version
  std::string ID;              // id, task_
  std::string OrganizationID;  // organization_id, org_
  std::string SessionID;       // session_id, sess_
  std::string Title;           // title, required
  std::string Description;     // description, omitempty
  std::string Repository;      // repository, omitempty
  std::string Branch;          // branch, omitempty
  std::string BaseCommit;      // base_commit, omitempty
  std::string CreatedAt;       // created_at

  Json ToJSON() const;
  static base::Result<TaskContext> FromJSON(const Json& j);
  // Refusals in order: version; ids task_/org_/sess_; "title is required"; created_at.
  base::Status Validate() const;

  friend bool operator==(const TaskContext&, const TaskContext&) = default;
};

// AuthorityScope is one grant of authority inside a delegation.
struct AuthorityScope {
  std::string Resource;  // resource: an exact name, or a prefix pattern ending in "/*"
  std::optional<std::vector<std::string>>
      Actions;              // actions ("*" = every action); null when absent
  std::string Environment;  // environment, omitempty; empty = any environment

  Json ToJSON() const;
  static base::Result<AuthorityScope> FromJSON(const Json& j);
  // Covers is true when the environments agree (either side empty passes), the resource equals
  // Resource or Resource is at least two bytes, ends in "/*" and resource begins with Resource
  // less its "*" (a bare "*" is no wildcard), and some action is "*" or equals action.
  bool Covers(std::string_view resource, std::string_view action, std::string_view env) const;

  friend bool operator==(const AuthorityScope&, const AuthorityScope&) = default;
};

// Delegation is a grant of authority from a parent (agent or principal) to a child agent.
struct Delegation {
  std::string SchemaVersion;   // schema_version
  std::string ID;              // id, dlg_
  std::string OrganizationID;  // organization_id, org_
  std::string ParentAgentID;   // parent_agent_id, agent_ or prin_
  std::string ChildAgentID;    // child_agent_id, agent_, differs from the parent
  std::string SessionID;       // session_id, sess_
  std::optional<std::vector<AuthorityScope>> Scopes;  // scopes, at least one; null when absent
  std::string ExpiresAt;                              // expires_at, required
  bool Revoked = false;                               // revoked, always written
  std::string CreatedAt;                              // created_at

  Json ToJSON() const;
  static base::Result<Delegation> FromJSON(const Json& j);
  // Refusals in order: version; ids dlg_/org_; parent agent_ or prin_; child agent_;
  // "delegation parent and child must differ"; session sess_;
  // "delegation must carry at least one scope"; expires_at; created_at.
  base::Status Validate() const;
  // WithinParent succeeds when every (scope, action) of this delegation is covered by some
  // parent scope (the child's resource and environment matched as plain values); otherwise
  // "child scope %q action %q exceeds parent authority" for the first one that is not.
  base::Status WithinParent(const std::vector<AuthorityScope>& parent) const;

  friend bool operator==(const Delegation&, const Delegation&) = default;
};

// WorkloadIdentity is the identity of a running workload (no schema version).
struct WorkloadIdentity {
  std::string AgentID;                       // agent_id, agent_
  std::string SessionID;                     // session_id, sess_
  std::string TaskID;                        // task_id, task_
  std::string Environment;                   // environment, required
  std::string Repository;                    // repository, omitempty
  std::string Branch;                        // branch, omitempty
  std::string SpiffeID;                      // spiffe_id, omitempty
  std::vector<std::string> DelegationChain;  // delegation_chain, omitempty; dlg_ ids, root first

  Json ToJSON() const;
  static base::Result<WorkloadIdentity> FromJSON(const Json& j);
  // Refusals in order: ids agent_/sess_/task_; "environment is required"; spiffe_id when set
  // (ParseSpiffeID's message); each chain entry dlg_; "delegation chain too deep" past 16.
  base::Status Validate() const;

  friend bool operator==(const WorkloadIdentity&, const WorkloadIdentity&) = default;
};

// ActionTarget is what an action touches.
struct ActionTarget {
  std::string Kind;         // kind, one of kTargetKinds
  std::string Identifier;   // identifier, required
  std::string Environment;  // environment, required
  std::string Repository;   // repository, omitempty
  std::string Branch;       // branch, omitempty
  std::string Commit;       // commit, omitempty

  Json ToJSON() const;
  static base::Result<ActionTarget> FromJSON(const Json& j);

  friend bool operator==(const ActionTarget&, const ActionTarget&) = default;
};

// ActionRequest is an action that an agent intends to perform.
struct ActionRequest {
  std::string SchemaVersion;   // schema_version
  std::string ID;              // id, act_
  std::string OrganizationID;  // organization_id, org_
  std::string SessionID;       // session_id, sess_
  std::string TaskID;          // task_id, task_
  std::string Tool;            // tool, required
  std::string Operation;       // operation, required
  // arguments: a JSON object or absent (written null). Never inspected by validation. Written
  // and read in free-form shape (keys sorted at every depth, numbers as doubles); reading
  // refuses a value that is not an object.
  std::optional<Json> Arguments;
  ActionTarget Target;          // target, always written
  std::string CredentialScope;  // credential_scope, omitempty
  std::string IdempotencyKey;   // idempotency_key, UUID
  std::string CreatedAt;        // created_at

  Json ToJSON() const;
  static base::Result<ActionRequest> FromJSON(const Json& j);
  // Refusals in order: version; ids act_/org_/sess_/task_; "tool and operation are required";
  // "invalid target kind %q"; "target identifier and environment are required";
  // "idempotency_key must be a UUID"; created_at.
  base::Status Validate() const;

  friend bool operator==(const ActionRequest&, const ActionRequest&) = default;
};

// PolicyReference names the policy bundle a decision came from.
struct PolicyReference {
  std::string PolicyID;     // policy_id, pol_
  std::string Version;      // version, required
  std::string RulesetHash;  // ruleset_hash, omitempty

  Json ToJSON() const;
  static base::Result<PolicyReference> FromJSON(const Json& j);

  friend bool operator==(const PolicyReference&, const PolicyReference&) = default;
};

// Constraint is a condition attached to an allow.
struct Constraint {
  std::string Type;    // type
  std::string Detail;  // detail

  Json ToJSON() const;
  static base::Result<Constraint> FromJSON(const Json& j);

  friend bool operator==(const Constraint&, const Constraint&) = default;
};

// PolicyDecision is the verdict on one action.
struct PolicyDecision {
  std::string SchemaVersion;            // schema_version
  std::string OrganizationID;           // organization_id, org_
  std::string ActionID;                 // action_id, act_
  std::string Decision;                 // decision, one of kDecisions
  std::string ReasonCode;               // reason_code, required
  std::string Why;                      // why, required
  PolicyReference Policy;               // policy
  std::vector<Constraint> Constraints;  // constraints, omitempty
  std::string ApprovalID;               // approval_id, omitempty; required for REQUIRE_APPROVAL
  std::string CreatedAt;                // created_at

  Json ToJSON() const;
  static base::Result<PolicyDecision> FromJSON(const Json& j);
  // Refusals in order: version; ids org_/act_; "invalid decision %q";
  // "reason_code and why are required"; policy id pol_; "policy version is required";
  // "REQUIRE_APPROVAL must reference an approval_id"; approval_id appr_ when set; created_at.
  base::Status Validate() const;

  friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;
};

// ApprovalRequest asks an operator to approve one action.
struct ApprovalRequest {
  std::string SchemaVersion;   // schema_version
  std::string ID;              // id, appr_
  std::string OrganizationID;  // organization_id, org_
  std::string ActionID;        // action_id, act_
  std::string BindingDigest;   // binding_digest, hex SHA-256
  std::string RequestedBy;     // requested_by, required
  std::string Reason;          // reason, required
  std::string ExpiresAt;       // expires_at, omitempty; not validated
  std::string CreatedAt;       // created_at

  Json ToJSON() const;
  static base::Result<ApprovalRequest> FromJSON(const Json& j);
  // Refusals in order: version; ids appr_/org_/act_; "binding_digest must be hex SHA-256";
  // "requested_by and reason are required"; created_at.
  base::Status Validate() const;

  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

// ApprovalDecision is an operator's answer to an approval request (no schema version).
struct ApprovalDecision {
  std::string ApprovalID;  // approval_id, appr_
  std::string Decider;     // decider, required
  std::string Decision;    // decision, "approved" or "rejected"
  std::string Comment;     // comment, omitempty
  std::string DecidedAt;   // decided_at

  Json ToJSON() const;
  static base::Result<ApprovalDecision> FromJSON(const Json& j);
  // Refusals in order: id appr_; "decider is required"; "invalid approval decision %q";
  // decided_at.
  base::Status Validate() const;

  friend bool operator==(const ApprovalDecision&, const ApprovalDecision&) = default;
};

// BindingFields are the facts an approval is bound to; only the binding digest reads them.
struct BindingFields {
  std::string AgentID;           // agent_id
  std::string SessionID;         // session_id
  std::string TaskID;            // task_id
  std::string Tool;              // tool
  std::string Operation;         // operation
  std::string ArgumentsHash;     // arguments_hash
  std::string RepositoryState;   // repository_state, always written
  std::string TolmEvidenceHash;  // tolm_evidence_hash, omitempty
  std::string PolicyVersion;     // policy_version
  std::string Environment;       // environment
  std::string CredentialScope;   // credential_scope, omitempty

  Json ToJSON() const;

  friend bool operator==(const BindingFields&, const BindingFields&) = default;
};

// EvidenceReference points at a piece of evidence attached to a receipt.
struct EvidenceReference {
  std::string ID;      // id, ev_
  std::string Kind;    // kind, one of kEvidenceKinds
  std::string RefID;   // ref_id, omitempty
  std::string Digest;  // digest, hex SHA-256
  std::string URI;     // uri, omitempty

  Json ToJSON() const;
  static base::Result<EvidenceReference> FromJSON(const Json& j);
  // Refusals in order: id ev_; "invalid evidence kind %q"; "evidence digest must be hex SHA-256".
  base::Status Validate() const;

  friend bool operator==(const EvidenceReference&, const EvidenceReference&) = default;
};

// CredentialGrant is a short-lived credential issued by the broker.
struct CredentialGrant {
  std::string SchemaVersion;   // schema_version
  std::string ID;              // id, cred_
  std::string OrganizationID;  // organization_id, org_
  std::string SessionID;       // session_id, sess_
  std::string TaskID;          // task_id, task_
  std::string Provider;        // provider, one of kProviders
  std::string Scope;           // scope, required
  std::string ExpiresAt;       // expires_at, required
  bool Revoked = false;        // revoked, always written
  std::string CreatedAt;       // created_at

  Json ToJSON() const;
  static base::Result<CredentialGrant> FromJSON(const Json& j);
  // Refusals in order: version; ids cred_/org_/sess_/task_; "invalid provider %q";
  // "scope is required"; expires_at; created_at.
  base::Status Validate() const;
  // Live: not revoked and t strictly before a parseable expires_at (no expiry: never live).
  bool Live(const base::Time& t) const;

  friend bool operator==(const CredentialGrant&, const CredentialGrant&) = default;
};

// ReceiptPolicy names the policy bundle in a receipt.
struct ReceiptPolicy {
  std::string PolicyID;  // policy_id, pol_
  std::string Version;   // version, required

  Json ToJSON() const;
  static base::Result<ReceiptPolicy> FromJSON(const Json& j);

  friend bool operator==(const ReceiptPolicy&, const ReceiptPolicy&) = default;
};

// ExecutionResult is what happened when an action ran.
struct ExecutionResult {
  std::string ActionID;       // action_id, act_
  std::string BindingDigest;  // binding_digest, hex SHA-256
  std::string Outcome;        // outcome: "executed", "failed", "denied", ...
  std::string Detail;         // detail, omitempty
  std::string ExecutedAt;     // executed_at

  Json ToJSON() const;
  static base::Result<ExecutionResult> FromJSON(const Json& j);

  friend bool operator==(const ExecutionResult&, const ExecutionResult&) = default;
};

// Receipt records one decided action; it is a link of its organisation's hash chain.
struct Receipt {
  std::string SchemaVersion;      // schema_version
  std::string ID;                 // id, rcpt_
  std::string OrganizationID;     // organization_id, org_
  std::string ActionID;           // action_id, act_
  std::string SessionID;          // session_id, sess_
  std::string TaskID;             // task_id, task_
  std::string AgentID;            // agent_id, agent_
  ReceiptPolicy Policy;           // policy
  std::string Decision;           // decision, one of kDecisions
  std::string BindingDigest;      // binding_digest, hex SHA-256
  std::string ApprovalID;         // approval_id, omitempty; not validated
  std::string CredentialGrantID;  // credential_grant_id, omitempty; not validated
  std::optional<std::vector<EvidenceReference>> Evidence;  // evidence: null absent, [] empty
  std::optional<ExecutionResult> Result;                   // result, omitempty
  std::string PrevReceiptHash;                             // prev_receipt_hash, hex SHA-256
  std::string Signature;  // signature, omitempty; hex signature over the link hash
  std::string KeyID;      // key_id, omitempty; not validated
  std::string CreatedAt;  // created_at

  Json ToJSON() const;
  static base::Result<Receipt> FromJSON(const Json& j);
  // Refusals in order: version; ids rcpt_/org_/act_/sess_/task_/agent_ and policy id pol_;
  // "policy version is required"; "invalid decision %q"; "binding_digest must be hex SHA-256";
  // each evidence entry as "evidence: <its message>"; "prev_receipt_hash must be hex SHA-256";
  // created_at.
  base::Status Validate() const;

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

}  // namespace vellicor::protocol
