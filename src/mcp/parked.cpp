/*
 * Parked calls live in calls_, with per-organisation totals in shares_ and a parking-order queue
 * in order_ that sweeps expired entries. Park sweeps from the front of order_, then stores the
 * call and charges its organisation. Claim marks an entry claimed so that other requests skip it.
 * Release clears that mark and Remove erases the entry. Claim and Release also drop a stale entry
 * they meet. One mutex guards the three structures together, so a call's share is returned exactly
 * when it leaves calls_.
 */
#include "mcp/parked.h"

#include "base/org_map.h"

namespace vellicor::mcp {

ParkedCalls::ParkedCalls(base::Clock clock, base::Duration max_age)
    : clock_(clock ? std::move(clock) : base::SystemClock()), max_age_(max_age) {}

bool ParkedCalls::Stale(const Entry& e, const base::Time& now) const {
  // Strictly older than max_age: a call exactly max_age old is still live.
  return now.Sub(e.parked) > max_age_;
}

void ParkedCalls::EraseLocked(Calls::iterator it) {
  auto share = shares_.find(it->second.org);
  if (share != shares_.end()) {
    share->second.calls -= 1;
    share->second.bytes -= it->second.bytes;
    // Dropping the empty share keeps shares_ to organisations that hold calls.
    if (share->second.calls == 0) shares_.erase(share);
  }
  calls_.erase(it);
}

void ParkedCalls::DropStale(const base::Time& now) {
  while (!order_.empty()) {
    auto it = calls_.find(order_.front().first);
    // An order_ entry whose key is gone or was parked again under a newer serial is outdated and
    // is only popped. Since order_ is oldest first, the first live, fresh entry ends the sweep.
    if (it != calls_.end() && it->second.serial == order_.front().second) {
      if (!Stale(it->second, now)) return;
      // A claimed call is in the hands of a request that will release or remove it.
      if (!it->second.claimed) EraseLocked(it);
    }
    order_.pop_front();
  }
}

bool ParkedCalls::Park(std::string_view org, std::string_view approval_id, ParkedCall call,
                       size_t bytes) {
  const base::Time now = clock_();
  std::string key = base::OrgKey(org, approval_id);
  base::MutexLock lock(&mu_);
  DropStale(now);
  // Erasing the old call first gives its share back, so replacing a call counts only the new one.
  if (auto old = calls_.find(key); old != calls_.end()) EraseLocked(old);
  Share held;
  if (auto it = shares_.find(org); it != shares_.end()) held = it->second;
  // Comparing against the remaining room avoids overflowing held.bytes + bytes.
  if (held.calls + 1 > kMaxParkedPerOrg || bytes > kMaxParkedBytesPerOrg - held.bytes) {
    return false;
  }
  Share& share = shares_[std::string(org)];
  share.calls += 1;
  share.bytes += bytes;
  const uint64_t serial = ++next_serial_;
  calls_[key] = Entry{std::move(call), now, serial, false, std::string(org), bytes};
  order_.emplace_back(std::move(key), serial);
  return true;
}

std::optional<ParkedCall> ParkedCalls::Claim(std::string_view org, std::string_view approval_id) {
  const base::Time now = clock_();
  base::MutexLock lock(&mu_);
  auto it = calls_.find(base::OrgKey(org, approval_id));
  if (it == calls_.end() || it->second.claimed) return std::nullopt;
  if (Stale(it->second, now)) {
    EraseLocked(it);
    return std::nullopt;
  }
  it->second.claimed = true;
  // The claimed entry stays in calls_ and counts against its share until Release or Remove.
  return it->second.call;
}

void ParkedCalls::Release(std::string_view org, std::string_view approval_id) {
  const base::Time now = clock_();
  base::MutexLock lock(&mu_);
  auto it = calls_.find(base::OrgKey(org, approval_id));
  if (it == calls_.end()) return;
  // A call that went stale while claimed may no longer be in the sweep order; drop it here.
  if (Stale(it->second, now)) {
    EraseLocked(it);
    return;
  }
  it->second.claimed = false;
}

void ParkedCalls::Remove(std::string_view org, std::string_view approval_id) {
  base::MutexLock lock(&mu_);
  if (auto it = calls_.find(base::OrgKey(org, approval_id)); it != calls_.end()) EraseLocked(it);
}

size_t ParkedCalls::Size() const {
  base::MutexLock lock(&mu_);
  return calls_.size();
}

}  // namespace vellicor::mcp
