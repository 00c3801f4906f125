/*
 * Runs an Outbox: Post appends jobs to a bounded deque under mu_, and the worker thread started in
 * the constructor pops them in order and runs each outside the lock. The counters posted_ and
 * done_ let Flush and Drain wait for a snapshot of jobs accepted before their call. Drop and
 * failure lines are built under the lock but logged only after it is released.
 */
#include "net/outbox.h"

#include <exception>
#include <utility>

#include "base/log.h"

namespace vellicor::net {

Outbox::Outbox(Options options) : opt_(std::move(options)) {
  // Started in the body, so every member the worker reads is already initialised.
  worker_ = std::thread([this] { Run(); });
}

Outbox::~Outbox() {
  {
    base::MutexLock lock(&mu_);
    stop_ = true;
    // Discarded jobs count as done, so a Flush or Drain waiting on them returns.
    done_ += queue_.size();
    queue_.clear();
  }
  changed_.notify_all();
  worker_.join();
}

Outbox::TimePoint Outbox::Now() const {
  return opt_.now ? opt_.now() : std::chrono::steady_clock::now();
}

void Outbox::Emit(const std::optional<std::string>& line) const {
  if (!line) return;
  if (opt_.log) {
    opt_.log(*line);
  } else {
    base::Log(*line);
  }
}

std::optional<std::string> Outbox::ReportLine(bool force) {
  if (dropped_ == 0) return std::nullopt;
  const TimePoint now = Now();
  // With no earlier report, the first drop is reported at once.
  if (!force && last_report_ && now - *last_report_ < opt_.report_every) return std::nullopt;
  std::string line =
      opt_.name + " queue full: " + std::to_string(dropped_) + " " + opt_.what + " dropped";
  dropped_ = 0;
  last_report_ = now;
  return line;
}

bool Outbox::Post(Job job) {
  std::optional<std::string> line;
  {
    base::MutexLock lock(&mu_);
    if (!stop_ && queue_.size() < opt_.capacity) {
      queue_.push_back(std::move(job));
      ++posted_;
      changed_.notify_all();
      return true;
    }
    ++dropped_;
    line = ReportLine(false);
  }
  Emit(line);
  return false;
}

void Outbox::Flush() {
  base::MutexLock lock(&mu_);
  // Jobs posted after this snapshot are not waited for.
  const uint64_t target = posted_;
  while (done_ < target) changed_.wait(mu_);
}

bool Outbox::Drain(TimePoint deadline) {
  std::optional<std::string> line, left;
  bool drained = true;
  {
    base::MutexLock lock(&mu_);
    const uint64_t target = posted_;
    while (done_ < target) {
      if (changed_.wait_until(mu_, deadline) == std::cv_status::timeout && done_ < target) break;
    }
    if (done_ < target) {
      drained = false;
      left = opt_.name + " queue: " + std::to_string(target - done_) + " " + opt_.what +
             " unsent at shutdown";
    }
    line = ReportLine(true);
  }
  Emit(line);
  Emit(left);
  return drained;
}

void Outbox::Run() {
  while (true) {
    Job job;
    {
      base::MutexLock lock(&mu_);
      while (queue_.empty() && !stop_) changed_.wait(mu_);
      // The queue is empty here only after stop_, since the destructor clears it.
      if (queue_.empty()) return;  // stopped
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    std::optional<std::string> failed;
    try {
      job();
    } catch (const std::exception& e) {
      failed = opt_.name + " job failed: " + e.what();
    } catch (...) {
      failed = opt_.name + " job failed";
    }
    Emit(failed);
    std::optional<std::string> line;
    {
      base::MutexLock lock(&mu_);
      // Counted only after the job ran, so Flush and Drain see finished work.
      ++done_;
      line = ReportLine(false);
    }
    changed_.notify_all();
    Emit(line);
  }
}

}  // namespace vellicor::net
