// The MCP endpoints in-process, over an action gateway on a clock the test moves.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/api_fixture.h"
#include "gateway/gateway.h"
#include "mcp/gateway.h"
#include "policy/bundle.h"
#include "support/failing_stores.h"
#include "support/mcp_upstream.h"
#include "support/must.h"

namespace vellicor::api {

using ::vellicor::testsupport::Must;
namespace {

using protocol::Json;

constexpr char kBundle[] = R"(schema = 1
[vellicor]
policy_id = "pol_test0001"
version = "v1"
[[rule]]
id = "m-write"
kind = "mcp_tool"
pattern = "mcp/fs/write"
decision = "REQUIRE_APPROVAL"
reason_code = "FS_WRITE"
why = "Writes need review."
)";

class McpRoutesTest : public ApiFixture {
 protected:
  McpRoutesTest()
      : gw_(gateway::NewWithStores([this] { return now_; }, gateway::ApprovalTTL, stores_,
                                   stores_)),
        mcp_(gw_.get()) {
    std::string why;
    upstream_ = testsupport::McpUpstream::Start(&why);
    EXPECT_NE(upstream_, nullptr) << why;
    server_.AttachGateway(gw_.get());
    server_.AttachMCP(&mcp_);
    server_.AttachPolicy(*policy::Parse(kBundle));
    auto r = Call("POST", "/v1/mcp/servers", op_,
                  protocol::Marshal(Json{{"name", "fs"},
                                         {"url", upstream_->URL()},
                                         {"allow_loopback", true},
                                         {"tools", Json::array({Json{{"name", "write"}}})}}));
    EXPECT_EQ(r.status, 201) << r.body;
    std::tie(agent_, secret_) = NewAgent(op_);
    r = Call("POST", "/v1/sessions", secret_, R"({"environment":"dev"})",
             {{"Idempotency-Key", "s1"}});
    EXPECT_EQ(r.status, 201) << r.body;
    session_ = Body(r)["id"].get<std::string>();
    r = Call("POST", "/v1/tasks", secret_,
             protocol::Marshal(Json{{"session_id", session_}, {"title", "t"}}),
             {{"Idempotency-Key", "t1"}});
    EXPECT_EQ(r.status, 201) << r.body;
    task_ = Body(r)["id"].get<std::string>();
  }

  // Park parks a write call and returns its approval id.
  std::string Park() {
    auto r = Call(
        "POST", "/v1/mcp/call", secret_,
        protocol::Marshal(Json{
            {"session_id", session_}, {"task_id", task_}, {"server", "fs"}, {"tool", "write"}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r)["approval_id"].get<std::string>();
  }

  net::Response Execute(const std::string& approval) {
    return Call("POST", "/v1/mcp/execute", secret_,
                protocol::Marshal(Json{{"approval_id", approval}}));
  }

  void ExpectWhy(const net::Response& r, int status, const std::string& why) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(Body(r)["why"], why) << r.body;
  }

  base::Time now_ = *base::ParseRFC3339("2025-03-01T09:30:00Z");
  // Approvals and receipts, in memory until a test makes them fail.
  std::shared_ptr<testsupport::FailingStores> stores_ =
      std::make_shared<testsupport::FailingStores>();
  std::unique_ptr<gateway::Gateway> gw_;
  mcp::Gateway mcp_;
  std::unique_ptr<testsupport::McpUpstream> upstream_;
  std::string agent_, secret_, session_, task_;
};

TEST_F(McpRoutesTest, RegisteredToolsTakeDefaultsAndReRegistrationReplacesThem) {
  auto servers = [this] {
    auto r = Call("GET", "/v1/mcp/servers", op_);
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r)["servers"];
  };
  // A null entry is a tool with every field empty; an empty risk class reads "read"; a later
  // entry of the same name wins.
  auto r = Call(
      "POST", "/v1/mcp/servers", op_,
      R"({"name":"fs","url":")" + upstream_->URL() + R"(","allow_loopback":true,)" +
          R"("tools":[null,{"name":"w","risk_class":"write"},{"name":"w","description":"d"}]})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, R"({"registered":"fs"})");
  EXPECT_EQ(protocol::Marshal(servers()[0]["tools"]),
            R"([{"name":"","description":"","risk_class":"read"},)"
            R"({"name":"w","description":"d","risk_class":"read"}])");

  r = Call(
      "POST", "/v1/mcp/servers", op_,
      protocol::Marshal(Json{{"name", "fs"}, {"url", upstream_->URL()}, {"allow_loopback", true}}));
  ASSERT_EQ(r.status, 201) << r.body;
  Json list = servers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]["tools"].is_null());
}

TEST_F(McpRoutesTest, ExpiredApprovalEndsTheParkedCall) {
  const std::string approval = Park();
  now_ = now_.Add(gateway::ApprovalTTL + std::chrono::seconds(1));
  ExpectWhy(Execute(approval), 403, "Approval is expired.");
  ExpectWhy(Execute(approval), 404, "No pending MCP call for this approval.");
  EXPECT_EQ(upstream_->Count(), 0u);
}

TEST_F(McpRoutesTest, RevokedSessionRefusesTheApprovedRun) {
  const std::string approval = Park();
  ASSERT_EQ(Call("POST", "/v1/approvals/" + approval + "/grant", op_, "{}").status, 200);
  auto s = Must(store_.GetSession(kOrg, session_));
  ASSERT_TRUE(s);
  s->Revoked = true;
  ASSERT_TRUE(store_.PutSession(*s));

  ExpectWhy(Execute(approval), 403, "Session is not live.");
  ExpectWhy(Execute(approval), 404, "No pending MCP call for this approval.");
  EXPECT_EQ(upstream_->Count(), 0u);
  EXPECT_TRUE(gw_->Receipts({kOrg, "", true, "", ""})->empty());
}

// An approval that cannot be read may be granted all the same: the call stays parked until it
// can be read.
TEST_F(McpRoutesTest, ParkedCallOutlastsAnApprovalThatCannotBeRead) {
  const std::string approval = Park();
  ASSERT_EQ(Call("POST", "/v1/approvals/" + approval + "/grant", op_).status, 200);
  stores_->faults.reads = true;
  ExpectWhy(Execute(approval), 500, "store: get approval failed");
  stores_->faults.reads = false;
  auto r = Execute(approval);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["result"]["outcome"], "executed");
}

// The gateway reads the approval once more just before the run; when that read fails the
// upstream has not been called, and the call stays parked for a retry.
TEST_F(McpRoutesTest, ParkedCallOutlastsAFailedReadJustBeforeTheRun) {
  const std::string approval = Park();
  ASSERT_EQ(Call("POST", "/v1/approvals/" + approval + "/grant", op_).status, 200);
  stores_->faults.readsLeft = 1;  // the route's own read of the approval
  ExpectWhy(Execute(approval), 500, "store: get approval failed");
  EXPECT_EQ(upstream_->Count(), 0u);
  stores_->faults.readsLeft = -1;
  auto r = Execute(approval);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["result"]["outcome"], "executed");
  ExpectWhy(Execute(approval), 404, "No pending MCP call for this approval.");
}

TEST_F(McpRoutesTest, OtherOrganisationCannotSeeTheParkedCall) {
  const std::string approval = Park();
  const std::string their_op = NewOperator("org_bbbbbbbb");
  auto r =
      Call("POST", "/v1/mcp/execute", their_op, protocol::Marshal(Json{{"approval_id", approval}}));
  ExpectWhy(r, 404, "No pending MCP call for this approval.");
  // Still parked for its own organisation: an operator there may run it once approved.
  ASSERT_EQ(Call("POST", "/v1/approvals/" + approval + "/grant", op_, "{}").status, 200);
  r = Call("POST", "/v1/mcp/execute", op_, protocol::Marshal(Json{{"approval_id", approval}}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(upstream_->Count(), 2u);  // the initialize probe, then the call
}

}  // namespace
}  // namespace vellicor::api
