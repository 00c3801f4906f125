#pragma once

// The action gateway: it decides action requests against the policy bundle, holds escalated
// actions as approval requests until an operator settles them, re-checks an action before it
// runs, and records what ran in each organisation's signed, hash-chained receipt list.
//
// Decisions are values: a DENY is a normal result. Errors are base::Error records (status,
// code, message, why) for requests that cannot be decided or are refused; the chain
// verifications return plain texts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/time.h"
#include "delegation/service.h"
#include "gateway/approval_store.h"
#include "gateway/receipt_store.h"
#include "gateway/signer.h"
#include "identity/identity.h"
#include "policy/bundle.h"
#include "protocol/records.h"

namespace vellicor::gateway {

// ApprovalTTL is the lifetime of an approval request that the commands building a gateway pass.
inline constexpr base::Duration ApprovalTTL = std::chrono::hours(1);

// TolmInput carries findings of the change-analysis tool about the change an action belongs to.
struct TolmInput {
  std::string MaxSeverity;     // "none", "low", "medium", "high" or "critical"
  std::string CoverageWord;    // only "exceeded" has a meaning
  std::string ChangesetHash;   // when set, bound into an approval as tolm_evidence_hash
  int64_t UnmatchedItems = 0;  // named in an escalation's why when positive
};

// Binding is the set of facts an approval is bound to and their digest.
struct Binding {
  protocol::BindingFields Fields;
  std::string Digest;
};

// BindingFor computes the binding of an action for agent_id (used as given) under bundle b:
// the arguments hash, repository_state = repository "@" branch ":" commit (always formed),
// tolm_evidence_hash from a tolm input's ChangesetHash, the bundle's version, the target's
// environment and the credential scope. Fails with the hashing text, e.g. "binding fields
// incomplete" for an empty agent id, or "cannot marshal arguments: ...".
base::Result<Binding> BindingFor(std::string_view agent_id, const protocol::ActionRequest& action,
                                 const policy::Bundle& b, const std::optional<TolmInput>& tolm);

// ExecutorOutput is what an executor reports: a detail (kept either way), the outcome word of a
// successful run ("executed"), and an error when the action failed.
struct ExecutorOutput {
  std::string Detail;
  std::string Outcome;
  std::optional<std::string> Error;
};

// Executor performs an action after Execute's checks passed.
using Executor = std::function<ExecutorOutput(const protocol::ActionRequest&)>;

// ExecutionFailure is a refused or failed execution: the error (a base::Error record for a
// refusal, or the executor's own error text unchanged), the result as filled (outcome "denied"
// or "failed"), and whether the executor was called, so that a caller can tell a failure that
// came before the action from one that may have come after it took effect.
struct ExecutionFailure {
  base::Failure Error;
  protocol::ExecutionResult Result;
  bool Ran = false;
};

// Execution is Execute's answer: the result of an action that ran, or its failure.
using Execution = base::Expected<protocol::ExecutionResult, ExecutionFailure>;

// DelegationCheck names the delegation an agent acts under. With no service or an empty leaf id
// no delegation test is made. The service is not owned and must outlive the call.
struct DelegationCheck {
  delegation::Service* Service = nullptr;
  std::string LeafID;
};

// Action is one action on its way through the gateway: who asks, the agent it is asked for (the
// caller's agent when empty), the bundle that decides it, the action request, the findings of
// the change-analysis tool, the delegation it acts under, and whether its session is live (only
// an execution reads that). The referenced values must outlive the call.
struct Action {
  const identity::Identity& Caller;
  std::string_view AgentID;
  const policy::Bundle& Bundle;
  const protocol::ActionRequest& Request;
  std::optional<TolmInput> Tolm = std::nullopt;
  std::optional<DelegationCheck> Delegation = std::nullopt;
  bool SessionLive = false;
};

// NewDecision returns a decision of org about action_id under b, stamped created_at, with the
// schema version and the bundle's policy id and version; the decision, its reason and why are
// left to the caller.
protocol::PolicyDecision NewDecision(std::string_view org, std::string_view action_id,
                                     const policy::Bundle& b, std::string created_at);

// EscalateHook receives (organisation id, approval id, action id, reason, policy id) of each new
// approval request; ReceiptHook a copy of each stored receipt.
using EscalateHook = std::function<void(const std::string& org, const std::string& approval_id,
                                        const std::string& action_id, const std::string& reason,
                                        const std::string& policy_id)>;
using ReceiptHook = std::function<void(const protocol::Receipt&)>;

// Tally is how many approvals of an organisation are pending and how many receipts it holds.
struct Tally {
  size_t PendingApprovals = 0;
  size_t Receipts = 0;
};

// Gateway is the action gateway; one serves the whole process.
//
// Thread safety: every operation may be called concurrently. Each organisation has a plain
// mutex of its own (OrgMutex) that serialises that organisation's approval and receipt work
// (storing an escalation, reading, listing and deciding approvals, issuing receipts, and taking
// the snapshot a chain verification walks), so two decisions on one approval never both succeed
// and no two receipts of an organisation name the same predecessor; different organisations
// never wait for each other. A chain verification walks its snapshot holding no lock, and
// reading single receipts takes none. Authorize and Execute take no lock of their own. Lock
// order: an organisation's mutex, then the store's lock, then the signer's; locks_mu_ is held
// only to find or add an organisation's mutex. Hooks run after the lock is released, on the
// caller's thread, inside a catch-all: a hook that throws is logged and undoes nothing, and a
// hook may call back into the gateway.
//
// Signer, OnEscalate and OnReceipt are set by the owner after construction and before the
// gateway is shared between threads, and are not changed afterwards.
class Gateway {
 public:
  // An absent clock reads the system clock; absent stores are replaced by in-memory ones.
  Gateway(base::Clock clock, base::Duration ttl, std::shared_ptr<ApprovalStore> approvals,
          std::shared_ptr<ReceiptStore> receipts);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Authorize decides a.Request for a.AgentID (the caller's agent when empty). A delegation
  // named by a.Delegation is tested first (see CheckDelegation below): one that cannot be read
  // is not a refusal, its 500 is returned and nothing is decided; a refusal does not stop the
  // decision (an escalation stores its approval) but, unless the decision fails, replaces it by
  // a DENY whose reason code and why are the delegation refusal's. Refusals: 400 INVALID when
  // the action fails validation (why = its text); 403 agent_mismatch when an agent credential
  // names another agent. Then, by target kind: a file is denied by the first matching file rule
  // that says DENY, else by the deny floor ("POLICY_DENIED"); a command or MCP tool is denied or
  // escalated by the first matching tool rule of its kind; then the tolm stage; otherwise ALLOW
  // "ALLOWED". An escalation stores a pending approval, calls OnEscalate and returns
  // REQUIRE_APPROVAL with the approval id; it fails 400 INVALID when the binding cannot be
  // computed (an operator naming no agent: "binding fields incomplete") or 500 when no id can
  // be drawn or 500 "store: put approval failed" when the approval cannot be stored, storing
  // nothing and notifying nobody. The decision carries the caller's organisation.
  base::ErrorOr<protocol::PolicyDecision> Authorize(const Action& a);

  // GetApproval returns an approval of the caller's organisation (any caller of it), turning a
  // pending one past its expiry into "expired" and storing that; when another server settled it
  // in the meantime, the record as that server stored it is returned. 404 NOT_FOUND otherwise; 500
  // "store: get approval failed" or "store: put approval failed" when the store fails.
  base::ErrorOr<ApprovalRecord> GetApproval(const identity::Identity& caller, std::string_view id);

  // ListApprovals returns the organisation's approvals in no defined order, expiring overdue
  // pending ones as GetApproval does. 403 operator_required for an agent caller; 500 "store:
  // list approvals failed" or "store: put approval failed" when the store fails.
  base::ErrorOr<std::vector<ApprovalRecord>> ListApprovals(const identity::Identity& caller);

  // Count tallies the organisation's pending approvals, after expiring overdue ones as
  // ListApprovals does, and its receipts, without copying either list. 403 operator_required
  // for an agent caller; 500 "store: list approvals failed", "store: put approval failed" or
  // "store: count receipts failed" when the store fails.
  base::ErrorOr<Tally> Count(const identity::Identity& caller);

  // Decide approves or rejects a pending approval and returns the decision (decider = the
  // operator's Name, decided_at = now in UTC). Refusals in order: 403 operator_required;
  // 404 NOT_FOUND; 409 CONFLICT "Approval already settled: <status>."; 403 EXPIRED when past
  // its expiry (the expired status is stored); 400 INVALID when the decision fails validation
  // (e.g. "decider is required"), leaving the approval pending; 500 "store: get approval
  // failed" or "store: put approval failed" when the store fails, and then nothing is decided.
  // The verdict (or the expiry) is written only while the stored approval is still pending: when
  // another server sharing the store settled it after it was read, the answer is the 409 with
  // the stored status and nothing is written. Fires no hook.
  base::ErrorOr<protocol::ApprovalDecision> Decide(const identity::Identity& caller,
                                                   std::string_view id, bool approved,
                                                   std::string_view comment);

  // Execute re-checks a.Request before running exec and answers its result or its failure. A
  // delegation named by a.Delegation is tested first; its refusal comes with its own status and
  // a "denied" result, and nothing runs. Refusals, all 403 "Forbidden" with outcome "denied",
  // tested in this order: agent_mismatch; DENIED when a DENY rule (or, for files, the deny
  // floor) of a.Bundle matches now; DENIED when the decision is DENY; for REQUIRE_APPROVAL:
  // APPROVAL_REQUIRED when the presented approval is absent or not approved, NOT_FOUND when the
  // stored approval is missing, APPROVAL_REQUIRED when it is not stored as approved, INVALID for
  // a changed policy version, REVOKED when a.SessionLive is false, INVALID when the binding
  // cannot be computed or differs from the approved one; INVALID for a decision word other than
  // ALLOW or REQUIRE_APPROVAL. An executor error gives outcome "failed" and is returned
  // unchanged as a plain-text failure; a store that cannot be read gives outcome "failed" and
  // its 500 refusal, and nothing runs. An approval is not consumed: it passes again for the
  // same action facts.
  Execution Execute(const Action& a, const protocol::PolicyDecision& decision,
                    const std::optional<protocol::ApprovalDecision>& approval,
                    const Executor& exec);

  // IssueReceipt records an executed action as the next link of the caller's organisation's
  // chain, signed when a Signer is set, then calls OnReceipt. agent_id defaults to the caller's
  // agent. Refusals: 400 INVALID "agent unknown for receipt." / action / "bad decision: ..." /
  // "bad evidence: ..." / receipt validation text; 500 INVALID "Internal error" for id
  // generation, a stored head that cannot be linked, or "receipt signing failed: ...", and
  // "store: get receipt chain head failed" / "store: append receipt failed" when the store
  // cannot read the head or store the receipt with its new head (the store's message is
  // logged). A refused issue stores nothing and leaves the head where it was. An append refused
  // because another process moved the head is linked to the new head, signed and appended again.
  base::ErrorOr<protocol::Receipt> IssueReceipt(
      const identity::Identity& caller, std::string_view agent_id,
      const protocol::ActionRequest& action, const protocol::PolicyDecision& decision,
      const std::optional<std::vector<protocol::EvidenceReference>>& evidence,
      const protocol::ExecutionResult& result);

  // GetReceipt returns a receipt of the caller's organisation; 404 NOT_FOUND otherwise; 500
  // "store: get receipt failed" when the store cannot be read.
  base::ErrorOr<protocol::Receipt> GetReceipt(const identity::Identity& caller,
                                              std::string_view id);

  // Receipts lists the caller's organisation's receipts in issue order; 500 "store: list
  // receipts failed" when the store cannot be read.
  base::ErrorOr<std::vector<protocol::Receipt>> Receipts(const identity::Identity& caller);

  // VerifyChain re-walks the organisation's chain: "receipt <id> invalid: <text>", "receipt
  // <id> breaks the chain", a link hash failure, or "chain head mismatch" when the stored head
  // is missing or is not the last link, also when receipts are gone but a head remains. An
  // organisation with neither receipts nor head verifies. Signatures are not examined. Each of
  // these is a plain-text failure; a store that cannot be read is a refusal record instead (500
  // "store: list receipts failed" or "store: get receipt chain head failed"), never a broken
  // chain.
  base::Outcome<void> VerifyChain(const identity::Identity& caller);

  // VerifyChainAndSignatures is VerifyChain that also requires every receipt to carry a
  // signature by a key of pubs (key id -> public key hex) that verifies over its link:
  // "receipt <id> unsigned", "receipt <id>: unknown key <key id>", "receipt <id>: <why>";
  // "no receipts" for an empty chain.
  base::Outcome<void> VerifyChainAndSignatures(const identity::Identity& caller,
                                               const std::map<std::string, std::string>& pubs);

  std::shared_ptr<gateway::Signer> Signer;  // absent: receipts carry no signature
  EscalateHook OnEscalate;                  // absent: escalations notify nobody
  ReceiptHook OnReceipt;                    // absent: receipts go nowhere else

 private:
  // DecideAction is Authorize without the delegation test.
  base::ErrorOr<protocol::PolicyDecision> DecideAction(const Action& a);

  // Escalate stores a pending approval bound to the action and returns d as REQUIRE_APPROVAL.
  base::ErrorOr<protocol::PolicyDecision> Escalate(const Action& a, std::string_view agent_id,
                                                   protocol::PolicyDecision d,
                                                   const policy::Rule& rule, int64_t unmatched);

  // CheckDelegation passes when a.Delegation names no delegation; otherwise it refuses, in
  // order: the service's own refusal of the leaf or of its chain; 403 REVOKED "Delegation chain
  // link dead: <id>." for any link no longer live; 403 agent_mismatch when the leaf addresses
  // another agent (a.AgentID as passed) or another session; 403 AUTHORITY_EXCEEDED when no
  // scope covers environment/tool/operation with the operation's last segment as verb.
  base::ErrorOr<void> CheckDelegation(const Action& a);

  // Recheck runs Execute's tests in their order and answers the result an executor fills (the
  // action id, the time and the binding digest it runs under), or the refusal; entry_digest is
  // the digest of the action as presented (empty when it cannot be computed), which a refusal
  // names and which is the digest it runs under when a.AgentID is not empty.
  Execution Recheck(const Action& a, const protocol::PolicyDecision& decision,
                    const std::optional<protocol::ApprovalDecision>& approval,
                    const std::string& entry_digest);

  // Run calls exec for a checked action and fills res from its output.
  Execution Run(const Action& a, protocol::ExecutionResult res, const Executor& exec);

  // Walk verifies the chain of org from a snapshot of its receipts and head taken under the
  // organisation's mutex and walked without it; with pubs it also checks signatures.
  base::Outcome<void> Walk(const std::string& org, const std::map<std::string, std::string>* pubs);

  // OrgState is what the gateway keeps per organisation: its mutex and, under it, the chain
  // head its last append in this process left behind. The head is only a guess at the stored
  // one: every append is conditional on the stored head, so a guess gone stale (another process
  // appended, or the store was changed under the gateway) costs one refused append and a read.
  struct OrgState {
    base::Mutex mu;
    // Whether head holds the stored head as last seen; head empty means no head stored.
    bool head_known GUARDED_BY(mu) = false;
    std::optional<std::string> head GUARDED_BY(mu);
  };

  // AppendLinked links r to the chain head of org_id (read from the store unless org knows it),
  // seals it and appends it, linking again when another process moved the head. On success the
  // head is known again; on failure nothing was appended by this call.
  base::ErrorOr<void> AppendLinked(OrgState& org, const std::string& org_id, protocol::Receipt& r)
      REQUIRES(org.mu);
  // ReadHead reads the stored chain head of org_id; a head that cannot be read is a failure,
  // never an empty chain (linking to genesis would fork it).
  base::ErrorOr<std::optional<std::string>> ReadHead(const std::string& org_id);
  // Seal validates r as linked, hashes the link and signs it; it answers the link hash.
  base::ErrorOr<std::string> Seal(protocol::Receipt& r) const;
  // BuildReceipt checks the inputs of IssueReceipt and returns the receipt, not yet linked.
  base::ErrorOr<protocol::Receipt> BuildReceipt(
      const identity::Identity& caller, std::string_view agent_id,
      const protocol::ActionRequest& action, const protocol::PolicyDecision& decision,
      const std::optional<std::vector<protocol::EvidenceReference>>& evidence,
      const protocol::ExecutionResult& result) const;

  // Org returns the state of org, adding it on first use; it lives as long as the gateway.
  OrgState& Org(std::string_view org);
  // OrgMutex returns the mutex of org (Org(org).mu).
  base::Mutex& OrgMutex(std::string_view org) { return Org(org).mu; }

  bool Expired(const ApprovalRecord& rec) const;

  base::RWMutex locks_mu_;
  // State below is protected by locks_mu_. Entries are never removed, so a reference handed out
  // by Org stays valid.
  std::unordered_map<std::string, std::unique_ptr<OrgState>> orgs_ GUARDED_BY(locks_mu_);

  const std::shared_ptr<ApprovalStore> approvals_;  // locked inside an organisation's mutex
  const std::shared_ptr<ReceiptStore> receipts_;    // locked inside an organisation's mutex
  const base::Clock clock_;
  const base::Duration ttl_;
};

// NewWithStores builds a gateway; absent stores are replaced by in-memory ones. Signer and
// hooks start absent.
std::unique_ptr<Gateway> NewWithStores(base::Clock clock, base::Duration ttl,
                                       std::shared_ptr<ApprovalStore> approvals,
                                       std::shared_ptr<ReceiptStore> receipts);

}  // namespace vellicor::gateway
