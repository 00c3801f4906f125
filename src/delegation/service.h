#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/time.h"
#include "delegation/store.h"
#include "identity/identity.h"
#include "protocol/records.h"

namespace vellicor::delegation {

// MaxChainDepth is the longest chain Chain walks: a chain of exactly this many links passes.
inline constexpr size_t kMaxChainDepth = 16;

// Service issues, verifies, revokes and walks delegation chains. Operators root chains under
// their principal id; an agent holding a live delegation extends it to another agent within the
// scopes it holds. Every lookup is confined to the caller's organisation: a delegation of another
// organisation is "not found". Every refusal is a base::Error with an empty correlation id.
// A store that cannot be read or written refuses any operation 500 "store: get delegation
// failed" or "store: put delegation failed", and then nothing is issued or revoked.
//
// Thread safety: all operations may be called concurrently. One service lock serialises Issue
// (after its input checks), Verify, Revoke and Chain, so no revocation is lost between another
// operation's read and write. Lock order: the service lock, then the store's own lock.
class Service {
 public:
  // An absent store is replaced by a new in-memory store; an absent clock by the system clock.
  // trust is the SPIFFE trust domain of Workload ("vellicor" when empty).
  Service(std::shared_ptr<Store> store, std::string trust, base::Clock clock);

  // Issue stores a new delegation of scopes to child_agent_id for session_id, expiring ttl from
  // now. An empty parent_id roots a chain (operators only, under their principal name); otherwise
  // the caller extends the parent, which must be live, address the caller and cover the new scopes.
  // Refusals, in order: 400 missing child/scopes/session; 400 non-positive TTL; root: 403
  // operator_required, 400 operator without name; extension: 400 operator, 404 parent not found,
  // 403 REVOKED parent not live, 403 agent_mismatch, 403 AUTHORITY_EXCEEDED; 500 id generation;
  // 400 record validation. A refused issue stores nothing.
  base::ErrorOr<Record> Issue(const identity::Identity& caller, std::string_view child_agent_id,
                              std::vector<protocol::AuthorityScope> scopes, base::Duration ttl,
                              std::string_view session_id, std::string_view parent_id);

  // Verify returns the record when it is live: 404 NOT_FOUND when missing, 403 REVOKED
  // ("Delegation revoked." / "Delegation expired.") otherwise. Any caller of the organisation
  // may verify any of its delegations.
  base::ErrorOr<Record> Verify(const identity::Identity& caller, std::string_view id);

  // Revoke marks the delegation revoked by the caller: 404 NOT_FOUND when missing; 403
  // operator_required unless the caller is an operator or the delegating agent. Revoking again
  // succeeds and records the new revoker. Extensions of it are left as they are.
  base::ErrorOr<void> Revoke(const identity::Identity& caller, std::string_view id);

  // Chain returns the ids from the chain's root to id (id last), without testing liveness:
  // 404 NOT_FOUND "Delegation link missing: <id>." for a missing link (the first included),
  // 403 INVALID on a cycle of parent ids or a chain longer than kMaxChainDepth.
  base::ErrorOr<std::vector<std::string>> Chain(const identity::Identity& caller,
                                                std::string_view id);

  // Workload names an agent of org together with the chain of leaf_delegation_id (none when
  // empty). It fails with Chain's refusal, or with the record's validation text.
  base::Outcome<protocol::WorkloadIdentity> Workload(
      std::string_view agent_id, std::string_view session_id, std::string_view task_id,
      std::string_view environment, std::string_view repository, std::string_view branch,
      std::string_view leaf_delegation_id, std::string_view org);

 private:
  // Usable reports whether rec is live at t and, when not, why ("revoked" or "expired").
  static std::pair<bool, std::string> Usable(const Record& rec, const base::Time& t);

  base::Mutex mu_;
  const std::shared_ptr<Store> store_;
  const std::string trust_;
  const base::Clock clock_;
};

// New returns a service over store (a new in-memory store when absent).
std::unique_ptr<Service> New(std::shared_ptr<Store> store, std::string trust, base::Clock clock);

}  // namespace vellicor::delegation
