#include <gtest/gtest.h>

#include "mcp/fixture.h"
#include "protocol/json.h"

namespace vellicor::mcp::testing {
namespace {

using protocol::Json;

class CallTest : public McpTest {};

TEST_F(CallTest, LocalDenialsAskNoOneAndRunNothing) {
  Server theirs = FsServer();
  theirs.OrgID = kOtherOrg;
  theirs.Name = "theirs";
  ASSERT_TRUE(mcp_->Register(theirs));
  struct Case {
    const char* server;
    const char* tool;
    const char* args;
    const char* why;
  } cases[] = {
      {"nope", "read", "{}", "Unknown MCP server nope."},
      {"theirs", "read", "{}", "Unknown MCP server theirs."},
      {"fs", "delete", "{}", "Unknown MCP tool fs/delete."},
      {"fs", "read", R"({"path": "secrets/key.pem"})",
       "MCP argument path matches a policy deny glob."},
      {"fs", "read", R"({"opts": {"files": ["ok.txt", "id.pem"]}})",
       "MCP argument opts.files[1] matches a policy deny glob."},
      {"fs", "wipe", "{}", "Destructive tool fs/wipe has no policy rule."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Ids in the wrong form show that the local denials come before validation.
    Authorization az = mcp_->AuthorizeMCP(Agent(), "", bundle_, "", "", kAction, c.server, c.tool,
                                          Json::parse(c.args));
    if (std::string_view(c.tool) == "wipe") {
      az = Authorize(c.tool, Json::parse(c.args));
    }
    EXPECT_FALSE(az.Err);
    const protocol::PolicyDecision& d = az.Decision;
    EXPECT_EQ(d.Decision, "DENY");
    EXPECT_EQ(d.ReasonCode, "POLICY_DENIED");
    EXPECT_EQ(d.Why, c.why);
    EXPECT_EQ(d.OrganizationID, kOrg);
    EXPECT_EQ(d.ActionID, kAction);
    EXPECT_EQ(d.Policy.PolicyID, "pol_test0001");
    EXPECT_EQ(d.Policy.Version, "v1");
    EXPECT_EQ(d.CreatedAt, "2025-03-01T09:30:00Z");
    EXPECT_TRUE(d.Validate()) << d.Why;
  }
  auto pending = gw_->ListApprovals(Operator());
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  EXPECT_EQ(upstream_->Count(), 0u);
}

TEST_F(CallTest, AllowedCallRunsUpstreamWithRealArgumentsAndRedactedAction) {
  const Json args = Json::parse(R"({"path": "src/a.go", "api_key": "k-1", "n": 2,
                                    "items": [{"token": "t-1"}]})");
  Authorization az = Authorize("read", args);
  ASSERT_FALSE(az.Err) << az.Err->ErrorText();
  ASSERT_EQ(az.Decision.Decision, "ALLOW");
  const protocol::ActionRequest& a = az.Action;
  EXPECT_EQ(a.Tool, "mcp");
  EXPECT_EQ(a.Operation, "fs/read");
  EXPECT_EQ(a.Target.Kind, "mcp_tool");
  EXPECT_EQ(a.Target.Identifier, "fs/read");
  EXPECT_EQ(a.Target.Environment, "mcp");
  EXPECT_EQ(protocol::Marshal(*a.Arguments),
            R"({"api_key":"[redacted]","items":[{"token":"[redacted]"}],"n":2,"path":"src/a.go"})");
  EXPECT_TRUE(a.Validate());

  upstream_->SetResult(R"({"content":[{"type":"text","text":"hi"}]})");
  gateway::Execution ex =
      mcp_->ExecuteApproved(Agent(), "", bundle_, a, az.Decision, std::nullopt, args, true);
  ASSERT_FALSE(ex.Err) << ex.Err->Text();
  EXPECT_EQ(ex.Result.Outcome, "executed");
  EXPECT_EQ(ex.Result.Detail, R"(upstream ok: {"content":[{"type":"text","text":"hi"}]})");
  EXPECT_EQ(ex.Result.ActionID, kAction);
  EXPECT_EQ(ex.Result.BindingDigest.size(), 64u);
  // The server's first call is preceded by the initialize probe, which this plain JSON-RPC
  // upstream refuses; the call itself then goes out exactly as a bare JSON-RPC request.
  auto reqs = upstream_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find(R"("method":"initialize")"), std::string::npos);
  EXPECT_EQ(
      reqs[1].body,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":)"
      R"({"api_key":"k-1","items":[{"token":"t-1"}],"n":2,"path":"src/a.go"},"name":"read"}})");
}

TEST_F(CallTest, AllowedCallOnDeadSessionRunsNothing) {
  Authorization az = Authorize("read", std::nullopt);
  ASSERT_EQ(az.Decision.Decision, "ALLOW");
  gateway::Execution ex = mcp_->ExecuteApproved(Agent(), "", bundle_, az.Action, az.Decision,
                                                std::nullopt, std::nullopt, false);
  ASSERT_TRUE(ex.Err);
  ASSERT_TRUE(ex.Err->Record());
  EXPECT_EQ(ex.Err->Record()->HTTPStatus, 403);
  EXPECT_EQ(ex.Err->Record()->Code, "REVOKED");
  EXPECT_EQ(ex.Err->Record()->Why, "Session is not live.");
  EXPECT_EQ(ex.Result.Outcome, "denied");
  EXPECT_EQ(upstream_->Count(), 0u);

  // The re-check's own refusals keep their place before the session test.
  ex = mcp_->ExecuteApproved(Agent("agent_intruder1"), kAgent, bundle_, az.Action, az.Decision,
                             std::nullopt, std::nullopt, false);
  ASSERT_TRUE(ex.Err && ex.Err->Record());
  EXPECT_EQ(ex.Err->Record()->Code, "agent_mismatch");
}

TEST_F(CallTest, EscalatedCallRunsOnlyAfterApproval) {
  const Json args = Json::parse(R"({"path": "src/a.go", "password": "pw"})");
  for (const char* tool : {"write", "wipe_reviewed"}) {
    SCOPED_TRACE(tool);
    Authorization az = Authorize(tool, args);
    ASSERT_FALSE(az.Err);
    ASSERT_EQ(az.Decision.Decision, "REQUIRE_APPROVAL");
    gateway::Execution early = mcp_->ExecuteApproved(Agent(), "", bundle_, az.Action, az.Decision,
                                                     std::nullopt, args, true);
    ASSERT_TRUE(early.Err && early.Err->Record());
    EXPECT_EQ(early.Err->Record()->Code, "APPROVAL_REQUIRED");

    auto approval = mcp_->Decide(Operator(), az.Decision.ApprovalID, true, "ok");
    ASSERT_TRUE(approval) << approval.error().ErrorText();
    gateway::Execution ex =
        mcp_->ExecuteApproved(Agent(), "", bundle_, az.Action, az.Decision, *approval, args, true);
    ASSERT_FALSE(ex.Err) << ex.Err->Text();
    EXPECT_EQ(ex.Result.Outcome, "executed");
  }
  EXPECT_EQ(upstream_->Count(), 3u);  // the initialize probe once, then both calls
}

TEST_F(CallTest, UpstreamFailureRedactsDetailButNotError) {
  upstream_->SetAnswer(200, R"({"error":{"code":-1,"message":"bad token tok-123"}})");
  const Json args = Json::parse(R"({"token": "tok-123"})");
  CallResult r =
      mcp_->Call(Agent(), "", bundle_, kSession, kTask, kAction, "fs", "read", args, true);
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(r.Err->IsRecord());
  EXPECT_EQ(r.Err->Text(), "upstream error -1: bad token tok-123");
  EXPECT_EQ(r.Result.Outcome, "failed");
  EXPECT_EQ(r.Result.Detail, "upstream error -1: bad token [redacted]");
}

TEST_F(CallTest, LongResultIsCutAtFiveHundredBytes) {
  const std::string raw = "\"" + std::string(498, 'x') + "\u00e9\"";  // 501 bytes
  upstream_->SetResult(raw);
  CallResult r =
      mcp_->Call(Agent(), "", bundle_, kSession, kTask, kAction, "fs", "read", std::nullopt, true);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Result.Detail, "upstream ok: \"" + std::string(498, 'x') + "\u2026");
}

TEST_F(CallTest, CallOutsideAllowAndExecutionOnUnknownServer) {
  CallResult r =
      mcp_->Call(Agent(), "", bundle_, kSession, kTask, kAction, "fs", "write", std::nullopt, true);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Decision.Decision, "REQUIRE_APPROVAL");
  EXPECT_EQ(r.Result.Outcome, "denied");
  EXPECT_EQ(r.Result.Detail, r.Decision.Why);

  Authorization az = Authorize("read", std::nullopt);
  gateway::Execution ex = mcp_->ExecuteApproved(Agent(kAgent, kOtherOrg), "", bundle_, az.Action,
                                                az.Decision, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(ex.Err && ex.Err->Record());
  EXPECT_EQ(*ex.Err->Record(),
            identity::NewError(403, "DENIED", "Forbidden", "Unknown MCP server.", ""));
  EXPECT_EQ(upstream_->Count(), 0u);
}

TEST_F(CallTest, GatewayRefusalComesWithTheBuiltAction) {
  Authorization az =
      mcp_->AuthorizeMCP(Agent(), "", bundle_, "bad", kTask, kAction, "fs", "read", std::nullopt);
  ASSERT_TRUE(az.Err);
  EXPECT_EQ(az.Err->HTTPStatus, 400);
  EXPECT_EQ(az.Action.Operation, "fs/read");
  EXPECT_EQ(protocol::Marshal(*az.Action.Arguments), "{}");
}

}  // namespace
}  // namespace vellicor::mcp::testing
