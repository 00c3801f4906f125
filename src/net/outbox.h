#pragma once

// A bounded background queue for outbound posts that no request may wait for (chat notices,
// SIEM events): the request thread hands a job over and goes on; one thread of the queue's own
// runs the jobs in the order they came.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"

namespace vellicor::net {

// Outbox runs posted jobs one at a time, in the order they were posted, on a worker thread of
// its own.
//
// - Post never waits: it queues the job, or, with `capacity` jobs already waiting, drops it
//   (the newest is the one dropped, so those already queued keep their order).
// - Dropped jobs are counted and reported in one line, "<name> queue full: <count> <what>
//   dropped", logged at most once per `report_every`: the first drop is reported at once, later
//   ones when a drop or a finished job comes after the interval, and at Drain.
// - A job that throws is logged ("<name> job failed: ...") and the queue goes on.
//
// Thread safety: every method may be called from any thread. The lock is never held while a job
// runs or a line is logged. Lock order: mu_ is a leaf.
class Outbox {
 public:
  using Job = std::function<void()>;
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Options {
    std::string name = "outbox";  // first word of its log lines ("siem")
    std::string what = "jobs";    // what a job is, in the dropped line ("events")
    size_t capacity = 1024;       // jobs waiting at most; beyond, Post drops
    std::chrono::seconds report_every{60};
    // The monotonic clock for the report interval; empty: std::chrono::steady_clock.
    std::function<TimePoint()> now;
    // Where lines go; empty: base::Log.
    std::function<void(std::string_view)> log;
  };

  explicit Outbox(Options options);
  // Drops what is still queued and waits for the job that runs, if any, to end.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Post queues job; false when it was dropped (queue full, or the queue has stopped).
  bool Post(Job job);

  // Flush waits until every job posted before the call has run.
  void Flush();

  // Drain waits until every job posted before the call has run or the deadline passes, then
  // reports any drops not yet reported and, when the deadline passed first, how many jobs were
  // left ("<name> queue: <count> <what> unsent at shutdown"). True when all had run. The queue
  // keeps working after it.
  bool Drain(TimePoint deadline);

 private:
  void Run();
  TimePoint Now() const;
  void Emit(const std::optional<std::string>& line) const;
  // ReportLine returns the dropped line when one is due (force: whenever drops are unreported),
  // and starts a new interval.
  std::optional<std::string> ReportLine(bool force) REQUIRES(mu_);

  const Options opt_;

  mutable base::Mutex mu_;
  std::condition_variable_any changed_;
  // State below is protected by mu_.
  std::deque<Job> queue_ GUARDED_BY(mu_);
  uint64_t posted_ GUARDED_BY(mu_) = 0;   // jobs accepted
  uint64_t done_ GUARDED_BY(mu_) = 0;     // jobs run (or discarded at destruction)
  uint64_t dropped_ GUARDED_BY(mu_) = 0;  // drops not yet reported
  std::optional<TimePoint> last_report_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;

  std::thread worker_;  // last: started once the state above is ready
};

}  // namespace vellicor::net
