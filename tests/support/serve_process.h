#pragma once

// Starting the real `vellicor serve` for a test: a free loopback port, the demo bundle from the
// source tree, no configuration inherited from the developer's environment.

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace vellicor::testsupport {

// VellicorEnv returns env with every variable the binary reads removed unless env sets it.
EnvChanges VellicorEnv(EnvChanges env = {});

// StripLogPrefixes checks that every line of a log has the "YYYY/MM/DD HH:MM:SS " prefix and
// returns the lines without it; a line without the prefix is returned as "<no prefix> LINE".
std::vector<std::string> StripLogPrefixes(const std::string& log);

// ServeProcess is one running `vellicor serve -addr 127.0.0.1:<port> ARGS...`.
struct ServeProcess {
  std::unique_ptr<Child> child;
  int port = 0;

  // Start runs the server (working directory: the source tree) and waits until it has written
  // its start line, after any first-operator block: it then listens and serves. nullptr (with
  // the reason in *why) when it ended or wrote no start line within two minutes.
  static std::unique_ptr<ServeProcess> Start(const std::vector<std::string>& args,
                                             const EnvChanges& env, std::string* why);
};

}  // namespace vellicor::testsupport
