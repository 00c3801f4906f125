// The enforcement daemon run as users run it: the real binary on a loopback port in front of a
// stand-in enforcement tool, over real HTTP.

#include "daemon/daemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "protocol/json.h"
#include "support/child_process.h"
#include "support/http_conn.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"

namespace vellicor::daemon {
namespace {

using protocol::Json;
using testsupport::EnvChanges;
using testsupport::HttpAnswer;
using testsupport::HttpDo;
using testsupport::StripLogPrefixes;
using Lines = std::vector<std::string>;

// A token with multi-byte characters, so a difference inside one can be tested.
const std::string kToken = "d\xc3\xa6mon-t\xc3\xb8ken-\xe2\x9c\x93-0123456789abcdef";

using testsupport::TempDir;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be read yields an empty string, so a removed tool log reads as zero lines.
std::string ReadText(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : std::string();
}

// Splits on line feeds; a final line feed adds no empty line.
Lines ReadLines(const std::string& path) {
  Lines out;
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// DaemonProcess is one running `vellicor daemon` with a policy in a directory of its own and
// the stand-in tool logging its runs.
struct DaemonProcess {
  TempDir dir;
  // Default initialisers run in declaration order, so dir must stay declared before the paths
  // built from it.
  std::string policy = dir / "policy/brovask.policy.toml";
  // The tool appends one line here per invocation, and tests read it to see whether and how the
  // tool ran.
  std::string toolLog = dir / "tool.log";
  std::unique_ptr<testsupport::Child> child;
  // Zero until Start picks a port.
  int port = 0;

  DaemonProcess() {
    std::filesystem::create_directory(dir / "policy");
    // Later tests expect the tool to deny the rm and fs.delete rules written here.
    WriteText(policy, "# stand-in policy\ndeny rm\ndeny fs.delete\n");
  }

  // try_emplace keeps any value the caller set, so a test can point the tool elsewhere or unset it
  // with nullopt.
  EnvChanges Env(EnvChanges env = {}) const {
    env.try_emplace("BROVASK_BIN", BROVASK_STANDIN);
    env.try_emplace("BROVASK_STANDIN_LOG", toolLog);
    return testsupport::VellicorEnv(std::move(env));
  }

  // Start runs the daemon and waits until it accepts connections; false (with the reason in
  // *why) when it ended first.
  bool Start(const Lines& extra, EnvChanges env, std::string* why) {
    // A port found free can be taken before the daemon binds it, so a start that dies with an "in
    // use" error is retried on a new port, up to five times.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = testsupport::FreePort();
      Lines argv = {VELLICOR_BINARY, "daemon", "-addr", "127.0.0.1:" + std::to_string(port),
                    "-policy",       policy};
      argv.insert(argv.end(), extra.begin(), extra.end());
      child = testsupport::Child::Start(argv, Env(env), dir.path());
      if (!child) return false;
      // Each wait lasts at most 200 ms; the loop ends as soon as the port accepts or the process
      // exits.
      while (child->Running()) {
        if (testsupport::WaitForPort(port, std::chrono::milliseconds(200))) return true;
      }
      *why = "daemon ended: " + child->Err();
      // Any other start failure is final.
      if (child->Err().find("in use") == std::string::npos) return false;
    }
    return false;
  }

  HttpAnswer Do(std::string_view method, std::string_view target, std::string_view body = "",
                testsupport::Headers headers = {{"Authorization", "Bearer " + kToken}}) const {
    // A transport failure is recorded and an empty answer returned, so the caller's status checks
    // fail instead of reading a missing value.
    auto a = HttpDo(port, method, target, headers, body);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error());
    return a ? *a : HttpAnswer{};
  }

  Json DoJSON(std::string_view method, std::string_view target, const Json& body) const {
    // A null body is sent as an empty body.
    HttpAnswer a = Do(method, target, body.is_null() ? "" : protocol::Marshal(body));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    auto v = protocol::ParseJSON(a.body);
    EXPECT_TRUE(v.has_value()) << a.body;
    if (!v) return Json();
    // Compact, keys in ascending byte order, no final line feed.
    EXPECT_EQ(protocol::Marshal(protocol::SortedObject(*v)), a.body);
    return *v;
  }

  Json Execute(const Json& req) const { return DoJSON("POST", "/execute", req); }
};

// One daemon shared by the tests that do not restart it.
class DaemonTest : public testing::Test {
 protected:
  // On a failed start d_ is left null, and SetUp then fails each test instead of dereferencing it.
  static void SetUpTestSuite() {
    d_ = new DaemonProcess();
    std::string why;
    if (!d_->Start({}, {{"VELLICOR_DAEMON_TOKEN", kToken}}, &why)) {
      delete d_;
      d_ = nullptr;
      FAIL() << why;
    }
  }
  static void TearDownTestSuite() {
    delete d_;
    d_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(d_, nullptr); }

  static DaemonProcess* d_;
};
DaemonProcess* DaemonTest::d_ = nullptr;

// Every plain refusal is the message plus a line feed, sent with the UTF-8 text type and nosniff.
void ExpectPlain(const HttpAnswer& a, int status, const std::string& message) {
  EXPECT_EQ(a.status, status);
  EXPECT_EQ(a.body, message + "\n");
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
}

// Encodes every byte, letters included, so 'd' becomes %64; the daemon must unescape the whole
// query value to match it.
std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

TEST_F(DaemonTest, OnlyTheExactTokenPassesAndRefusalsRunNoTool) {
  std::string wrongByte = kToken;
  // kToken starts with one ASCII byte, so bytes 1 and 2 form the two-byte character; flipping a
  // low bit changes that character without changing the length.
  wrongByte[2] ^= 0x01;  // the second byte of the two-byte character
  const std::string shorter = kToken.substr(0, kToken.size() - 1);
  const std::string longer = kToken + "x";
  // A Bearer header with a non-empty token decides alone, even against a right query value. A
  // Basic or empty Bearer header falls back to the query, where the first token parameter counts.
  // The scheme is case sensitive, and exactly one blank may follow it.
  struct Case {
    std::string name;
    testsupport::Headers headers;
    std::string query;
    int status;
  } cases[] = {
      {"bearer header", {{"Authorization", "Bearer " + kToken}}, "", 200},
      {"query parameter", {}, "?token=" + PercentEncode(kToken), 200},
      {"query among others", {}, "?a=1&token=" + PercentEncode(kToken) + "&token=x", 200},
      {"basic header, right query",
       {{"Authorization", "Basic dXNlcjpwYXNz"}},
       "?token=" + PercentEncode(kToken),
       200},
      {"bare bearer, right query",
       {{"Authorization", "Bearer "}},
       "?token=" + PercentEncode(kToken),
       200},
      {"basic header, wrong query", {{"Authorization", "Basic dXNlcjpwYXNz"}}, "?token=nope", 401},
      {"no token", {}, "", 401},
      {"empty query token", {}, "?token=", 401},
      {"lower-case scheme", {{"Authorization", "bearer " + kToken}}, "", 401},
      {"two blanks", {{"Authorization", "Bearer  " + kToken}}, "", 401},
      {"one byte short", {{"Authorization", "Bearer " + shorter}}, "", 401},
      {"one byte long", {{"Authorization", "Bearer " + longer}}, "", 401},
      {"one byte inside a character", {{"Authorization", "Bearer " + wrongByte}}, "", 401},
      {"header wins over query",
       {{"Authorization", "Bearer " + wrongByte}},
       "?token=" + PercentEncode(kToken),
       401},
  };
  // Removed so that afterwards the log holds only lines from this loop: each accepted /health runs
  // the tool once, and each run logs "version".
  std::filesystem::remove(d_->toolLog);
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = d_->Do("GET", "/health" + c.query, "", c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 401) ExpectPlain(a, 401, "unauthorized");
    if (c.status == 200) ++accepted;
  }
  // Every refused request was answered before the tool ran.
  EXPECT_EQ(ReadLines(d_->toolLog), Lines(accepted, "version"));
}

TEST_F(DaemonTest, HealthReportsToolVersionAndPolicyDigest) {
  // /health answers every method, even an unknown one.
  for (const char* method : {"GET", "POST", "BREW"}) {
    SCOPED_TRACE(method);
    Json h = d_->DoJSON(method, "/health", nullptr);
    // arch is copied from the answer itself, so it is only checked below, on x86-64. The digest is
    // the SHA-256 of the policy file as it is on disk.
    EXPECT_EQ(h, Json::parse(R"({"arch":")" + std::string(h.value("arch", "")) +
                             R"(","brovask":"brovask-standin 1.0.0","level":"full","ok":true,)"
                             R"("os":"linux","policy_sha256":")" +
                             base::Sha256Hex(ReadText(d_->policy)) + R"("})"));
#if defined(__x86_64__)
    EXPECT_EQ(h["arch"], "amd64");
#endif
  }
}

// On known paths the token is checked before the method, so a bad token gets 401 where a good one
// gets 405. Unknown paths, including one with a trailing slash, give 404 whatever the token.
TEST_F(DaemonTest, RoutingAndMethods) {
  const testsupport::Headers bad = {{"Authorization", "Bearer nope"}};
  struct Case {
    std::string method, path;
    bool authed;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/execute", true, 405, "method not allowed\n"},
      {"GET", "/execute", false, 401, "unauthorized\n"},
      {"PUT", "/check", true, 405, "method not allowed\n"},
      {"GET", "/check", false, 401, "unauthorized\n"},
      {"DELETE", "/policy", true, 405, "method not allowed\n"},
      {"DELETE", "/policy", false, 401, "unauthorized\n"},
      {"GET", "/health/", true, 404, "404 page not found\n"},
      {"GET", "/", true, 404, "404 page not found\n"},
      {"GET", "/v1/health", false, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.authed ? " authed" : " bad token"));
    HttpAnswer a = c.authed ? d_->Do(c.method, c.path) : d_->Do(c.method, c.path, "", bad);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(DaemonTest, BodyRefusals) {
  // A single argument of kMaxBody bytes makes the body larger than kMaxBody, and that is refused
  // as invalid JSON.
  const std::string big = R"({"argv":[")" + std::string(daemon::kMaxBody, 'a') + R"("]})";
  // Wrong types (a string argv, a fractional timeout, a numeric cwd) count as invalid JSON, while
  // an absent, null or empty argv gives "argv required". /policy answers "content required" even
  // to malformed JSON.
  struct Case {
    std::string path, body;
    std::string message;
  } cases[] = {
      {"/execute", "", "invalid json"},
      {"/execute", "{", "invalid json"},
      {"/execute", "[]", "invalid json"},
      {"/execute", "nullx", "invalid json"},
      {"/execute", R"({"argv":"true"})", "invalid json"},
      {"/execute", R"({"argv":["true"],"timeout_sec":1.5})", "invalid json"},
      {"/execute", R"({"argv":["true"],"cwd":7})", "invalid json"},
      {"/execute", big, "invalid json"},
      {"/execute", "{}", "argv required"},
      {"/execute", "null", "argv required"},
      {"/execute", R"({"argv":[]})", "argv required"},
      {"/execute", R"({"argv":null})", "argv required"},
      {"/check", "{", "invalid json"},
      {"/check", R"({"tool":5})", "invalid json"},
      {"/check", R"({"args_json":"{}"})", "tool required"},
      {"/policy", "{", "content required"},
      {"/policy", R"({"content":5})", "content required"},
      {"/policy", R"({"content":""})", "content required"},
      {"/policy", "{}", "content required"},
  };
  // After all refusals the tool must not have run and the policy file must be unchanged.
  const std::string before = ReadText(d_->policy);
  std::filesystem::remove(d_->toolLog);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 60));
    ExpectPlain(d_->Do("POST", c.path, c.body), 400, c.message);
  }
  EXPECT_EQ(ReadLines(d_->toolLog), Lines{});
  EXPECT_EQ(ReadText(d_->policy), before);
}

TEST_F(DaemonTest, BodyIsTheFirstJSONValueWithKeysInAnyCase) {
  // What follows the first value is not read; keys match without regard to letter case.
  for (const std::string body :
       {R"({"argv":["echo","hi"]} trailing text)", R"(  {"ARGV":["echo","hi"]}{"argv":1})"}) {
    SCOPED_TRACE(body);
    HttpAnswer a = d_->Do("POST", "/execute", body);
    EXPECT_EQ(a.status, 200);
    // The policy does not deny echo, so the run exits 0 with the verdict allow.
    EXPECT_EQ(a.body, R"({"exit_code":0,"output":"hi\n","verdict":"allow"})");
  }
}

// Exit 0 maps to allow, 2 to deny and any other code to broken. A run killed by a signal, or one
// that cannot start in its directory or with a NUL argument, reports -1. Standard error is merged
// into the output in the order it was written.
TEST_F(DaemonTest, ExecuteVerdictsFollowTheExitCode) {
  TempDir work;
  struct Case {
    std::string name;
    Json req;
    int exitCode;
    std::string verdict, output;
  } cases[] = {
      {"exit 0",
       {{"argv", {"/bin/sh", "-c", "echo a; echo b >&2; echo c"}}},
       0,
       "allow",
       "a\nb\nc\n"},
      {"exit 2", {{"argv", {"/bin/sh", "-c", "echo no; exit 2"}}}, 2, "deny", "no\n"},
      {"exit 1", {{"argv", {"/bin/sh", "-c", "exit 1"}}}, 1, "broken", ""},
      {"exit 3", {{"argv", {"/bin/sh", "-c", "exit 3"}}}, 3, "broken", ""},
      {"denied by policy",
       {{"argv", {"/bin/rm", "-rf", work.path()}}},
       2,
       "deny",
       "denied: /bin/rm\n"},
      {"killed by a signal",
       {{"argv", {"/bin/sh", "-c", "echo x; kill -9 $$"}}},
       -1,
       "broken",
       "x\n"},
      {"working directory",
       {{"argv", {"pwd"}}, {"cwd", work.path()}},
       0,
       "allow",
       work.path() + "\n"},
      {"missing working directory", {{"argv", {"pwd"}}, {"cwd", work / "none"}}, -1, "broken", ""},
      {"argument holding NUL", {{"argv", {"echo", std::string("a\0b", 3)}}}, -1, "broken", ""},
      {"no time limit", {{"argv", {"echo", "<&>"}}, {"timeout_sec", -5}}, 0, "allow", "<&>\n"},
      {"huge time limit", {{"argv", {"true"}}, {"timeout_sec", INT64_MAX}}, 0, "allow", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = d_->Execute(c.req);
    EXPECT_EQ(r, Json({{"exit_code", c.exitCode}, {"output", c.output}, {"verdict", c.verdict}}));
  }
  // The policy denied the rm run, so the directory it named is still there.
  EXPECT_TRUE(std::filesystem::exists(work.path()));

  // Log fields are tab-separated: the tool gets exec, --policy, the policy path and --, then the
  // argv unchanged, so the empty argument shows as two tabs in a row.
  std::filesystem::remove(d_->toolLog);
  d_->Execute({{"argv", {"echo", "", "two words"}}});
  EXPECT_EQ(ReadLines(d_->toolLog),
            Lines{"exec\t--policy\t" + d_->policy + "\t--\techo\t\ttwo words"});
}

TEST_F(DaemonTest, TimeLimitKillsTheWholeGroupAndKeepsOutputSoFar) {
  TempDir work;
  const std::string pidFile = work / "pid";
  // The background sleep holds the output pipe open after its parent dies: only killing the
  // group ends the run.
  Json r = d_->Execute(
      {{"argv",
        {"/bin/sh", "-c", "echo before; sleep 60 & echo $! > " + pidFile + "; wait; echo never"}},
       {"timeout_sec", 1}});
  // The group is killed after one second; output printed before then is kept, and the run counts
  // as broken with -1.
  EXPECT_EQ(r, Json({{"exit_code", -1}, {"output", "before\n"}, {"verdict", "broken"}}));

  const std::string proc = "/proc/" + std::to_string(std::stoi(ReadText(pidFile)));
  // The state letter sits two bytes after the last ')' in the stat file, and rfind allows for a
  // ')' in the command name; an unreadable file counts as ended.
  auto alive = [&] {
    std::string stat = ReadText(proc + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  };
  // Allows up to ten seconds for the kill to take effect.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (alive() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(alive()) << "the background child outlived the time limit";
}

// kMarker is the JSON form of the line feed and the line that end a cut output.
constexpr size_t kMarker = std::string_view("\\n[output truncated]\\n").size();

TEST_F(DaemonTest, OutputBeyondTheCapIsDiscardedAndMarked) {
  HttpAnswer a =
      d_->Do("POST", "/execute",
             protocol::Marshal(
                 Json{{"argv", {"/bin/sh", "-c", "head -c 17000000 /dev/zero | tr '\\0' a"}}}));
  ASSERT_EQ(a.status, 200);
  auto v = protocol::ParseJSON(a.body);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["exit_code"], 0);
  EXPECT_EQ((*v)["verdict"], "allow");
  const std::string out = (*v)["output"];
  // Compared without printing 16 MiB on a failure.
  EXPECT_EQ(out.size(), kOutputCap - kMarker + 20);
  EXPECT_TRUE(out == std::string(kOutputCap - kMarker, 'a') + "\n[output truncated]\n");
}

TEST_F(DaemonTest, EscapedOutputIsCutSoTheAnswerStaysWithinTheCap) {
  // 100 MB of NUL bytes: each takes six bytes in the answer (\u0000).
  HttpAnswer a =
      d_->Do("POST", "/execute",
             protocol::Marshal(Json{{"argv", {"/bin/sh", "-c", "head -c 100000000 /dev/zero"}}}));
  ASSERT_EQ(a.status, 200);
  const std::string head = R"({"exit_code":0,"output":")";
  const std::string tail = R"(","verdict":"allow"})";
  // Each NUL takes six bytes, so the cut keeps (kOutputCap - 22) / 6 of them and the whole answer
  // stays within the cap plus the fixed JSON around the output.
  EXPECT_LE(a.body.size(), head.size() + kOutputCap + tail.size());
  auto v = protocol::ParseJSON(a.body);
  ASSERT_TRUE(v.has_value());
  const std::string out = (*v)["output"];
  EXPECT_EQ(out.size(), (kOutputCap - kMarker) / 6 + 20);
  EXPECT_TRUE(out == std::string((kOutputCap - kMarker) / 6, '\0') + "\n[output truncated]\n");
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// BoundOutput measures the cap in JSON-encoded bytes and keeps only whole characters. With 40 '<'
// at six bytes each, the cap of 240 is met exactly; with 41 (246 bytes), it keeps (240 - 22) / 6 =
// 36 of them, giving 216 + 22 = 238 bytes.
TEST(BoundOutputTest, CutsAtACharacterWithinTheCap) {
  // Eleven bytes that take different escapes, among them multi-byte characters, a byte that is not
  // valid UTF-8, a NUL, a line feed and a quote.
  const std::string mixed = std::string("a\0<\xe2\x80\xa8\xc3\xa6\xff\n\"", 11);
  // A truncated run gets the marker even when its text fits. When the kept text already ends in a
  // line feed, or nothing is kept, the marker's leading line feed is left out. With a cap of 31 +
  // 22, a two-byte character would overrun it, so only the 30 'x' stay.
  struct Case {
    std::string name, output;
    bool truncated;
    size_t cap;
    std::string want;
  } cases[] = {
      {"fits: unchanged", "plain\n", false, 6 + kMarker, "plain\n"},
      {"exactly the cap", std::string(40, '<'), false, 240, std::string(40, '<')},
      {"one byte over", std::string(41, '<'), false, 240,
       std::string((240 - kMarker) / 6, '<') + "\n[output truncated]\n"},
      {"captured in part", "abc", true, 100, "abc\n[output truncated]\n"},
      {"never inside a character", std::string(30, 'x') + Repeat("\xc3\xa6", 20), false,
       31 + kMarker, std::string(30, 'x') + "\n[output truncated]\n"},
      {"a line feed is not doubled", "ab\ncd", true, 4 + kMarker, "ab\n[output truncated]\n"},
      {"cap below the marker", "abc", true, 5, "[output truncated]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = c.output;
    BoundOutput(&out, c.truncated, c.cap);
    EXPECT_EQ(out, c.want);
  }
  // Every cap, on text with each kind of escape: the answer's JSON form never passes the cap
  // (once it can hold the marker) and the size matches the writer's.
  const std::string text = Repeat(mixed, 40);
  // EncodedTextSize counts the JSON bytes without the two quotes that Marshal adds.
  EXPECT_EQ(EncodedTextSize(text) + 2, protocol::Marshal(Json(text)).size());
  // Sweeps every cap from the marker size to past the full text's size, checking the bound and
  // that EncodedTextSize agrees with the writer on the cut text.
  for (size_t cap = kMarker; cap < EncodedTextSize(text) + 8; ++cap) {
    std::string out = text;
    BoundOutput(&out, false, cap);
    const size_t size = protocol::Marshal(Json(out)).size() - 2;
    ASSERT_LE(size, cap) << cap;
    ASSERT_EQ(size, EncodedTextSize(out));
  }
}

// The tool gets six arguments: check, --policy, the policy path, --, the tool name and the
// argument JSON, where an empty one is kept as an empty argument. The policy denies fs.delete,
// with exit code 2.
TEST_F(DaemonTest, CheckPassesSixArgumentsAndMapsThePolicy) {
  struct Case {
    std::string tool, args;
    int exitCode;
    std::string verdict;
  } cases[] = {
      {"fs.read", "", 0, "allow"},
      {"fs.delete", R"({"path":"/"})", 2, "deny"},
  };
  std::filesystem::remove(d_->toolLog);
  Lines log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Json r = d_->DoJSON("POST", "/check", {{"tool", c.tool}, {"args_json", c.args}});
    EXPECT_EQ(r, Json({{"exit_code", c.exitCode},
                       {"output", c.verdict + " " + c.tool + " " + c.args + "\n"},
                       {"verdict", c.verdict}}));
    log.push_back("check\t--policy\t" + d_->policy + "\t--\t" + c.tool + "\t" + c.args);
  }
  EXPECT_EQ(ReadLines(d_->toolLog), log);
}

// Holder is a client that has sent /execute and waits for the answer on its own connection.
struct Holder {
  // Resetting it closes the connection, which the daemon sees as the client leaving.
  std::unique_ptr<testsupport::HttpConn> conn;
};

// Writes the request by hand and returns without reading the answer, so the run stays in progress
// until the Holder is dropped; a failed connect gives an empty Holder.
Holder SendExecute(int port, const Json& req) {
  auto conn = testsupport::HttpConn::Connect(port);
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error());
  if (!conn) return {};
  const std::string body = protocol::Marshal(req);
  auto sent = (*conn)->SendRaw(
      "POST /execute HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(sent.has_value());
  return Holder{std::move(*conn)};
}

// WaitLines waits until the file at path has n lines.
bool WaitLines(const std::string& path, size_t n) {
  // Polls every 10 ms for up to 20 seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadLines(path).size() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Alive tells whether pid still runs (a zombie waiting for its reaper counts as ended).
bool Alive(int pid) {
  // A missing process reads as an empty file and counts as ended.
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// WaitEnded waits until none of pids runs.
bool WaitEnded(const std::vector<int>& pids) {
  // One deadline covers all the pids, not one deadline per pid.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int pid : pids) {
    while (Alive(pid)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

// WaitOneEnded waits until at least one of pids has ended.
bool WaitOneEnded(const std::vector<int>& pids) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Loops while every pid is still alive.
  while (std::all_of(pids.begin(), pids.end(), Alive)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<int> Pids(const std::string& path) {
  std::vector<int> out;
  // One process id per line, as the shell commands write them.
  for (const auto& line : ReadLines(path)) out.push_back(std::stoi(line));
  return out;
}

TEST_F(DaemonTest, VanishedClientEndsItsRunAndTheRunsChildren) {
  TempDir work;
  const std::string pids = work / "pids";
  // No time limit; a background child holds the output open after its parent.
  Holder h = SendExecute(
      d_->port,
      {{"argv",
        {"/bin/sh", "-c", "sleep 300 & echo $! >> " + pids + "; echo $$ >> " + pids + "; wait"}}});
  // The shell appends the background sleep's pid and then its own, so two lines mean both are
  // running.
  ASSERT_TRUE(WaitLines(pids, 2));
  const std::vector<int> started = Pids(pids);
  for (int pid : started) EXPECT_TRUE(Alive(pid)) << pid;
  h.conn.reset();  // the client goes away without reading its answer
  // Both the shell and its background sleep must end, so dropping the client ends every process of
  // the run, not only the one the daemon started.
  EXPECT_TRUE(WaitEnded(started)) << "a run outlived its client";
  // The daemon goes on serving.
  EXPECT_EQ(d_->Execute({{"argv", {"echo", "after"}}})["output"], "after\n");
}

TEST_F(DaemonTest, RunsBeyondTheLimitAreRefusedUntilOneEnds) {
  TempDir work;
  const std::string pids = work / "pids";
  std::vector<Holder> holders;
  // Fills every run slot with a run that sleeps for five minutes, each held open by its own
  // connection.
  for (int i = 0; i < kMaxRuns; ++i) {
    holders.push_back(SendExecute(
        d_->port, {{"argv", {"/bin/sh", "-c", "echo $$ >> " + pids + "; exec sleep 300"}}}));
  }
  ASSERT_TRUE(WaitLines(pids, kMaxRuns));

  std::filesystem::remove(d_->toolLog);
  const std::string busy = std::string(kBusy);
  for (const auto& [path, body] :
       std::vector<std::pair<std::string, std::string>>{{"/execute", R"({"argv":["true"]})"},
                                                        {"/check", R"({"tool":"fs.read"})"},
                                                        {"/health", ""}}) {
    SCOPED_TRACE(path);
    // With all slots taken, /health is refused too, as it runs the tool; each refusal is a 503
    // with the busy text and Retry-After 1.
    HttpAnswer a = d_->Do("POST", path, body);
    ExpectPlain(a, 503, busy);
    EXPECT_EQ(a.Header("Retry-After"), "1");
  }
  // Refusals that need no run still come first.
  ExpectPlain(d_->Do("POST", "/execute", "{}"), 400, "argv required");
  EXPECT_EQ(ReadLines(d_->toolLog), Lines{}) << "a refused request ran the tool";

  // One client leaves: its place is free again. The runs wrote their ids in the order they
  // started, which need not be the order the clients connected in.
  const std::vector<int> started = Pids(pids);
  // The run of the first connection need not have the first pid, so the wait is for any of them to
  // end.
  holders.front().conn.reset();
  ASSERT_TRUE(WaitOneEnded(started));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  HttpAnswer a;
  // Retries while the answer is 503, up to 20 seconds, so a slot freed a little after its process
  // ended still lets the request through.
  do {
    a = d_->Do("POST", "/execute", R"({"argv":["echo","in"]})");
  } while (a.status == 503 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"exit_code":0,"output":"in\n","verdict":"allow"})");
  // Closing the remaining connections ends their runs, which the final wait checks.
  holders.clear();
  EXPECT_TRUE(WaitEnded(started));
}

// Tests that change the policy run on a daemon of their own.
class PolicyTest : public testing::Test {
 protected:
  // Each test gets a fresh daemon and policy file, because these tests rewrite the policy.
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(d_.Start({}, {{"VELLICOR_DAEMON_TOKEN", kToken}}, &why)) << why;
  }
  DaemonProcess d_;
};

TEST_F(PolicyTest, ReplaceThenReadAndEnforce) {
  Json got = d_.DoJSON("GET", "/policy", nullptr);
  EXPECT_EQ(got, Json({{"content", ReadText(d_.policy)},
                       {"sha256", base::Sha256Hex(ReadText(d_.policy))}}));

  const std::string content = "deny echo\n# \xc3\xa6\n";
  const std::string sha = base::Sha256Hex(content);
  // A replacement answers with the new digest only; reading returns both content and digest, and
  // /health reports the same digest.
  EXPECT_EQ(d_.DoJSON("POST", "/policy", {{"content", content}}), Json({{"sha256", sha}}));
  EXPECT_EQ(d_.DoJSON("GET", "/policy", nullptr), Json({{"content", content}, {"sha256", sha}}));
  EXPECT_EQ(d_.DoJSON("GET", "/health", nullptr)["policy_sha256"], sha);
  EXPECT_EQ(ReadText(d_.policy), content);
  struct stat st;
  ASSERT_EQ(::stat(d_.policy.c_str(), &st), 0);
  // The rewritten policy file has mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The tool reads the new policy on its next run.
  EXPECT_EQ(d_.Execute({{"argv", {"echo", "x"}}})["verdict"], "deny");

  // Removed behind the daemon's back: reading fails, a replacement puts it back.
  std::filesystem::remove(d_.policy);
  ExpectPlain(d_.Do("GET", "/policy"), 500, "policy unreadable");
  EXPECT_EQ(d_.DoJSON("POST", "/policy", {{"content", "deny rm\n"}}),
            Json({{"sha256", base::Sha256Hex("deny rm\n")}}));
}

TEST_F(PolicyTest, ConcurrentReplacementsLeaveAConsistentFileAndDigest) {
  // Eight threads post six policies each, and every content has its own length of 1000 * (t + 1) +
  // i filler bytes, for example 3002 for thread 2, round 2.
  constexpr int kThreads = 8, kEach = 6;
  std::set<std::string> written;
  std::vector<std::thread> threads;
  // One failure list per thread, so the threads share no mutable container.
  std::vector<std::string> failures[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Different lengths, so a mixed-up write or digest cannot pass by chance.
        const std::string content = "deny tool-" + std::to_string(t) + "-" + std::to_string(i) +
                                    "\n" + std::string(1000 * (t + 1) + i, '#') + "\n";
        auto a = HttpDo(d_.port, "POST", "/policy", {{"Authorization", "Bearer " + kToken}},
                        protocol::Marshal(Json{{"content", content}}));
        // Each answer must carry the digest of exactly the content that request sent.
        if (!a || a->status != 200 ||
            a->body != protocol::Marshal(Json{{"sha256", base::Sha256Hex(content)}})) {
          failures[t].push_back(a ? std::to_string(a->status) + " " + a->body : a.error());
        }
      }
    });
  }
  // The set of all 48 contents is built on this thread while the posts run; the threads never
  // touch it.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      written.insert("deny tool-" + std::to_string(t) + "-" + std::to_string(i) + "\n" +
                     std::string(1000 * (t + 1) + i, '#') + "\n");
    }
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], std::vector<std::string>{});

  Json got = d_.DoJSON("GET", "/policy", nullptr);
  const std::string content = got["content"];
  // Whichever write came last, the file must hold one posted content whole, with a matching
  // digest.
  EXPECT_TRUE(written.count(content)) << content.substr(0, 40);
  EXPECT_EQ(got["sha256"], base::Sha256Hex(content));
  EXPECT_EQ(ReadText(d_.policy), content);
  // No temporary file is left behind.
  Lines names;
  for (const auto& e : std::filesystem::directory_iterator(d_.dir / "policy")) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, Lines{"brovask.policy.toml"});
}

// With no token from the option or the environment, the daemon makes one and prints it once as 64
// lowercase hex characters, followed by the start line.
TEST(DaemonStartTest, GeneratedTokenIsPrintedOnceAndNeverLogged) {
  DaemonProcess d;
  std::string why;
  ASSERT_TRUE(d.Start({}, {}, &why)) << why;
  ASSERT_TRUE(d.child->WaitOutput("(loopback only)\n"));
  const std::string out = d.child->Out();
  const std::string head = "daemon token (printed once, never logged again):\n";
  ASSERT_TRUE(out.starts_with(head)) << out;
  const std::string token = out.substr(head.size(), 64);
  EXPECT_EQ(out, head + token + "\nvellicord on 127.0.0.1:" + std::to_string(d.port) +
                     " (loopback only)\n");
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_EQ(d.Do("GET", "/health", "", {{"Authorization", "Bearer " + token}}).status, 200);
  // Only the generated token passes; the usual test token was never given to this daemon.
  EXPECT_EQ(d.Do("GET", "/health", "", {{"Authorization", "Bearer " + kToken}}).status, 401);
  d.child->Kill();
  // After the kill, standard error must not contain the token.
  EXPECT_EQ(d.child->Err().find(token), std::string::npos);
}

TEST(DaemonStartTest, GivenTokenPrintsOnlyTheStartLine) {
  // The token comes from the option, and the tool is found on the search path, its name
  // padded with white space in BROVASK_BIN resolving the same.
  const std::string dir = std::filesystem::path(BROVASK_STANDIN).parent_path();
  struct Case {
    std::string name;
    EnvChanges env;
  } cases[] = {
      {"search path", {{"BROVASK_BIN", std::nullopt}, {"PATH", dir + ":/usr/bin:/bin"}}},
      {"padded BROVASK_BIN", {{"BROVASK_BIN", std::string(" \t") + BROVASK_STANDIN + " \n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonProcess d;
    std::string why;
    ASSERT_TRUE(d.Start({"-token", kToken}, c.env, &why)) << why;
    ASSERT_TRUE(d.child->WaitOutput("(loopback only)\n"));
    // With a given token, nothing but the start line is printed.
    EXPECT_EQ(d.child->Out(),
              "vellicord on 127.0.0.1:" + std::to_string(d.port) + " (loopback only)\n");
    EXPECT_EQ(d.DoJSON("GET", "/health", nullptr)["brovask"], "brovask-standin 1.0.0");
  }
}

// Status 1 failures are logged lines, compared after their log prefixes are removed; status 2
// usage text goes to standard error without prefixes.
TEST(DaemonStartTest, FatalStartLinesAndUsage) {
  DaemonProcess d;  // only for its policy file and environment
  // The usage text. With the token set in the environment, -help adds a masked default in place of
  // the token.
  const std::string usage =
      "Usage of daemon:\n"
      "  -addr string\n    \tloopback listen address (default \"127.0.0.1:18901\")\n"
      "  -policy string\n    \trendered brovask.policy.toml path\n"
      "  -token string\n    \tAPI token (generated+printed when empty)";
  struct Case {
    std::string name;
    Lines args;
    EnvChanges env;
    int status;
    std::string err;
  } cases[] = {
      {"no policy", {}, {}, 1, "-policy is required (rendered brovask.policy.toml)"},
      {"every address",
       {"-policy", d.policy, "-addr", "0.0.0.0:18901"},
       {},
       1,
       "daemon: -addr must be a loopback address"},
      {"every address, no host",
       {"-policy", d.policy, "-addr", ":18901"},
       {},
       1,
       "daemon: -addr must be a loopback address"},
      {"no tool",
       {"-policy", d.policy},
       {{"BROVASK_BIN", " "}, {"PATH", d.dir.path()}},
       1,
       "brovask: exec: \"brovask\": executable file not found in $PATH (no enforcement, no "
       "daemon)"},
      {"missing policy",
       {"-policy", d.dir / "none", "-token", kToken},
       {},
       1,
       "daemon: policy read: open " + (d.dir / "none") + ": No such file or directory"},
      {"usage without env token", {"-h"}, {}, 2, usage + "\n"},
      {"usage masks env token",
       {"-help"},
       {{"VELLICOR_DAEMON_TOKEN", kToken}},
       2,
       usage + " (default \"****\")\n"},
      {"unknown option",
       {"-port", "1"},
       {},
       2,
       "flag provided but not defined: -port\n" + usage + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines argv = {VELLICOR_BINARY, "daemon"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run(argv, d.Env(c.env), d.dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");  // refused before a token would be generated and printed
    if (c.status == 1) {
      EXPECT_EQ(StripLogPrefixes(r.err), Lines{c.err});
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(DaemonStartTest, ToolIsNeverTakenFromTheCurrentDirectory) {
  // A program named like the tool sits in the daemon's working directory and below it; PATH
  // has empty and relative entries. None of them is searched: the daemon does not start.
  DaemonProcess d;
  const std::string marker = d.dir / "planted-ran";
  const std::string planted = "#!/bin/sh\necho x >> " + marker + "\nexit 0\n";
  std::filesystem::create_directory(d.dir / "bin");
  for (const std::string& path : {d.dir / "brovask", d.dir / "bin/brovask"}) {
    ASSERT_TRUE(base::WriteFileAtomic(path, planted, 0755).has_value());
  }
  // An empty PATH, empty entries from colons at either end or doubled, '.' and the relative bin
  // would all resolve against the working directory that holds the planted copies.
  for (const std::string path : {"", ":", "/usr/bin:/bin:", ".:bin", "/usr/bin::/bin"}) {
    SCOPED_TRACE("PATH=" + path);
    auto r = testsupport::Run({VELLICOR_BINARY, "daemon", "-policy", d.policy, "-token", kToken},
                              d.Env({{"BROVASK_BIN", std::nullopt}, {"PATH", path}}), d.dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(StripLogPrefixes(r.err),
              Lines{"brovask: exec: \"brovask\": executable file not found in $PATH (no "
                    "enforcement, no daemon)"});
  }
  // The planted script would have appended to the marker file had it run.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Loopback means a 127.x.x.x dotted quad, ::1 with or without brackets, or exactly localhost,
// always with a port, where 0 is allowed. Unspecified, private, link-local and shortened
// addresses, the IPv4-mapped unspecified address, names and a trailing dot are refused.
TEST(LoopbackAddressTest, OnlyLoopbackHosts) {
  struct Case {
    std::string addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:18901", true},     {"127.255.3.4:1", true},
      {"localhost:80", true},        {"[::1]:18901", true},
      {"::1:18901", true},           {"127.0.0.1:0", true},
      {"0.0.0.0:18901", false},      {":18901", false},
      {"[::]:18901", false},         {"10.0.0.1:80", false},
      {"128.0.0.1:80", false},       {"localhost.:80", false},
      {"example.com:80", false},     {"127.0.0.1", false},
      {"[::ffff:0.0.0.0]:1", false}, {"", false},
      {"127.1:80", false},           {"[fe80::1]:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(IsLoopbackAddress(c.addr), c.loopback);
  }
}

}  // namespace
}  // namespace vellicor::daemon
