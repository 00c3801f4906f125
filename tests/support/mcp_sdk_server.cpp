/*
 * Launches the Node.js MCP SDK server from tests/support/mcp_sdk as a child process and reads its
 * standard output to learn its port and session ids. Start checks for node and the installed SDK.
 * It then runs server.mjs with the mode name and port, and waits for a first line that begins
 * "listening ".
 */
#include "support/mcp_sdk_server.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace vellicor::testsupport {

namespace {

// FindNode looks the node program up on PATH.
std::string FindNode() {
  const char* path = std::getenv("PATH");
  // Without PATH a fixed list of system directories is searched. Empty entries are skipped, and
  // the first executable named node is returned.
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/node";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

const char* McpSdkServer::Name(Mode mode) {
  switch (mode) {
    case Mode::kStatelessJSON:
      return "stateless-json";
    case Mode::kStatelessSSE:
      return "stateless-sse";
    case Mode::kStateful:
      return "stateful";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::unique_ptr<McpSdkServer> McpSdkServer::Start(Mode mode, int port, std::string* why) {
  const std::string dir = std::string(VELLICOR_SOURCE_DIR) + "/tests/support/mcp_sdk";
  const std::string node = FindNode();
  if (node.empty()) {
    *why = "node is not on PATH";
    return nullptr;
  }
  if (access((dir + "/node_modules/@modelcontextprotocol/sdk").c_str(), F_OK) != 0) {
    *why = "the SDK is not installed: run npm ci in " + dir + " (scripts/test does)";
    return nullptr;
  }
  std::unique_ptr<McpSdkServer> s(new McpSdkServer());
  s->child_ = Child::Start({node, "server.mjs", Name(mode), std::to_string(port)}, {}, dir);
  if (!s->child_ || !s->child_->WaitOutput("\n") || !s->child_->Out().starts_with("listening ")) {
    *why = "the SDK server did not start: " + (s->child_ ? s->Out() : std::string("no child"));
    return nullptr;
  }
  const std::string out = s->child_->Out();
  // The real port is read from the first line, so a request for port 0 still ends with the bound
  // port; for example, "listening 41235" gives 41235.
  s->port_ = std::atoi(out.c_str() + std::string("listening ").size());
  return s;
}

std::string McpSdkServer::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
}

std::vector<std::string> McpSdkServer::Sessions() const {
  std::vector<std::string> out;
  std::stringstream lines(child_->Out());
  std::string line;
  while (std::getline(lines, line)) {
    // 8 is the length of "session ", so only the id is kept.
    if (line.starts_with("session ")) out.push_back(line.substr(8));
  }
  return out;
}

}  // namespace vellicor::testsupport
