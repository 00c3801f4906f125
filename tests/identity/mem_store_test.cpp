/*
 * Runs the shared store contract suite against the in-memory store and adds checks of its own:
 * last-use stamps come from the clock the store was built with, a second idempotent put overwrites
 * the first body, and stored records turn into JSON and back. The JSON checks pin field names,
 * their order and the text form of times, both the zero time of a never-used token and a kept
 * fraction and offset.
 */
#include "identity/mem_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "identity/store_contract.h"
#include "protocol/json.h"
#include "support/must.h"

namespace vellicor::identity {

using ::vellicor::testsupport::Must;
namespace {

using testing::StoreContract;
using testing::StoreFactory;

// The lambda builds a new MemStore each time the contract suite asks its factory for a store, and
// FactoryName takes the name "Mem" from the factory for the instance.
INSTANTIATE_TEST_SUITE_P(Mem, StoreContract,
                         ::testing::Values(StoreFactory{
                             "Mem", [] { return std::make_shared<MemStore>(); }}),
                         testing::FactoryName);

// The offset is in seconds east of UTC: At(1740821400, 700000000, 7200) marshals as
// 11:30:00.7+02:00, while its UTC() form marshals as 09:30:00.7Z.
base::Time At(int64_t sec, int32_t nsec, int32_t offset) {
  base::Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

// The clock gives offset 3600 and 5 ns, and the offset check shows the stamp keeps the clock's
// offset instead of normalising it; the operator token is stored already revoked and is still
// touched.
TEST(MemStore, TouchStampsLastUseWithItsClockRevokedOrNot) {
  const base::Time now = At(1740821400, 5, 3600);
  MemStore st([&] { return now; });
  EXPECT_TRUE(
      st.PutCredential(Credential{"aaaaaaaaaaaa", "org_a", "agent_a", "h", now, {}, false}));
  EXPECT_TRUE(
      st.PutOperatorToken(OperatorToken{"bbbbbbbbbbbb", "org_a", "ops", "h", now, {}, true}));
  EXPECT_TRUE(st.TouchCredential("aaaaaaaaaaaa"));
  EXPECT_TRUE(st.TouchOperatorToken("bbbbbbbbbbbb"));

  MemSnapshot snap = st.Snapshot();
  EXPECT_EQ(snap.Creds.at("aaaaaaaaaaaa").LastUsed, now);
  EXPECT_EQ(snap.Creds.at("aaaaaaaaaaaa").LastUsed.offset, 3600);
  EXPECT_EQ(snap.Operators.at("bbbbbbbbbbbb").LastUsed, now);
}

TEST(MemStore, IdempotentBodyPutAgainIsReplaced) {
  MemStore st;
  EXPECT_TRUE(st.PutIdempotent("org_a", "k", "first"));
  EXPECT_TRUE(st.PutIdempotent("org_a", "k", "second"));
  EXPECT_EQ(Must(st.GetIdempotent("org_a", "k")), "second");
}

// List answers write stored records under their field names, in declared order, with stored-
// form times: the zero time for a never-used token, the fraction and offset kept otherwise.
TEST(StoredRecordJSON, FieldNamesOrderAndTimes) {
  const base::Time created = At(1740821400, 700000000, 2 * 3600);
  OperatorToken tok{"aaaaaaaaaaaa", "org_a", "ops", "h", created, {}, false};
  EXPECT_EQ(protocol::Marshal(tok.ToJSON()),
            R"({"KeyID":"aaaaaaaaaaaa","OrgID":"org_a","Name":"ops","Hash":"h",)"
            R"("CreatedAt":"2025-03-01T11:30:00.7+02:00","LastUsed":"0001-01-01T00:00:00Z",)"
            R"("Revoked":false})");

  // UTC() moves the same instant to offset zero, so this record's time marshals with a Z suffix
  // two hours earlier than the token's.
  TaskRecord task{"task_1", "org_a", "sess_1", "T", "D", "", "", "", created.UTC()};
  EXPECT_EQ(protocol::Marshal(ListJSON(std::optional<std::vector<TaskRecord>>({task}))),
            R"([{"ID":"task_1","OrgID":"org_a","SessionID":"sess_1","Title":"T",)"
            R"("Descript":"D","Repository":"","Branch":"","BaseCommit":"",)"
            R"("CreatedAt":"2025-03-01T09:30:00.7Z"}])");
  // An empty optional list marshals as JSON null, not as an empty array.
  EXPECT_EQ(protocol::Marshal(ListJSON(std::optional<std::vector<TaskRecord>>())), "null");
}

TEST(StoredRecordJSON, ReadsBackAndRefusesWrongTypes) {
  SessionRecord s;
  s.ID = "sess_1";
  s.OrgID = "org_a";
  s.ExpiresAt = At(1740821400, 1, -3600);
  s.HasExpiry = true;
  s.CreatedAt = At(1740821400, 0, 0);
  // The round trip must give an equal record and keep the negative offset of the expiry.
  auto back = SessionRecord::FromJSON(s.ToJSON());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->ExpiresAt.offset, -3600);

  // Lower-case keys are accepted: "id" and "hasexpiry" fill ID and HasExpiry.
  auto lower =
      SessionRecord::FromJSON(protocol::Json::parse(R"({"id":"sess_2","hasexpiry":true})"));
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(lower->ID, "sess_2");
  EXPECT_TRUE(lower->HasExpiry);

  // A wrong-typed field value, an unparseable time, or a root that is not an object each make
  // FromJSON fail instead of skipping the bad value.
  for (const char* bad : {R"({"ID":1})", R"({"Revoked":"yes"})", R"({"CreatedAt":"yesterday"})",
                          R"([])", R"("text")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SessionRecord::FromJSON(protocol::Json::parse(bad)).has_value());
  }
}

}  // namespace
}  // namespace vellicor::identity
