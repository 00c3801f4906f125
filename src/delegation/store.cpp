#include "delegation/store.h"

namespace vellicor::delegation {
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

base::Lookup<Record> MemStore::GetDelegation(std::string_view org, std::string_view id) {
  return records_.Get(org, id);
}

base::Answer<std::vector<Record>> MemStore::ListDelegations(std::string_view org) {
  return records_.List(org);
}

base::Status MemStore::PutDelegation(std::string_view org, std::string_view id, const Record& rec) {
  records_.Put(org, id, rec);
  return {};
}

std::shared_ptr<Store> NewMemStore() { return std::make_shared<MemStore>(); }

}  // namespace vellicor::delegation
