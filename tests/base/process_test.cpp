#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vellicor::base {
namespace {

using std::chrono::milliseconds;

// PlainFile is a file without any execute permission.
std::string PlainFile() {
  std::string path = ::testing::TempDir() + "plain-file";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("data\n", f);
  std::fclose(f);
  chmod(path.c_str(), 0644);
  return path;
}

ProcessResult Sh(const std::string& script, ProcessOptions opts = {}) {
  return RunProcess({"/bin/sh", "-c", script}, opts);
}

TEST(RunProcess, CapturesBothStreamsInOrderAndStatus) {
  struct Case {
    std::string script;
    std::string output;
    int exitCode;
    std::string failure;
  } cases[] = {
      {"echo one; echo two >&2; echo three", "one\ntwo\nthree\n", 0, ""},
      {"printf x; exit 3", "x", 3, "exit status 3"},
      {"true", "", 0, ""},
      {"kill -TERM $$", "", -1, "killed by signal 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = Sh(c.script);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.ExitCode(), c.exitCode);
    EXPECT_EQ(r.Failure(), c.failure);
  }
}

TEST(RunProcess, StartFailuresAreReportedNotRun) {
  auto missing = RunProcess({"/nonexistent/tool", "--version"});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.start_error, "No such file or directory");
  EXPECT_EQ(missing.ExitCode(), -1);

  std::string plain = PlainFile();
  auto notExec = RunProcess({plain});
  EXPECT_FALSE(notExec.started);
  EXPECT_EQ(notExec.start_error, "Permission denied");

  EXPECT_FALSE(RunProcess({}).started);
  EXPECT_FALSE(Sh("true", {.dir = "/nonexistent-dir", .limit = {}}).started);
}

TEST(RunProcess, WorkingDirectoryAndDiscardedStderr) {
  auto r = Sh("pwd; echo hidden >&2", {.dir = "/tmp", .limit = {}, .capture_stderr = false});
  EXPECT_EQ(r.output, "/tmp\n");
}

TEST(RunProcess, TimeLimitKillsTheWholeGroupAndKeepsOutputSoFar) {
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open after its parent is gone; the limit still ends the
  // run, and the group kill takes the grandchild with it.
  auto r = Sh("echo started; (sleep 30; echo late) & echo $! ; wait",
              {.dir = "", .limit = milliseconds(500)});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.ExitCode(), -1);
  EXPECT_EQ(r.Failure(), "timed out");
  ASSERT_EQ(r.output.rfind("started\n", 0), 0u) << r.output;
  EXPECT_LT(took, std::chrono::seconds(10));
  int grandchild = std::atoi(r.output.substr(8).c_str());
  ASSERT_GT(grandchild, 0);
  // The grandchild was killed (and reaped by init): give the kernel a moment.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = kill(grandchild, 0) != 0;
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone);

  auto orphanPipe = Sh("(sleep 30) & echo parent done", {.dir = "", .limit = milliseconds(500)});
  EXPECT_TRUE(orphanPipe.timed_out);
  EXPECT_EQ(orphanPipe.output, "parent done\n");
}

TEST(RunProcess, OutputBeyondTheCapIsDiscardedWithoutBlocking) {
  auto r = Sh("head -c 300000 /dev/zero; echo end >&2",
              {.dir = "", .limit = {}, .capture_stderr = true, .output_cap = 1000});
  EXPECT_EQ(r.ExitCode(), 0);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.output.size(), 1000u);
}

TEST(LookPath, SearchesPathAndChecksSlashedNames) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->back(), 'h');
  EXPECT_EQ(LookPath("/bin/sh").value_or(""), "/bin/sh");
  EXPECT_EQ(LookPath("no-such-tool-xyz").error(),
            "exec: \"no-such-tool-xyz\": executable file not found in $PATH");
  EXPECT_FALSE(LookPath(PlainFile()).has_value());
}

TEST(LookPath, OnlyAbsoluteEntriesAreSearched) {
  // A program of the name sits in the current directory and in a relative "bin" below it.
  const std::string dir = ::testing::TempDir() + "lookpath-cwd";
  std::filesystem::create_directories(dir + "/bin");
  for (const std::string& p : {dir + "/lp-tool", dir + "/bin/lp-tool"}) {
    FILE* f = std::fopen(p.c_str(), "w");
    std::fputs("#!/bin/sh\n", f);
    std::fclose(f);
    chmod(p.c_str(), 0755);
  }
  const std::string cwd = std::filesystem::current_path();
  const char* was = std::getenv("PATH");
  const std::string saved = was == nullptr ? "" : was;
  ASSERT_EQ(chdir(dir.c_str()), 0);
  struct Case {
    std::string path, found;
  } cases[] = {
      {"", ""},
      {":", ""},
      {"/usr/bin:/bin:", ""},
      {":/usr/bin", ""},
      {"/usr/bin::/bin", ""},
      {".", ""},
      {"bin", ""},
      {"./bin:bin/", ""},
      {"bin:" + dir + "/bin", dir + "/bin/lp-tool"},
      {"::" + dir, dir + "/lp-tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    setenv("PATH", c.path.c_str(), 1);
    auto got = LookPath("lp-tool");
    EXPECT_EQ(got.value_or(""), c.found);
    if (c.found.empty()) {
      EXPECT_EQ(got.error(), "exec: \"lp-tool\": executable file not found in $PATH");
    }
  }
  setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(RunProcess, HangupOfTheWatchedPeerKillsTheGroup) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Data from the peer is no hang-up: the run ends on its own.
  ASSERT_EQ(write(sv[1], "more", 4), 4);
  ProcessOptions opts;
  opts.hangup_fd = sv[0];
  ProcessResult r = Sh("echo ok", opts);
  EXPECT_EQ(r.ExitCode(), 0);
  EXPECT_FALSE(r.hung_up);
  EXPECT_EQ(r.output, "ok\n");

  // The peer goes away while a run without a time limit waits on a background child that
  // holds the output open: both are killed and the run ends at once.
  const std::string pidFile = ::testing::TempDir() + "hangup-pid";
  std::remove(pidFile.c_str());
  std::thread closer([&] {
    for (int i = 0; i < 500 && !std::filesystem::exists(pidFile); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    close(sv[1]);
  });
  r = Sh("echo before; sleep 60 & echo $! > " + pidFile + "; wait", opts);
  closer.join();
  EXPECT_TRUE(r.hung_up);
  EXPECT_EQ(r.ExitCode(), -1);
  EXPECT_EQ(r.Failure(), "client gone");
  EXPECT_EQ(r.output, "before\n");
  FILE* f = std::fopen(pidFile.c_str(), "r");
  ASSERT_NE(f, nullptr);
  int bg = 0;
  ASSERT_EQ(std::fscanf(f, "%d", &bg), 1);
  std::fclose(f);
  // The background sleep was in the group: it is gone (or a zombie of its reaper) soon.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = kill(bg, 0) != 0;
    if (!gone) {
      FILE* st = std::fopen(("/proc/" + std::to_string(bg) + "/stat").c_str(), "r");
      char buf[512] = {};
      if (st != nullptr) {
        (void)!std::fread(buf, 1, sizeof buf - 1, st);
        std::fclose(st);
      }
      const char* paren = std::strrchr(buf, ')');
      gone = paren != nullptr && paren[1] == ' ' && paren[2] == 'Z';
    }
    if (!gone) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(gone);
  close(sv[0]);
}

}  // namespace
}  // namespace vellicor::base
