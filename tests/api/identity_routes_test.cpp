/*
 * Tests the identity routes on a plain ApiFixture with no gateway attached, except in the usage
 * test. Operators register agents, mint, list and revoke operator keys, and list sessions and
 * tasks. Agents open sessions and tasks, which need an Idempotency-Key header. The tests check
 * that agent secrets are refused on operator-only routes, and that each bad path, method or body
 * gets its status and why. Usage counts come from the store, and pending approvals and receipts
 * come from whichever gateway is attached.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/api_fixture.h"
#include "gateway/approval_store.h"
#include "gateway/gateway.h"
#include "gateway/receipt_store.h"
#include "support/must.h"

namespace vellicor::api {

using ::vellicor::testsupport::Must;
namespace {

using protocol::Json;

class IdentityRoutesTest : public ApiFixture {
 protected:
  // Mints an operator key through the API and returns (key id, secret).
  std::pair<std::string, std::string> MintKey(const std::string& secret, std::string body = "{}") {
    // The default body "{}" mints a key that takes the default name.
    auto r = Call("POST", "/v1/tokens", secret, std::move(body));
    EXPECT_EQ(r.status, 201) << r.body;
    auto j = Body(r);
    return {j["key_id"].get<std::string>(), j["secret"].get<std::string>()};
  }
};

// A fresh organisation lists each collection as null, not as an empty array. operator_tokens is 1
// because op2's own key counts.
TEST_F(IdentityRoutesTest, EmptyOrganisationListsNullAndCountsZero) {
  const std::string op2 = NewOperator("org_cccccccc");
  for (const char* what : {"agents", "sessions", "tasks"}) {
    SCOPED_TRACE(what);
    auto r = Call("GET", std::string("/v1/") + what, op2);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string("{\"") + what + "\":null}");
  }
  auto usage = Call("GET", "/v1/usage", op2);
  EXPECT_EQ(
      usage.body,
      R"({"agents":0,"operator_tokens":1,"pending_approvals":0,"receipts":0,"sessions":0,"tasks":0})");
}

TEST_F(IdentityRoutesTest, OperatorOnlyRoutesRefuseAgents) {
  auto [agentID, agent] = NewAgent(op_);
  // PUT on /v1/agents also gives 403, so an agent is refused before the method is checked. An
  // operator sending DELETE gets "Method not allowed." instead.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/v1/agents"},           {"POST", "/v1/agents"},
      {"GET", "/v1/tokens"},           {"POST", "/v1/tokens"},
      {"POST", "/v1/tokens/x/revoke"}, {"GET", "/v1/usage"},
      {"GET", "/v1/sessions"},         {"GET", "/v1/tasks"},
      {"PUT", "/v1/agents"},
  };
  for (auto [method, path] : routes) {
    SCOPED_TRACE(std::string(method) + " " + path);
    auto r = Call(method, path, agent, "{}");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Body(r)["code"], "operator_required");
    EXPECT_EQ(Body(r)["why"], "This operation requires an operator credential.");
  }
}

TEST_F(IdentityRoutesTest, RegisterAgent) {
  auto r = Call("POST", "/v1/agents", op_, R"({"implementation":"bot","model":"m","machine":"h"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto j = Body(r);
  EXPECT_EQ(j["agent"]["PrincipalID"], kPrincipal) << "falls back to the operator's name";
  EXPECT_EQ(j["agent"]["OrgID"], kOrg);
  EXPECT_TRUE(j["secret"].get<std::string>().starts_with("st_"));
  // 403 rather than 401 shows that the new secret is accepted and is seen as an agent.
  EXPECT_EQ(Call("GET", "/v1/agents", j["secret"].get<std::string>()).status, 403)
      << "the new secret authenticates as the agent";
  EXPECT_EQ(Body(Call("GET", "/v1/agents", op_))["agents"].size(), 1u);

  // Empty, non-JSON, array and wrongly typed bodies all give the same "implementation required."
  // answer.
  for (const char* bad :
       {"", "not json", "{}", R"({"implementation":""})", R"({"implementation":5})", "[]"}) {
    SCOPED_TRACE(bad);
    auto refused = Call("POST", "/v1/agents", op_, bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Body(refused)["why"], "implementation required.");
  }
  EXPECT_EQ(Body(Call("DELETE", "/v1/agents", op_))["why"], "Method not allowed.");
}

TEST_F(IdentityRoutesTest, RegisterAgentNeedsAPrincipalWhenTheOperatorNameIsNone) {
  // A key minted through the API has no operator name to fall back on, so the body must supply
  // principal_id.
  auto [keyID, apiKey] = MintKey(op_);
  auto refused = Call("POST", "/v1/agents", apiKey, R"({"implementation":"bot"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Body(refused)["why"], "principal_id required.");

  // A principal given in the body is taken as written.
  auto r =
      Call("POST", "/v1/agents", apiKey, R"({"implementation":"bot","principal_id":"someone"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Body(r)["agent"]["PrincipalID"], "someone");
}

TEST_F(IdentityRoutesTest, MintListAndRevokeOperatorKeys) {
  EXPECT_EQ(Body(Call("POST", "/v1/tokens", op_, ""))["why"], "Invalid JSON.");
  EXPECT_EQ(Body(Call("POST", "/v1/tokens", op_, R"({"name":1})"))["why"], "Invalid JSON.");

  auto minted = Call("POST", "/v1/tokens", op_, "{}");
  ASSERT_EQ(minted.status, 201);
  auto m = Body(minted);
  EXPECT_EQ(m["name"], "api-key");
  const std::string keyID = m["key_id"], secret = m["secret"];
  EXPECT_TRUE(secret.starts_with("sto_" + keyID + "_"));
  auto [namedID, named] = MintKey(op_, R"({"name":"ci"})");

  auto list = Body(Call("GET", "/v1/tokens", op_))["tokens"];
  // There are three keys: op_'s own key and the two minted here. None of them exposes its Hash
  // field.
  ASSERT_EQ(list.size(), 3u);
  for (const auto& t : list) EXPECT_FALSE(t.contains("Hash")) << t.dump();

  auto revoked = Call("POST", "/v1/tokens/" + keyID + "/revoke", op_);
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, R"({"revoked":true})");
  // The revoked key's secret now fails authentication, and usage drops to two operator tokens.
  EXPECT_EQ(Call("GET", "/v1/tokens", secret).status, 401);
  EXPECT_EQ(Body(Call("GET", "/v1/usage", op_))["operator_tokens"], 2);

  // A key may revoke itself; its next request fails authentication.
  EXPECT_EQ(Call("POST", "/v1/tokens/" + namedID + "/revoke", named).status, 200);
  EXPECT_EQ(Call("GET", "/v1/tokens", named).status, 401);
}

TEST_F(IdentityRoutesTest, KeysAreStampedByTheAttachedClock) {
  const base::Time at{1767225600, 250, 3600};  // 2026-01-01T01:00:00.00000025+01:00
  // Attaching a clock after construction changes the time stamped on new keys.
  server_.AttachClock([at] { return at; });
  auto [key_id, secret] = MintKey(op_, R"({"name":"clocked"})");
  const Json listed = Body(Call("GET", "/v1/tokens", op_));
  for (const auto& t : listed["tokens"]) {
    if (t["KeyID"] != key_id) continue;
    // The stamp keeps the nanoseconds and the +01:00 offset as given, rather than converting to
    // UTC.
    EXPECT_EQ(t["CreatedAt"], "2026-01-01T01:00:00.00000025+01:00");
    // The test ends here on a match; ADD_FAILURE is reached only if the key is missing from the
    // list.
    return;
  }
  ADD_FAILURE() << "minted key not listed";
}

TEST_F(IdentityRoutesTest, RevokeRefusals) {
  auto [keyID, secret] = MintKey(op_);
  ASSERT_EQ(Call("POST", "/v1/tokens/" + keyID + "/revoke", op_).status, 200);
  auto [foreignID, foreign] = MintKey(NewOperator("org_dddddddd"));

  struct Case {
    const char* method;
    std::string path;
    int status;
  };
  // A revoked key, another organisation's key and an unknown key all give the same 404. An unknown
  // action such as disable gives 405.
  const Case cases[] = {
      {"POST", "/v1/tokens/" + keyID + "/revoke", 404},      // already revoked
      {"POST", "/v1/tokens/" + foreignID + "/revoke", 404},  // another organisation's
      {"POST", "/v1/tokens/000000000000/revoke", 404},       // unknown
      {"POST", "/v1/tokens/", 404},                          // empty key id
      {"GET", "/v1/tokens/", 404},
      {"GET", "/v1/tokens/" + foreignID + "/revoke", 405},
      {"POST", "/v1/tokens/" + foreignID, 405},
      {"POST", "/v1/tokens/" + foreignID + "/disable", 405},
      {"POST", "/v1/tokens/" + foreignID + "/revoke/x", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = Call(c.method, c.path, op_);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Body(r)["why"], c.status == 404 ? "Token not found." : "Method not allowed.");
  }
  // The 404 answers above left the foreign key working.
  EXPECT_EQ(Call("GET", "/v1/tokens", foreign).status, 200) << "the foreign key stays live";
}

TEST_F(IdentityRoutesTest, SessionsAndTasks) {
  auto [agentID, agent] = NewAgent(op_);
  auto [otherID, other] = NewAgent(op_);
  auto created = Call("POST", "/v1/sessions", agent,
                      R"({"environment":"dev","repository":"r","ttl_seconds":60})",
                      {{"Idempotency-Key", "s"}});
  ASSERT_EQ(created.status, 201) << created.body;
  auto s = Body(created);
  const std::string sid = s["id"];
  EXPECT_EQ(s["agent_id"], agentID);
  EXPECT_TRUE(s.contains("expires_at"));

  EXPECT_EQ(Call("GET", "/v1/sessions/" + sid, agent).body, created.body);
  // Another agent of the same organisation is refused a session it does not own.
  EXPECT_EQ(Body(Call("GET", "/v1/sessions/" + sid, other))["code"], "agent_mismatch");
  EXPECT_EQ(Body(Call("GET", "/v1/sessions", op_))["sessions"].size(), 1u);

  // Revoked sessions are still returned.
  ASSERT_TRUE(svc_.RevokeSession(identity::Identity{kOrg, "", true, "x", "k"}, sid));
  EXPECT_EQ(Body(Call("GET", "/v1/sessions/" + sid, op_))["revoked"], true);

  // Creating a task needs an existing session. This refusal under key "t" does not stop the later
  // task that uses the same key.
  auto task = Call("POST", "/v1/tasks", op_, R"({"session_id":"sess_none","title":"t"})",
                   {{"Idempotency-Key", "t"}});
  EXPECT_EQ(Body(task)["why"], "Session not found.");
  // The pair binding only extracts the new session's id as a string; the 0 is thrown away.
  auto [liveSession, ignored] =
      std::pair{Body(Call("POST", "/v1/sessions", agent, R"({"environment":"dev"})",
                          {{"Idempotency-Key", "s2"}}))["id"]
                    .get<std::string>(),
                0};
  auto t = Call("POST", "/v1/tasks", agent,
                R"({"session_id":")" + liveSession + R"(","title":"t","description":"d"})",
                {{"Idempotency-Key", "t"}});
  ASSERT_EQ(t.status, 201) << t.body;
  EXPECT_EQ(Call("GET", "/v1/tasks/" + Body(t)["id"].get<std::string>(), op_).body, t.body);
  // The listed task shows the description under the field name Descript.
  EXPECT_EQ(Body(Call("GET", "/v1/tasks", op_))["tasks"][0]["Descript"], "d");
}

TEST_F(IdentityRoutesTest, SessionAndTaskRefusals) {
  auto [agentID, agent] = NewAgent(op_);
  const net::HeaderList key = {{"Idempotency-Key", "k"}};
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* why;
  };
  const Case cases[] = {
      {"GET", "/v1/sessions/", "", 404, "Session not found."},
      {"GET", "/v1/sessions/x/y", "", 404, "Session not found."},
      {"GET", "/v1/tasks/", "", 404, "Task not found."},
      {"POST", "/v1/sessions/x", "", 405, "Method not allowed."},
      {"DELETE", "/v1/tasks/x", "", 405, "Method not allowed."},
      {"PATCH", "/v1/sessions", "{}", 405, "Method not allowed."},
      {"POST", "/v1/sessions", R"({"environment":"dev","ttl_seconds":1.5})", 400, "Invalid JSON."},
      {"POST", "/v1/sessions", R"({"environment":"dev","ttl_seconds":9223372037})", 400,
       "ttl_seconds is too large."},
      {"POST", "/v1/sessions", R"({"environment":"dev"} x)", 400, "Invalid JSON."},
      {"POST", "/v1/tasks", R"({"title":["t"]})", 400, "Invalid JSON."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    auto r = Call(c.method, c.path, agent, c.body, key);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Body(r)["why"], c.why);
  }
  // No refused request left a session behind; an empty organisation lists nullopt.
  EXPECT_EQ(Must(store_.ListSessions(kOrg)), std::nullopt);
}

TEST_F(IdentityRoutesTest, UsageCountsPendingApprovalsAndReceiptsOfTheGateway) {
  auto approvals = std::make_shared<gateway::MemApprovalStore>();
  auto receipts = std::make_shared<gateway::MemReceiptStore>();
  // The gateway is built directly on stores the test fills, and server_ keeps only a pointer to
  // it, so gw must outlive every call below.
  gateway::Gateway gw(nullptr, std::chrono::minutes(10), approvals, receipts);
  server_.AttachGateway(&gw);

  // Pending, pending but overdue (read as expired), approved; and one of another organisation.
  const struct {
    const char* org;
    const char* id;
    const char* status;
    const char* expires;
  } rows[] = {
      {kOrg, "appr_1", "pending", "2999-01-01T00:00:00Z"},
      {kOrg, "appr_2", "pending", "2000-01-01T00:00:00Z"},
      {kOrg, "appr_3", "approved", ""},
      {"org_zzzzzzzz", "appr_4", "pending", ""},
  };
  for (const auto& r : rows) {
    gateway::ApprovalRecord rec;
    rec.Request.ID = r.id;
    rec.Request.OrganizationID = r.org;
    rec.Request.ExpiresAt = r.expires;
    rec.Status = r.status;
    EXPECT_TRUE(approvals->PutApproval(r.org, r.id, rec));
  }
  for (const char* id : {"rcpt_1", "rcpt_2"}) {
    protocol::Receipt rc;
    rc.ID = id;
    EXPECT_TRUE(receipts->PutReceipt(kOrg, id, rc));
  }
  auto usage = Call("GET", "/v1/usage", op_);
  EXPECT_EQ(
      usage.body,
      R"({"agents":0,"operator_tokens":1,"pending_approvals":1,"receipts":2,"sessions":0,"tasks":0})");
}

}  // namespace
}  // namespace vellicor::api
