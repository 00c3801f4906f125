/*
 * Runs the startup checks and returns one Check per item, each with a name, a pass flag, a fatal
 * flag and a one-line detail. The bundle is read and parsed first, and a failure at either step
 * returns a list holding only that failure. After it come the attestation self-test, the keystore
 * when a path is given, and the store. Last come the sibling tools, each run with "--version"
 * under a time limit; a sibling check is never fatal.
 */
#include "admin/verify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "attest/envelope.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "policy/bundle.h"
#include "provenance/store.h"
#include "store/migrations.h"

namespace vellicor::admin {

namespace {

// Pairs a program name looked up on PATH with the environment variable that overrides its
// location.
struct Sibling {
  const char* name;
  const char* variable;
};

constexpr Sibling kSiblings[] = {
    {"tolm", "TOLM_BIN"},
    {"morvenic", "MORVENIC_BIN"},
    {"brovask", "BROVASK_BIN"},
};

// Pass and Fail differ only in the pass flag; the detail is passed through base::OneLine in both.
Check Pass(std::string name, bool fatal, std::string detail) {
  return Check{std::move(name), true, fatal, base::OneLine(detail)};
}

Check Fail(std::string name, bool fatal, std::string detail) {
  return Check{std::move(name), false, fatal, base::OneLine(detail)};
}

// Returns a view into s, which is empty when s is all whitespace; "tool 1.2\n" gives "tool 1.2".
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Whole seconds print as seconds and anything else in milliseconds: 5000 ms gives "5s", 1500 ms
// gives "1500ms".
std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// Unrunnable names why path cannot be run at all, or "" when it looks like a program. The two
// common cases get plain words; the spawn itself still reports anything else.
std::string Unrunnable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "does not exist";
    return std::strerror(errno);
  }
  // S_ISREG rules out a directory, which access with X_OK would accept when it is searchable.
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return "not executable";
  return "";
}

Check Probe(const Sibling& tool, std::chrono::milliseconds limit) {
  std::string path;
  const char* set = std::getenv(tool.variable);
  // A variable that is set but empty counts as unset, so the PATH lookup runs.
  if (set != nullptr && *set != '\0') {
    path = set;
  } else if (auto found = base::LookPath(tool.name)) {
    path = *found;
  } else {
    return Fail(
        tool.name, false,
        std::string("not on PATH (") + tool.variable + " override) \u2014 degraded, not fatal");
  }

  std::string cause = Unrunnable(path);
  std::string version;
  if (cause.empty()) {
    base::ProcessOptions opts;
    opts.limit = limit;
    opts.capture_stderr = false;
    base::ProcessResult run = base::RunProcess({path, "--version"}, opts);
    cause = run.Failure();
    // A timeout replaces the process's own failure text with the limit, e.g. "timed out after 5s".
    if (run.timed_out) cause = "timed out after " + LimitText(limit);
    // Trim returns a view into run.output, so it is copied here before run goes out of scope.
    version = std::string(Trim(run.output));
  }
  if (!cause.empty()) return Fail(tool.name, false, path + " (" + cause + ")");
  return Pass(tool.name, false, version.empty() ? path : version);
}

}  // namespace

std::vector<Check> Verify(const VerifyConfig& cfg) {
  std::vector<Check> out;

  auto text = base::ReadFile(cfg.BundlePath);
  if (!text) {
    out.push_back(Fail("bundle", true, "read: " + text.error()));
    return out;
  }
  auto bundle = policy::Parse(*text);
  if (!bundle) {
    out.push_back(Fail("bundle", true, "parse: " + bundle.error()));
    return out;
  }
  out.push_back(Pass("bundle", true,
                     bundle->PolicyID + " " + bundle->Version + ", " +
                         std::to_string(bundle->Rules.size()) + " rules"));

  if (auto ok = attest::SelfTest(); !ok) {
    out.push_back(Fail("attest", true, "DSSE self-test: " + ok.error()));
  } else {
    out.push_back(Pass("attest", true, "DSSE sign/verify path ok"));
  }

  if (!cfg.KeysPath.empty()) {
    auto keys = provenance::Store::Open(cfg.KeysPath);
    if (!keys) {
      out.push_back(Fail("signing", true, "keystore: " + keys.error()));
    } else if (auto pair = (*keys)->SigningPair(); !pair) {
      out.push_back(Fail("signing", true, "no live primary: " + pair.error()));
    } else {
      out.push_back(Pass("signing", true, "keystore loads, primary live"));
    }
  }

  if (cfg.DSN.empty()) {
    out.push_back(Pass("store", true, "memory (set VELLICOR_DSN for postgres)"));
  } else if (auto db = store::Open(cfg.DSN); !db) {
    out.push_back(Fail("store", true, db.error()));
  } else {
    (*db)->Close();
    out.push_back(Pass("store", true, "postgres reachable, migrations applied"));
  }

  for (const Sibling& tool : kSiblings) out.push_back(Probe(tool, cfg.ProbeLimit));
  return out;
}

}  // namespace vellicor::admin
