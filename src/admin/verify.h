#pragma once

// The self-check behind `vellicor verify`: the policy bundle, the attestation self-test, the
// signing keystore, the database and the three sibling command-line tools, each reported as one
// Check.

#include <chrono>
#include <string>
#include <vector>

namespace vellicor::admin {

// Check is the result of one self-check.
struct Check {
  std::string Name;    // "bundle", "attest", "signing", "store", or a sibling tool's name
  bool OK = false;     // the check passed
  bool Fatal = false;  // a failure fails the command; false only for the sibling-tool probes
  std::string Detail;  // what was found, or why the check failed; always one line
};

// kProbeLimit is how long a sibling tool may take to answer `--version` before it and every
// process it started are killed.
inline constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(10);

struct VerifyConfig {
  std::string BundlePath;
  std::string DSN;       // empty: no database is configured
  std::string KeysPath;  // empty: no "signing" check
  std::chrono::milliseconds ProbeLimit = kProbeLimit;
};

// Verify runs the checks in this order and returns their results:
//   "bundle": the file is read and parsed: "<policy id> <version>, <n> rules"; a failure
//     ("read: ..." or "parse: ...") is the only result: nothing else is touched.
//   "attest": the DSSE sign/verify self-test.
//   "signing" (only with KeysPath): the keystore opens ("keystore: ...") and has a live primary
//     key ("no live primary: ..."); nothing is signed.
//   "store": without DSN "memory (set VELLICOR_DSN for postgres)"; otherwise the database is
//     opened, its schema brought up to date (this writes to it) and the handle closed; a failure
//     carries the database's error text.
//   "tolm", "morvenic", "brovask" (never fatal): the path is TOLM_BIN, MORVENIC_BIN or
//     BROVASK_BIN when set, else the tool's name searched on PATH ("not on PATH (<VAR> override)
//     — degraded, not fatal" when absent). The tool runs with the single argument "--version",
//     without a shell, its standard output captured and its standard error discarded. A run that
//     exits 0 is OK with the trimmed output, or the path when it printed nothing. A run that
//     cannot start, exits non-zero, is ended by a signal or outlives ProbeLimit (then its whole
//     process group is killed) fails with "<path> (<cause>)", the cause being "does not exist",
//     "not executable", the system's start error, "exit status N", "killed by signal N" or
//     "timed out after 10s".
std::vector<Check> Verify(const VerifyConfig& cfg);

}  // namespace vellicor::admin
