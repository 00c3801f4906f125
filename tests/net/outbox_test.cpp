#include "net/outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellicor::net {
namespace {

using namespace std::chrono_literals;

// Gate holds a job until the test opens it; it tells when a job has reached it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void WaitReached() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reached_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

// Fixture: an outbox of capacity 3 with a hand-moved clock and its lines captured.
class OutboxTest : public ::testing::Test {
 protected:
  Outbox::Options Opts() {
    Outbox::Options o;
    o.name = "siem";
    o.what = "events";
    o.capacity = 3;
    o.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    o.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    return o;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::mutex mu_;
  Outbox::TimePoint now_{};
  std::vector<std::string> lines_;
};

TEST_F(OutboxTest, RunsJobsInOrderWhilePostersGoOn) {
  Outbox box(Opts());
  Gate gate;
  std::mutex ran_mu;
  std::vector<int> ran;
  // The first job blocks the worker; posting behind it still returns at once.
  ASSERT_TRUE(box.Post([&] { gate.Wait(); }));
  gate.WaitReached();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(box.Post([&, i] {
      std::lock_guard lock(ran_mu);
      ran.push_back(i);
    }));
  }
  {
    std::lock_guard lock(ran_mu);
    EXPECT_TRUE(ran.empty());
  }
  gate.Open();
  box.Flush();
  std::lock_guard lock(ran_mu);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(OutboxTest, FullQueueDropsTheNewestAndReportsAtMostOnceAMinute) {
  Outbox box(Opts());
  Gate gate;
  std::vector<int> ran;
  ASSERT_TRUE(box.Post([&] { gate.Wait(); }));
  gate.WaitReached();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(box.Post([&, i] { ran.push_back(i); }));
  // Full: the newest are dropped; the first drop is reported at once, the next ones wait for the
  // minute to pass.
  EXPECT_FALSE(box.Post([&] { ran.push_back(10); }));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"siem queue full: 1 events dropped"}));
  EXPECT_FALSE(box.Post([&] { ran.push_back(11); }));
  Advance(30s);
  EXPECT_FALSE(box.Post([&] { ran.push_back(12); }));
  EXPECT_EQ(Lines().size(), 1u);
  Advance(31s);
  EXPECT_FALSE(box.Post([&] { ran.push_back(13); }));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"siem queue full: 1 events dropped",
                                               "siem queue full: 3 events dropped"}));
  gate.Open();
  box.Flush();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  // Room again: later posts are taken.
  ASSERT_TRUE(box.Post([&] { ran.push_back(3); }));
  box.Flush();
  EXPECT_EQ(ran.back(), 3);
}

TEST_F(OutboxTest, DrainWaitsUntilTheDeadlineAndReportsWhatIsLeft) {
  Outbox box(Opts());
  Gate gate;
  ASSERT_TRUE(box.Post([&] { gate.Wait(); }));
  gate.WaitReached();
  ASSERT_TRUE(box.Post([] {}));
  ASSERT_TRUE(box.Post([] {}));
  ASSERT_TRUE(box.Post([] {}));
  EXPECT_FALSE(box.Post([] {}));
  // The deadline has passed already: the line says how many were left.
  EXPECT_FALSE(box.Drain(std::chrono::steady_clock::now()));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"siem queue full: 1 events dropped",
                                               "siem queue: 4 events unsent at shutdown"}));
  gate.Open();
  EXPECT_TRUE(box.Drain(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(OutboxTest, AThrowingJobIsLoggedAndTheQueueGoesOn) {
  Outbox box(Opts());
  bool after = false;
  ASSERT_TRUE(box.Post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(box.Post([&] { after = true; }));
  box.Flush();
  EXPECT_TRUE(after);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"siem job failed: boom"}));
}

}  // namespace
}  // namespace vellicor::net
