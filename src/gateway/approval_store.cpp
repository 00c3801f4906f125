/*
 * Gives approval records their JSON form through one field list, and keeps them in an in-memory
 * map per organisation. Writes to that map go through write_mu_, so SettleApproval's pending test
 * and its replacement run as one step against PutApproval and other settles; reads do not take it.
 * The base class supplies a pending filter over the full listing for stores without their own.
 */
#include "gateway/approval_store.h"

#include <utility>

#include "protocol/fields.h"

namespace vellicor::gateway {

template <protocol::RecordOf<ApprovalRecord> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("Request", r.Request);
  visit("Status", r.Status);
  visit("Decision", r.Decision);
}

protocol::Json ApprovalRecord::ToJSON() const { return protocol::WriteFields(*this); }

base::Result<ApprovalRecord> ApprovalRecord::FromJSON(const protocol::Json& j) {
  // Unlike a nested record, a stored record is never null.
  if (!j.is_object()) return std::unexpected("approval record: not an object");
  return base::Wrap("approval record", protocol::ReadFields<ApprovalRecord>(j));
}

base::Lookup<ApprovalRecord> MemApprovalStore::GetApproval(std::string_view org,
                                                           std::string_view id) {
  return m_.Get(org, id);
}

base::Answer<std::vector<ApprovalRecord>> MemApprovalStore::ListApprovals(std::string_view org) {
  return m_.List(org);
}

base::Answer<std::vector<ApprovalRecord>> MemApprovalStore::ListPendingApprovals(
    std::string_view org) {
  // Filters inside the map read, so overdue pending records are still returned; expiry is left to
  // the caller.
  return m_.List(org, [](const ApprovalRecord& r) { return r.Status == StatusPending; });
}

base::Answer<std::vector<ApprovalRecord>> ApprovalStore::ListPendingApprovals(
    std::string_view org) {
  auto all = ListApprovals(org);
  // A failed listing passes its error through unchanged.
  if (!all) return all;
  std::erase_if(*all, [](const ApprovalRecord& r) { return r.Status != StatusPending; });
  return all;
}

base::Status MemApprovalStore::PutApproval(std::string_view org, std::string_view id,
                                           const ApprovalRecord& rec) {
  base::MutexLock lock(&write_mu_);
  m_.Put(org, id, rec);
  return {};
}

base::Answer<bool> MemApprovalStore::SettleApproval(std::string_view org, std::string_view id,
                                                    const ApprovalRecord& rec) {
  base::MutexLock lock(&write_mu_);
  std::optional<ApprovalRecord> stored = m_.Get(org, id);
  // For example, a record already approved refuses a later expired write and answers false.
  if (!stored || stored->Status != StatusPending) return false;
  m_.Put(org, id, rec);
  return true;
}

std::shared_ptr<ApprovalStore> NewMemApprovalStore() {
  return std::make_shared<MemApprovalStore>();
}

}  // namespace vellicor::gateway
