#pragma once

// A real MCP server built with the official SDK (tests/support/mcp_sdk/server.mjs) run on the
// machine's Node.js for tests and benchmarks. scripts/test installs its packages with npm ci.

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace vellicor::testsupport {

class McpSdkServer {
 public:
  // Mode is how the server answers: without sessions in JSON or as event streams, or with
  // sessions (answers as event streams; an unknown session id is answered 404).
  enum class Mode { kStatelessJSON, kStatelessSSE, kStateful };

  // Start runs the server on 127.0.0.1:port (0: a free port) and waits until it listens;
  // nullptr with the reason in *why when node or the packages are missing or it never listens.
  static std::unique_ptr<McpSdkServer> Start(Mode mode, int port, std::string* why);

  int Port() const { return port_; }
  // URL is the endpoint to register: "http://127.0.0.1:<port>/mcp".
  std::string URL() const;
  // Sessions returns the session ids the server has opened, in order.
  std::vector<std::string> Sessions() const;
  // Out is everything the server wrote.
  std::string Out() const { return child_->Out() + child_->Err(); }
  // Stop kills the server; its sessions end with it.
  void Stop() { child_->Kill(); }

  static const char* Name(Mode mode);

 private:
  McpSdkServer() = default;

  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace vellicor::testsupport
