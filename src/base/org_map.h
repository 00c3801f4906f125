#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace vellicor::base {

// OrgKey is the key of an organisation's record in the in-memory stores: the organisation id,
// one NUL byte and the record id, so an organisation's records sort together.
inline std::string OrgKey(std::string_view org, std::string_view id) {
  std::string k;
  k.reserve(org.size() + 1 + id.size());
  k.append(org).push_back('\0');
  k.append(id);
  return k;
}

// OrgMap holds records of many organisations keyed by OrgKey. It hands out copies.
// Thread safety: every operation may run concurrently; reads share a read-write lock.
template <class T>
class OrgMap {
 public:
  // Get returns a copy of the record, or nothing.
  std::optional<T> Get(std::string_view org, std::string_view id) const {
    ReaderLock lock(&mu_);
    auto it = m_.find(OrgKey(org, id));
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }

  // List returns copies of the organisation's records in ascending order of their ids.
  std::vector<T> List(std::string_view org) const {
    return List(org, [](const T&) { return true; });
  }

  // List returns copies of the organisation's records that keep answers true, in ascending
  // order of their ids; the others are never copied.
  template <class Keep>
  std::vector<T> List(std::string_view org, Keep&& keep) const {
    ReaderLock lock(&mu_);
    std::string prefix(org);
    prefix.push_back('\0');
    std::vector<T> out;
    for (auto it = m_.lower_bound(prefix); it != m_.end() && it->first.starts_with(prefix); ++it) {
      if (keep(it->second)) out.push_back(it->second);
    }
    return out;
  }

  // Put inserts or replaces the record.
  void Put(std::string_view org, std::string_view id, T v) {
    WriterLock lock(&mu_);
    m_.insert_or_assign(OrgKey(org, id), std::move(v));
  }

 private:
  mutable RWMutex mu_;
  // State below is protected by mu_.
  std::map<std::string, T, std::less<>> m_ GUARDED_BY(mu_);
};

}  // namespace vellicor::base
