#include "broker/grant_store.h"

namespace vellicor::broker {
namespace {

std::string Key(std::string_view org, std::string_view id) {
  std::string k;
  k.reserve(org.size() + 1 + id.size());
  k.append(org).push_back('\0');
  k.append(id);
  return k;
}

}  // namespace

protocol::Json GrantRecord::ToJSON() const {
  protocol::Json j = protocol::Json::object();
  j["Grant"] = Grant.ToJSON();
  return j;
}

std::expected<GrantRecord, std::string> GrantRecord::FromJSON(const protocol::Json& j) {
  if (!j.is_object()) return std::unexpected("grant record: not an object");
  GrantRecord rec;
  if (const protocol::Json* g = protocol::Field(j, "Grant"); g && !g->is_null()) {
    auto parsed = protocol::CredentialGrant::FromJSON(*g);
    if (!parsed) return std::unexpected("grant record: Grant: " + parsed.error());
    rec.Grant = std::move(*parsed);
  }
  return rec;
}

std::optional<GrantRecord> MemGrantStore::GetGrant(std::string_view org, std::string_view id) {
  base::ReaderLock lock(&mu_);
  auto it = grants_.find(Key(org, id));
  if (it == grants_.end()) return std::nullopt;
  return it->second;
}

std::vector<GrantRecord> MemGrantStore::ListGrants(std::string_view org) {
  base::ReaderLock lock(&mu_);
  std::string prefix(org);
  prefix.push_back('\0');
  std::vector<GrantRecord> out;
  for (auto it = grants_.lower_bound(prefix);
       it != grants_.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->second);
  }
  return out;
}

void MemGrantStore::PutGrant(std::string_view org, std::string_view id, const GrantRecord& rec) {
  base::WriterLock lock(&mu_);
  grants_.insert_or_assign(Key(org, id), rec);
}

std::shared_ptr<GrantStore> NewMemGrantStore() { return std::make_shared<MemGrantStore>(); }

}  // namespace vellicor::broker
