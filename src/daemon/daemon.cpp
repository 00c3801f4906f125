#include "daemon/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/encoding.h"
#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "base/utf8.h"
#include "net/url.h"
#include "protocol/fields.h"

namespace vellicor::daemon {

namespace {

#if defined(__linux__)
constexpr std::string_view kOS = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#elif defined(__FreeBSD__)
constexpr std::string_view kOS = "freebsd";
#else
constexpr std::string_view kOS = "unknown";
#endif

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// A time limit beyond this many seconds (about 31 years) is held at it, so that turning it into
// a deadline cannot overflow the clock's range.
constexpr int64_t kMaxSeconds = 1'000'000'000;

// Bytes of the tool's version output kept for /health: a version is a line, and even all
// control bytes keep the answer small.
constexpr size_t kVersionCap = 64 << 10;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// FirstValue returns the text of the first JSON value in s (after leading white space), or
// nothing when s holds no complete value. It only finds the value's end; ParseJSON judges it.
std::optional<std::string_view> FirstValue(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i == s.size()) return std::nullopt;
  const size_t start = i;
  const char c = s[i];
  if (c == '{' || c == '[') {
    size_t depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      const char ch = s[i];
      if (in_string) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          in_string = false;
        }
      } else if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return s.substr(start, i + 1 - start);
      }
    }
    return std::nullopt;
  }
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return s.substr(start, i + 1 - start);
      }
    }
    return std::nullopt;
  }
  constexpr std::string_view kDelimiters = " \t\r\n,:[]{}\"";
  while (i < s.size() && kDelimiters.find(s[i]) == std::string_view::npos) ++i;
  return s.substr(start, i - start);
}

// DecodeBody reads a request body's first JSON value as the request record Body through its
// field table (null reads as the empty record). Refused: no complete value, a value that does
// not parse (the parser's text), not an object, a field of the wrong type.
template <class Body>
base::Result<Body> DecodeBody(const net::Request& req) {
  std::string_view body = req.body;
  if (body.size() > kMaxBody) body = body.substr(0, kMaxBody);
  auto text = FirstValue(body);
  if (!text) return std::unexpected("no JSON value");
  auto v = protocol::ParseJSON(*text);
  VELLICOR_TRY(v);
  if (!v->is_null() && !v->is_object()) return std::unexpected("not an object");
  return protocol::ReadFields<Body>(*v);
}

// Request records, each read through its field table.
struct ExecuteBody {
  std::optional<std::vector<std::string>> Argv;
  std::string Cwd;
  int64_t TimeoutSec = 0;
};
template <protocol::RecordOf<ExecuteBody> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("argv", r.Argv);
  visit("cwd", r.Cwd);
  visit("timeout_sec", r.TimeoutSec);
}

struct CheckBody {
  std::string Tool, ArgsJSON;
};
template <protocol::RecordOf<CheckBody> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("tool", r.Tool);
  visit("args_json", r.ArgsJSON);
}

struct PolicyBody {
  std::string Content;
};
template <protocol::RecordOf<PolicyBody> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("content", r.Content);
}

bool HoldsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

net::Response Unauthorized() { return net::PlainText(401, "unauthorized"); }
net::Response MethodNotAllowed() { return net::PlainText(405, "method not allowed"); }

net::Response Busy() {
  net::Response r = net::PlainText(503, kBusy);
  r.Set("Retry-After", "1");
  return r;
}

net::Response Verdicted(RunResult run) {
  protocol::Json out = protocol::Json::object();
  out["exit_code"] = run.exit_code;
  out["output"] = std::move(run.output);
  out["verdict"] = Verdict(run.exit_code);
  return WriteJSON(200, out);
}

// CharSize reads the character at s[i]: *len receives its length in bytes, the result its
// length in the answer's JSON form (the writer's escapes: two bytes for \" \\ \b \f \n \r \t,
// six for other control bytes, < > &, U+2028, U+2029 and each byte of invalid UTF-8).
size_t CharSize(std::string_view s, size_t i, size_t* len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t':
        return 2;
      case '<':
      case '>':
      case '&':
        return 6;
      default:
        return c < 0x20 ? 6 : 1;
    }
  }
  const base::Rune rune = base::DecodeRune(s.substr(i));
  if (rune.Invalid()) {
    *len = 1;
    return 6;
  }
  *len = rune.width;
  return rune.value == 0x2028 || rune.value == 0x2029 ? 6 : rune.width;
}

}  // namespace

base::Result<std::string> ResolveBrovask() {
  const char* env = std::getenv("BROVASK_BIN");
  const std::string_view bin = TrimSpace(env == nullptr ? std::string_view() : env);
  if (!bin.empty()) return std::string(bin);
  return base::LookPath("brovask");
}

base::Result<std::string> GenerateToken() { return base::RandomHex(32); }

bool IsLoopbackAddress(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string_view Verdict(int exit_code) {
  switch (exit_code) {
    case 0:
      return "allow";
    case 2:
      return "deny";
    default:
      return "broken";
  }
}

size_t EncodedTextSize(std::string_view s) {
  size_t total = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len) total += CharSize(s, i, &len);
  return total;
}

void BoundOutput(std::string* output, bool truncated, size_t cap) {
  // The marker's JSON form: the line feed that may precede it, the line and its line feed.
  const size_t marker = 2 + EncodedTextSize(kTruncatedLine) + 2;
  const size_t budget = cap > marker ? cap - marker : 0;
  size_t used = 0;                  // JSON size of the output before i
  size_t keep = std::string::npos;  // the longest prefix that fits in budget
  bool cut = truncated;
  for (size_t i = 0, len = 0; i < output->size(); i += len) {
    const size_t step = CharSize(*output, i, &len);
    if (keep == std::string::npos && used + step > budget) keep = i;
    used += step;
    if (used > cap) {
      cut = true;
      break;
    }
  }
  if (!cut) return;
  output->resize(std::min(keep, output->size()));
  output->shrink_to_fit();
  if (!output->empty() && output->back() != '\n') output->push_back('\n');
  output->append(kTruncatedLine);
  output->push_back('\n');
}

net::Response WriteJSON(int status, const protocol::Json& v) {
  auto body = protocol::TryMarshal(v);
  if (!body) {
    net::Response r;
    r.status = 500;
    return r;
  }
  net::Response r;
  r.status = status;
  r.Set("Content-Type", "application/json");
  r.body = std::move(*body);
  return r;
}

Daemon::Daemon(std::string brovask_bin, std::string policy_path, std::string token)
    : brovask_bin_(std::move(brovask_bin)),
      policy_path_(std::move(policy_path)),
      token_(std::move(token)) {}

base::Result<std::unique_ptr<Daemon>> Daemon::New(std::string brovask_bin, std::string policy_path,
                                                  std::string token) {
  if (brovask_bin.empty() || policy_path.empty() || token.empty()) {
    return std::unexpected(std::string("brovask binary, policy path, and token are required"));
  }
  std::unique_ptr<Daemon> d(
      new Daemon(std::move(brovask_bin), std::move(policy_path), std::move(token)));
  {
    base::WriterLock lock(&d->mu_);
    VELLICOR_TRY(d->ReloadPolicy());
  }
  Daemon* self = d.get();
  for (auto& [path, handler] : std::initializer_list<std::pair<const char*, net::Handler>>{
           {"/health", [self](const net::Request& r) { return self->Health(r); }},
           {"/execute", [self](const net::Request& r) { return self->Execute(r); }},
           {"/check", [self](const net::Request& r) { return self->Check(r); }},
           {"/policy", [self](const net::Request& r) { return self->Policy(r); }},
       }) {
    VELLICOR_TRY(d->mux_.Handle(path, handler));
  }
  return d;
}

std::string Daemon::PolicySHA() const {
  base::ReaderLock lock(&mu_);
  return policy_sha_;
}

base::Status Daemon::ReloadPolicy() {
  auto content = base::ReadFile(policy_path_);
  if (!content) return std::unexpected("policy read: " + content.error());
  policy_sha_ = base::Sha256Hex(*content);
  return {};
}

base::Expected<void, net::Response> Daemon::Authed(const net::Request& req) const {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string header = req.Header("Authorization");
  std::string presented;
  if (header.size() > kBearer.size() && header.starts_with(kBearer)) {
    presented = header.substr(kBearer.size());
  } else {
    presented = net::QueryValue(req.query, "token");
  }
  // The token is fixed at start, so no lock is needed to read it. Only its length can leak
  // through timing: every byte is compared whatever the earlier ones held.
  if (presented.empty() || presented.size() != token_.size() ||
      !base::ConstantTimeEqual(presented, token_)) {
    return std::unexpected(Unauthorized());
  }
  return {};
}

// RunSlot gives its place back when the run is over.
class Daemon::RunSlot {
 public:
  explicit RunSlot(const Daemon& d) : d_(d) {}
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;
  ~RunSlot() { d_.runs_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  const Daemon& d_;
};

bool Daemon::TakeSlot() const {
  int n = runs_.load(std::memory_order_acquire);
  do {
    if (n >= kMaxRuns) return false;
  } while (!runs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  return true;
}

RunResult Daemon::RunBrovask(const net::Request& req, const std::vector<std::string>& args,
                             const std::string& dir, int64_t seconds) const {
  RunResult out;
  // An argument or directory holding a NUL byte cannot be passed to a program unchanged; it is
  // refused rather than cut short into a different command.
  if (HoldsNul(dir)) return out;
  for (const auto& a : args) {
    if (HoldsNul(a)) return out;
  }
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(brovask_bin_);
  argv.insert(argv.end(), args.begin(), args.end());

  base::ProcessOptions opts;
  opts.dir = dir;
  opts.capture_stderr = true;
  // The JSON form of the output is never shorter than the output itself, so no more than
  // kOutputCap bytes need be kept to fill it.
  opts.output_cap = kOutputCap;
  opts.hangup_fd = req.conn_fd;
  if (seconds > 0) opts.limit = std::chrono::seconds(std::min(seconds, kMaxSeconds));
  base::ProcessResult r = base::RunProcess(argv, opts);
  out.output = std::move(r.output);
  BoundOutput(&out.output, r.truncated, kOutputCap);
  out.exit_code = r.ExitCode();
  return out;
}

net::Response Daemon::Health(const net::Request& req) const {
  if (auto authed = Authed(req); !authed) return authed.error();
  if (!TakeSlot()) return Busy();
  RunSlot slot(*this);
  base::ProcessOptions opts;
  opts.capture_stderr = false;
  opts.output_cap = kVersionCap;
  opts.hangup_fd = req.conn_fd;
  base::ProcessResult r = base::RunProcess({brovask_bin_, "version"}, opts);
  std::string version;
  if (r.ExitCode() == 0) version = std::string(TrimSpace(r.output));

  protocol::Json out = protocol::Json::object();
  out["arch"] = kArch;
  out["brovask"] = version;
  out["level"] = "full";
  out["ok"] = true;
  out["os"] = kOS;
  out["policy_sha256"] = PolicySHA();
  return WriteJSON(200, out);
}

net::Response Daemon::Execute(const net::Request& req) const {
  if (auto authed = Authed(req); !authed) return authed.error();
  if (req.method != "POST") return MethodNotAllowed();
  auto body = DecodeBody<ExecuteBody>(req);
  if (!body) return net::PlainText(400, "invalid json");
  const std::optional<std::vector<std::string>>& argv = body->Argv;
  if (!argv || argv->empty()) return net::PlainText(400, "argv required");

  if (!TakeSlot()) return Busy();
  RunSlot slot(*this);
  std::vector<std::string> args = {"exec", "--policy", policy_path_, "--"};
  args.insert(args.end(), argv->begin(), argv->end());
  return Verdicted(RunBrovask(req, args, body->Cwd, body->TimeoutSec));
}

net::Response Daemon::Check(const net::Request& req) const {
  if (auto authed = Authed(req); !authed) return authed.error();
  if (req.method != "POST") return MethodNotAllowed();
  auto body = DecodeBody<CheckBody>(req);
  if (!body) return net::PlainText(400, "invalid json");
  if (body->Tool.empty()) return net::PlainText(400, "tool required");
  if (!TakeSlot()) return Busy();
  RunSlot slot(*this);
  return Verdicted(RunBrovask(req,
                              {"check", "--policy", policy_path_, "--", body->Tool, body->ArgsJSON},
                              "", kCheckSeconds));
}

net::Response Daemon::Policy(const net::Request& req) {
  if (auto authed = Authed(req); !authed) return authed.error();
  if (req.method == "POST") return ReplacePolicy(req);
  if (req.method != "GET") return MethodNotAllowed();

  base::ReaderLock lock(&mu_);
  auto content = base::ReadFile(policy_path_);
  if (!content) return net::PlainText(500, "policy unreadable");
  protocol::Json out = protocol::Json::object();
  out["content"] = std::move(*content);
  out["sha256"] = policy_sha_;
  return WriteJSON(200, out);
}

net::Response Daemon::ReplacePolicy(const net::Request& req) {
  auto body = DecodeBody<PolicyBody>(req);
  if (!body || body->Content.empty()) return net::PlainText(400, "content required");
  const std::string& content = body->Content;

  // One replacement at a time, each with a temporary file of its own: the rename and the
  // reload happen together under the write lock, so readers never see a new file with an old
  // digest and the digest recorded is that of the content this replacement wrote.
  base::MutexLock serial(&replace_mu_);
  auto tmp = base::WriteTempFile(policy_path_, content, 0600);
  if (!tmp) return net::PlainText(500, "write failed");
  std::string sha;
  {
    base::WriterLock lock(&mu_);
    if (::rename(tmp->c_str(), policy_path_.c_str()) != 0) {
      ::unlink(tmp->c_str());
      return net::PlainText(500, "replace failed");
    }
    if (!ReloadPolicy()) return net::PlainText(500, "reload failed");
    sha = policy_sha_;
  }
  base::SyncParentDir(policy_path_);
  protocol::Json out = protocol::Json::object();
  out["sha256"] = sha;
  return WriteJSON(200, out);
}

}  // namespace vellicor::daemon
