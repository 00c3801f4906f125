// Reading, listing and settling approvals, with their lazy expiry.

#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "identity/text_caps.h"

namespace vellicor::gateway {

using internal::Invalid;
using internal::NotFound;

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
    if (auto st = approvals_->PutApproval(caller.OrgID, id, *rec); !st) {
      return std::unexpected(base::StoreFailure("put approval", st.error()));
    }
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
      rec.Status = std::string(StatusExpired);
      if (auto st = approvals_->PutApproval(caller.OrgID, rec.Request.ID, rec); !st) {
        return std::unexpected(base::StoreFailure("put approval", st.error()));
      }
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
  if (rec->Status != StatusPending) {
    return std::unexpected(base::NewError(409, "CONFLICT", "Conflict",
                                          "Approval already settled: " + rec->Status + ".", ""));
  }
  if (Expired(*rec)) {
    rec->Status = std::string(StatusExpired);
    if (auto st = approvals_->PutApproval(caller.OrgID, id, *rec); !st) {
      return std::unexpected(base::StoreFailure("put approval", st.error()));
    }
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
  if (auto st = approvals_->PutApproval(caller.OrgID, id, *rec); !st) {
    return std::unexpected(base::StoreFailure("put approval", st.error()));
  }
  return d;
}

}  // namespace vellicor::gateway
