#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/quote.h"

extern char** environ;

namespace vellicor::base {

namespace {

using Clock = std::chrono::steady_clock;

// Fd closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// PidFd returns a descriptor that polls readable when pid ends, or -1 where the kernel has none.
int PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

void Record(int status, ProcessResult& r) {
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signaled = true;
    r.term_signal = WTERMSIG(status);
  }
}

// Reap waits for pid without blocking (block=false) or until it ends; true once reaped.
bool Reap(pid_t pid, bool block, ProcessResult& r) {
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (got == pid) {
      Record(status, r);
      return true;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return true;  // ECHILD: nothing left to wait for
  }
}

}  // namespace

std::string ProcessResult::Failure() const {
  if (!started) return start_error;
  if (timed_out) return "timed out";
  if (hung_up) return "client gone";
  if (signaled) return "killed by signal " + std::to_string(term_signal);
  if (exited && exit_status != 0) return "exit status " + std::to_string(exit_status);
  return "";
}

namespace {

// Spawn starts argv[0] in a process group of its own, its output going to write_end; the
// error is the system's text for why it could not start.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const ProcessOptions& opts,
                    int write_end) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, write_end, 1);
  if (opts.capture_stderr) {
    posix_spawn_file_actions_adddup2(&fa, write_end, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  // The child leads a process group of its own, so a time limit reaches its children too, and
  // starts with default signal handling and an empty mask whatever the caller has set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  argp.reserve(args.size() + 1);
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argp[0], &fa, &attr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::strerror(rc));
  return pid;
}

// Keep appends the m bytes read to the output, up to the cap; the rest is discarded.
void Keep(const char* buf, size_t m, size_t cap, ProcessResult& r) {
  size_t room = r.output.size() < cap ? cap - r.output.size() : 0;
  size_t keep = std::min(room, m);
  r.output.append(buf, keep);
  if (keep < m) r.truncated = true;
}

// Collect reads the child's output until the pipe closes and the child has ended, the deadline
// (when limited) passes or the watched peer hangs up, then kills the group if it still runs
// and reaps the child.
void Collect(pid_t pid, Fd& read_end, const ProcessOptions& opts, bool limited,
             Clock::time_point deadline, ProcessResult& r) {
  Fd pid_fd(PidFd(pid));
  bool reaped = false;
  bool pipe_open = true;
  char buf[65536];
  while (pipe_open || !reaped) {
    int wait = -1;
    if (limited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        r.timed_out = true;
        break;
      }
      wait = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd fds[3];
    int n = 0;
    int pipe_idx = -1, pid_idx = -1, hangup_idx = -1;
    if (opts.hangup_fd >= 0) {
      // POLLIN is not asked for: a client sending more (a pipelined request) is no hang-up.
      hangup_idx = n;
      fds[n++] = {opts.hangup_fd, POLLRDHUP, 0};
    }
    if (pipe_open) {
      pipe_idx = n;
      fds[n++] = {read_end.get(), POLLIN, 0};
    }
    if (!reaped) {
      if (pid_fd.get() >= 0) {
        pid_idx = n;
        fds[n++] = {pid_fd.get(), POLLIN, 0};
      } else if (wait < 0 || wait > 20) {
        wait = 20;  // no process descriptor: look for the child's end now and then
      }
    }
    int got = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (hangup_idx >= 0 && fds[hangup_idx].revents != 0) {
      r.hung_up = true;
      break;
    }
    if (pipe_idx >= 0 && fds[pipe_idx].revents != 0) {
      ssize_t m = ::read(read_end.get(), buf, sizeof buf);
      if (m < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (m <= 0) {
        pipe_open = false;
        read_end.Close();
      } else {
        Keep(buf, static_cast<size_t>(m), opts.output_cap, r);
      }
    }
    if (!reaped && (pid_idx < 0 || fds[pid_idx].revents != 0)) reaped = Reap(pid, false, r);
  }
  if (r.timed_out || r.hung_up || !reaped) {
    // The group id is the child's pid; it stays valid while the child is unreaped.
    ::kill(-pid, SIGKILL);
    if (!reaped) Reap(pid, true, r);
  }
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  ProcessResult r;
  if (argv.empty() || argv[0].empty()) {
    r.start_error = "no program";
    return r;
  }
  const bool limited = opts.limit.count() > 0;
  const Clock::time_point deadline = Clock::now() + (limited ? opts.limit : Clock::duration{});

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    r.start_error = std::strerror(errno);
    return r;
  }
  Fd read_end(p[0]);
  Fd write_end(p[1]);
  auto pid = Spawn(argv, opts, write_end.get());
  write_end.Close();
  if (!pid) {
    r.start_error = pid.error();
    return r;
  }
  r.started = true;
  Collect(*pid, read_end, opts, limited, deadline, r);
  return r;
}

Result<std::string> LookPath(std::string_view name) {
  auto executable = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  const std::string fail = "exec: " + Quote(name) + ": executable file not found in $PATH";
  if (name.empty()) return std::unexpected(fail);
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (executable(p)) return p;
    return std::unexpected("exec: " + Quote(name) + ": not an executable file");
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env == nullptr ? std::string_view() : std::string_view(env);
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string_view dir = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (dir.starts_with('/')) {
      std::string candidate(dir);
      candidate.push_back('/');
      candidate.append(name);
      if (executable(candidate)) return candidate;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::unexpected(fail);
}

}  // namespace vellicor::base
