// Reading, listing and settling approvals, with their lazy expiry.

#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "identity/text_caps.h"

namespace vellicor::gateway {

using internal::Invalid;
using internal::NotFound;

namespace {

// Settle writes rec, which moves a pending approval on, over the stored record of (org, id) only
// while that record is still pending, and answers whether it did. Other servers may share the
// store, so the gateway's lock alone cannot keep the record pending between the read and the
// write. When another writer settled the approval first, rec becomes the stored record as it now
// is and the answer is false: nothing is written over a settled approval.
base::ErrorOr<bool> Settle(ApprovalStore& store, std::string_view org, std::string_view id,
                           ApprovalRecord& rec) {
  auto settled = store.SettleApproval(org, id, rec);
  if (!settled) return std::unexpected(base::StoreFailure("put approval", settled.error()));
  if (*settled) return true;
  auto found = store.GetApproval(org, id);
  if (!found) return std::unexpected(base::StoreFailure("get approval", found.error()));
  if (!*found) return std::unexpected(NotFound("Approval not found."));
  // A pending record that refused the write would make the caller report a change it did not
  // make.
  if ((*found)->Status == StatusPending) {
    return std::unexpected(base::StoreFailure("put approval", "pending record refused the write"));
  }
  rec = std::move(**found);
  return false;
}

base::Error Settled(const ApprovalRecord& rec) {
  return base::NewError(409, "CONFLICT", "Conflict",
                        "Approval already settled: " + rec.Status + ".", "");
}

}  // namespace

bool Gateway::Expired(const ApprovalRecord& rec) const {
  // An expires_at that is empty or unreadable never expires; equal to now has not expired yet.
  auto at = base::ParseRFC3339(rec.Request.ExpiresAt);
  return at && clock_().After(*at);
}

base::ErrorOr<ApprovalRecord> Gateway::GetApproval(const identity::Identity& caller,
                                                   std::string_view id) {
  base::MutexLock lock(&OrgMutex(caller.OrgID));
  auto found = approvals_->GetApproval(caller.OrgID, id);
  if (!found) return std::unexpected(base::StoreFailure("get approval", found.error()));
  std::optional<ApprovalRecord>& rec = *found;
  if (!rec) return std::unexpected(NotFound("Approval not found."));
  if (rec->Status == StatusPending && Expired(*rec)) {
    rec->Status = std::string(StatusExpired);
    // Whether this write or another writer's settled it, rec is now the stored record.
    VELLICOR_TRY(Settle(*approvals_, caller.OrgID, id, *rec));
  }
  return std::move(*rec);
}

base::ErrorOr<std::vector<ApprovalRecord>> Gateway::ListApprovals(
    const identity::Identity& caller) {
  VELLICOR_TRY(identity::RequireOperator(caller));
  base::MutexLock lock(&OrgMutex(caller.OrgID));
  auto recs = approvals_->ListApprovals(caller.OrgID);
  if (!recs) return std::unexpected(base::StoreFailure("list approvals", recs.error()));
  for (ApprovalRecord& rec : *recs) {
    if (rec.Status == StatusPending && Expired(rec)) {
      const std::string id = rec.Request.ID;
      rec.Status = std::string(StatusExpired);
      VELLICOR_TRY(Settle(*approvals_, caller.OrgID, id, rec));
    }
  }
  return std::move(*recs);
}

base::ErrorOr<Tally> Gateway::Count(const identity::Identity& caller) {
  VELLICOR_TRY(identity::RequireOperator(caller));
  Tally t;
  auto pending = approvals_->ListPendingApprovals(caller.OrgID);
  if (!pending) return std::unexpected(base::StoreFailure("list approvals", pending.error()));
  bool overdue = false;
  for (const ApprovalRecord& rec : *pending) {
    if (Expired(rec)) {
      overdue = true;
    } else {
      ++t.PendingApprovals;
    }
  }
  // Overdue ones are rare: the full listing settles them under the organisation's lock.
  if (overdue) {
    auto all = ListApprovals(caller);
    if (!all) return std::unexpected(all.error());
    t.PendingApprovals = 0;
    for (const ApprovalRecord& rec : *all) t.PendingApprovals += rec.Status == StatusPending;
  }
  auto receipts = receipts_->CountReceipts(caller.OrgID);
  if (!receipts) return std::unexpected(base::StoreFailure("count receipts", receipts.error()));
  t.Receipts = *receipts;
  return t;
}

base::ErrorOr<protocol::ApprovalDecision> Gateway::Decide(const identity::Identity& caller,
                                                          std::string_view id, bool approved,
                                                          std::string_view comment) {
  VELLICOR_TRY(identity::RequireOperator(caller));
  if (auto ok = identity::CheckTextCaps({{"comment", comment}}); !ok) {
    return std::unexpected(ok.error());
  }
  base::MutexLock lock(&OrgMutex(caller.OrgID));
  auto found = approvals_->GetApproval(caller.OrgID, id);
  if (!found) return std::unexpected(base::StoreFailure("get approval", found.error()));
  std::optional<ApprovalRecord>& rec = *found;
  if (!rec) return std::unexpected(NotFound("Approval not found."));
  if (rec->Status != StatusPending) return std::unexpected(Settled(*rec));
  if (Expired(*rec)) {
    rec->Status = std::string(StatusExpired);
    auto expired = Settle(*approvals_, caller.OrgID, id, *rec);
    if (!expired) return std::unexpected(expired.error());
    if (!*expired) return std::unexpected(Settled(*rec));
    return std::unexpected(internal::Forbidden("EXPIRED", "Approval has expired."));
  }

  protocol::ApprovalDecision d;
  d.ApprovalID = std::string(id);
  d.Decider = caller.Name;
  d.Decision = std::string(approved ? protocol::ApprovalApproved : protocol::ApprovalRejected);
  d.Comment = std::string(comment);
  d.DecidedAt = base::FormatRFC3339(clock_());
  if (auto v = d.Validate(); !v) return std::unexpected(Invalid(v.error()));

  rec->Status = d.Decision;
  rec->Decision = d;
  auto settled = Settle(*approvals_, caller.OrgID, id, *rec);
  if (!settled) return std::unexpected(settled.error());
  // Another server decided it, or expired it, since it was read: its verdict stands.
  if (!*settled) return std::unexpected(Settled(*rec));
  return d;
}

}  // namespace vellicor::gateway
