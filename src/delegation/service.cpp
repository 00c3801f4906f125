/*
 * Issues, verifies, revokes and traces delegations, records held in a Store per organisation that
 * grant a child agent authority scopes for a session until an expiry time. An operator roots a
 * chain with Issue (no parent id), and the agent that a live parent names as its child extends it
 * within the parent's scopes. Each record keeps its parent's id, so Chain walks those links back
 * to the root and Workload puts that path into a workload identity. Every method that touches the
 * store holds mu_ for its whole read, check and write, so operations on one Service never
 * interleave. Usable is the liveness test shared by Issue and Verify.
 */
#include "delegation/service.h"

#include <set>

#include "protocol/ids.h"

namespace vellicor::delegation {
namespace {

using base::Forbidden;
using base::Invalid;
using base::NotFound;

// NewDelegationID returns "dlg_" and 24 lower-case hex digits of secure randomness.
base::Result<std::string> NewDelegationID() { return protocol::NewID(protocol::PrefixDelegation); }

}  // namespace

// A null store falls back to a fresh in-memory store and an empty clock to the system clock, so
// store_ and clock_ are always callable.
Service::Service(std::shared_ptr<Store> store, std::string trust, base::Clock clock)
    : store_(store ? std::move(store) : NewMemStore()),
      trust_(std::move(trust)),
      clock_(clock ? std::move(clock) : base::SystemClock()) {}

std::unique_ptr<Service> New(std::shared_ptr<Store> store, std::string trust, base::Clock clock) {
  return std::make_unique<Service>(std::move(store), std::move(trust), std::move(clock));
}

// A record is live only while neither revocation mark is set and t falls strictly before its
// expiry; an expiry that does not parse counts as expired. Example: issued at 12:00 with a
// one-hour TTL, it is live at 12:59:59 and expired from 13:00 on.
std::pair<bool, std::string> Service::Usable(const Record& rec, const base::Time& t) {
  if (!rec.RevokedBy.empty() || rec.Delegation.Revoked) return {false, "revoked"};
  auto exp = protocol::ParseTimestamp(rec.Delegation.ExpiresAt);
  if (!exp) return {false, "expired"};
  if (t.Before(*exp)) return {true, ""};
  return {false, "expired"};
}

base::ErrorOr<Record> Service::Issue(const identity::Identity& caller,
                                     std::string_view child_agent_id,
                                     std::vector<protocol::AuthorityScope> scopes,
                                     base::Duration ttl, std::string_view session_id,
                                     std::string_view parent_id) {
  if (child_agent_id.empty() || scopes.empty() || session_id.empty()) {
    return std::unexpected(Invalid("child agent, scopes, and session are required."));
  }
  if (ttl <= base::Duration::zero()) return std::unexpected(Invalid("TTL must be positive."));

  // The lock spans the parent lookup, ID generation and the write, so a Revoke through this
  // service cannot land between the parent check and the store write.
  base::MutexLock lock(&mu_);
  const base::Time now = clock_();
  Record rec;
  protocol::Delegation& d = rec.Delegation;
  d.SchemaVersion = std::string(protocol::SchemaVersion);
  d.OrganizationID = caller.OrgID;
  d.ChildAgentID = std::string(child_agent_id);
  d.SessionID = std::string(session_id);
  d.Scopes = std::move(scopes);
  // Both times come from one clock reading, so ExpiresAt is exactly ttl after CreatedAt.
  d.ExpiresAt = base::FormatRFC3339(now.Add(ttl));
  d.CreatedAt = base::FormatRFC3339(now);
  d.Revoked = false;

  if (parent_id.empty()) {
    VELLICOR_TRY(identity::RequireOperator(caller));
    if (caller.Name.empty()) {
      return std::unexpected(Invalid("Operator identity needs a principal id for audit."));
    }
    d.ParentAgentID = caller.Name;
  } else {
    // An operator may only root chains; extending one needs an agent caller whom the parent names
    // as its child.
    if (caller.Operator) {
      return std::unexpected(Invalid("Operators root new chains; agents extend them."));
    }
    auto found = store_->GetDelegation(caller.OrgID, parent_id);
    if (!found) return std::unexpected(base::StoreFailure("get delegation", found.error()));
    const std::optional<Record>& parent = *found;
    if (!parent) return std::unexpected(NotFound("Parent delegation not found."));
    if (!Usable(*parent, now).first) {
      return std::unexpected(Forbidden("REVOKED", "Parent delegation is not live."));
    }
    if (parent->Delegation.ChildAgentID != caller.AgentID) {
      return std::unexpected(
          Forbidden("agent_mismatch", "Parent delegation does not address the caller."));
    }
    // A parent without scopes is compared as an empty list; any requested scope the parent check
    // rejects becomes AUTHORITY_EXCEEDED.
    if (auto err = d.WithinParent(
            parent->Delegation.Scopes.value_or(std::vector<protocol::AuthorityScope>{}));
        !err) {
      return std::unexpected(Forbidden("AUTHORITY_EXCEEDED", err.error()));
    }
    // The calling agent becomes the delegator, which Revoke matches against, and ParentID is the
    // link Chain follows back to the parent.
    d.ParentAgentID = caller.AgentID;
    rec.ParentID = std::string(parent_id);
  }

  auto id = NewDelegationID();
  if (!id) {
    return std::unexpected(base::Internal("ID generation failed."));
  }
  d.ID = std::move(*id);
  // Validation runs after the ID is set but before the write, so a record that fails it never
  // reaches the store.
  if (auto err = d.Validate(); !err) return std::unexpected(Invalid(err.error()));

  if (auto st = store_->PutDelegation(caller.OrgID, d.ID, rec); !st) {
    return std::unexpected(base::StoreFailure("put delegation", st.error()));
  }
  return rec;
}

base::ErrorOr<Record> Service::Verify(const identity::Identity& caller, std::string_view id) {
  base::MutexLock lock(&mu_);
  auto rec = store_->GetDelegation(caller.OrgID, id);
  if (!rec) return std::unexpected(base::StoreFailure("get delegation", rec.error()));
  if (!*rec) return std::unexpected(NotFound("Delegation not found."));
  // Liveness is judged by the clock at this call, not at issue time.
  auto [live, reason] = Usable(**rec, clock_());
  if (!live) return std::unexpected(Forbidden("REVOKED", "Delegation " + reason + "."));
  return std::move(**rec);
}

base::ErrorOr<void> Service::Revoke(const identity::Identity& caller, std::string_view id) {
  base::MutexLock lock(&mu_);
  auto found = store_->GetDelegation(caller.OrgID, id);
  if (!found) return std::unexpected(base::StoreFailure("get delegation", found.error()));
  std::optional<Record>& rec = *found;
  if (!rec) return std::unexpected(NotFound("Delegation not found."));
  // An agent caller always has a non-empty id, so an empty ParentAgentID never matches it.
  const bool delegator = !caller.Operator && !caller.AgentID.empty() &&
                         rec->Delegation.ParentAgentID == caller.AgentID;
  if (!caller.Operator && !delegator) {
    return std::unexpected(
        Forbidden("operator_required", "Only the delegator or an operator may revoke."));
  }
  // An already revoked record is not refused: it is written again with this caller recorded in
  // RevokedBy.
  rec->Delegation.Revoked = true;
  rec->RevokedBy = caller.Operator ? caller.Name : caller.AgentID;
  if (auto st = store_->PutDelegation(caller.OrgID, id, *rec); !st) {
    return std::unexpected(base::StoreFailure("put delegation", st.error()));
  }
  return {};
}

base::ErrorOr<std::vector<std::string>> Service::Chain(const identity::Identity& caller,
                                                       std::string_view id) {
  base::MutexLock lock(&mu_);
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> chain;  // leaf first while walking; reversed at the end
  std::string current(id);
  // An empty ParentID marks a root and ends the walk. Example: leaf C whose parent is B, whose
  // parent is root A, is gathered as C, B, A and returned as A, B, C.
  while (!current.empty()) {
    if (!seen.insert(current).second) {
      return std::unexpected(Forbidden("INVALID", "Delegation cycle detected."));
    }
    auto found = store_->GetDelegation(caller.OrgID, current);
    if (!found) return std::unexpected(base::StoreFailure("get delegation", found.error()));
    std::optional<Record>& rec = *found;
    if (!rec) return std::unexpected(NotFound("Delegation link missing: " + current + "."));
    chain.push_back(current);
    // Up to kMaxChainDepth links pass; the check after each push refuses one more.
    if (chain.size() > kMaxChainDepth) {
      return std::unexpected(Forbidden("INVALID", "Delegation chain too deep."));
    }
    current = std::move(rec->ParentID);
  }
  return std::vector<std::string>(chain.rbegin(), chain.rend());
}

base::Outcome<protocol::WorkloadIdentity> Service::Workload(
    std::string_view agent_id, std::string_view session_id, std::string_view task_id,
    std::string_view environment, std::string_view repository, std::string_view branch,
    std::string_view leaf_delegation_id, std::string_view org) {
  protocol::WorkloadIdentity w;
  // Chain checks only that each link exists, with no cycle and within the depth limit, not whether
  // it is live, so a revoked or expired delegation can still appear here. The caller carries only
  // the organisation, which is all Chain reads.
  if (!leaf_delegation_id.empty()) {
    identity::Identity caller;
    caller.OrgID = std::string(org);
    auto chain = Chain(caller, leaf_delegation_id);
    if (!chain) return std::unexpected(base::Failure(chain.error()));
    w.DelegationChain = std::move(*chain);
  }
  w.AgentID = std::string(agent_id);
  w.SessionID = std::string(session_id);
  w.TaskID = std::string(task_id);
  w.Environment = std::string(environment);
  w.Repository = std::string(repository);
  w.Branch = std::string(branch);
  // An empty trust domain falls back to "vellicor".
  w.SpiffeID = protocol::SpiffeID(trust_.empty() ? "vellicor" : trust_, org, "agent", agent_id);
  if (auto err = w.Validate(); !err) return std::unexpected(base::Failure(err.error()));
  return w;
}

}  // namespace vellicor::delegation
