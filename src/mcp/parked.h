#pragma once

// Tool calls parked until an operator settles their approval, keyed by organisation and
// approval id. A parked call holds the caller's real arguments, secrets included; they never
// leave memory.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/time.h"
#include "protocol/json.h"
#include "protocol/records.h"

namespace vellicor::mcp {

struct ParkedCall {
  protocol::ActionRequest Action;      // as authorized, with redacted arguments
  protocol::PolicyDecision Decision;   // the REQUIRE_APPROVAL decision
  std::optional<protocol::Json> Args;  // the real arguments as the caller sent them
  std::string AgentID;                 // the agent the call was made for
};

// ParkedCalls is the map of parked calls.
//
// A call is claimed by one execute request at a time: Claim hands it out and hides it from
// other requests until the claimant either puts it back (Release: the refusal can be overcome
// later) or drops it (Remove: it ran or can never run). Calls parked longer than max_age (the
// approval lifetime) are dropped as new calls are parked, and each organisation may hold at
// most kMaxParkedPerOrg calls and kMaxParkedBytesPerOrg bytes of them at once, so neither the
// map nor one organisation's share of it can grow without bound.
//
// Thread safety: every operation may be called concurrently; mu_ is held only inside them.
class ParkedCalls {
 public:
  // Calls one organisation may have parked at once.
  static constexpr size_t kMaxParkedPerOrg = 1000;
  // Bytes (as measured by the caller: the request that carried the arguments) one
  // organisation may have parked at once.
  static constexpr size_t kMaxParkedBytesPerOrg = 64 << 20;

  ParkedCalls(base::Clock clock, base::Duration max_age);

  // Park stores call, said to hold `bytes` bytes, under (org, approval id), replacing any call
  // parked there. Refused (false, nothing stored) when the organisation's calls would then
  // exceed kMaxParkedPerOrg or kMaxParkedBytesPerOrg.
  bool Park(std::string_view org, std::string_view approval_id, ParkedCall call, size_t bytes);

  // Claim returns the call parked under (org, approval id) and marks it claimed; absent when
  // there is none, it is claimed by another request, or it is older than max_age.
  std::optional<ParkedCall> Claim(std::string_view org, std::string_view approval_id);

  // Release puts a claimed call back; Remove drops it.
  void Release(std::string_view org, std::string_view approval_id);
  void Remove(std::string_view org, std::string_view approval_id);

  // Size counts the calls held, claimed ones included.
  size_t Size() const;

 private:
  struct Entry {
    ParkedCall call;
    base::Time parked;
    uint64_t serial = 0;
    bool claimed = false;
    std::string org;
    size_t bytes = 0;
  };
  struct Share {
    size_t calls = 0;
    size_t bytes = 0;
  };
  using Calls = std::map<std::string, Entry, std::less<>>;
  bool Stale(const Entry& e, const base::Time& now) const;
  void DropStale(const base::Time& now) REQUIRES(mu_);
  // EraseLocked drops one call and gives its share back to its organisation.
  void EraseLocked(Calls::iterator it) REQUIRES(mu_);

  const base::Clock clock_;
  const base::Duration max_age_;

  mutable base::Mutex mu_;
  // State below is protected by mu_: calls by organisation id, NUL, approval id; and the keys
  // in parking order, each with the serial of the entry it was parked as.
  Calls calls_ GUARDED_BY(mu_);
  std::map<std::string, Share, std::less<>> shares_ GUARDED_BY(mu_);  // by organisation id
  std::deque<std::pair<std::string, uint64_t>> order_ GUARDED_BY(mu_);
  uint64_t next_serial_ GUARDED_BY(mu_) = 0;
};

}  // namespace vellicor::mcp
