#pragma once

// Approval records and the store they live in.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/org_map.h"
#include "base/stored.h"
#include "protocol/json.h"
#include "protocol/records.h"

namespace vellicor::gateway {

// Status words of ApprovalRecord::Status. "pending" is the only one that can change.
inline constexpr std::string_view StatusPending = "pending";
inline constexpr std::string_view StatusApproved = "approved";
inline constexpr std::string_view StatusRejected = "rejected";
inline constexpr std::string_view StatusExpired = "expired";

// ApprovalRecord is one stored approval: the request created by escalation (never changed
// afterwards), its status, and the operator's decision once there is one. Its JSON form has the
// keys "Request", "Status" and "Decision" in that order; "Decision" is null while absent. The
// approval endpoints, the export and the database store all use this form.
struct ApprovalRecord {
  protocol::ApprovalRequest Request;
  std::string Status;
  std::optional<protocol::ApprovalDecision> Decision;

  protocol::Json ToJSON() const;
  // FromJSON reads the form ToJSON writes; a wrongly typed member fails, naming it.
  static base::Result<ApprovalRecord> FromJSON(const protocol::Json& j);

  friend bool operator==(const ApprovalRecord&, const ApprovalRecord&) = default;
};

// ApprovalStore keeps approval records per organisation. A read that fails answers an error
// text, never "not found"; a write that fails answers an error text and stores nothing.
// Implementations must be safe for concurrent use.
class ApprovalStore {
 public:
  virtual ~ApprovalStore() = default;
  // GetApproval returns the record under (org, id), or nothing.
  virtual base::Lookup<ApprovalRecord> GetApproval(std::string_view org, std::string_view id) = 0;
  // ListApprovals returns every record of org in no defined order; empty when there is none.
  virtual base::Answer<std::vector<ApprovalRecord>> ListApprovals(std::string_view org) = 0;
  // ListPendingApprovals returns the records of org whose status is pending, overdue or not.
  // The default filters ListApprovals.
  virtual base::Answer<std::vector<ApprovalRecord>> ListPendingApprovals(std::string_view org);
  // PutApproval inserts the record under (org, id) or replaces the one there.
  virtual base::Status PutApproval(std::string_view org, std::string_view id,
                                   const ApprovalRecord& rec) = 0;
  // SettleApproval replaces the record under (org, id) with rec only while the stored record's
  // status is pending, as one step that no other writer of the store, in this process or
  // another, can come between. Answers true when it replaced it, false (writing nothing) when
  // there is no record or its status is no longer pending.
  virtual base::Answer<bool> SettleApproval(std::string_view org, std::string_view id,
                                            const ApprovalRecord& rec) = 0;
};

// MemApprovalStore keeps records in memory under the key org + NUL + id; its content is lost
// when the process ends. Thread safety: reads share the map's read-write lock; writes also take
// write_mu_ first, so a settle's test and its write are one step. A caller holding a lock of
// its own takes that first.
class MemApprovalStore final : public ApprovalStore {
 public:
  base::Lookup<ApprovalRecord> GetApproval(std::string_view org, std::string_view id) override;
  base::Answer<std::vector<ApprovalRecord>> ListApprovals(std::string_view org) override;
  base::Answer<std::vector<ApprovalRecord>> ListPendingApprovals(std::string_view org) override;
  base::Status PutApproval(std::string_view org, std::string_view id,
                           const ApprovalRecord& rec) override;
  base::Answer<bool> SettleApproval(std::string_view org, std::string_view id,
                                    const ApprovalRecord& rec) override;

 private:
  base::Mutex write_mu_;
  base::OrgMap<ApprovalRecord> m_;  // written only under write_mu_
};

// NewMemApprovalStore returns an empty in-memory approval store.
std::shared_ptr<ApprovalStore> NewMemApprovalStore();

}  // namespace vellicor::gateway
