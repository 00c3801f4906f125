#pragma once

// Running another program as a child process: started with posix_spawn (never through a shell),
// in a process group of its own, with standard input from /dev/null, its output captured, an
// optional time limit and a cap on the output kept.
//
// Thread safety: RunProcess may be called from any number of threads at once; each call owns its
// child. The caller's process must not reap children it did not start itself (no waitpid(-1)).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vellicor::base {

// kProcessOutputCap is the default number of output bytes kept of one run. Output beyond it is
// read and discarded, so the child never blocks on a full pipe.
inline constexpr size_t kProcessOutputCap = size_t{16} << 20;

struct ProcessOptions {
  // Working directory of the child; empty keeps the caller's.
  std::string dir;
  // Time limit of the run; zero or less means none. When it passes, the child's whole process
  // group is killed and the run stops waiting for output (a grandchild holding the output pipe
  // open cannot keep the caller waiting).
  std::chrono::milliseconds limit{0};
  // Standard error goes into the same captured text as standard output, in the order written;
  // false sends it to /dev/null.
  bool capture_stderr = true;
  size_t output_cap = kProcessOutputCap;
  // A descriptor watched while the run lasts, -1 for none: typically the connection of the
  // client the run is for. When its peer hangs up (the socket reports POLLRDHUP, POLLHUP or
  // POLLERR), the child's whole process group is killed at once and the run ends as hung_up,
  // so a run nobody waits for any more does not go on without a time limit. The descriptor
  // is only polled, never read, written or closed.
  int hangup_fd = -1;
};

struct ProcessResult {
  // started is false when the program could not be started; start_error then names why
  // (the system's text for the error, e.g. "No such file or directory").
  bool started = false;
  std::string start_error;
  // exited: the child ended by calling exit with exit_status. signaled: a signal (term_signal)
  // ended it. timed_out: the time limit passed and the group was killed. hung_up: the peer of
  // hangup_fd went away and the group was killed.
  bool exited = false;
  int exit_status = -1;
  bool signaled = false;
  int term_signal = 0;
  bool timed_out = false;
  bool hung_up = false;
  // output holds what was captured (up to the cap); truncated says bytes were discarded.
  std::string output;
  bool truncated = false;

  // ExitCode is the exit status when the child exited on its own, else -1 (failed start,
  // signal, time limit, or a hang-up).
  int ExitCode() const { return exited && !timed_out && !hung_up ? exit_status : -1; }
  // Failure names why the run did not end with status 0 ("" when it did): the start error,
  // "exit status N", "killed by signal N", "timed out" or "client gone".
  std::string Failure() const;
};

// RunProcess runs argv[0] (a path; no search) with argv and waits for it as ProcessOptions says.
// An empty argv fails to start.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// LookPath finds an executable named name in the directories of PATH, in order. Only absolute
// entries are searched: an empty entry and a relative one (".", "bin") would make the answer
// depend on the current directory, where anyone able to write there could plant a program of
// that name, so they are skipped. A name holding a slash is checked as it is. The error is
// "exec: \"<name>\": executable file not found in $PATH".
Result<std::string> LookPath(std::string_view name);

}  // namespace vellicor::base
