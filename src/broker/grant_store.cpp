/*
 * Maps GrantRecord to and from JSON through one Fields visitor, and keeps grants in memory by
 * passing each store call to an OrgMap keyed by organisation and id.
 */
#include "broker/grant_store.h"

#include "protocol/fields.h"

namespace vellicor::broker {

// WriteFields and ReadFields both walk this list, so a field added here appears in both
// directions.
template <protocol::RecordOf<GrantRecord> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("Grant", r.Grant);
}

protocol::Json GrantRecord::ToJSON() const { return protocol::WriteFields(*this); }

base::Result<GrantRecord> GrantRecord::FromJSON(const protocol::Json& j) {
  if (!j.is_object()) return std::unexpected("grant record: not an object");
  return base::Wrap("grant record", protocol::ReadFields<GrantRecord>(j));
}

base::Lookup<GrantRecord> MemGrantStore::GetGrant(std::string_view org, std::string_view id) {
  return grants_.Get(org, id);
}

base::Answer<std::vector<GrantRecord>> MemGrantStore::ListGrants(std::string_view org) {
  return grants_.List(org);
}

base::Status MemGrantStore::PutGrant(std::string_view org, std::string_view id,
                                     const GrantRecord& rec) {
  // An in-memory put cannot fail, so the status is always success.
  grants_.Put(org, id, rec);
  return {};
}

std::shared_ptr<GrantStore> NewMemGrantStore() { return std::make_shared<MemGrantStore>(); }

}  // namespace vellicor::broker
