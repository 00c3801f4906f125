#include "identity/limiter.h"

#include <gtest/gtest.h>

namespace vellicor::identity {
namespace {

using namespace std::chrono_literals;

class LimiterTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_{};
  Limiter lim_{120, 60s, [this] { return now_; }};

  int AdmitRun(std::string_view key, int n) {
    int admitted = 0;
    for (int i = 0; i < n; ++i) admitted += lim_.Allow(key) ? 1 : 0;
    return admitted;
  }
};

TEST_F(LimiterTest, FixedWindowAdmitsMaxThenRefusesUntilTheWindowEnds) {
  EXPECT_EQ(AdmitRun("k", 120), 120);
  EXPECT_FALSE(lim_.Allow("k"));  // the 121st

  // Refused requests neither count nor extend the window.
  now_ += 59s;
  EXPECT_EQ(AdmitRun("k", 50), 0);
  now_ += 999ms;
  EXPECT_FALSE(lim_.Allow("k"));

  // 60 s after the window's first request a new window starts with count 1.
  now_ += 1ms;
  EXPECT_EQ(AdmitRun("k", 121), 120);
  now_ += 30s;
  EXPECT_FALSE(lim_.Allow("k"));
}

TEST_F(LimiterTest, KeysNeverShareACount) {
  EXPECT_EQ(AdmitRun("a", 120), 120);
  EXPECT_FALSE(lim_.Allow("a"));
  EXPECT_EQ(AdmitRun("b", 121), 120);
  EXPECT_EQ(AdmitRun(std::string_view("a\0", 2), 1), 1);
}

TEST_F(LimiterTest, MapDropsEndedWindowsButKeepsLiveCounts) {
  EXPECT_EQ(AdmitRun("live", 120), 120);
  // Fill the map to its bound with keys whose windows all start now.
  for (size_t i = 0; i + 2 < Limiter::kMaxBuckets; ++i) lim_.Allow("old" + std::to_string(i));

  now_ += 30s;
  EXPECT_FALSE(lim_.Allow("live"));
  EXPECT_TRUE(lim_.Allow("late"));  // its window starts half-way
  EXPECT_EQ(lim_.Size(), Limiter::kMaxBuckets);

  now_ += 31s;  // "live" and "old*" have ended; "late" has 29 s to go
  EXPECT_EQ(AdmitRun("late", 120), 119);
  EXPECT_TRUE(lim_.Allow("new"));  // a new key past the bound drops the ended buckets
  EXPECT_EQ(lim_.Size(), 2u);
  EXPECT_FALSE(lim_.Allow("late"));  // a live count survives the sweep
  EXPECT_TRUE(lim_.Allow("live"));   // a dropped key starts a new window, as it would have
}

TEST_F(LimiterTest, MapNeverOutgrowsItsBoundWhileEveryWindowIsLive) {
  EXPECT_EQ(AdmitRun("first", 120), 120);
  now_ += 1s;
  EXPECT_EQ(AdmitRun("busy", 120), 120);
  for (size_t i = 0; i < Limiter::kMaxBuckets + 1000; ++i) {
    lim_.Allow("flood" + std::to_string(i));
    ASSERT_LE(lim_.Size(), Limiter::kMaxBuckets);
  }
  // The oldest windows made room: the exhausted key was dropped and starts afresh.
  EXPECT_TRUE(lim_.Allow("first"));
  EXPECT_EQ(lim_.Size(), Limiter::kMaxBuckets);
}

}  // namespace
}  // namespace vellicor::identity
