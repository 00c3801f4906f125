/*
 * Tests the credential routes against the broker that ComponentsFixture attaches. Sessions are
 * written straight into store_, so each test can set up live, revoked, expired, foreign or
 * other-agent sessions before any HTTP call. Requests then issue, read and revoke grants as an
 * agent, another agent of the same organisation, or the operator. The tests check which session or
 * agent mismatch maps to which status, code and why. They also check that a ttl_seconds outside
 * the accepted range yields a one-hour grant.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/components_fixture.h"
#include "identity/store.h"

namespace vellicor::api {
namespace {

using protocol::Json;

class CredentialsTest : public ComponentsFixture {
 protected:
  CredentialsTest() {
    // Both agents belong to kOrg. other_ is used to test cross-agent reads and mismatches.
    std::tie(agent_, agentSecret_) = NewAgent(op_);
    std::tie(other_, otherSecret_) = NewAgent(op_);
  }

  // PutSession stores a session of agent in org and returns its id.
  std::string PutSession(const std::string& id, const std::string& agent,
                         const std::string& org = kOrg, bool revoked = false,
                         int expiresInSeconds = 0, const std::string& task = "task_task00001") {
    // The session bypasses the API, so a test can create revoked, already expired or
    // foreign-organisation sessions that the session route would not.
    identity::SessionRecord s;
    s.ID = id;
    s.OrgID = org;
    s.AgentID = agent;
    s.PrincipalID = kPrincipal;
    s.TaskID = task;
    s.Environment = "dev";
    s.Revoked = revoked;
    s.CreatedAt = base::Now();
    // Zero means no expiry, and a negative count gives a session that has already expired; for
    // example, -1 sets ExpiresAt one second before now.
    if (expiresInSeconds != 0) {
      s.HasExpiry = true;
      s.ExpiresAt = base::Now().Add(std::chrono::seconds(expiresInSeconds));
    }
    EXPECT_TRUE(store_.PutSession(s));
    return id;
  }

  // extra is inserted before the closing brace and must start with a comma. For example,
  // R"(,"ttl_seconds":60)" yields
  // {"session_id":"...","provider":"internal_api","scope":"repo:read","ttl_seconds":60}.
  static std::string IssueBody(const std::string& session, const std::string& extra = "") {
    return R"({"session_id":")" + session + R"(","provider":"internal_api","scope":"repo:read")" +
           extra + "}";
  }

  std::string agent_, agentSecret_, other_, otherSecret_;
};

TEST_F(CredentialsTest, AgentIssuesReadsAndOperatorRevokes) {
  const auto session = PutSession("sess_live00001", agent_, kOrg, false, 3600, "task_session001");
  auto issued = Call("POST", "/v1/credentials/issue", agentSecret_, IssueBody(session));
  ASSERT_EQ(issued.status, 201) << issued.body;
  const Json grant = Body(issued)["grant"];
  const std::string secret = Body(issued)["secret"];
  EXPECT_EQ(grant["session_id"], session);
  // The request names no task, so the grant takes its task from the session written by PutSession.
  EXPECT_EQ(grant["task_id"], "task_session001");  // taken from the session
  EXPECT_EQ(grant["revoked"], false);
  // rfind with a start position of 0 is a prefix test. The secret must begin with "rk_" followed
  // by the grant id minus its first five characters.
  EXPECT_EQ(secret.rfind("rk_" + grant["id"].get<std::string>().substr(5), 0), 0u);
  EXPECT_FALSE(
      Call("GET", "/v1/credentials/" + grant["id"].get<std::string>(), op_).body.contains(secret));

  const std::string path = "/v1/credentials/" + grant["id"].get<std::string>();
  // Another agent of the same organisation may read the grant, and it gets back exactly the object
  // returned at issue.
  auto read = Call("GET", path, otherSecret_);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(Body(read), grant);

  ExpectRefusal(Call("POST", path + "/revoke", agentSecret_), 403, "operator_required",
                "This operation requires an operator credential.");
  // Revoking twice gives the same 200 answer both times, so revocation is repeatable.
  for (int i = 0; i < 2; ++i) {
    auto rev = Call("POST", path + "/revoke", op_);
    EXPECT_EQ(rev.status, 200);
    EXPECT_EQ(rev.body, R"({"revoked":true})");
  }
  EXPECT_EQ(Body(Call("GET", path, op_))["revoked"], true);
}

TEST_F(CredentialsTest, IssueRefusals) {
  const auto live = PutSession("sess_live00001", agent_, kOrg, false, 3600);
  const auto revoked = PutSession("sess_revoked001", agent_, kOrg, true);
  const auto expired = PutSession("sess_expired001", agent_, kOrg, false, -1);
  const auto foreign = PutSession("sess_foreign001", agent_, "org_bbbbbbbb");
  const auto others = PutSession("sess_others0001", other_);
  struct Case {
    std::string name, secret, body;
    int status;
    std::string code, why;
  } cases[] = {
      {"no session", agentSecret_, R"({"provider":"internal_api","scope":"s"})", 403, "REVOKED",
       "Session is not live."},
      {"unknown session", agentSecret_, IssueBody("sess_missing001"), 403, "REVOKED",
       "Session is not live."},
      {"revoked session", agentSecret_, IssueBody(revoked), 403, "REVOKED", "Session is not live."},
      {"expired session", agentSecret_, IssueBody(expired), 403, "REVOKED", "Session is not live."},
      {"session of another organisation", agentSecret_, IssueBody(foreign), 403, "REVOKED",
       "Session is not live."},
      {"session of another agent", agentSecret_, IssueBody(others), 403, "agent_mismatch",
       "Credential is bound to another agent."},
      {"grant for another agent", agentSecret_,
       IssueBody(live, R"(,"agent_id":")" + other_ + R"(")"), 403, "agent_mismatch",
       "Credential is bound to another agent."},
      {"unknown provider", agentSecret_,
       R"({"session_id":")" + live + R"(","provider":"gcp","scope":"s"})", 400, "INVALID",
       "Unknown provider gcp."},
      {"no scope", agentSecret_, R"({"session_id":")" + live + R"(","provider":"internal_api"})",
       400, "INVALID", "Scope is required."},
      {"fractional ttl", agentSecret_, IssueBody(live, R"(,"ttl_seconds":3600.5)"), 400, "INVALID",
       "Invalid JSON."},
      {"not json", agentSecret_, "{", 400, "INVALID", "Invalid JSON."},
      {"empty body", agentSecret_, "", 400, "INVALID", "Invalid JSON."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefusal(Call("POST", "/v1/credentials/issue", c.secret, c.body), c.status, c.code, c.why);
  }
  ExpectRefusal(Call("GET", "/v1/credentials/issue", agentSecret_), 405, "INVALID",
                "Method not allowed.");
  // An operator may draw on any agent's session.
  EXPECT_EQ(Call("POST", "/v1/credentials/issue", op_, IssueBody(others)).status, 201);
}

TEST_F(CredentialsTest, LifetimesOutsideTheRangeGetTheMaximum) {
  const auto live = PutSession("sess_live00001", agent_, kOrg, false, 3600);
  // The list covers zero, a negative value, a value above one hour, very large values of either
  // sign, and the largest signed 64-bit integer. Every one of them must produce a lifetime of
  // exactly one hour.
  for (const std::string ttl :
       {"0", "-5", "7200", "9223372037", "-9223372037", "9223372036854775807"}) {
    SCOPED_TRACE(ttl);
    auto r = Call("POST", "/v1/credentials/issue", agentSecret_,
                  IssueBody(live, R"(,"ttl_seconds":)" + ttl));
    ASSERT_EQ(r.status, 201) << r.body;
    const Json g = Body(r)["grant"];
    auto created = base::ParseRFC3339(g["created_at"].get<std::string>());
    auto expires = base::ParseRFC3339(g["expires_at"].get<std::string>());
    ASSERT_TRUE(created && expires);
    EXPECT_EQ(expires->Sub(*created), std::chrono::hours(1));
  }
  // A TTL inside the range is kept as given, so 60 gives a 60-second grant.
  auto r =
      Call("POST", "/v1/credentials/issue", agentSecret_, IssueBody(live, R"(,"ttl_seconds":60)"));
  const Json g = Body(r)["grant"];
  EXPECT_EQ(base::ParseRFC3339(g["expires_at"].get<std::string>())
                ->Sub(*base::ParseRFC3339(g["created_at"].get<std::string>())),
            std::chrono::seconds(60));
}

TEST_F(CredentialsTest, GrantPathRefusals) {
  struct Case {
    std::string method, path, secret;
    int status;
    std::string code, why;
  } cases[] = {
      {"POST", "/v1/credentials/", op_, 404, "NOT_FOUND", "Grant not found."},
      {"GET", "/v1/credentials/", op_, 404, "NOT_FOUND", "Grant not found."},
      {"GET", "/v1/credentials/cred_missing0001", op_, 404, "NOT_FOUND", "Grant not found."},
      {"POST", "/v1/credentials/cred_missing0001/revoke", op_, 404, "NOT_FOUND",
       "Grant not found."},
      {"POST", "/v1/credentials/cred_missing0001", op_, 405, "INVALID", "Method not allowed."},
      {"GET", "/v1/credentials/cred_missing0001/revoke", op_, 405, "INVALID",
       "Method not allowed."},
      {"POST", "/v1/credentials/cred_missing0001/revoke/x", op_, 405, "INVALID",
       "Method not allowed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ExpectRefusal(Call(c.method, c.path, c.secret), c.status, c.code, c.why);
  }
}

}  // namespace
}  // namespace vellicor::api
