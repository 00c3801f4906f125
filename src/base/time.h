#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vellicor::base {

using Duration = std::chrono::nanoseconds;

// Time is a wall-clock instant held as seconds since 1970-01-01T00:00:00Z plus nanoseconds, so
// every year from 1 to 9999 is representable. Offset is the zone offset (seconds east of UTC)
// the instant is written with; it takes no part in comparisons.
struct Time {
  // Seconds of 0001-01-01T00:00:00Z, the zero time.
  static constexpr int64_t kZeroSec = -62135596800;

  int64_t sec = kZeroSec;
  int32_t nsec = 0;  // [0, 1e9)
  int32_t offset = 0;

  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  // Add returns the instant d later (earlier when d is negative), keeping the offset.
  Time Add(Duration d) const;
  // Sub returns t - u; it saturates at the limits of Duration.
  Duration Sub(const Time& u) const;
  // UTC returns the same instant written with offset zero.
  Time UTC() const {
    Time t = *this;
    t.offset = 0;
    return t;
  }
  // Truncate returns the instant with its fraction of a second dropped.
  Time TruncateToSecond() const {
    Time t = *this;
    t.nsec = 0;
    return t;
  }
  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return u < *this; }

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec == b.sec && a.nsec == b.nsec;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec <=> b.sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
};

// Clock returns the current time; services hold one so tests can inject theirs.
using Clock = std::function<Time()>;

// Now returns the system time with the host's local offset.
Time Now();
// NowUTC returns the system time with offset zero.
Time NowUTC();
// SystemClock returns a Clock that reads Now().
Clock SystemClock();

// FormatRFC3339 writes the wire form: UTC, whole seconds, "Z" (2025-03-01T09:30:00Z).
std::string FormatRFC3339(const Time& t);
// FormatRFC3339Nano writes the stored form: up to nine fraction digits with trailing zeros
// dropped (no dot for whole seconds), "Z" for offset zero, else +hh:mm or -hh:mm.
std::string FormatRFC3339Nano(const Time& t);
// ParseRFC3339 reads RFC 3339 text strictly: YYYY-MM-DDThh:mm:ss with a four-digit year
// (0000-9999), a real calendar day, hours 00-23, minutes and seconds 00-59 (no leap second),
// an optional fraction of at least one digit (digits past the ninth are dropped), then "Z" or
// +hh:mm/-hh:mm (hours 00-23, minutes 00-59); "T" and "Z" are upper case. The offset is kept.
base::Result<Time> ParseRFC3339(std::string_view text);

}  // namespace vellicor::base
