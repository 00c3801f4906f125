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
  bool captureStderr = true;
  size_t outputCap = kProcessOutputCap;
};

struct ProcessResult {
  // started is false when the program could not be started; startError then names why
  // (the system's text for the error, e.g. "No such file or directory").
  bool started = false;
  std::string startError;
  // exited: the child ended by calling exit with exitStatus. signaled: a signal (termSignal)
  // ended it. timedOut: the time limit passed and the group was killed.
  bool exited = false;
  int exitStatus = -1;
  bool signaled = false;
  int termSignal = 0;
  bool timedOut = false;
  // output holds what was captured (up to the cap); truncated says bytes were discarded.
  std::string output;
  bool truncated = false;

  // ExitCode is the exit status when the child exited on its own, else -1 (failed start,
  // signal, or time limit).
  int ExitCode() const { return exited && !timedOut ? exitStatus : -1; }
  // Failure names why the run did not end with status 0 ("" when it did): the start error,
  // "exit status N", "killed by signal N" or "timed out".
  std::string Failure() const;
};

// RunProcess runs argv[0] (a path; no search) with argv and waits for it as ProcessOptions says.
// An empty argv fails to start.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// LookPath finds an executable named name in the directories of PATH (an empty entry means the
// current directory); a name holding a slash is checked as it is. The error is
// "exec: \"<name>\": executable file not found in $PATH".
base::Result<std::string> LookPath(std::string_view name);

}  // namespace vellicor::base
