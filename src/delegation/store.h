#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/org_map.h"
#include "base/status.h"
#include "base/stored.h"
#include "protocol/json.h"
#include "protocol/records.h"

namespace vellicor::delegation {

// Record is one stored delegation: the wire record, the id of the delegation it extends (empty
// for the root of a chain) and who revoked it (an operator's name or the revoking agent's id;
// empty while live). Its JSON form has the keys "Delegation", "ParentID" and "RevokedBy".
struct Record {
  protocol::Delegation Delegation;
  std::string ParentID;
  std::string RevokedBy;

  protocol::Json ToJSON() const;
  static base::Result<Record> FromJSON(const protocol::Json& j);

  friend bool operator==(const Record&, const Record&) = default;
};

// Store holds delegation records per organisation. A read that fails answers an error text,
// never "not found"; a write that fails answers an error text and stores nothing.
// Implementations must be safe for concurrent use.
class Store {
 public:
  virtual ~Store() = default;
  // GetDelegation returns the record under (org, id), revoked and expired ones included.
  virtual base::Lookup<Record> GetDelegation(std::string_view org, std::string_view id) = 0;
  // ListDelegations returns every record of org in no defined order; empty when there is none.
  virtual base::Answer<std::vector<Record>> ListDelegations(std::string_view org) = 0;
  // PutDelegation inserts or replaces the record under (org, id).
  virtual base::Status PutDelegation(std::string_view org, std::string_view id,
                                     const Record& rec) = 0;
};

// MemStore keeps records in memory under the key org + NUL + id; its content is lost when the
// process ends. Thread safety: one read-write lock; callers holding a lock of their own take it
// first.
class MemStore final : public Store {
 public:
  base::Lookup<Record> GetDelegation(std::string_view org, std::string_view id) override;
  base::Answer<std::vector<Record>> ListDelegations(std::string_view org) override;
  base::Status PutDelegation(std::string_view org, std::string_view id, const Record& rec) override;

 private:
  base::OrgMap<Record> records_;
};

// NewMemStore returns an empty in-memory store.
std::shared_ptr<Store> NewMemStore();

}  // namespace vellicor::delegation
