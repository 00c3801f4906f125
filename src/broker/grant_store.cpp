#include "broker/grant_store.h"

namespace vellicor::broker {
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

base::Lookup<GrantRecord> MemGrantStore::GetGrant(std::string_view org, std::string_view id) {
  return grants_.Get(org, id);
}

base::Answer<std::vector<GrantRecord>> MemGrantStore::ListGrants(std::string_view org) {
  return grants_.List(org);
}

base::Status MemGrantStore::PutGrant(std::string_view org, std::string_view id,
                                     const GrantRecord& rec) {
  grants_.Put(org, id, rec);
  return {};
}

std::shared_ptr<GrantStore> NewMemGrantStore() { return std::make_shared<MemGrantStore>(); }

}  // namespace vellicor::broker
