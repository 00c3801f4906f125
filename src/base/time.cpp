/*
 * Converts between Time values and RFC 3339 text and reads the system clock. Dates are mapped to
 * days since 1970 and back through DaysFromCivil and CivilFromDays. Formatting uses FloorDiv to
 * split seconds into a day and a second of that day. Parsing checks every field before combining
 * them. A Time holds UTC seconds; its offset only shifts how FormatRFC3339Nano writes the instant,
 * and ParseRFC3339 subtracts the parsed offset to get back to UTC.
 */
#include "base/time.h"

#include <ctime>
#include <limits>

namespace vellicor::base {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

// DaysFromCivil returns the days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March so the leap day falls last, which puts January and February in
  // the previous year. The constant makes 1970-01-01 come out as 0: y becomes 1969, era 4, yoe
  // 369, doy 306 and doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // era is the 400-year cycle, floored for negative years (y = -1 gives era -1, not 0), so yoe
  // stays in [0, 399].
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // doy counts days from March 1. March maps to month 0 and February to 11, and (153*mp+2)/5 gives
  // the days before month mp.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// CivilFromDays is the inverse of DaysFromCivil.
Civil CivilFromDays(int64_t z) {
  // Shifts to the March-based origin of DaysFromCivil and floors the era for negative counts,
  // which keeps doe in [0, 146096].
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out one day for every 4, 100 and 400 years of leap days before dividing by 365. For z =
  // 0 this gives doe 135080, yoe 369, doy 306 and mp 10, which is month 1, day 1, year 1970.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Rounds toward negative infinity where C++ division truncates toward zero: FloorDiv(-1, 86400) is
// -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1-12 because it indexes kDays; ParseRFC3339 checks the month before calling.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Pads with leading zeros up to width; a longer number is written whole, so year 12345 keeps all
// five digits.
void AppendPadded(std::string* out, int64_t v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out->append(width - digits.size(), '0');
  out->append(digits);
}

// AppendDateTime writes YYYY-MM-DDThh:mm:ss of the civil time sec seconds after 1970 (already
// shifted by the zone offset). Years outside 0-9999 get a sign or more digits.
void AppendDateTime(std::string* out, int64_t sec) {
  // Flooring keeps rem in [0, 86399] before 1970: sec = -1 gives days -1 and rem 86399, which is
  // 1969-12-31T23:59:59.
  const int64_t days = FloorDiv(sec, kSecondsPerDay);
  const int64_t rem = sec - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  // A negative year is written as a '-' followed by its padded magnitude, so year -5 becomes
  // -0005.
  if (c.year < 0) {
    out->push_back('-');
    AppendPadded(out, -c.year, 4);
  } else {
    AppendPadded(out, c.year, 4);
  }
  out->push_back('-');
  AppendPadded(out, c.month, 2);
  out->push_back('-');
  AppendPadded(out, c.day, 2);
  out->push_back('T');
  AppendPadded(out, rem / 3600, 2);
  out->push_back(':');
  AppendPadded(out, rem / 60 % 60, 2);
  out->push_back(':');
  AppendPadded(out, rem % 60, 2);
}

Time FromTimespec(const timespec& ts, int32_t offset) {
  Time t;
  t.sec = ts.tv_sec;
  t.nsec = static_cast<int32_t>(ts.tv_nsec);
  t.offset = offset;
  return t;
}

std::unexpected<std::string> ParseError(std::string_view text, const char* why) {
  return std::unexpected("parsing time \"" + std::string(text) + "\": " + why);
}

// Digits reads n decimal digits at text[pos]; -1 when any is not a digit.
int64_t Digits(std::string_view text, size_t pos, size_t n) {
  // The bounds test comes first so a short text returns -1 instead of reading past its end.
  if (pos + n > text.size()) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Splits d into whole seconds and a remainder with d's sign, then carries one second to bring nsec
// back into [0, 1e9). For example, nsec 200 plus -500 ns gives n = -300, which becomes 999999700
// with s = -1.
Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  Time t = *this;
  int64_t s = ns / kNanosPerSecond;
  int64_t n = t.nsec + ns % kNanosPerSecond;
  if (n < 0) {
    n += kNanosPerSecond;
    --s;
  } else if (n >= kNanosPerSecond) {
    n -= kNanosPerSecond;
    ++s;
  }
  // On overflow sec is pinned at the int64 limit in d's direction instead of wrapping.
  if (__builtin_add_overflow(t.sec, s, &t.sec)) {
    t.sec = s > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  t.nsec = static_cast<int32_t>(n);
  return t;
}

Duration Time::Sub(const Time& u) const {
  // The seconds difference times 1e9 can exceed 64 bits, so it is computed in 128 bits and then
  // clamped to Duration's range.
  const __int128 ns = (static_cast<__int128>(sec) - u.sec) * kNanosPerSecond + (nsec - u.nsec);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (ns > kMax) return Duration(kMax);
  if (ns < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(ns));
}

Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  time_t secs = ts.tv_sec;
  int32_t offset = 0;
  // tm_gmtoff is the host zone's offset east of UTC at this instant; if localtime_r fails the
  // offset stays 0.
  if (localtime_r(&secs, &local) != nullptr) offset = static_cast<int32_t>(local.tm_gmtoff);
  return FromTimespec(ts, offset);
}

Time NowUTC() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts, 0);
}

Clock SystemClock() {
  return [] { return Now(); };
}

// Writes t.sec with no offset applied, so the text is always UTC; 20 bytes hold a four-digit-year
// result.
std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(20);
  AppendDateTime(&out, t.sec);
  out.push_back('Z');
  return out;
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  out.reserve(35);
  int64_t local = 0;
  // The written fields are the instant shifted by its offset; if the addition overflows, the
  // unshifted seconds are written.
  if (__builtin_add_overflow(t.sec, static_cast<int64_t>(t.offset), &local)) local = t.sec;
  AppendDateTime(&out, local);
  if (t.nsec != 0) {
    std::string frac;
    // Padding to nine digits before dropping trailing zeros keeps the place values right: 1500 ns
    // becomes .0000015 and 500000000 becomes .5.
    AppendPadded(&frac, t.nsec, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out.append(frac);
  }
  // Offsets are written to the minute, as the text form allows no seconds.
  const int32_t minutes = t.offset / 60;
  // Division truncates toward zero, so -19800 s gives -330 minutes, written -05:30. An offset
  // under a minute, such as 30 s, is written Z.
  if (minutes == 0) {
    out.push_back('Z');
  } else {
    const int32_t a = minutes < 0 ? -minutes : minutes;
    out.push_back(minutes < 0 ? '-' : '+');
    AppendPadded(&out, a / 60, 2);
    out.push_back(':');
    AppendPadded(&out, a % 60, 2);
  }
  return out;
}

base::Result<Time> ParseRFC3339(std::string_view text) {
  // YYYY-MM-DDThh:mm:ss
  if (text.size() < 20) return ParseError(text, "too short");
  // Twenty bytes cover the 19 of the date and time plus at least one zone byte, so every Digits
  // read and text[19] below are in range.
  const int64_t year = Digits(text, 0, 4);
  const int64_t month = Digits(text, 5, 2);
  const int64_t day = Digits(text, 8, 2);
  const int64_t hour = Digits(text, 11, 2);
  const int64_t minute = Digits(text, 14, 2);
  const int64_t second = Digits(text, 17, 2);
  // Digits returns -1 for any non-digit, so this one test catches a bad field as well as a
  // misplaced separator.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' ||
      text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return ParseError(text, "not of the form YYYY-MM-DDThh:mm:ss");
  }
  if (month < 1 || month > 12) return ParseError(text, "month out of range");
  // DaysIn applies the leap rule, so day 29 of month 02 passes only in leap years; year 0000
  // counts as leap because 0 is divisible by 400.
  if (day < 1 || day > DaysIn(static_cast<int>(month), year)) {
    return ParseError(text, "day out of range");
  }
  if (hour > 23) return ParseError(text, "hour out of range");
  if (minute > 59) return ParseError(text, "minute out of range");
  if (second > 59) return ParseError(text, "second out of range");

  size_t pos = 19;
  int64_t nsec = 0;
  if (text[pos] == '.') {
    size_t end = pos + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == pos + 1) return ParseError(text, "fraction without digits");
    // Digits past the ninth are below a nanosecond and are dropped.
    int64_t scale = 100000000;
    // scale starts at 1e8 for tenths and reaches 0 after the ninth digit, which ends the loop:
    // .123 gives 123000000 ns.
    for (size_t i = pos + 1; i < end && scale > 0; ++i, scale /= 10) {
      nsec += (text[i] - '0') * scale;
    }
    pos = end;
  }

  std::string_view zone = text.substr(pos);
  int32_t offset = 0;
  // Text that ends right after the seconds or fraction leaves zone empty, which fails the size
  // check as a bad zone offset.
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
      return ParseError(text, "bad zone offset");
    }
    const int64_t oh = Digits(zone, 1, 2);
    const int64_t om = Digits(zone, 4, 2);
    if (oh < 0 || om < 0) return ParseError(text, "bad zone offset");
    if (oh > 23 || om > 59) return ParseError(text, "zone offset out of range");
    // +05:30 gives 19800 and -05:30 gives -19800.
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1));
  }

  Time t;
  // Subtracting the offset turns local wall time into UTC seconds: 2025-03-01T09:30:00+01:00 is
  // stored as 08:30 UTC, with offset 3600 kept for writing.
  t.sec = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second -
          offset;
  t.nsec = static_cast<int32_t>(nsec);
  t.offset = offset;
  return t;
}

}  // namespace vellicor::base
