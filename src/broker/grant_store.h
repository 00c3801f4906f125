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

namespace vellicor::broker {

// GrantRecord is one stored credential grant. Its JSON form is an object with the single key
// "Grant". Neither the requesting agent nor the credential secret is stored.
struct GrantRecord {
  protocol::CredentialGrant Grant;

  protocol::Json ToJSON() const;
  static base::Result<GrantRecord> FromJSON(const protocol::Json& j);

  friend bool operator==(const GrantRecord&, const GrantRecord&) = default;
};

// GrantStore holds grants per organisation. A read that fails answers an error text, never "not
// found"; a write that fails answers an error text and stores nothing. Implementations must be
// safe for concurrent use.
class GrantStore {
 public:
  virtual ~GrantStore() = default;
  // GetGrant returns the record under (org, id) unchanged.
  virtual base::Lookup<GrantRecord> GetGrant(std::string_view org, std::string_view id) = 0;
  // ListGrants returns every record of org in no defined order; empty when there is none.
  virtual base::Answer<std::vector<GrantRecord>> ListGrants(std::string_view org) = 0;
  // PutGrant inserts or replaces the record under (org, id).
  virtual base::Status PutGrant(std::string_view org, std::string_view id,
                                const GrantRecord& rec) = 0;
};

// MemGrantStore keeps grants in memory under the key org + NUL + id; its content is lost when
// the process ends. Thread safety: one read-write lock; callers holding a lock of their own take
// it first.
class MemGrantStore final : public GrantStore {
 public:
  base::Lookup<GrantRecord> GetGrant(std::string_view org, std::string_view id) override;
  base::Answer<std::vector<GrantRecord>> ListGrants(std::string_view org) override;
  base::Status PutGrant(std::string_view org, std::string_view id, const GrantRecord& rec) override;

 private:
  base::OrgMap<GrantRecord> grants_;
};

// NewMemGrantStore returns an empty in-memory grant store.
std::shared_ptr<GrantStore> NewMemGrantStore();

}  // namespace vellicor::broker
