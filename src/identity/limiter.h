#pragma once

// Limiter is a fixed-window request counter per key: within a window the first max requests
// of a key are admitted and the rest refused. A window begins with the first request after
// the previous window of that key ended; windows are not aligned to clock boundaries, and
// refused requests are not counted and do not extend the window.
//
// Elapsed time is read from a monotonic clock, so changes of the wall clock never move
// windows. The bucket map holds at most kMaxBuckets keys, whatever the request rate: when a
// new key finds it full, the buckets whose window has ended are dropped (a dropped key starts
// a fresh window at its next request, exactly as it would have anyway), and when every window
// is still live, the one that began first is dropped.
//
// Thread safety: one lock serialises all Allow calls of a limiter.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"

namespace vellicor::identity {

class Limiter {
 public:
  using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

  // Most keys held at once (about 200 bytes each).
  static constexpr size_t kMaxBuckets = 100000;

  // Limiter admits max requests per key in each window. clock defaults to the steady clock;
  // tests pass a controlled one.
  Limiter(int max, std::chrono::nanoseconds window, MonoClock clock = nullptr);

  // Allow reports whether one more request for key is admitted now, and counts it if so.
  bool Allow(std::string_view key);

  // Size returns the number of buckets held.
  size_t Size();

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Bucket {
    std::string key;
    int count = 0;
    Time start;
  };
  // Buckets in the order their windows began, oldest first.
  using Order = std::list<Bucket>;

  Time Now() const;
  void MakeRoomLocked(Time now) REQUIRES(mu_);

  const int max_;
  const std::chrono::nanoseconds window_;
  const MonoClock clock_;

  base::Mutex mu_;
  // State below is protected by mu_: every bucket, and an index by key into it.
  Order order_ GUARDED_BY(mu_);
  std::unordered_map<std::string_view, Order::iterator> index_ GUARDED_BY(mu_);
};

}  // namespace vellicor::identity
