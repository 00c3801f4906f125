/*
 * Gives delegation records their JSON form through one field list and backs Store with an
 * in-memory map keyed by organisation; reads and writes go straight to that map.
 */
#include "delegation/store.h"

#include "protocol/fields.h"

namespace vellicor::delegation {

template <protocol::RecordOf<Record> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("Delegation", r.Delegation);
  visit("ParentID", r.ParentID);
  visit("RevokedBy", r.RevokedBy);
}

protocol::Json Record::ToJSON() const { return protocol::WriteFields(*this); }

base::Result<Record> Record::FromJSON(const protocol::Json& j) {
  // A JSON value that is not an object, null included, fails here before any field is read.
  if (!j.is_object()) return std::unexpected("delegation record: not an object");
  return base::Wrap("delegation record", protocol::ReadFields<Record>(j));
}

base::Lookup<Record> MemStore::GetDelegation(std::string_view org, std::string_view id) {
  return records_.Get(org, id);
}

base::Answer<std::vector<Record>> MemStore::ListDelegations(std::string_view org) {
  return records_.List(org);
}

base::Status MemStore::PutDelegation(std::string_view org, std::string_view id, const Record& rec) {
  records_.Put(org, id, rec);
  // The in-memory write has no failing path, so it always answers success.
  return {};
}

std::shared_ptr<Store> NewMemStore() { return std::make_shared<MemStore>(); }

}  // namespace vellicor::delegation
