// Request bodies whose text holds a NUL character are refused before any service runs, on
// every route that reads a body, so no storage mode keeps what another would lose.

#include <gtest/gtest.h>

#include <string>

#include "api/components_fixture.h"
#include "support/must.h"

namespace vellicor::api {

using ::vellicor::testsupport::Must;
namespace {

using protocol::Json;

constexpr char kNulWhy[] = "Text must not contain NUL characters.";

class BodyTextTest : public ComponentsFixture {
 protected:
  size_t AgentCount() {
    auto agents = Must(store_.ListAgents(kOrg));
    return agents ? agents->size() : 0;
  }
};

TEST_F(BodyTextTest, NulInAnyKeyOrValueIsRefusedBeforeAnythingRuns) {
  const auto [agent, secret] = NewAgent(op_);
  auto session =
      Call("POST", "/v1/sessions", secret, R"({"environment":"dev"})", {{"Idempotency-Key", "s1"}});
  ASSERT_EQ(session.status, 201) << session.body;
  const std::string sessionID = Body(session)["id"];
  const std::string approval = Escalate(agent);
  const std::string receipt = Receipt().ID;
  const size_t agents = AgentCount();

  struct Case {
    std::string name, method, path, secret, body;
  } cases[] = {
      {"agent value", "POST", "/v1/agents", op_, R"({"implementation":"bot\u0000"})"},
      {"raw NUL byte", "POST", "/v1/agents", op_,
       std::string(R"({"implementation":"bot)") + '\0' + R"("})"},
      {"after an escaped backslash", "POST", "/v1/agents", op_,
       R"({"implementation":"bot\\\u0000"})"},
      {"token name", "POST", "/v1/tokens", op_, R"({"name":"\u0000"})"},
      {"session key", "POST", "/v1/sessions", secret, R"({"environment":"dev","\u0000":1})"},
      {"task title", "POST", "/v1/tasks", secret,
       R"({"session_id":")" + sessionID + R"(","title":"a\u0000b"})"},
      {"credential scope", "POST", "/v1/credentials/issue", secret,
       R"({"session_id":")" + sessionID +
           R"(","task_id":"task_task000001","provider":"internal_api","scope":"r\u0000"})"},
      {"delegation action, nested", "POST", "/v1/delegations", op_,
       R"({"child_agent":")" + agent + R"(","session_id":")" + sessionID +
           R"(","ttl_seconds":60,)"
           R"("scopes":[{"resource":"mcp/*","actions":["read","x\u0000"]}]})"},
      {"approval comment", "POST", "/v1/approvals/" + approval + "/grant", op_,
       R"({"comment":"ok\u0000"})"},
      {"attestation field", "POST", "/v1/receipts/" + receipt + "/attest", op_,
       R"({"agent":"\u0000"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefusal(Call(c.method, c.path, c.secret, c.body, {{"Idempotency-Key", "nul"}}), 400,
                  "INVALID", kNulWhy);
  }

  // Nothing of the refused requests was kept: no agent, no idempotent record, no settlement.
  EXPECT_EQ(AgentCount(), agents);
  EXPECT_EQ(
      Call("POST", "/v1/sessions", secret, R"({"environment":"dev"})", {{"Idempotency-Key", "nul"}})
          .status,
      201);
  EXPECT_EQ(Body(Call("GET", "/v1/approvals/" + approval, op_))["Status"], "pending");
}

TEST_F(BodyTextTest, EscapedTextThatIsNotNulIsKept) {
  // An escaped backslash before "u0000" is the literal text \u0000, and U+0001 is not NUL.
  auto r = Call("POST", "/v1/agents", op_, R"({"implementation":"a\\u0000\u0001"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Body(r)["agent"]["Implementation"], std::string("a\\u0000\x01"));
}

}  // namespace
}  // namespace vellicor::api
