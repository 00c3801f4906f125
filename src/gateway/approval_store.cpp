#include "gateway/approval_store.h"

#include <utility>

namespace vellicor::gateway {
namespace {

std::string Key(std::string_view org, std::string_view id) {
  std::string k;
  k.reserve(org.size() + 1 + id.size());
  k.append(org).push_back('\0');
  k.append(id);
  return k;
}

}  // namespace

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

std::optional<ApprovalRecord> MemApprovalStore::GetApproval(std::string_view org,
                                                            std::string_view id) {
  base::ReaderLock lock(&mu_);
  auto it = m_.find(Key(org, id));
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

std::vector<ApprovalRecord> MemApprovalStore::ListApprovals(std::string_view org) {
  base::ReaderLock lock(&mu_);
  std::string prefix(org);
  prefix.push_back('\0');
  std::vector<ApprovalRecord> out;
  for (auto it = m_.lower_bound(prefix); it != m_.end() && it->first.starts_with(prefix); ++it) {
    if (it->first.size() > prefix.size()) out.push_back(it->second);
  }
  return out;
}

void MemApprovalStore::PutApproval(std::string_view org, std::string_view id,
                                   const ApprovalRecord& rec) {
  base::WriterLock lock(&mu_);
  m_.insert_or_assign(Key(org, id), rec);
}

std::shared_ptr<ApprovalStore> NewMemApprovalStore() {
  return std::make_shared<MemApprovalStore>();
}

}  // namespace vellicor::gateway
