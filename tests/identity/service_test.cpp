/*
 * Tests the identity service against an in-memory store and a clock the fixture controls. Each
 * test starts with two agents registered by an operator identity in one organisation. Tests drive
 * the service through RegisterAgent, CreateSession, RevokeSession, GetSession, CreateTask and
 * GetTask, then check the returned records, the stored records and the exact refusal errors.
 * Moving now_ makes sessions expire without waiting. Free functions for session TTL parsing,
 * operator token minting and correlation ids are tested on their own.
 */
#include "identity/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "identity/mem_store.h"
#include "identity/secrets.h"
#include "support/must.h"

namespace vellicor::identity {

using ::vellicor::testsupport::Must;
namespace {

using namespace std::chrono_literals;

// Builds a time from its three parts, so a test can set a sub-second fraction and a zone offset
// directly.
base::Time At(int64_t sec, int32_t nsec, int32_t offset) {
  base::Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

// 2025-03-01T09:30:00.7 local time in a zone two hours east of UTC is 07:30:00.7Z.
const base::Time kStart = At(1740814200, 700000000, 2 * 3600);
// Every identity in this file belongs to this organisation unless a test changes OrgID on purpose.
const std::string kOrg = "org_team0001";

// The fixture gives each test a fresh store and service with two registered agents.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration is done by op_, the operator identity; the test of refusals shows that an agent
    // may not register.
    auto reg = svc_.RegisterAgent(op_, "prin_alice0001", "impl", "model", "box");
    ASSERT_TRUE(reg.has_value());
    agentID_ = reg->Agent.ID;
    // agent_ is built from the registration reply in the agent form: an agent id, the flag false,
    // no principal, and the credential's key id.
    agent_ = Identity{kOrg, agentID_, false, "", reg->KeyID};
    auto reg2 = svc_.RegisterAgent(op_, "prin_bob000001", "impl", "model", "box");
    ASSERT_TRUE(reg2.has_value());
    other_ = Identity{kOrg, reg2->Agent.ID, false, "", reg2->KeyID};
  }

  // EXPECT_TRUE is used instead of ASSERT_TRUE because gtest's fatal assertions only work in
  // functions returning void. On failure an empty session is returned and the caller's checks
  // fail.
  protocol::AgentSession NewSession(base::Duration ttl = base::Duration(0)) {
    CreateSessionInput in;
    in.Environment = "prod";
    in.TTL = ttl;
    auto s = svc_.CreateSession(agent_, in);
    EXPECT_TRUE(s.has_value());
    return s.value_or(protocol::AgentSession{});
  }

  // The service reads time only through the lambda on svc_, so a test can move now_ to advance the
  // clock.
  base::Time now_ = kStart;
  MemStore store_;
  // svc_ is declared after now_ and store_, so both exist when it is constructed and keeps a
  // reference to store_ and a lambda over this.
  Service svc_{store_, [this] { return now_; }};
  // The operator form of an identity: no agent id, the flag set, and a principal id.
  Identity op_{kOrg, "", true, "prin_ops00001", "aaaaaaaaaaaa"};
  Identity agent_, other_;
  std::string agentID_;
};

TEST_F(ServiceTest, RegisterAgentStoresAgentAndACredentialThatAuthenticates) {
  auto reg = svc_.RegisterAgent(op_, "prin_carol0001", "impl", "model", "box");
  ASSERT_TRUE(reg.has_value());
  EXPECT_TRUE(reg->Agent.ID.starts_with("agent_"));
  // An agent id is the six-character agent_ prefix followed by 24 more characters, 30 in all.
  EXPECT_EQ(reg->Agent.ID.size(), 6u + 24u);
  EXPECT_EQ(Must(store_.GetAgent(kOrg, reg->Agent.ID)), reg->Agent);
  EXPECT_EQ(reg->Agent.CreatedAt, kStart);

  // Authenticate is given only the secret from the registration reply, and must resolve it to the
  // same identity SetUp builds for agents.
  auto id = Must(Authenticate(store_, reg->Secret, ""));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, (Identity{kOrg, reg->Agent.ID, false, "", reg->KeyID}));
  MemSnapshot snap = store_.Snapshot();
  EXPECT_EQ(snap.Creds.at(reg->KeyID).CreatedAt, kStart);
  // The stored hash must not contain the plain secret anywhere.
  EXPECT_EQ(snap.Creds.at(reg->KeyID).Hash.find(reg->Secret), std::string::npos);
}

// An operator must name the agent explicitly. An agent may leave AgentID empty and gets itself.
// The principal comes from the agent's registration, not from the caller.
TEST_F(ServiceTest, SessionIsCreatedForTheNamedOrOwnAgentWithItsPrincipal) {
  CreateSessionInput in;
  in.AgentID = agentID_;
  in.Environment = "prod";
  in.TaskID = "task_given001";
  in.Repository = "repo";
  auto byOp = svc_.CreateSession(op_, in);
  ASSERT_TRUE(byOp.has_value());
  EXPECT_EQ(byOp->AgentID, agentID_);
  EXPECT_EQ(byOp->PrincipalID, "prin_alice0001");
  EXPECT_EQ(byOp->TaskID, "task_given001");
  EXPECT_EQ(byOp->SchemaVersion, "vellicor/v0");
  EXPECT_TRUE(byOp->Validate().has_value()) << byOp->Validate().error();

  // Reusing the same input with AgentID cleared checks the agent's own default.
  in.AgentID = "";
  auto bySelf = svc_.CreateSession(agent_, in);
  ASSERT_TRUE(bySelf.has_value());
  EXPECT_EQ(bySelf->AgentID, agentID_);
}

TEST_F(ServiceTest, SessionTimesAndExpiry) {
  // A negative TTL asks for a session with no expiry.
  auto forever = NewSession(-1s);
  // The wire form is in UTC with the fraction dropped, although kStart carries 0.7 s and a +2 h
  // offset.
  EXPECT_EQ(forever.CreatedAt, "2025-03-01T07:30:00Z");
  EXPECT_EQ(forever.ExpiresAt, "");
  EXPECT_THAT(protocol::Marshal(forever.ToJSON()),
              ::testing::Not(::testing::HasSubstr("expires_at")));
  // The store keeps the full time, fraction and offset included, while the wire form drops them.
  auto stored = Must(store_.GetSession(kOrg, forever.ID));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->CreatedAt, kStart);
  EXPECT_EQ(stored->CreatedAt.offset, 2 * 3600);
  EXPECT_FALSE(stored->HasExpiry);

  auto hour = NewSession(1h);
  EXPECT_EQ(hour.ExpiresAt, "2025-03-01T08:30:00Z");

  // Expired from the instant of expiry on.
  now_ = kStart.Add(1h);
  auto late = svc_.CreateTask(agent_, CreateTaskInput{hour.ID, "t", "", "", "", ""});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), base::NewError(403, "EXPIRED", "Forbidden", "Session has expired.", ""));
  // The session with no expiry still takes tasks at the same clock reading.
  EXPECT_TRUE(svc_.CreateTask(agent_, CreateTaskInput{forever.ID, "t", "", "", "", ""}));
}

TEST_F(ServiceTest, RevokedSessionReadsBackButTakesNoTasks) {
  auto s = NewSession();
  EXPECT_TRUE(svc_.RevokeSession(op_, s.ID));
  // Revoking a session that is already revoked is still a success.
  EXPECT_TRUE(svc_.RevokeSession(op_, s.ID));  // again
  // A revoked session can still be read, and its Revoked flag shows the state.
  auto got = svc_.GetSession(agent_, s.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Revoked);
  auto t = svc_.CreateTask(agent_, CreateTaskInput{s.ID, "t", "", "", "", ""});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), base::NewError(403, "REVOKED", "Forbidden", "Session is revoked.", ""));
}

TEST_F(ServiceTest, TasksCarryRequestFieldsAndAreReadByTheirOwnerOrAnOperator) {
  CreateSessionInput sin;
  sin.Environment = "prod";
  sin.Repository = "session-repo";
  auto s = svc_.CreateSession(agent_, sin);
  ASSERT_TRUE(s.has_value());
  // The task names its own repository, which is used instead of the session's session-repo.
  auto t = svc_.CreateTask(agent_, CreateTaskInput{s->ID, "Fix", "Details", "repo", "main", "abc"});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Description, "Details");
  EXPECT_EQ(t->Repository, "repo");
  EXPECT_EQ(t->CreatedAt, "2025-03-01T07:30:00Z");
  EXPECT_TRUE(t->Validate().has_value());
  // The stored task record holds the description under the field Descript.
  EXPECT_EQ(Must(store_.GetTask(kOrg, t->ID))->Descript, "Details");

  // Both the owning agent and the operator read back a task equal to the one created.
  for (const Identity& reader : {agent_, op_}) {
    auto got = svc_.GetTask(reader, t->ID);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *t);
  }
  // other_ is a different agent in the same organisation, so the refusal is a mismatch, not a
  // missing record.
  auto foreign = svc_.GetTask(other_, t->ID);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Code, "agent_mismatch");
}

TEST_F(ServiceTest, RefusalsHaveTheirStatusCodeMessageAndReason) {
  auto s = NewSession();
  auto t = svc_.CreateTask(agent_, CreateTaskInput{s.ID, "t", "", "", "", ""});
  ASSERT_TRUE(t.has_value());
  Identity otherOrg = agent_;
  // This id begins with kOrg's whole text. It checks that organisations are matched exactly, not
  // by prefix.
  otherOrg.OrgID = "org_team00012";

  const base::Error opRequired = base::NewError(
      403, "operator_required", "Forbidden", "This operation requires an operator credential.", "");
  const base::Error mismatch = base::NewError(403, "agent_mismatch", "Forbidden",
                                              "Credential is bound to another agent.", "");
  const base::Error unknownAgent = base::NewError(403, "AUTHORITY_EXCEEDED", "Forbidden",
                                                  "Unknown agent: no authority grants.", "");
  const base::Error noSession =
      base::NewError(404, "NOT_FOUND", "Not found", "Session not found.", "");
  // session and task turn an expected result into an optional error, so each case can compare one
  // value against its wanted error.
  auto session = [&](Identity id, std::string agent, std::string env) {
    CreateSessionInput in;
    in.AgentID = std::move(agent);
    in.Environment = std::move(env);
    auto r = svc_.CreateSession(id, in);
    return r ? std::optional<base::Error>() : r.error();
  };
  auto task = [&](Identity id, std::string sid, std::string title) {
    auto r = svc_.CreateTask(id, CreateTaskInput{std::move(sid), std::move(title), "", "", "", ""});
    return r ? std::optional<base::Error>() : r.error();
  };
  // err does the same for any other call returning an expected.
  auto err = [](auto r) { return r ? std::optional<base::Error>() : r.error(); };

  struct Case {
    const char* name;
    std::function<std::optional<base::Error>()> call;
    base::Error want;
  };
  // Each row names a refusal, makes the call and gives the exact error expected. Reads across
  // organisations give NOT_FOUND, while reads across agents in one organisation give
  // agent_mismatch.
  const Case cases[] = {
      {"register by agent", [&] { return err(svc_.RegisterAgent(agent_, "p", "i", "m", "x")); },
       opRequired},
      {"revoke by agent", [&] { return err(svc_.RevokeSession(agent_, s.ID)); }, opRequired},
      {"session for another agent", [&] { return session(other_, agentID_, "prod"); }, mismatch},
      {"operator naming no agent", [&] { return session(op_, "", "prod"); }, unknownAgent},
      {"unknown agent", [&] { return session(op_, "agent_nobody000", "prod"); }, unknownAgent},
      {"agent of another org", [&] { return session(otherOrg, "", "prod"); }, unknownAgent},
      {"no environment", [&] { return session(agent_, "", ""); },
       base::NewError(400, "INVALID", "Invalid request", "environment is required.", "")},
      {"read another agent's session", [&] { return err(svc_.GetSession(other_, s.ID)); },
       mismatch},
      {"read unknown session", [&] { return err(svc_.GetSession(op_, "sess_nope")); }, noSession},
      {"read session of another org", [&] { return err(svc_.GetSession(otherOrg, s.ID)); },
       noSession},
      {"revoke unknown session", [&] { return err(svc_.RevokeSession(op_, "sess_nope")); },
       noSession},
      {"task without session", [&] { return task(agent_, "", "t"); }, noSession},
      {"task in another agent's session", [&] { return task(other_, s.ID, "t"); }, mismatch},
      {"task without title", [&] { return task(agent_, s.ID, ""); },
       base::NewError(400, "INVALID", "Invalid request", "title is required.", "")},
      {"unknown task", [&] { return err(svc_.GetTask(op_, "task_nope")); },
       base::NewError(404, "NOT_FOUND", "Not found", "Task not found.", "")},
      {"task of another org", [&] { return err(svc_.GetTask(otherOrg, t->ID)); },
       base::NewError(404, "NOT_FOUND", "Not found", "Task not found.", "")},
  };
  // Counts are taken before the cases run, so the checks below can show that no refusal wrote a
  // session or task.
  const auto sessionsBefore = Must(store_.ListSessions(kOrg))->size();
  const auto tasksBefore = Must(store_.ListTasks(kOrg))->size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.want);
  }
  // A refusal writes nothing.
  EXPECT_EQ(Must(store_.ListSessions(kOrg))->size(), sessionsBefore);
  EXPECT_EQ(Must(store_.ListTasks(kOrg))->size(), tasksBefore);
  // Only the two agents from SetUp exist; the refused registration by an agent added none.
  EXPECT_EQ(Must(store_.ListAgents(kOrg))->size(), 2u);
  // The refused revoke by an agent left the session live.
  EXPECT_FALSE(Must(store_.GetSession(kOrg, s.ID))->Revoked);
}

// SessionTTL turns a second count into a Duration, or refuses with 400 INVALID when the count is
// out of range.
TEST(SessionTTL, RefusesDurationsThatOverflow) {
  const base::Error tooLarge =
      base::NewError(400, "INVALID", "Invalid request", "ttl_seconds is too large.", "");
  struct Case {
    int64_t seconds;
    std::optional<base::Duration> want;
  };
  // The pair 9223372036 and 9223372037 falls on either side of INT64_MAX divided by one billion,
  // about 9223372036.85. Negative values and the int64 extremes are checked the same way.
  const Case cases[] = {
      {0, base::Duration(0)},         {3600, std::chrono::hours(1)},
      {-5, std::chrono::seconds(-5)}, {9223372036, std::chrono::seconds(9223372036)},
      {9223372037, std::nullopt},     {-9223372037, std::nullopt},
      {INT64_MAX, std::nullopt},      {INT64_MIN, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    auto got = SessionTTL(c.seconds);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), tooLarge);
    }
  }
}

// EnsureOperator validates the org and principal ids, then mints a token only if the organisation
// has no live one.
TEST(EnsureOperator, MintsOnlyWhenNoLiveTokenExists) {
  MemStore st;
  struct Refusal {
    std::string org, principal, why;
  };
  // The refused ids are either missing the prefix or shorter than the accepted kOrg and
  // prin_ops00001.
  for (const Refusal& r : {Refusal{"org_short", "prin_ops00001", "org must be an org_ id."},
                           Refusal{"team00000001", "prin_ops00001", "org must be an org_ id."},
                           Refusal{kOrg, "prin_short01", "principal must be a prin_ id."},
                           Refusal{kOrg, "ops_00000001", "principal must be a prin_ id."}}) {
    SCOPED_TRACE(r.org + " " + r.principal);
    auto got = EnsureOperator(st, r.org, r.principal);
    ASSERT_FALSE(got.has_value());
    // The error is a structured record, not plain text, and its record must equal the 400 INVALID
    // error carrying the reason.
    ASSERT_TRUE(got.error().IsRecord());
    EXPECT_EQ(*got.error().Record(), base::NewError(400, "INVALID", "Invalid request", r.why, ""));
  }
  // None of the refused calls stored a token.
  EXPECT_FALSE(Must(st.ListOperatorTokens(kOrg)).has_value());

  auto first = EnsureOperator(st, kOrg, "prin_ops00001");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Created);
  auto id = Must(Authenticate(st, first->Secret, ""));
  ASSERT_TRUE(id.has_value());
  // The secret from the first mint authenticates as the operator form of Identity for that
  // principal.
  EXPECT_EQ(*id, (Identity{kOrg, "", true, "prin_ops00001", id->KeyID}));

  auto again = EnsureOperator(st, kOrg, "prin_ops00001");
  ASSERT_TRUE(again.has_value());
  // When a live token already exists, no new token is minted and no secret is returned, and the
  // store still holds one token.
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(again->Secret, "");
  EXPECT_EQ(Must(st.ListOperatorTokens(kOrg))->size(), 1u);

  // An organisation whose tokens are all revoked gets a new one.
  Must(st.RevokeOperatorToken(id->KeyID));
  auto renewed = EnsureOperator(st, kOrg, "prin_ops00001");
  ASSERT_TRUE(renewed.has_value());
  EXPECT_TRUE(renewed->Created);
}

// Two fresh ids must differ and each must have the textual form of a random UUID.
TEST(NewCorrelationID, IsARandomVersion4UUID) {
  const std::string a = NewCorrelationID(), b = NewCorrelationID();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    // Position 14 holds the version digit, which is 4 for a random UUID.
    EXPECT_EQ(id[14], '4');
    // Position 19 holds the variant digit, which must be one of 8, 9, a or b.
    EXPECT_THAT(std::string("89ab"), ::testing::HasSubstr(std::string(1, id[19])));
  }
}

}  // namespace
}  // namespace vellicor::identity
