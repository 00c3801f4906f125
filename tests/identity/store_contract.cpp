/*
 * Shared tests that every Store implementation runs through the StoreContract fixture, each
 * against a fresh empty store. The helpers build fixed records for two organisations whose ids
 * prefix one another. Tests put records, then check get, list, revoke, touch and count. Together
 * they pin down exact round trips, isolation between organisations, the difference between an
 * absent list and an empty one, how revoked credentials and tokens are hidden, replace-on-put, raw
 * idempotent bodies, usage counts, and concurrent access.
 */
#include "identity/store_contract.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/time.h"
#include "support/must.h"

namespace vellicor::identity::testing {

using ::vellicor::testsupport::Must;
namespace {

// Two organisations whose ids prefix one another: composite keys must keep them apart.
const std::string kOrgA = "org_team0001";
const std::string kOrgB = "org_team00012";

base::Time At(int64_t sec, int32_t nsec, int32_t offset) {
  base::Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

// The odd nanosecond count and the +2 h offset make a round trip fail if a store drops precision
// or rewrites the zone.
const base::Time kCreated = At(1740821400, 700000001, 2 * 3600);

AgentRecord Agent(const std::string& org, const std::string& id) {
  return AgentRecord{id, org, "prin_alice0001", "impl", "model", "machine", false, kCreated};
}
Credential Cred(const std::string& kid, const std::string& org, const std::string& agent) {
  // The hash is derived from the key id, so tests can check which credential a hash came from. The
  // default Time fills the other time slot.
  return Credential{kid, org, agent, "hash-" + kid, kCreated, base::Time{}, false};
}
OperatorToken Token(const std::string& kid, const std::string& org) {
  // The fourth field is the principal; GetOperatorToken returns it as Name.
  return OperatorToken{kid, org, "prin_ops00001", "hash-" + kid, kCreated, base::Time{}, false};
}
SessionRecord Session(const std::string& org, const std::string& id) {
  SessionRecord s;
  s.ID = id;
  s.OrgID = org;
  s.AgentID = "agent_0001";
  s.PrincipalID = "prin_alice0001";
  s.TaskID = "task_0001";
  s.ParentSessionID = "sess_parent01";
  s.Environment = "prod";
  s.Repository = "repo";
  s.Branch = "main";
  // A second offset of -5 h 30 min, with 123 ns, differs from kCreated so each time field is
  // checked separately.
  s.ExpiresAt = At(1740825000, 123, -5 * 3600 - 30 * 60);
  s.HasExpiry = true;
  s.CreatedAt = kCreated;
  return s;
}
TaskRecord Task(const std::string& org, const std::string& id) {
  return TaskRecord{id, org, "sess_0001", "title", "descript", "repo", "main", "abc123", kCreated};
}

// IDs collects each record's ID, or KeyID for types without one, and sorts them so order across
// stores does not matter. An absent list gives an empty vector.
template <class T>
std::vector<std::string> IDs(const std::optional<std::vector<T>>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& r : *list) {
      // The requires expression picks the member at compile time, so one template serves records
      // keyed by ID and tokens keyed by KeyID.
      if constexpr (requires { r.ID; }) {
        out.push_back(r.ID);
      } else {
        out.push_back(r.KeyID);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_P(StoreContract, RecordsRoundTripExactly) {
  EXPECT_TRUE(store().PutAgent(Agent(kOrgA, "agent_0001")));
  EXPECT_TRUE(store().PutSession(Session(kOrgA, "sess_0001")));
  EXPECT_TRUE(store().PutTask(Task(kOrgA, "task_0001")));

  auto a = Must(store().GetAgent(kOrgA, "agent_0001"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, Agent(kOrgA, "agent_0001"));
  // Record equality alone may ignore the offset, so it is compared on its own.
  EXPECT_EQ(a->CreatedAt.offset, kCreated.offset);

  auto s = Must(store().GetSession(kOrgA, "sess_0001"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, Session(kOrgA, "sess_0001"));
  EXPECT_EQ(s->ExpiresAt.offset, Session(kOrgA, "x").ExpiresAt.offset);

  auto t = Must(store().GetTask(kOrgA, "task_0001"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, Task(kOrgA, "task_0001"));
}

TEST_P(StoreContract, OrganisationsStayApart) {
  EXPECT_TRUE(store().PutAgent(Agent(kOrgA, "agent_a")));
  EXPECT_TRUE(store().PutAgent(Agent(kOrgB, "agent_b")));
  EXPECT_TRUE(store().PutSession(Session(kOrgA, "sess_a")));
  EXPECT_TRUE(store().PutSession(Session(kOrgB, "sess_b")));
  EXPECT_TRUE(store().PutTask(Task(kOrgA, "task_a")));
  EXPECT_TRUE(store().PutTask(Task(kOrgB, "task_b")));
  EXPECT_TRUE(store().PutCredential(Cred("aaaaaaaaaaaa", kOrgA, "agent_a")));
  EXPECT_TRUE(store().PutCredential(Cred("bbbbbbbbbbbb", kOrgB, "agent_b")));
  EXPECT_TRUE(store().PutOperatorToken(Token("cccccccccccc", kOrgA)));
  EXPECT_TRUE(store().PutOperatorToken(Token("dddddddddddd", kOrgB)));
  // Only kOrgA gets an idempotent entry; the lookup under kOrgB below must miss.
  EXPECT_TRUE(store().PutIdempotent(kOrgA, "key", "body-a"));

  EXPECT_THAT(IDs(Must(store().ListAgents(kOrgA))), ElementsAre("agent_a"));
  EXPECT_THAT(IDs(Must(store().ListSessions(kOrgA))), ElementsAre("sess_a"));
  EXPECT_THAT(IDs(Must(store().ListTasks(kOrgA))), ElementsAre("task_a"));
  EXPECT_THAT(IDs(Must(store().ListOperatorTokens(kOrgA))), ElementsAre("cccccccccccc"));
  EXPECT_EQ(Must(store().AgentCredentialHashes(kOrgA)),
            (std::map<std::string, std::string>{{"agent_a", "hash-aaaaaaaaaaaa"}}));
  EXPECT_FALSE(Must(store().GetAgent(kOrgA, "agent_b")).has_value());
  EXPECT_FALSE(Must(store().GetSession(kOrgB, "sess_a")).has_value());
  EXPECT_FALSE(Must(store().GetTask(kOrgB, "task_a")).has_value());
  EXPECT_FALSE(Must(store().GetIdempotent(kOrgB, "key")).has_value());
}

// With nothing stored, the list calls return no list at all, while AgentCredentialHashes returns
// an empty map.
TEST_P(StoreContract, NothingMatchingIsAbsentButHashTableIsPresent) {
  EXPECT_FALSE(Must(store().ListAgents(kOrgA)).has_value());
  EXPECT_FALSE(Must(store().ListSessions(kOrgA)).has_value());
  EXPECT_FALSE(Must(store().ListTasks(kOrgA)).has_value());
  EXPECT_FALSE(Must(store().ListOperatorTokens(kOrgA)).has_value());
  EXPECT_THAT(Must(store().AgentCredentialHashes(kOrgA)), IsEmpty());
  EXPECT_FALSE(Must(store().GetCredential("aaaaaaaaaaaa")).has_value());
  EXPECT_FALSE(Must(store().GetOperatorToken("aaaaaaaaaaaa")).has_value());
  EXPECT_FALSE(Must(store().GetIdempotent(kOrgA, "key")).has_value());
  // Revoking an unknown key id reports false rather than an error.
  EXPECT_FALSE(Must(store().RevokeCredential("aaaaaaaaaaaa")));
  EXPECT_FALSE(Must(store().RevokeOperatorToken("aaaaaaaaaaaa")));
  // Touching an unknown key id succeeds and must not create a record, as the lookup after it
  // shows.
  EXPECT_TRUE(store().TouchCredential("aaaaaaaaaaaa"));  // ignored
  EXPECT_TRUE(store().TouchOperatorToken("aaaaaaaaaaaa"));
  EXPECT_FALSE(Must(store().GetCredential("aaaaaaaaaaaa")).has_value());
}

TEST_P(StoreContract, RevokedCredentialIsHiddenFromLookups) {
  EXPECT_TRUE(store().PutCredential(Cred("aaaaaaaaaaaa", kOrgA, "agent_a")));
  auto hit = Must(store().GetCredential("aaaaaaaaaaaa"));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->OrgID, kOrgA);
  EXPECT_EQ(hit->AgentID, "agent_a");
  EXPECT_EQ(hit->Hash, "hash-aaaaaaaaaaaa");

  EXPECT_TRUE(Must(store().RevokeCredential("aaaaaaaaaaaa")));
  // Revoke reports true again on a credential that is already revoked, so the call can be
  // repeated.
  EXPECT_TRUE(Must(store().RevokeCredential("aaaaaaaaaaaa")));  // again: still true
  EXPECT_FALSE(Must(store().GetCredential("aaaaaaaaaaaa")).has_value());
  // A revoked credential's hash is left out of the organisation's hash map.
  EXPECT_THAT(Must(store().AgentCredentialHashes(kOrgA)), IsEmpty());
  EXPECT_TRUE(store().TouchCredential("aaaaaaaaaaaa"));  // allowed on a revoked entry
  EXPECT_FALSE(Must(store().GetCredential("aaaaaaaaaaaa")).has_value());
}

TEST_P(StoreContract, RevokedOperatorTokenIsHiddenFromLookupsAndList) {
  EXPECT_TRUE(store().PutOperatorToken(Token("cccccccccccc", kOrgA)));
  EXPECT_TRUE(store().PutOperatorToken(Token("eeeeeeeeeeee", kOrgA)));
  auto hit = Must(store().GetOperatorToken("cccccccccccc"));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->OrgID, kOrgA);
  EXPECT_EQ(hit->Name, "prin_ops00001");
  EXPECT_EQ(hit->Hash, "hash-cccccccccccc");

  auto refs = Must(store().ListOperatorTokens(kOrgA));
  ASSERT_TRUE(refs.has_value());
  ASSERT_EQ(refs->size(), 2u);
  // Listed tokens carry the principal as Name and keep their creation time.
  EXPECT_EQ((*refs)[0].Name, "prin_ops00001");
  EXPECT_EQ((*refs)[0].CreatedAt, kCreated);

  EXPECT_TRUE(Must(store().RevokeOperatorToken("cccccccccccc")));
  EXPECT_FALSE(Must(store().GetOperatorToken("cccccccccccc")).has_value());
  EXPECT_THAT(IDs(Must(store().ListOperatorTokens(kOrgA))), ElementsAre("eeeeeeeeeeee"));
  EXPECT_TRUE(Must(store().RevokeOperatorToken("eeeeeeeeeeee")));
  // Once both tokens are revoked the list is absent, not empty, just as for an organisation that
  // never had one.
  EXPECT_FALSE(Must(store().ListOperatorTokens(kOrgA)).has_value());
  EXPECT_TRUE(Must(store().RevokeOperatorToken("eeeeeeeeeeee")));
}

TEST_P(StoreContract, RevokedSessionIsReturnedAndListed) {
  // A session stored already revoked must still be returned and listed, unlike credentials and
  // tokens.
  SessionRecord s = Session(kOrgA, "sess_0001");
  s.Revoked = true;
  EXPECT_TRUE(store().PutSession(s));
  auto got = Must(store().GetSession(kOrgA, "sess_0001"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Revoked);
  EXPECT_THAT(IDs(Must(store().ListSessions(kOrgA))), ElementsAre("sess_0001"));
}

// A second put under the same key replaces the record; the list holds one agent with the newer
// model.
TEST_P(StoreContract, PutReplacesUnderTheSameKey) {
  EXPECT_TRUE(store().PutAgent(Agent(kOrgA, "agent_0001")));
  AgentRecord second = Agent(kOrgA, "agent_0001");
  second.Model = "second";
  EXPECT_TRUE(store().PutAgent(second));
  auto list = Must(store().ListAgents(kOrgA));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Model, "second");

  Credential c = Cred("aaaaaaaaaaaa", kOrgA, "agent_a");
  EXPECT_TRUE(store().PutCredential(c));
  c.Hash = "replaced";
  EXPECT_TRUE(store().PutCredential(c));
  EXPECT_EQ(Must(store().GetCredential("aaaaaaaaaaaa"))->Hash, "replaced");
}

TEST_P(StoreContract, IdempotentBodiesKeepTheirBytes) {
  // The 11-byte body includes an embedded NUL and a 0xff byte; the length argument keeps the NUL
  // from ending the string.
  const std::string body("{\"id\":1}\0\xff\n", 11);
  EXPECT_TRUE(store().PutIdempotent(kOrgA, "k1", body));
  // An empty body is stored and read back as a present empty string, unlike k3, which was never
  // stored.
  EXPECT_TRUE(store().PutIdempotent(kOrgA, "k2", ""));
  EXPECT_EQ(Must(store().GetIdempotent(kOrgA, "k1")), body);
  EXPECT_EQ(Must(store().GetIdempotent(kOrgA, "k2")), "");
  EXPECT_FALSE(Must(store().GetIdempotent(kOrgA, "k3")).has_value());
}

// The counts follow every way a record can come, go or change hands, and always agree with
// what the lists hold.
TEST_P(StoreContract, CountsAgreeWithTheLists) {
  // agree compares CountUsage with the sizes of the four lists for both organisations, in the
  // order agents, operator tokens, sessions, tasks.
  auto agree = [&](const std::string& step) {
    SCOPED_TRACE(step);
    for (const std::string& org : {kOrgA, kOrgB}) {
      UsageCounts listed{IDs(Must(store().ListAgents(org))).size(),
                         IDs(Must(store().ListOperatorTokens(org))).size(),
                         IDs(Must(store().ListSessions(org))).size(),
                         IDs(Must(store().ListTasks(org))).size()};
      EXPECT_EQ(Must(store().CountUsage(org)), listed) << org;
    }
  };
  agree("empty");
  EXPECT_TRUE(store().PutAgent(Agent(kOrgA, "agent_a1")));
  EXPECT_TRUE(store().PutAgent(Agent(kOrgA, "agent_a2")));
  EXPECT_TRUE(store().PutAgent(Agent(kOrgA, "agent_a1")));  // replaced, not added
  EXPECT_TRUE(store().PutAgent(Agent(kOrgB, "agent_b1")));
  EXPECT_TRUE(store().PutSession(Session(kOrgA, "sess_a1")));
  EXPECT_TRUE(store().PutSession(Session(kOrgA, "sess_a1")));
  EXPECT_TRUE(store().PutTask(Task(kOrgB, "task_b1")));
  EXPECT_TRUE(store().PutTask(Task(kOrgB, "task_b2")));
  agree("agents, sessions, tasks");
  // Three agent puts for kOrgA give two agents because agent_a1 was replaced. The repeated session
  // put also counts once.
  EXPECT_EQ(Must(store().CountUsage(kOrgA)), (UsageCounts{2, 0, 1, 0}));

  EXPECT_TRUE(store().PutOperatorToken(Token("aaaaaaaaaaaa", kOrgA)));
  EXPECT_TRUE(store().PutOperatorToken(Token("bbbbbbbbbbbb", kOrgA)));
  OperatorToken revoked = Token("cccccccccccc", kOrgA);
  revoked.Revoked = true;
  EXPECT_TRUE(store().PutOperatorToken(revoked));
  agree("a revoked token is not counted");
  // Of three tokens put for kOrgA, cccccccccccc is revoked, so two are counted.
  EXPECT_EQ(Must(store().CountUsage(kOrgA)).OperatorTokens, 2u);
  // Putting cccccccccccc again as live raises kOrgA to three tokens.
  EXPECT_TRUE(store().PutOperatorToken(Token("cccccccccccc", kOrgA)));
  agree("put live again");
  // Putting bbbbbbbbbbbb under kOrgB moves it, leaving two tokens in kOrgA and one in kOrgB.
  EXPECT_TRUE(store().PutOperatorToken(Token("bbbbbbbbbbbb", kOrgB)));
  agree("moved to another organisation");
  EXPECT_TRUE(store().TouchOperatorToken("aaaaaaaaaaaa"));
  EXPECT_TRUE(Must(store().RevokeOperatorToken("aaaaaaaaaaaa")));
  EXPECT_TRUE(Must(store().RevokeOperatorToken("aaaaaaaaaaaa")));
  // After aaaaaaaaaaaa is revoked and cccccccccccc is put back revoked, kOrgA has no live tokens.
  EXPECT_TRUE(store().PutOperatorToken(revoked));
  agree("revoked twice, and revoked by a put");
  EXPECT_EQ(Must(store().CountUsage(kOrgA)), (UsageCounts{2, 0, 1, 0}));
  EXPECT_EQ(Must(store().CountUsage(kOrgB)), (UsageCounts{1, 1, 0, 2}));
}

// Eight threads each put and read back 20 distinct sessions while listing. All 160 must be present
// once the threads join.
TEST_P(StoreContract, ConcurrentWritersAndReadersSeeEveryWrite) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value so each thread builds its own ids; the fixture is shared by
    // reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string id = "sess_" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(store().PutSession(Session(kOrgA, id)));
        EXPECT_TRUE(Must(store().GetSession(kOrgA, id)).has_value());
        Must(store().ListSessions(kOrgA));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto list = Must(store().ListSessions(kOrgA));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace vellicor::identity::testing
