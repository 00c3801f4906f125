/*
 * Checks the RFC 3339 parser and formatters and Time arithmetic. Parsing keeps the written offset,
 * and formatting with nanoseconds writes it back unchanged. The plain formatter converts to UTC
 * and cuts the fraction. Comparison looks only at the instant, whatever the zone. Sub saturates at
 * the limits of Duration, and Now and NowUTC are compared with each other and round-tripped
 * through text.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace vellicor::base {
namespace {

// The cases include year 0 and its 29 February, which is accepted because year 0 counts as
// divisible by 400. They also include instants on both sides of the epoch and offsets at the ends
// of the accepted range.
TEST(TimeTest, StoredFormRoundTripsEveryYear) {
  // Each text is already in the stored form, so it must read back to the same bytes.
  const char* cases[] = {
      "0001-01-01T00:00:00Z",
      "0000-01-01T00:00:00Z",
      "0000-02-29T12:00:00Z",
      "1969-12-31T23:59:59.999999999Z",
      "1970-01-01T00:00:00Z",
      "2024-02-29T23:59:59.5+05:30",
      "2025-03-01T09:30:00.000000001-08:00",
      "2262-04-12T00:00:00Z",  // past the end of a 64-bit nanosecond count
      "9999-12-31T23:59:59.999999999Z",
      "9999-12-31T23:59:59-23:59",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << t.error();
    // The formatter writes the offset that was parsed and trims trailing zeros from the fraction,
    // so ".5" and ".000000001" come back exactly as written.
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
  }
}

TEST(TimeTest, ZeroTimeAndKnownInstants) {
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  // The zero Time is 0001-01-01 UTC; one extra nanosecond already makes IsZero false.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00.000000001Z")->IsZero());

  auto t = ParseRFC3339("2025-03-01T15:00:00.75+05:30");
  ASSERT_TRUE(t.has_value());
  // 15:00 at +05:30 is 09:30 UTC, whose epoch second is this value; the offset is stored in
  // seconds (5.5 × 3600 = 19800).
  EXPECT_EQ(t->sec, 1740821400);
  EXPECT_EQ(t->nsec, 750000000);
  EXPECT_EQ(t->offset, 19800);
  // The wire form is UTC with the fraction cut, not rounded.
  EXPECT_EQ(FormatRFC3339(*t), "2025-03-01T09:30:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t->UTC()), "2025-03-01T09:30:00.75Z");
  // The same instant in two zones compares equal.
  EXPECT_EQ(*t, *ParseRFC3339("2025-03-01T09:30:00.75Z"));
  // Digits past nanoseconds are dropped.
  EXPECT_EQ(ParseRFC3339("2025-03-01T09:30:00.1234567899Z")->nsec, 123456789);
}

// The cases cover a lowercase T or Z, a missing zone, short fields and a sign before the year.
// They also cover 29 February in 2025 and in 1900 (a century not divisible by 400), hour 24,
// second 60, an empty fraction, a fraction with no zone and a zone without its colon. Trailing
// characters are refused too.
TEST(TimeTest, ParseRefusals) {
  const char* cases[] = {
      "",
      "2025-03-01",
      "2025-03-01 09:30:00Z",
      "2025-03-01t09:30:00Z",
      "2025-03-01T09:30:00z",
      "2025-03-01T09:30:00",
      "25-03-01T09:30:00Z",
      "2025-3-01T09:30:00Z",
      "2025-03-01T9:30:00Z",
      "+2025-03-01T09:30:00Z",
      "2025-13-01T09:30:00Z",
      "2025-00-01T09:30:00Z",
      "2025-02-29T09:30:00Z",
      "1900-02-29T09:30:00Z",
      "2025-04-31T09:30:00Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T09:60:00Z",
      "2025-03-01T09:30:60Z",
      "2025-03-01T09:30:00.Z",
      "2025-03-01T09:30:00.5",
      "2025-03-01T09:30:00+0530",
      "2025-03-01T09:30:00+5:30",
      "2025-03-01T09:30:00+24:00",
      "2025-03-01T09:30:00+05:60",
      "2025-03-01T09:30:00Z ",
      "2025-03-01T09:30:00ZZ",
      "2025-03-01T09:30:00.5.5Z",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRFC3339(text).has_value());
  }
}

TEST(TimeTest, Arithmetic) {
  const Time t = *ParseRFC3339("2025-03-01T09:30:00.9Z");
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // 09:30:00.9 plus 0.2 s carries into the next second and gives 09:30:01.1.
  EXPECT_EQ(FormatRFC3339Nano(t.Add(milliseconds(200))), "2025-03-01T09:30:01.1Z");
  EXPECT_EQ(FormatRFC3339Nano(t.Add(-milliseconds(1000))), "2025-03-01T09:29:59.9Z");
  EXPECT_EQ(t.Add(seconds(90)).Sub(t), seconds(90));
  EXPECT_EQ(t.Sub(t.Add(milliseconds(1500))), -milliseconds(1500));
  EXPECT_TRUE(t.Before(t.Add(Duration(1))));
  EXPECT_TRUE(t.Add(Duration(1)).After(t));

  // A long lifetime past 2262 stays exact.
  const Time far = t.Add(std::chrono::hours(24 * 365 * 290));
  EXPECT_GT(far.sec, t.sec);
  EXPECT_EQ(far.Sub(t), std::chrono::hours(24 * 365 * 290));
  // Differences beyond the range of Duration saturate instead of wrapping.
  const Time zero{};
  const Time end = *ParseRFC3339("9999-12-31T23:59:59Z");
  // From year 1 to year 9999 is far beyond the roughly 292 years a 64-bit nanosecond count can
  // hold, so the difference clamps to max and, reversed, to min.
  EXPECT_EQ(end.Sub(zero), Duration::max());
  EXPECT_EQ(zero.Sub(end), Duration::min());
}

TEST(TimeTest, NowCarriesTheLocalOffset) {
  const Time local = Now();
  const Time utc = NowUTC();
  EXPECT_EQ(utc.offset, 0);
  // Both clocks are read one after the other, so the two instants are only moments apart whatever
  // the local zone.
  EXPECT_LT(std::chrono::abs(utc.Sub(local)), std::chrono::hours(1));
  auto back = ParseRFC3339(FormatRFC3339Nano(local));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, local);
  // The text form holds the offset in whole minutes, so the parsed offset is the local one rounded
  // down to minutes, for example 3601 s becomes 3600 s, while the instant still compares equal.
  EXPECT_EQ(back->offset, local.offset / 60 * 60);
}

}  // namespace
}  // namespace vellicor::base
