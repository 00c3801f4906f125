#include "delegation/store.h"

namespace vellicor::delegation {
namespace {

std::string Key(std::string_view org, std::string_view id) {
  std::string k;
  k.reserve(org.size() + 1 + id.size());
  k.append(org).push_back('\0');
  k.append(id);
  return k;
}

}  // namespace

protocol::Json Record::ToJSON() const {
  protocol::Json j = protocol::Json::object();
  j["Delegation"] = Delegation.ToJSON();
  j["ParentID"] = ParentID;
  j["RevokedBy"] = RevokedBy;
  return j;
}

std::expected<Record, std::string> Record::FromJSON(const protocol::Json& j) {
  if (!j.is_object()) return std::unexpected("delegation record: not an object");
  Record rec;
  if (const protocol::Json* d = protocol::Field(j, "Delegation"); d && !d->is_null()) {
    auto parsed = protocol::Delegation::FromJSON(*d);
    if (!parsed) return std::unexpected("delegation record: Delegation: " + parsed.error());
    rec.Delegation = std::move(*parsed);
  }
  if (auto r = protocol::ReadString(j, "ParentID", &rec.ParentID); !r) {
    return std::unexpected("delegation record: " + r.error());
  }
  if (auto r = protocol::ReadString(j, "RevokedBy", &rec.RevokedBy); !r) {
    return std::unexpected("delegation record: " + r.error());
  }
  return rec;
}

std::optional<Record> MemStore::GetDelegation(std::string_view org, std::string_view id) {
  base::ReaderLock lock(&mu_);
  auto it = records_.find(Key(org, id));
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::vector<Record> MemStore::ListDelegations(std::string_view org) {
  base::ReaderLock lock(&mu_);
  std::string prefix(org);
  prefix.push_back('\0');
  std::vector<Record> out;
  for (auto it = records_.lower_bound(prefix);
       it != records_.end() && it->first.starts_with(prefix); ++it) {
    if (it->first.size() > prefix.size()) out.push_back(it->second);
  }
  return out;
}

void MemStore::PutDelegation(std::string_view org, std::string_view id, const Record& rec) {
  base::WriterLock lock(&mu_);
  records_.insert_or_assign(Key(org, id), rec);
}

std::shared_ptr<Store> NewMemStore() { return std::make_shared<MemStore>(); }

}  // namespace vellicor::delegation
