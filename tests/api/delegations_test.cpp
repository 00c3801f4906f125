/*
 * Tests the delegation routes against the delegation service that ComponentsFixture attaches. The
 * operator issues a root delegation to one agent, and that agent issues a child delegation under
 * it. Reads, chain walks and revocation are then tried by the delegator, the delegate and the
 * operator. The refusal table checks the status, code and why for bad bodies, TTLs, methods, paths
 * and foreign organisations. The last test checks that the largest possible TTL still gives an
 * expiry far in the future.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/components_fixture.h"

namespace vellicor::api {
namespace {

using protocol::Json;

class DelegationsTest : public ComponentsFixture {
 protected:
  DelegationsTest() {
    std::tie(parent_, parentSecret_) = NewAgent(op_);
    std::tie(child_, childSecret_) = NewAgent(op_);
  }

  static std::string IssueBody(const std::string& child, const std::string& extra) {
    return R"({"child_agent":")" + child +
           R"(","scopes":[{"resource":"mcp/fs/*","actions":["read"],"environment":"prod"}],)"
           R"("session_id":"sess_session0001")" +
           extra + "}";
  }

  // Issue posts a delegation and returns its id.
  std::string Issue(const std::string& secret, const std::string& child,
                    const std::string& parentID = "") {
    // parent_delegation_id is always sent, and it is empty when no parent is given.
    auto r = Call(
        "POST", "/v1/delegations", secret,
        IssueBody(child, R"(,"ttl_seconds":3600,"parent_delegation_id":")" + parentID + R"(")"));
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r)["Delegation"]["id"].get<std::string>();
  }

  std::string parent_, parentSecret_, child_, childSecret_;
};

TEST_F(DelegationsTest, ChainIsIssuedWalkedAndRevoked) {
  auto rootAnswer =
      Call("POST", "/v1/delegations", op_, IssueBody(parent_, R"(,"ttl_seconds":3600)"));
  ASSERT_EQ(rootAnswer.status, 201) << rootAnswer.body;
  const Json root = Body(rootAnswer);
  // A root issued by an operator records the operator's principal as parent agent and has an empty
  // ParentID.
  EXPECT_EQ(root["Delegation"]["parent_agent_id"], kPrincipal);
  EXPECT_EQ(root["Delegation"]["child_agent_id"], parent_);
  EXPECT_EQ(root["Delegation"]["scopes"][0]["actions"], Json::array({"read"}));
  EXPECT_EQ(root["ParentID"], "");
  const std::string rootID = root["Delegation"]["id"];

  // The first delegate, acting with its own secret, passes part of its grant on to child_ under
  // the root.
  const std::string leaf = Issue(parentSecret_, child_, rootID);
  auto read = Call("GET", "/v1/delegations/" + leaf, childSecret_);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Body(read)["ParentID"], rootID);

  auto chain = Call("GET", "/v1/delegations/" + leaf + "/chain", childSecret_);
  EXPECT_EQ(chain.status, 200);
  // The chain lists ids from the root down to the leaf.
  EXPECT_EQ(chain.body, R"({"chain":[")" + rootID + R"(",")" + leaf + R"("]})");

  // Only the delegator or an operator may revoke. The delegate itself is refused, and the parent's
  // revoke then succeeds.
  ExpectRefusal(Call("POST", "/v1/delegations/" + leaf + "/revoke", childSecret_), 403,
                "operator_required", "Only the delegator or an operator may revoke.");
  auto revoked = Call("POST", "/v1/delegations/" + leaf + "/revoke", parentSecret_);
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, R"({"revoked":true})");
  // After revocation, reading the leaf gives 403 REVOKED, but its chain can still be read and is
  // unchanged.
  ExpectRefusal(Call("GET", "/v1/delegations/" + leaf, op_), 403, "REVOKED", "Delegation revoked.");
  EXPECT_EQ(Call("GET", "/v1/delegations/" + leaf + "/chain", op_).body, chain.body);
}

TEST_F(DelegationsTest, Refusals) {
  const std::string id = Issue(op_, parent_);
  const std::string other = NewOperator("org_bbbbbbbb");
  struct Case {
    std::string method, path, body, secret;
    int status;
    std::string code, why;
  } cases[] = {
      {"POST", "/v1/delegations", IssueBody(child_, R"(,"ttl_seconds":3600.5)"), op_, 400,
       "INVALID", "Invalid JSON."},
      {"POST", "/v1/delegations", R"({"scopes":{}})", op_, 400, "INVALID", "Invalid JSON."},
      {"POST", "/v1/delegations", R"({"scopes":[7]})", op_, 400, "INVALID", "Invalid JSON."},
      {"POST", "/v1/delegations", "", op_, 400, "INVALID", "Invalid JSON."},
      {"POST", "/v1/delegations", IssueBody(child_, ""), op_, 400, "INVALID",
       "TTL must be positive."},
      {"POST", "/v1/delegations", IssueBody(child_, R"(,"ttl_seconds":-9223372037)"), op_, 400,
       "INVALID", "TTL must be positive."},
      {"POST", "/v1/delegations", IssueBody(child_, R"(,"ttl_seconds":60)"), parentSecret_, 403,
       "operator_required", "This operation requires an operator credential."},
      {"GET", "/v1/delegations", "", op_, 405, "INVALID", "Method not allowed."},
      {"GET", "/v1/delegations/", "", op_, 404, "NOT_FOUND", "Delegation not found."},
      {"POST", "/v1/delegations/", "", op_, 404, "NOT_FOUND", "Delegation not found."},
      {"DELETE", "/v1/delegations/", "", op_, 404, "NOT_FOUND", "Delegation not found."},
      {"GET", "/v1/delegations/" + id, "", other, 404, "NOT_FOUND", "Delegation not found."},
      {"POST", "/v1/delegations/" + id + "/chain", "", op_, 405, "INVALID", "Method not allowed."},
      {"GET", "/v1/delegations/" + id + "/revoke", "", op_, 405, "INVALID", "Method not allowed."},
      {"POST", "/v1/delegations/" + id, "", op_, 405, "INVALID", "Method not allowed."},
      {"GET", "/v1/delegations/" + id + "/", "", op_, 405, "INVALID", "Method not allowed."},
      {"GET", "/v1/delegations/" + id + "/chain/x", "", op_, 405, "INVALID", "Method not allowed."},
  };
  // Body is read directly here, so a response that is not JSON shows up as a mismatched code
  // rather than an early return.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = Call(c.method, c.path, c.secret, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Body(r)["code"], c.code);
    EXPECT_EQ(Body(r)["why"], c.why);
  }
}

// An expiry more than 200 years past now_ shows that the largest TTL is not wrapped round into a
// short or past time.
TEST_F(DelegationsTest, HugeLifetimeNeverBecomesShort) {
  auto r = Call("POST", "/v1/delegations", op_,
                IssueBody(parent_, R"(,"ttl_seconds":9223372036854775807)"));
  ASSERT_EQ(r.status, 201) << r.body;
  auto expires = base::ParseRFC3339(Body(r)["Delegation"]["expires_at"].get<std::string>());
  ASSERT_TRUE(expires.has_value());
  EXPECT_GT(expires->Sub(now_), std::chrono::hours(24 * 365 * 200));
}

}  // namespace
}  // namespace vellicor::api
