#pragma once

// The enforcement daemon: a small HTTP server in front of the outside enforcement tool
// "brovask". Local clients ask it to run a command under the tool's policy, to check one tool
// call against the policy, to read or replace the policy file, or to report its state. The
// daemon treats the policy file as opaque bytes and knows only its SHA-256.
//
// Routes (exact paths; any other path is the router's plain-text 404). Every route first tests
// the bearer token (Authed), then the method:
//   /health   any method  200 {"arch","brovask","level","ok","os","policy_sha256"}
//   /execute  POST        {"argv":[...],"cwd":"","timeout_sec":0}
//                         -> 200 {"exit_code","output","verdict"}
//   /check    POST        {"tool":"","args_json":""} -> 200 {"exit_code","output","verdict"}
//   /policy   GET         200 {"content","sha256"}
//   /policy   POST        {"content":""} -> 200 {"sha256"}
// JSON answers are compact objects with keys in ascending byte order, no final line feed,
// content type "application/json". Refusals are plain text with "nosniff": 401
// "unauthorized", 405 "method not allowed", 400 "invalid json" / "argv required" /
// "tool required" / "content required", 500 "policy unreadable" / "write failed" /
// "replace failed" / "reload failed".
//
// Request bodies are one JSON value read from at most the first kMaxBody bytes; anything after
// that value is ignored, keys are matched without regard to letter case, unknown keys are
// ignored and the literal null reads as an empty request.
//
// Tool runs: exit code 0 when the tool exited 0, its exit status otherwise, -1 when it could
// not start, was ended by a signal or overran its time limit (at which point its whole process
// group is killed and the output captured until then is returned). Verdicts: 0 "allow",
// 2 "deny", anything else "broken". Output (standard output and standard error together, in
// order) is kept while its JSON form in the answer stays within kOutputCap bytes (a control
// byte takes six there, as \u0000); the rest is discarded and the output then ends with the
// line "[output truncated]", the marker included in the bound. So every answer stays small
// whatever the command prints.
//
// At most kMaxRuns tool runs (/execute, /check and /health together) go on at once; a request
// beyond that is answered 503 "too many tool runs at once, try again later" (with
// "Retry-After: 1") without running the tool. A run whose client disconnects before its answer
// is written ends at once: its whole process group is killed, whether or not it has a time
// limit.
//
// Thread safety: Serve may be called from any number of threads. mu_ guards the policy digest;
// policy replacements are serialised by replace_mu_, which is taken before mu_ (lock order
// replace_mu_ -> mu_). No lock is held while the tool runs; the count of runs is atomic.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "net/http.h"
#include "net/router.h"
#include "protocol/json.h"

namespace vellicor::daemon {

// kMaxBody is how many bytes of a request body are read for its JSON value.
inline constexpr size_t kMaxBody = 1048576;
// kOutputCap bounds the JSON form of one run's output in its answer (between the quotes).
inline constexpr size_t kOutputCap = size_t{16} << 20;
// kMaxRuns is how many tool runs may go on at once.
inline constexpr int kMaxRuns = 4;
// kBusy is the text of the 503 answer to a request beyond kMaxRuns.
inline constexpr std::string_view kBusy = "too many tool runs at once, try again later";
// kTruncatedLine ends the output of a run whose output passed kOutputCap.
inline constexpr std::string_view kTruncatedLine = "[output truncated]";
// kCheckSeconds is the time limit of one /check run.
inline constexpr int64_t kCheckSeconds = 30;

// ResolveBrovask returns the tool's path: BROVASK_BIN with surrounding white space removed when
// that is not empty (used unchecked), else "brovask" searched on PATH (its "not found" error).
base::Result<std::string> ResolveBrovask();

// GenerateToken returns 64 lower-case hex digits of 32 secure random bytes.
base::Result<std::string> GenerateToken();

// IsLoopbackAddress reports whether a listen address "host:port" names a loopback host only:
// an IPv4 literal in 127.0.0.0/8, "[::1]" or "localhost". An empty host (every address) and
// any other name or address are not loopback.
bool IsLoopbackAddress(std::string_view addr);

// RunResult is one run of the tool: its captured output and exit code.
struct RunResult {
  std::string output;
  int exit_code = -1;
};

// Verdict maps an exit code: 0 "allow", 2 "deny", anything else "broken".
std::string_view Verdict(int exit_code);

// EncodedTextSize is how many bytes s takes inside a JSON string in the answer's byte form.
size_t EncodedTextSize(std::string_view s);

// BoundOutput cuts *output at a character boundary so that its JSON form, with the line
// "[output truncated]" after it, takes at most cap bytes, and appends that line; truncated
// says bytes were already discarded while capturing. Output whose JSON form fits in cap and
// that was not truncated is left as it is.
void BoundOutput(std::string* output, bool truncated, size_t cap);

class Daemon {
 public:
  // New builds the daemon and loads the policy's digest. Refused: any empty text ("brovask
  // binary, policy path, and token are required"), an unreadable policy ("policy read: ...").
  static base::Result<std::unique_ptr<Daemon>> New(std::string brovask_bin, std::string policy_path,
                                                   std::string token);

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Serve answers one request through the daemon's routes.
  net::Response Serve(const net::Request& req) const { return mux_.Serve(req); }
  // AsHandler returns a handler calling Serve; the daemon must outlive it.
  net::Handler AsHandler() const { return mux_.AsHandler(); }

  // PolicySHA returns the digest recorded by the last policy load.
  std::string PolicySHA() const;

 private:
  Daemon(std::string brovask_bin, std::string policy_path, std::string token);

  // ReloadPolicy re-reads the policy file and records its digest. Caller holds mu_
  // exclusively whenever requests can run.
  base::Status ReloadPolicy() REQUIRES(mu_);

  // Authed tests the request's token: the "Authorization" value after "Bearer " when the
  // header has that prefix and something after it, else the query parameter "token". It must
  // be non-empty, of the configured length and equal in every byte (compared in constant
  // time). Refused: the 401 answer.
  base::Expected<void, net::Response> Authed(const net::Request& req) const;

  // RunBrovask runs the tool with args in dir (empty: the daemon's own) with a time limit of
  // seconds (0 or less: none), for the client of req: when it disconnects the run is killed.
  RunResult RunBrovask(const net::Request& req, const std::vector<std::string>& args,
                       const std::string& dir, int64_t seconds) const;

  // RunSlot holds one of the kMaxRuns places for a tool run while it lives.
  class RunSlot;
  // TakeSlot takes a place for a run; false when kMaxRuns runs already go on.
  bool TakeSlot() const;

  net::Response Health(const net::Request& req) const;
  net::Response Execute(const net::Request& req) const;
  net::Response Check(const net::Request& req) const;
  net::Response Policy(const net::Request& req);
  net::Response ReplacePolicy(const net::Request& req);

  const std::string brovask_bin_;
  const std::string policy_path_;
  const std::string token_;
  net::Router mux_;

  // Serialises policy replacements: write, rename and reload of one finish before the next.
  base::Mutex replace_mu_;
  // Tool runs going on now (at most kMaxRuns).
  mutable std::atomic<int> runs_{0};
  mutable base::RWMutex mu_;
  // State below is protected by mu_.
  std::string policy_sha_ GUARDED_BY(mu_);
};

// WriteJSON builds a JSON answer of status with body v written compactly; when v cannot be
// encoded, 500 with no body.
net::Response WriteJSON(int status, const protocol::Json& v);

}  // namespace vellicor::daemon
