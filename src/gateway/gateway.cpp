/*
 * Decides action requests against a policy bundle and parks escalated actions as pending approval
 * requests. Authorize tests the optional delegation first, then DecideAction walks the file, tool
 * and tolm stages in turn and either denies, allows or hands over to Escalate. Escalate binds the
 * action's facts into a digest with BindingFor and stores the approval under the organisation's
 * mutex. It runs the escalation hook only after that mutex is released. Per-organisation state
 * lives in a map that only grows, so references returned by Org stay usable.
 */
#include "gateway/gateway.h"

#include <utility>

#include "gateway/internal.h"
#include "protocol/hash.h"
#include "protocol/ids.h"

namespace vellicor::gateway {

using internal::Forbidden;
using internal::Internal;
using internal::Invalid;

// The arguments are hashed before anything else, so an unhashable argument set fails with the
// hashing text and no digest is computed. RepositoryState is always formed: repository "r", branch
// "main" and commit "c1" give "r@main:c1", and all-empty parts give "@:".
base::Result<Binding> BindingFor(std::string_view agent_id, const protocol::ActionRequest& action,
                                 const policy::Bundle& b, const std::optional<TolmInput>& tolm) {
  auto args = protocol::HashArguments(action.Arguments);
  if (!args) return std::unexpected(args.error());
  Binding out;
  protocol::BindingFields& f = out.Fields;
  f.AgentID = std::string(agent_id);
  f.SessionID = action.SessionID;
  f.TaskID = action.TaskID;
  f.Tool = action.Tool;
  f.Operation = action.Operation;
  f.ArgumentsHash = std::move(*args);
  f.RepositoryState =
      action.Target.Repository + "@" + action.Target.Branch + ":" + action.Target.Commit;
  // With no tolm input, or an empty ChangesetHash, TolmEvidenceHash keeps its default and the
  // digest covers it as such.
  if (tolm && !tolm->ChangesetHash.empty()) f.TolmEvidenceHash = tolm->ChangesetHash;
  f.PolicyVersion = b.Version;
  f.Environment = action.Target.Environment;
  f.CredentialScope = action.CredentialScope;
  auto digest = protocol::ComputeBindingDigest(f);
  if (!digest) return std::unexpected(digest.error());
  out.Digest = std::move(*digest);
  return out;
}

// Each absent dependency is swapped for a default: an in-memory store or the system clock. The
// gateway therefore never holds a null store or clock.
Gateway::Gateway(base::Clock clock, base::Duration ttl, std::shared_ptr<ApprovalStore> approvals,
                 std::shared_ptr<ReceiptStore> receipts)
    : approvals_(approvals ? std::move(approvals) : NewMemApprovalStore()),
      receipts_(receipts ? std::move(receipts) : NewMemReceiptStore()),
      clock_(clock ? std::move(clock) : base::SystemClock()),
      ttl_(ttl) {}

// Double-checked lookup: the common case takes only the shared lock, and the exclusive lock is
// taken only when the organisation is new.
Gateway::OrgState& Gateway::Org(std::string_view org) {
  {
    base::ReaderLock lock(&locks_mu_);
    if (auto it = orgs_.find(std::string(org)); it != orgs_.end()) return *it->second;
  }
  base::WriterLock lock(&locks_mu_);
  // Between the two locks another thread may have added the same organisation. try_emplace then
  // reports added = false and the existing state is returned rather than replaced.
  auto [it, added] = orgs_.try_emplace(std::string(org));
  if (added) it->second = std::make_unique<OrgState>();
  return *it->second;
}

protocol::PolicyDecision NewDecision(std::string_view org, std::string_view action_id,
                                     const policy::Bundle& b, std::string created_at) {
  protocol::PolicyDecision d;
  d.SchemaVersion = std::string(protocol::SchemaVersion);
  d.OrganizationID = std::string(org);
  d.ActionID = std::string(action_id);
  d.Policy.PolicyID = b.PolicyID;
  d.Policy.Version = b.Version;
  d.CreatedAt = std::move(created_at);
  return d;
}

std::unique_ptr<Gateway> NewWithStores(base::Clock clock, base::Duration ttl,
                                       std::shared_ptr<ApprovalStore> approvals,
                                       std::shared_ptr<ReceiptStore> receipts) {
  return std::make_unique<Gateway>(std::move(clock), ttl, std::move(approvals),
                                   std::move(receipts));
}

namespace {

// Unlike an escalation's why, this one ends without a period: "Policy <id>: <why>".
protocol::PolicyDecision Deny(protocol::PolicyDecision d, const policy::Rule& r) {
  d.Decision = std::string(protocol::DecisionDeny);
  d.ReasonCode = r.ReasonCode;
  d.Why = "Policy " + r.ID + ": " + r.Why;
  return d;
}

}  // namespace

base::ErrorOr<protocol::PolicyDecision> Gateway::DecideAction(const Action& a) {
  const protocol::ActionRequest& action = a.Request;
  const policy::Bundle& b = a.Bundle;
  if (auto v = action.Validate(); !v) return std::unexpected(Invalid(v.error()));
  // An empty AgentID falls back to the caller's own agent. The binding and the approval's
  // RequestedBy use this resolved agent.
  std::string agent(a.AgentID.empty() ? std::string_view(a.Caller.AgentID) : a.AgentID);
  VELLICOR_TRY(identity::RequireAgentMatch(a.Caller, agent));

  // The action's own organization_id is validated but never trusted: decisions belong to the
  // caller's organisation.
  protocol::PolicyDecision d =
      NewDecision(a.Caller.OrgID, action.ID, b, base::FormatRFC3339(clock_()));

  // Any other target kind skips straight to the tolm stage.
  const std::string& kind = action.Target.Kind;
  if (kind == "file") {
    const std::string& path = action.Target.Identifier;
    // A matching file rule only ever denies; any other decision neither escalates nor shields
    // the path from the deny floor.
    if (const policy::Rule* r = b.EvaluateFile(path); r && r->Decision == protocol::DecisionDeny) {
      return Deny(std::move(d), *r);
    }
    // The deny floor is reached when no file rule matched, or when the matching rule did not say
    // DENY.
    if (b.DeniedByPaths(path)) {
      d.Decision = std::string(protocol::DecisionDeny);
      d.ReasonCode = "POLICY_DENIED";
      d.Why = "Policy deny floor: path matches a deny glob.";
      return d;
    }
  } else if (kind == "command" || kind == "mcp_tool") {
    // A matching tool rule that neither denies nor escalates falls through to the tolm stage
    // rather than allowing at once.
    if (const policy::Rule* r = b.EvaluateTool(kind, action.Tool, action.Operation)) {
      if (r->Decision == protocol::DecisionDeny) return Deny(std::move(d), *r);
      if (r->Decision == protocol::DecisionRequireApproval) {
        // Tool escalations pass no unmatched count, so their why never names unmatched items.
        return Escalate(a, agent, std::move(d), *r, 0);
      }
    }
  }

  if (const std::optional<TolmInput>& tolm = a.Tolm) {
    // A severity of "none" is evaluated as "low", so bundle rules for "low" also catch changes
    // with no findings.
    const std::string severity = tolm->MaxSeverity == "none" ? "low" : tolm->MaxSeverity;
    if (const policy::Rule* r = b.EvaluateTolm(severity, tolm->CoverageWord)) {
      if (r->Decision == protocol::DecisionDeny) return Deny(std::move(d), *r);
      if (r->Decision == protocol::DecisionRequireApproval) {
        return Escalate(a, agent, std::move(d), *r, tolm->UnmatchedItems);
      }
    }
  }

  // Only reached when every stage passed without a DENY or REQUIRE_APPROVAL rule.
  d.Decision = std::string(protocol::DecisionAllow);
  d.ReasonCode = "ALLOWED";
  d.Why = "No rule matched; default allow under policy.";
  return d;
}

// Computes the binding first, then draws an approval id, so a binding failure consumes no id and
// stores nothing.
base::ErrorOr<protocol::PolicyDecision> Gateway::Escalate(const Action& a,
                                                          std::string_view agent_id,
                                                          protocol::PolicyDecision d,
                                                          const policy::Rule& rule,
                                                          int64_t unmatched) {
  const identity::Identity& caller = a.Caller;
  const protocol::ActionRequest& action = a.Request;
  auto binding = BindingFor(agent_id, action, a.Bundle, a.Tolm);
  if (!binding) return std::unexpected(Invalid(binding.error()));
  auto id = protocol::NewID(protocol::PrefixApproval);
  if (!id) return std::unexpected(Internal("ID generation failed."));

  ApprovalRecord rec;
  protocol::ApprovalRequest& req = rec.Request;
  req.SchemaVersion = std::string(protocol::SchemaVersion);
  req.ID = *id;
  req.OrganizationID = caller.OrgID;
  req.ActionID = action.ID;
  req.BindingDigest = binding->Digest;
  req.RequestedBy = std::string(agent_id);
  req.Reason = rule.Why;
  req.CreatedAt = base::FormatRFC3339(clock_());
  // The expiry comes from a second clock read, so it is ttl_ after that read. For example, one
  // hour after it, not necessarily after CreatedAt.
  req.ExpiresAt = base::FormatRFC3339(clock_().Add(ttl_));
  rec.Status = std::string(StatusPending);

  EscalateHook hook;
  {
    // The approval is written under the organisation's mutex so it serialises with Decide and
    // listings of the same organisation.
    base::MutexLock lock(&OrgMutex(caller.OrgID));
    // An approval id is handed out only once its record is stored.
    if (auto st = approvals_->PutApproval(caller.OrgID, *id, rec); !st) {
      return std::unexpected(base::StoreFailure("put approval", st.error()));
    }
    // The hook is copied under the lock and called after release, so a hook can call back into the
    // gateway without waiting on this mutex.
    hook = OnEscalate;
  }
  if (hook) {
    internal::RunHook("escalation",
                      [&] { hook(caller.OrgID, *id, action.ID, rule.Why, a.Bundle.PolicyID); });
  }

  d.Decision = std::string(protocol::DecisionRequireApproval);
  d.ReasonCode = rule.ReasonCode;
  d.Why = "Policy " + rule.ID + ": " + rule.Why + ".";
  // For example, rule "R1" with why "risky" and 3 unmatched items gives "Policy R1: risky.
  // Unmatched items: 3."
  if (unmatched > 0) d.Why += " Unmatched items: " + std::to_string(unmatched) + ".";
  d.ApprovalID = *id;
  return d;
}

// Verifies the leaf, fetches its chain and re-verifies every link. Service failures of 500 or
// above pass through unchanged, while other link failures become a 403 REVOKED.
base::ErrorOr<void> Gateway::CheckDelegation(const Action& a) {
  const std::optional<DelegationCheck>& dc = a.Delegation;
  if (!dc || dc->LeafID.empty() || dc->Service == nullptr) return {};
  const identity::Identity& caller = a.Caller;
  const protocol::ActionRequest& action = a.Request;
  delegation::Service& svc = *dc->Service;
  auto leaf = svc.Verify(caller, dc->LeafID);
  if (!leaf) return std::unexpected(leaf.error());
  auto chain = svc.Chain(caller, dc->LeafID);
  if (!chain) return std::unexpected(chain.error());
  // The chain is re-read link by link: a parent revoked after the leaf was issued kills the leaf.
  for (const std::string& id : *chain) {
    if (auto link = svc.Verify(caller, id); !link) {
      // A link that cannot be read is not known to be dead.
      if (link.error().HTTPStatus >= 500) return std::unexpected(link.error());
      return std::unexpected(Forbidden("REVOKED", "Delegation chain link dead: " + id + "."));
    }
  }
  const protocol::Delegation& d = leaf->Delegation;
  // Compared with a.AgentID as passed, not with the caller's agent that DecideAction falls back to
  // when it is empty.
  if (d.ChildAgentID != a.AgentID) {
    return std::unexpected(Forbidden("agent_mismatch", "Delegation does not address the agent."));
  }
  if (d.SessionID != action.SessionID) {
    return std::unexpected(
        Forbidden("agent_mismatch", "Delegation session does not match the action."));
  }
  const std::string& env = action.Target.Environment;
  // For example, environment "prod", tool "git" and operation "repo/push" give resource
  // "prod/git/repo/push" and verb "push". An operation with no slash is its own verb.
  const std::string resource = env + "/" + action.Tool + "/" + action.Operation;
  std::string_view verb = action.Operation;
  if (auto slash = verb.rfind('/'); slash != std::string_view::npos) verb = verb.substr(slash + 1);
  // Absent or empty scopes cover nothing and end in AUTHORITY_EXCEEDED.
  if (d.Scopes) {
    for (const protocol::AuthorityScope& s : *d.Scopes) {
      if (s.Covers(resource, verb, env)) return {};
    }
  }
  return std::unexpected(Forbidden("AUTHORITY_EXCEEDED", "Action outside delegated authority."));
}

// Only a delegation failure of 500 or above stops the decision. Any other refusal lets
// DecideAction run, so an escalation still stores its approval before being turned into a DENY.
base::ErrorOr<protocol::PolicyDecision> Gateway::Authorize(const Action& a) {
  auto delegated = CheckDelegation(a);
  // A delegation that cannot be read decides nothing: the failure is the answer.
  if (!delegated && delegated.error().HTTPStatus >= 500) {
    return std::unexpected(std::move(delegated.error()));
  }
  auto decided = DecideAction(a);
  // The decision is returned as is when the delegation passed, and its error is returned when
  // deciding failed.
  if (delegated || !decided) return decided;
  const base::Error& refusal = delegated.error();
  // A fresh decision with a new timestamp is built, so an approval id from an escalation is not
  // carried into the DENY.
  protocol::PolicyDecision d =
      NewDecision(a.Caller.OrgID, a.Request.ID, a.Bundle, base::FormatRFC3339(clock_()));
  d.Decision = std::string(protocol::DecisionDeny);
  d.ReasonCode = refusal.Code;
  d.Why = refusal.Why;
  return d;
}

}  // namespace vellicor::gateway
