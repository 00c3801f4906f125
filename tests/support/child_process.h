#pragma once

// Running the vellicor binary (or any program) as a child process in tests: a one-shot run that
// captures both output streams and the exit status, and a long-running child whose output is
// collected in the background and which is killed when the handle goes away. Programs are
// started with posix_spawn, never through a shell.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vellicor::testsupport {

// EnvChanges edits the inherited environment: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// RunResult is how a finished child ended: its exit status (128 + signal number when a signal
// ended it, -1 when it could not be started or ran past its limit) and what it wrote.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Run starts argv[0] (a path) with argv, waits at most `limit` for it to end (then kills it)
// and returns its status and output. cwd empty keeps the current directory.
RunResult Run(const std::vector<std::string>& argv, const EnvChanges& env = {},
              const std::string& cwd = "", std::chrono::seconds limit = std::chrono::seconds(60));

// Child is a running program. Its standard output and error are read on a thread of their own.
// Thread safety: every method may be called from any thread.
class Child {
 public:
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv,
                                      const EnvChanges& env = {}, const std::string& cwd = "");
  ~Child();  // kills the child (SIGKILL) if it still runs, and reaps it

  // WaitOutput waits until standard output contains needle (true) or the child has ended or
  // the limit has passed (false).
  bool WaitOutput(std::string_view needle,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Wait waits for the child to end and returns its status as in RunResult, or nullopt when the
  // limit passes first.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Running is true until the child has ended.
  bool Running();
  // Kill sends SIGKILL and reaps the child.
  void Kill();

  std::string Out();
  std::string Err();
  int pid() const { return pid_; }

 private:
  Child() = default;
  void ReadLoop(int outFd, int errFd);

  int pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool ended_ = false;
  int status_ = -1;
};

// FreePort returns a TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// WaitForPort waits until 127.0.0.1:port accepts a connection or the limit passes.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace vellicor::testsupport
