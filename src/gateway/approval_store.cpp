#include "gateway/approval_store.h"

#include <utility>

namespace vellicor::gateway {
protocol::Json ApprovalRecord::ToJSON() const {
  protocol::Json j = protocol::Json::object();
  j["Request"] = Request.ToJSON();
  j["Status"] = Status;
  j["Decision"] = Decision ? Decision->ToJSON() : protocol::Json(nullptr);
  return j;
}

std::expected<ApprovalRecord, std::string> ApprovalRecord::FromJSON(const protocol::Json& j) {
  if (!j.is_object()) return std::unexpected("approval record: not an object");
  ApprovalRecord rec;
  if (const protocol::Json* r = protocol::Field(j, "Request"); r && !r->is_null()) {
    auto parsed = protocol::ApprovalRequest::FromJSON(*r);
    if (!parsed) return std::unexpected("approval record: Request: " + parsed.error());
    rec.Request = std::move(*parsed);
  }
  if (auto r = protocol::ReadString(j, "Status", &rec.Status); !r) {
    return std::unexpected("approval record: " + r.error());
  }
  if (const protocol::Json* d = protocol::Field(j, "Decision"); d && !d->is_null()) {
    auto parsed = protocol::ApprovalDecision::FromJSON(*d);
    if (!parsed) return std::unexpected("approval record: Decision: " + parsed.error());
    rec.Decision = std::move(*parsed);
  }
  return rec;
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
  return m_.List(org, [](const ApprovalRecord& r) { return r.Status == StatusPending; });
}

base::Answer<std::vector<ApprovalRecord>> ApprovalStore::ListPendingApprovals(
    std::string_view org) {
  auto all = ListApprovals(org);
  if (!all) return all;
  std::erase_if(*all, [](const ApprovalRecord& r) { return r.Status != StatusPending; });
  return all;
}

base::Status MemApprovalStore::PutApproval(std::string_view org, std::string_view id,
                                           const ApprovalRecord& rec) {
  m_.Put(org, id, rec);
  return {};
}

std::shared_ptr<ApprovalStore> NewMemApprovalStore() {
  return std::make_shared<MemApprovalStore>();
}

}  // namespace vellicor::gateway
