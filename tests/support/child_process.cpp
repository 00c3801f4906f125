/*
 * Spawns a program with standard output and error on two pipes and standard input on /dev/null,
 * and gives the Child a reader thread that polls both pipes, appends what arrives to out_ and err_
 * under mu_, and wakes cv_ waiters. Once both pipes close, the thread waits for the process, reaps
 * it, records status_ and sets ended_; the other methods only read that state under the lock. The
 * destructor's Kill joins the reader, so the thread never outlives the Child it points to.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vellicor::testsupport {

namespace {

// Copies environ into a sorted map (skipping entries with no '='), then applies changes: a value
// overrides, nullopt erases. For example, {PATH: nullopt, X: "1"} yields no PATH and X=1, in name
// order.
std::vector<std::string> BuildEnv(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Exit codes pass through as they are, and a signal becomes 128 + its number (SIGKILL, 9, gives
// 137).
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

std::unique_ptr<Child> Child::Start(const std::vector<std::string>& argv, const EnvChanges& env,
                                    const std::string& cwd) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of spawned programs; the dup2 onto 1 and 2 makes
  // descriptors without the flag, so the child keeps those.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  std::vector<std::string> envs = BuildEnv(env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The copies give posix_spawn the mutable char* it takes, and they must live until it returns;
  // argv needs at least the program path, used without a PATH search.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write ends at once, or the reader would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return nullptr;
  }
  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->reader_ = std::thread([p = c.get(), o = outPipe[0], e = errPipe[0]] { p->ReadLoop(o, e); });
  return c;
}

void Child::ReadLoop(int outFd, int errFd) {
  // poll waits with no timeout; a retired descriptor is set to -1, which poll ignores, and open
  // counts how many remain.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A read of 0 (end of file) or an error other than EINTR retires that pipe.
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // Wait for the end without reaping, so Kill never signals a reused pid.
  siginfo_t info;
  // Closed pipes do not mean the process has exited. WNOWAIT waits for the exit but keeps the
  // process unreaped, so pid_ still names it while Kill may signal.
  while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(mu_);
  int st = 0;
  // The reap happens under mu_, the lock Kill holds while it checks ended_, so kill never targets
  // a reaped pid.
  waitpid(pid_, &st, 0);
  status_ = DecodeStatus(st);
  ended_ = true;
  cv_.notify_all();
}

Child::~Child() { Kill(); }

// SIGKILL normally closes the pipes and lets ReadLoop finish; join then waits for the reap.
void Child::Kill() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_ && pid_ > 0) kill(pid_, SIGKILL);
  }
  if (reader_.joinable()) reader_.join();
}

// ended_ stops the wait early; the outer find tells a match from an end or a timeout.
bool Child::WaitOutput(std::string_view needle, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    return out_.find(needle) != std::string::npos || ended_;
  }) && out_.find(needle) != std::string::npos;
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return ended_; })) return std::nullopt;
  return status_;
}

bool Child::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  return !ended_;
}

std::string Child::Out() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Child::Err() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

// A failed start or a timeout both give status -1; after a timeout, out and err still hold what
// was written before the Kill.
RunResult Run(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& cwd,
              std::chrono::seconds limit) {
  RunResult r;
  auto c = Child::Start(argv, env, cwd);
  if (!c) {
    r.err = "cannot start " + (argv.empty() ? std::string() : argv[0]);
    return r;
  }
  auto st = c->Wait(limit);
  c->Kill();
  r.status = st ? *st : -1;
  r.out = c->Out();
  r.err = c->Err();
  return r;
}

// Binding port 0 makes the kernel pick one, read back by getsockname; the socket closes before
// returning, so the port can be taken again. 0 means failure.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Tries a fresh socket every 20 ms until connect succeeds or the deadline passes.
bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace vellicor::testsupport
