#include "identity/limiter.h"

namespace vellicor::identity {

Limiter::Limiter(int max, std::chrono::nanoseconds window, MonoClock clock)
    : max_(max),
      window_(window),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

Limiter::Time Limiter::Now() const { return clock_(); }

bool Limiter::Allow(std::string_view key) {
  const Time now = Now();
  base::MutexLock lock(&mu_);
  auto it = index_.find(key);
  if (it == index_.end()) {
    if (index_.size() >= kMaxBuckets) MakeRoomLocked(now);
    order_.push_back(Bucket{std::string(key), 1, now});
    auto last = std::prev(order_.end());
    index_.emplace(last->key, last);
    return true;
  }
  Bucket& b = *it->second;
  if (now - b.start >= window_) {
    b.count = 1;
    b.start = now;
    // A new window begins now: the bucket moves to the end of the order.
    order_.splice(order_.end(), order_, it->second);
    return true;
  }
  if (b.count < max_) {
    ++b.count;
    return true;
  }
  return false;
}

size_t Limiter::Size() {
  base::MutexLock lock(&mu_);
  return index_.size();
}

void Limiter::MakeRoomLocked(Time now) {
  // The order runs from the oldest window, so the ended ones come first.
  while (!order_.empty() && now - order_.front().start >= window_) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  if (index_.size() >= kMaxBuckets) {
    // Every window is live: the oldest is dropped, so the map never outgrows its bound.
    index_.erase(order_.front().key);
    order_.pop_front();
  }
}

}  // namespace vellicor::identity
