#include "identity/limiter.h"

#include <algorithm>

namespace vellicor::identity {

Limiter::Limiter(int max, std::chrono::nanoseconds window, MonoClock clock)
    : max_(max), window_(window), clock_(std::move(clock)) {}

bool Limiter::Allow(std::string_view key) {
  base::MutexLock lock(&mu_);
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  auto it = hits_.find(key);
  if (it == hits_.end()) {
    if (hits_.size() >= sweep_at_) DropEndedLocked(now);
    hits_.emplace(std::string(key), Bucket{1, now});
    return true;
  }
  Bucket& b = it->second;
  if (now - b.start >= window_) {
    b = Bucket{1, now};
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
  return hits_.size();
}

void Limiter::DropEndedLocked(std::chrono::steady_clock::time_point now) {
  std::erase_if(hits_, [&](const auto& kv) { return now - kv.second.start >= window_; });
  // When most keys are still live, wait until the map has doubled before sweeping again, so
  // a flood of distinct live keys costs amortised constant time per request.
  sweep_at_ = std::max(kMaxBuckets, hits_.size() * 2);
}

}  // namespace vellicor::identity
