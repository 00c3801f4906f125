/*
 * Tests the MCP tool path through the McpTest fixture's gateway, registry and fake upstream.
 * AuthorizeMCP turns a tool call into a policy decision and a redacted action. Execute then runs
 * an authorized action upstream, with an approval when one is required. Call covers the whole path
 * and may leave a receipt. Tests check decisions, the exact bytes sent upstream, which errors and
 * details are redacted, and when the upstream was reached or a receipt written.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "mcp/fixture.h"
#include "protocol/hash.h"
#include "protocol/json.h"

namespace vellicor::mcp::testing {
namespace {

using protocol::Json;

// Adds a helper that reads the receipts back as the operator.
class CallTest : public McpTest {
 protected:
  // Receipts lists the organisation's receipts.
  std::vector<protocol::Receipt> Receipts() {
    auto listed = gw_->Receipts(Operator());
    EXPECT_TRUE(listed) << listed.error().ErrorText();
    return listed.value_or(std::vector<protocol::Receipt>{});
  }
};

TEST_F(CallTest, LocalDenialsAskNoOneAndRunNothing) {
  Server theirs = FsServer();
  // A server registered under the other organisation must look unknown to this organisation's
  // agent.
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
    const std::optional<Json> args = Json::parse(c.args);
    // Only the destructive-tool case gets real session and task ids. The other five must be
    // refused even with empty ids.
    const bool valid_ids = std::string_view(c.tool) == "wipe";
    auto az = mcp_->AuthorizeMCP({.Caller = Agent(),
                                  .AgentID = "",
                                  .Bundle = bundle_,
                                  .SessionID = valid_ids ? kSession : "",
                                  .TaskID = valid_ids ? kTask : "",
                                  .ActionID = kAction,
                                  .Server = c.server,
                                  .Tool = c.tool,
                                  .Args = args});
    ASSERT_TRUE(az) << az.error().ErrorText();
    const protocol::PolicyDecision& d = az->Decision;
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
  // A local denial opens no approval and sends nothing upstream.
  auto pending = gw_->ListApprovals(Operator());
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  EXPECT_EQ(upstream_->Count(), 0u);
}

TEST_F(CallTest, AllowedCallRunsUpstreamWithRealArgumentsAndRedactedAction) {
  const Json args = Json::parse(R"({"path": "src/a.go", "api_key": "k-1", "n": 2,
                                    "items": [{"token": "t-1"}]})");
  auto az = Authorize("read", args);
  ASSERT_TRUE(az) << az.error().ErrorText();
  ASSERT_EQ(az->Decision.Decision, "ALLOW");
  const protocol::ActionRequest& a = az->Action;
  EXPECT_EQ(a.Tool, "mcp");
  EXPECT_EQ(a.Operation, "fs/read");
  EXPECT_EQ(a.Target.Kind, "mcp_tool");
  EXPECT_EQ(a.Target.Identifier, "fs/read");
  EXPECT_EQ(a.Target.Environment, "mcp");
  // The action carries secret values redacted, with keys in sorted order, while the call below
  // gets the real values.
  EXPECT_EQ(protocol::Marshal(*a.Arguments),
            R"({"api_key":"[redacted]","items":[{"token":"[redacted]"}],"n":2,"path":"src/a.go"})");
  EXPECT_TRUE(a.Validate());

  upstream_->SetResult(R"({"content":[{"type":"text","text":"hi"}]})");
  // The final true is the session-live flag, which the dead-session test passes as false.
  gateway::Execution ex = Execute(Agent(), "", *az, std::nullopt, args, true);
  ASSERT_TRUE(ex) << ex.error().Error.Text();
  EXPECT_EQ(ex->Outcome, "executed");
  EXPECT_EQ(ex->Detail, R"(upstream ok: {"content":[{"type":"text","text":"hi"}]})");
  EXPECT_EQ(ex->ActionID, kAction);
  // The binding digest's length is pinned at 64 characters.
  EXPECT_EQ(ex->BindingDigest.size(), 64u);
  // The server's first call is preceded by the initialize probe, which this plain JSON-RPC
  // upstream refuses; the call itself then goes out exactly as a bare JSON-RPC request.
  auto reqs = upstream_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find(R"("method":"initialize")"), std::string::npos);
  // The forwarded request uses JSON-RPC id 1 and the unredacted arguments, with keys in sorted
  // order.
  EXPECT_EQ(
      reqs[1].body,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":)"
      R"({"api_key":"k-1","items":[{"token":"t-1"}],"n":2,"path":"src/a.go"},"name":"read"}})");
}

// WideArgsText is a fixed arguments object of a few thousand members, written out of key order:
// repeated keys at the top and inside objects, secret-named members at depth and inside lists,
// deep nesting, and every kind of value.
std::string WideArgsText() {
  // The config member repeats level, and Password holds an object, so redaction and key repeats
  // are both tested below the top level.
  std::string t = R"({"path":"src/a.go","config":{"Password":{"x":1},"level":2,"level":3},)"
                  R"("items":[{"token":"t-1","keep":true},[{"client_secret":"s-2"}]],)";
  for (int i = 0; i < 3000; ++i) {
    // 7919 shares no factor with 3000, so i times 7919 mod 3000 visits every key from 0 to 2999
    // once but out of order. For example, i of 1 gives 1919 and i of 2 gives 838.
    const std::string k = std::to_string(i * 7919 % 3000);
    t += "\"m" + k + "\":";
    switch (i % 5) {
      case 0:
        t += k + ".5e-3";
        break;
      case 1:
        t += "\"v" + k + "\\u00e9<\"";
        break;
      case 2:
        t += R"({"api_key":"key-)" + k + R"(","n":)" + k + "}";
        break;
      case 3:
        t += R"([null,false,{"Authorization":[1]}])";
        break;
      default:
        t += R"({"deep":{"db_credential":"c","z":1,"z":2}})";
    }
    t += ",";
  }
  // Deep nesting, with secrets at the bottom.
  t += R"("nest":)";
  for (int i = 0; i < 300; ++i) t += R"({"b":[1],"a":)";
  // The 300 closing braces match the 300 objects opened by the loop above.
  t += R"({"secret":"s-3","z":"deep"})" + std::string(300, '}') + ",";
  for (int i = 0; i < 200; ++i) {
    t += R"("token_)" + std::to_string(i) + R"(":"tok-)" + std::to_string(1000 + i) + R"(",)";
  }
  // Top-level repeats: the later value wins and takes the later position.
  return t + R"("path":"src/b.go","m0":"last","token_7":"tok-7777"})";
}

TEST_F(CallTest, WideArgumentsKeepTheirBytesAtEveryStep) {
  auto args = protocol::ParseJSON(WideArgsText());
  ASSERT_TRUE(args) << args.error();
  // The top level holds path, config and items, 3000 m members, nest and 200 token_ members, 3204
  // in all; the three trailing repeats add none.
  ASSERT_EQ(args->size(), 3204u);

  // Held for approval: the redacted copy the action carries, its hash, and the binding digest
  // the stored approval holds.
  auto az = Authorize("write", *args);
  ASSERT_TRUE(az) << az.error().ErrorText();
  ASSERT_EQ(az->Decision.Decision, "REQUIRE_APPROVAL");
  const std::string action = protocol::Marshal(az->Action.ToJSON());
  auto reread = protocol::ParseJSON(action);
  ASSERT_TRUE(reread);
  auto stored = protocol::ActionRequest::FromJSON(*reread);
  ASSERT_TRUE(stored) << stored.error();
  // The action's JSON survives parse, FromJSON and re-marshal byte for byte.
  EXPECT_EQ(protocol::Marshal(stored->ToJSON()), action);
  auto approval = gw_->GetApproval(Operator(), az->Decision.ApprovalID);
  ASSERT_TRUE(approval);

  // Approved and run: the body the upstream receives.
  auto granted = gw_->Decide(Operator(), az->Decision.ApprovalID, true, "ok");
  ASSERT_TRUE(granted);
  gateway::Execution ex = Execute(Agent(), "", *az, *granted, *args, true);
  ASSERT_TRUE(ex) << ex.error().Error.Text();
  auto reqs = upstream_->Requests();
  // The two requests are the initialize probe and the approved call.
  ASSERT_EQ(reqs.size(), 2u);

  // Failed upstream: the redacted error detail.
  std::string message = "refused tok-7777, tok-1000 and tok-1199 (not tok-1007 or key-2)";
  upstream_->SetAnswer(200, R"({"error":{"code":-1,"message":")" + message + R"("}})");
  auto az_read = Authorize("read", *args);
  ASSERT_TRUE(az_read);
  gateway::Execution failed = Execute(Agent(), "", *az_read, std::nullopt, *args, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Result.Detail,
            "upstream error -1: refused [redacted], [redacted] and [redacted] (not tok-1007 or "
            "key-2)");

  // Each step's bytes (by their SHA-256) or hash, as they were before wide objects were copied
  // in linear time.
  struct Step {
    const char* what;
    std::string got;
    const char* want;
  } steps[] = {
      {"read", base::Sha256Hex(protocol::Marshal(*args)),
       "7773a3aa2f6c2f115c372ef98b7b97c0afeed9fdeb8f8e041d253b77bd0a185b"},
      // The SHA-256 of the redacted copy the action carries, in its canonical bytes.
      {"arguments hash", *protocol::HashArguments(az->Action.Arguments),
       "30473bdcce340330c3a918d2ccf12550e97c7c5081b9509a7beee99ccb193ef3"},
      {"binding digest", approval->Request.BindingDigest,
       "9b9c494aa03e68bea274d44f8de9a84dbebf2157f94afb28887a7db0a0726db2"},
      {"forwarded", base::Sha256Hex(reqs[1].body),
       "ef04cf811ecbeba7b900e6ed0afab787b11798c17af2831cf69a9b5edacba69f"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.got, s.want);
  }
}

TEST_F(CallTest, AllowedCallOnDeadSessionRunsNothing) {
  // An allowed read with no arguments; the session is then reported as not live.
  auto az = Authorize("read", std::nullopt);
  ASSERT_TRUE(az);
  ASSERT_EQ(az->Decision.Decision, "ALLOW");
  gateway::Execution ex = Execute(Agent(), "", *az, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(ex);
  // Execute re-checks the session: with the live flag false it refuses with a structured REVOKED
  // error and a denied outcome.
  ASSERT_TRUE(ex.error().Error.Record());
  EXPECT_EQ(ex.error().Error.Record()->HTTPStatus, 403);
  EXPECT_EQ(ex.error().Error.Record()->Code, "REVOKED");
  EXPECT_EQ(ex.error().Error.Record()->Why, "Session is not live.");
  EXPECT_EQ(ex.error().Result.Outcome, "denied");
  EXPECT_EQ(upstream_->Count(), 0u);

  // The re-check's own refusals keep their place before the session test.
  ex = Execute(Agent("agent_intruder1"), kAgent, *az, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(!ex && ex.error().Error.Record());
  EXPECT_EQ(ex.error().Error.Record()->Code, "agent_mismatch");

  // The road refuses the same way, before anything runs, and leaves no receipt.
  CallOutcome called = Call("read", std::nullopt, false);
  ASSERT_FALSE(called);
  ASSERT_TRUE(called.error().Error.Record());
  EXPECT_EQ(called.error().Error.Record()->Code, "REVOKED");
  EXPECT_TRUE(called.error().Ran);  // the executor was called; it refused before the upstream
  EXPECT_EQ(upstream_->Count(), 0u);
  EXPECT_TRUE(Receipts().empty());
}

TEST_F(CallTest, EscalatedCallRunsOnlyAfterApproval) {
  const Json args = Json::parse(R"({"path": "src/a.go", "password": "pw"})");
  for (const char* tool : {"write", "wipe_reviewed"}) {
    SCOPED_TRACE(tool);
    auto az = Authorize(tool, args);
    ASSERT_TRUE(az);
    ASSERT_EQ(az->Decision.Decision, "REQUIRE_APPROVAL");
    // Without the approval, execution is refused with APPROVAL_REQUIRED.
    gateway::Execution early = Execute(Agent(), "", *az, std::nullopt, args, true);
    ASSERT_TRUE(!early && early.error().Error.Record());
    EXPECT_EQ(early.error().Error.Record()->Code, "APPROVAL_REQUIRED");

    auto approval = gw_->Decide(Operator(), az->Decision.ApprovalID, true, "ok");
    ASSERT_TRUE(approval) << approval.error().ErrorText();
    gateway::Execution ex = Execute(Agent(), "", *az, *approval, args, true);
    ASSERT_TRUE(ex) << ex.error().Error.Text();
    EXPECT_EQ(ex->Outcome, "executed");
  }
  EXPECT_EQ(upstream_->Count(), 3u);  // the initialize probe once, then both calls
}

TEST_F(CallTest, UpstreamFailureRedactsDetailButNotError) {
  upstream_->SetAnswer(200, R"({"error":{"code":-1,"message":"bad token tok-123"}})");
  const std::optional<Json> args = Json::parse(R"({"token": "tok-123"})");
  auto az = Authorize("read", args);
  ASSERT_TRUE(az);
  gateway::Execution ex = Execute(Agent(), "", *az, std::nullopt, args, true);
  ASSERT_FALSE(ex);
  // The returned error keeps the upstream's text unredacted and is plain text, not a record. Only
  // the result detail is redacted.
  EXPECT_FALSE(ex.error().Error.IsRecord());
  EXPECT_EQ(ex.error().Error.Text(), "upstream error -1: bad token tok-123");
  EXPECT_EQ(ex.error().Result.Outcome, "failed");
  EXPECT_EQ(ex.error().Result.Detail, "upstream error -1: bad token [redacted]");

  // Down the whole road the error is the upstream's own, the call counts as run, and no
  // receipt is left.
  CallOutcome called = Call("read", args);
  ASSERT_FALSE(called);
  EXPECT_FALSE(called.error().Error.IsRecord());
  EXPECT_EQ(called.error().Error.Text(), "upstream error -1: bad token tok-123");
  EXPECT_TRUE(called.error().Ran);
  EXPECT_TRUE(Receipts().empty());
}

TEST_F(CallTest, AllowedCallLeavesOneReceiptWithItsResultCutAtFiveHundredBytes) {
  const std::string raw = "\"" + std::string(498, 'x') + "\u00e9\"";  // 501 bytes
  upstream_->SetResult(raw);
  CallOutcome called = Call("read", std::nullopt);
  ASSERT_TRUE(called) << called.error().Error.Text();
  ASSERT_TRUE(called->Receipt);
  const protocol::Receipt& r = *called->Receipt;
  ASSERT_TRUE(r.Result);
  // The é sits at bytes 499 and 500 of the raw result, straddling the 500-byte limit, so the
  // detail keeps the quote and 498 x's and ends with an ellipsis. The upstream ok: prefix does not
  // count toward the limit.
  EXPECT_EQ(r.Result->Detail, "upstream ok: \"" + std::string(498, 'x') + "\u2026");
  EXPECT_EQ(r.Result->Outcome, "executed");
  EXPECT_EQ(r.ActionID, kAction);
  EXPECT_EQ(r.AgentID, kAgent);
  EXPECT_EQ(r.Decision, "ALLOW");
  EXPECT_EQ(called->Decision.Decision, "ALLOW");
  EXPECT_EQ(called->Action.Operation, "fs/read");
  auto stored = Receipts();
  ASSERT_EQ(stored.size(), 1u);
  // The stored receipt equals the one the call returned.
  EXPECT_EQ(stored[0], r);
}

TEST_F(CallTest, CallOutsideAllowRunsNothingAndExecutionOnUnknownServer) {
  for (const char* tool : {"write", "wipe", "delete"}) {
    SCOPED_TRACE(tool);
    CallOutcome called = Call(tool, std::nullopt);
    // A call that is not allowed still succeeds as an outcome carrying its decision, but runs
    // nothing and has no receipt.
    ASSERT_TRUE(called) << called.error().Error.Text();
    EXPECT_EQ(called->Decision.Decision,
              std::string_view(tool) == "write" ? "REQUIRE_APPROVAL" : "DENY");
    EXPECT_FALSE(called->Receipt);
  }
  EXPECT_EQ(upstream_->Count(), 0u);
  EXPECT_TRUE(Receipts().empty());

  auto az = Authorize("read", std::nullopt);
  ASSERT_TRUE(az);
  // The same agent id under the other organisation cannot see fs, so execution is refused as an
  // unknown server before anything runs.
  gateway::Execution ex =
      Execute(Agent(kAgent, kOtherOrg), "", *az, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(!ex && ex.error().Error.Record());
  EXPECT_EQ(*ex.error().Error.Record(),
            base::NewError(403, "DENIED", "Forbidden", "Unknown MCP server.", ""));
  EXPECT_FALSE(ex.error().Ran);
  EXPECT_EQ(upstream_->Count(), 0u);
}

// A malformed session id makes the gateway refuse with 400, both through AuthorizeMCP and through
// CallTool.
TEST_F(CallTest, GatewayRefusalIsTheAnswer) {
  const std::optional<Json> none;
  for (bool road : {false, true}) {
    SCOPED_TRACE(road ? "road" : "authorization");
    const ToolCall call{.Caller = Agent(),
                        .AgentID = "",
                        .Bundle = bundle_,
                        .SessionID = "bad",
                        .TaskID = kTask,
                        .ActionID = kAction,
                        .Server = "fs",
                        .Tool = "read",
                        .Args = none,
                        .SessionLive = true};
    if (road) {
      CallOutcome called = mcp_->CallTool(call);
      ASSERT_TRUE(!called && called.error().Error.Record());
      EXPECT_EQ(called.error().Error.Record()->HTTPStatus, 400);
      // A refusal at authorization means the executor never ran, unlike the dead-session case,
      // where it ran and then refused.
      EXPECT_FALSE(called.error().Ran);
    } else {
      auto az = mcp_->AuthorizeMCP(call);
      ASSERT_FALSE(az);
      EXPECT_EQ(az.error().HTTPStatus, 400);
      EXPECT_EQ(az.error().Code, "INVALID");
    }
  }
  EXPECT_EQ(upstream_->Count(), 0u);
}

}  // namespace
}  // namespace vellicor::mcp::testing
