#include "mcp/parked.h"

#include "base/org_map.h"

namespace vellicor::mcp {

ParkedCalls::ParkedCalls(base::Clock clock, base::Duration max_age)
    : clock_(clock ? std::move(clock) : base::SystemClock()), max_age_(max_age) {}

bool ParkedCalls::Stale(const Entry& e, const base::Time& now) const {
  return now.Sub(e.parked) > max_age_;
}

void ParkedCalls::DropStale(const base::Time& now) {
  while (!order_.empty()) {
    auto it = calls_.find(order_.front().first);
    if (it != calls_.end() && it->second.serial == order_.front().second) {
      if (!Stale(it->second, now)) return;
      // A claimed call is in the hands of a request that will release or remove it.
      if (!it->second.claimed) calls_.erase(it);
    }
    order_.pop_front();
  }
}

void ParkedCalls::Park(std::string_view org, std::string_view approvalID, ParkedCall call) {
  const base::Time now = clock_();
  std::string key = base::OrgKey(org, approvalID);
  base::MutexLock lock(&mu_);
  DropStale(now);
  const uint64_t serial = ++next_serial_;
  calls_[key] = Entry{std::move(call), now, serial, false};
  order_.emplace_back(std::move(key), serial);
}

std::optional<ParkedCall> ParkedCalls::Claim(std::string_view org, std::string_view approvalID) {
  const base::Time now = clock_();
  base::MutexLock lock(&mu_);
  auto it = calls_.find(base::OrgKey(org, approvalID));
  if (it == calls_.end() || it->second.claimed) return std::nullopt;
  if (Stale(it->second, now)) {
    calls_.erase(it);
    return std::nullopt;
  }
  it->second.claimed = true;
  return it->second.call;
}

void ParkedCalls::Release(std::string_view org, std::string_view approvalID) {
  const base::Time now = clock_();
  base::MutexLock lock(&mu_);
  auto it = calls_.find(base::OrgKey(org, approvalID));
  if (it == calls_.end()) return;
  // A call that went stale while claimed may no longer be in the sweep order; drop it here.
  if (Stale(it->second, now)) {
    calls_.erase(it);
    return;
  }
  it->second.claimed = false;
}

void ParkedCalls::Remove(std::string_view org, std::string_view approvalID) {
  base::MutexLock lock(&mu_);
  calls_.erase(base::OrgKey(org, approvalID));
}

size_t ParkedCalls::Size() const {
  base::MutexLock lock(&mu_);
  return calls_.size();
}

}  // namespace vellicor::mcp
