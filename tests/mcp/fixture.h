#pragma once

// An MCP gateway over an action gateway with in-memory stores and a clock the test moves, a
// loopback upstream registered as server "fs", and a small bundle for its tools.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/time.h"
#include "gateway/gateway.h"
#include "identity/identity.h"
#include "mcp/gateway.h"
#include "policy/bundle.h"
#include "support/mcp_upstream.h"

namespace vellicor::mcp::testing {

inline constexpr char kOrg[] = "org_acme0001";
inline constexpr char kOtherOrg[] = "org_other001";
inline constexpr char kAgent[] = "agent_builder01";
inline constexpr char kSession[] = "sess_session0001";
inline constexpr char kTask[] = "task_task000001";
inline constexpr char kAction[] = "act_0123456789abcdef01234567";

inline constexpr char kBundleText[] = R"(schema = 1
[paths]
deny = ["*.pem", "secrets/**"]
[vellicor]
policy_id = "pol_test0001"
version = "v1"
[[rule]]
id = "m-read"
kind = "mcp_tool"
pattern = "mcp/fs/read"
decision = "ALLOW"
reason_code = "FS_READ"
why = "Reading is fine."
[[rule]]
id = "m-write"
kind = "mcp_tool"
pattern = "mcp/fs/write"
decision = "REQUIRE_APPROVAL"
reason_code = "FS_WRITE"
why = "Writes need review."
[[rule]]
id = "m-wipe-review"
kind = "mcp_tool"
pattern = "mcp/fs/wipe_reviewed"
decision = "REQUIRE_APPROVAL"
reason_code = "FS_WIPE"
why = "Wipes need review."
)";

inline identity::Identity Operator(std::string org = kOrg) {
  return {std::move(org), "", true, "prin_alice0001", "okey_1"};
}

inline identity::Identity Agent(std::string id = kAgent, std::string org = kOrg) {
  return {std::move(org), std::move(id), false, "", "akey_1"};
}

class McpTest : public ::testing::Test {
 protected:
  McpTest()
      : gw_(gateway::NewWithStores([this] { return now_; }, gateway::ApprovalTTL, nullptr,
                                   nullptr)),
        mcp_(std::make_unique<Gateway>(gw_.get(), [this] { return now_; }, Gateway::Options{})) {
    auto b = policy::Parse(kBundleText);
    if (!b) ADD_FAILURE() << b.error();
    bundle_ = std::move(*b);
    std::string why;
    upstream_ = testsupport::McpUpstream::Start(&why);
    if (!upstream_) {
      ADD_FAILURE() << why;
      return;
    }
    auto ok = mcp_->Register(FsServer());
    if (!ok) ADD_FAILURE() << ok.error();
  }

  Server FsServer(std::string token = "up-token") {
    Server s;
    s.OrgID = kOrg;
    s.Name = "fs";
    s.URL = upstream_->URL();
    s.Token = std::move(token);
    s.AllowLoopback = true;
    s.Tools = {{"read", {"read", "Read a file", "read"}},
               {"write", {"write", "Write a file", "write"}},
               {"wipe", {"wipe", "Wipe everything", "destructive"}},
               {"wipe_reviewed", {"wipe_reviewed", "Wipe with review", "destructive"}}};
    return s;
  }

  // Authorize decides the call of server/tool with args by caller in the test's session, task
  // and action.
  base::ErrorOr<Authorization> Authorize(std::string tool, std::optional<protocol::Json> args,
                                         const identity::Identity& caller = Agent(),
                                         std::string server = "fs") {
    return mcp_->AuthorizeMCP({.Caller = caller,
                               .AgentID = "",
                               .Bundle = bundle_,
                               .SessionID = kSession,
                               .TaskID = kTask,
                               .ActionID = kAction,
                               .Server = server,
                               .Tool = tool,
                               .Args = args});
  }

  // Call sends the call of fs/tool with args by the agent down the whole road.
  CallOutcome Call(std::string tool, std::optional<protocol::Json> args, bool live = true) {
    return mcp_->CallTool({.Caller = Agent(),
                           .AgentID = "",
                           .Bundle = bundle_,
                           .SessionID = kSession,
                           .TaskID = kTask,
                           .ActionID = kAction,
                           .Server = "fs",
                           .Tool = tool,
                           .Args = args,
                           .SessionLive = live});
  }

  // Execute runs an authorized call for caller (acting for agent) with the real args.
  gateway::Execution Execute(const identity::Identity& caller, std::string_view agent,
                             const Authorization& az,
                             const std::optional<protocol::ApprovalDecision>& approval,
                             const std::optional<protocol::Json>& args, bool live) {
    return mcp_->ExecuteApproved({.Caller = caller,
                                  .AgentID = agent,
                                  .Bundle = bundle_,
                                  .Request = az.Action,
                                  .SessionLive = live},
                                 az.Decision, approval, args);
  }

  base::Time now_ = *base::ParseRFC3339("2025-03-01T09:30:00Z");
  std::unique_ptr<gateway::Gateway> gw_;
  std::unique_ptr<Gateway> mcp_;
  policy::Bundle bundle_;
  std::unique_ptr<testsupport::McpUpstream> upstream_;
};

}  // namespace vellicor::mcp::testing
