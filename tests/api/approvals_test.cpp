/*
 * Checks the approvals endpoints through ComponentsFixture, which creates pending approvals and
 * checks refusal responses. Operators list approvals and grant or deny them, while an agent
 * credential can read one approval but not list or settle. Each refusal case is followed by a read
 * showing the approval is still pending, and a second operator in another organisation gets the
 * same 404 as for an id that does not exist.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/components_fixture.h"

namespace vellicor::api {
namespace {

using protocol::Json;

class ApprovalsTest : public ComponentsFixture {};

TEST_F(ApprovalsTest, OperatorsListAndSettleWhileAgentsReadOne) {
  // With no approvals, the list field is JSON null rather than an empty array.
  EXPECT_EQ(Call("GET", "/v1/approvals", op_).body, R"({"approvals":null})");

  // Two separate approvals, one to grant and one to deny, so each path settles its own record.
  const std::string granted = Escalate(), denied = Escalate();
  const auto [agent, agentSecret] = NewAgent(op_);

  // Listing is refused to an agent credential, while reading a single approval by id below is
  // allowed.
  ExpectRefusal(Call("GET", "/v1/approvals", agentSecret), 403, "operator_required",
                "This operation requires an operator credential.");
  auto list = Call("GET", "/v1/approvals", op_);
  ASSERT_EQ(list.status, 200) << list.body;
  const Json listed = Body(list)["approvals"];
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& rec : listed) EXPECT_EQ(rec["Status"], "pending");

  auto one = Call("GET", "/v1/approvals/" + granted, agentSecret);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Body(one)["Request"]["id"], granted);
  // A pending approval has a null Decision.
  EXPECT_EQ(Body(one)["Decision"], nullptr);

  // An empty body grants without a comment; a comment travels into the decision.
  auto grant = Call("POST", "/v1/approvals/" + granted + "/grant", op_);
  ASSERT_EQ(grant.status, 200) << grant.body;
  EXPECT_EQ(Body(grant)["decision"], "approved");
  // The decider is the operator's principal id, which the fixture gave as its name.
  EXPECT_EQ(Body(grant)["decider"], kPrincipal);
  // Without a comment in the body, the response has no comment key at all.
  EXPECT_FALSE(Body(grant).contains("comment"));
  auto deny = Call("POST", "/v1/approvals/" + denied + "/deny", op_, R"({"comment":"not today"})");
  ASSERT_EQ(deny.status, 200) << deny.body;
  EXPECT_EQ(Body(deny)["decision"], "rejected");
  EXPECT_EQ(Body(deny)["comment"], "not today");

  EXPECT_EQ(Body(Call("GET", "/v1/approvals/" + granted, op_))["Status"], "approved");
  EXPECT_EQ(Body(Call("GET", "/v1/approvals/" + denied, op_))["Status"], "rejected");
  // Settling again gives 409 and names the status already reached.
  ExpectRefusal(Call("POST", "/v1/approvals/" + granted + "/grant", op_), 409, "CONFLICT",
                "Approval already settled: approved.");
}

TEST_F(ApprovalsTest, RefusalsLeaveTheApprovalPending) {
  const std::string id = Escalate();
  const auto agentSecret = NewAgent(op_).second;
  struct Case {
    std::string method, path, who, body;
    int status;
    std::string code, why;
  } cases[] = {
      {"POST", "/v1/approvals/" + id + "/grant", "op", "not json", 400, "INVALID", "Invalid JSON."},
      {"POST", "/v1/approvals/" + id + "/grant", "op", "[]", 400, "INVALID", "Invalid JSON."},
      {"POST", "/v1/approvals/" + id + "/grant", "op", R"({"comment":7})", 400, "INVALID",
       "Invalid JSON."},
      {"POST", "/v1/approvals/" + id + "/grant", "agent", "", 403, "operator_required",
       "This operation requires an operator credential."},
      {"POST", "/v1/approvals/" + id + "/approve", "op", "", 405, "INVALID", "Method not allowed."},
      {"POST", "/v1/approvals/" + id + "/grant/x", "op", "", 405, "INVALID", "Method not allowed."},
      {"POST", "/v1/approvals/" + id, "op", "", 405, "INVALID", "Method not allowed."},
      {"GET", "/v1/approvals/" + id + "/grant", "op", "", 405, "INVALID", "Method not allowed."},
      {"PUT", "/v1/approvals", "op", "", 405, "INVALID", "Method not allowed."},
      {"POST", "/v1/approvals/", "op", "", 404, "NOT_FOUND", "Approval not found."},
      {"GET", "/v1/approvals/appr_missing0001", "op", "", 404, "NOT_FOUND", "Approval not found."},
      {"POST", "/v1/approvals/appr_missing0001/deny", "op", "", 404, "NOT_FOUND",
       "Approval not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    ExpectRefusal(Call(c.method, c.path, c.who == "op" ? op_ : agentSecret, c.body), c.status,
                  c.code, c.why);
  }
  // After every refused call, the approval is still pending.
  EXPECT_EQ(Body(Call("GET", "/v1/approvals/" + id, op_))["Status"], "pending");
}

TEST_F(ApprovalsTest, AnotherOrganisationSeesNothing) {
  const std::string id = Escalate();
  const std::string other = NewOperator("org_bbbbbbbb");
  // The other organisation's list is null rather than including the first organisation's approval.
  EXPECT_EQ(Call("GET", "/v1/approvals", other).body, R"({"approvals":null})");
  // Reading or settling another organisation's approval gives 404, not 403.
  ExpectRefusal(Call("GET", "/v1/approvals/" + id, other), 404, "NOT_FOUND", "Approval not found.");
  ExpectRefusal(Call("POST", "/v1/approvals/" + id + "/grant", other), 404, "NOT_FOUND",
                "Approval not found.");
}

}  // namespace
}  // namespace vellicor::api
