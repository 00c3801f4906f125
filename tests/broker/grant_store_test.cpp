/*
 * Runs the grant store contract against the in-memory store and pins GrantRecord's JSON form: a
 * one-key object holding the wire grant, a round trip through marshalled text, and the exact error
 * text for each refused input.
 */
#include "broker/grant_store.h"

#include <gtest/gtest.h>

#include "broker/grant_store_contract.h"
#include "protocol/json.h"

namespace vellicor::broker {
namespace {

INSTANTIATE_TEST_SUITE_P(Memory, GrantStoreContract, ::testing::Values(&NewMemGrantStore));

TEST(GrantRecordJSON, HoldsTheWireGrantUnderTheKeyGrant) {
  GrantRecord rec;
  rec.Grant.SchemaVersion = "vellicor/v0";
  rec.Grant.ID = "cred_000000000000000000000001";
  rec.Grant.Scope = "repo:read";
  rec.Grant.Revoked = true;

  const protocol::Json j = rec.ToJSON();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j["Grant"], rec.Grant.ToJSON());

  // The record is rebuilt from marshalled text, not from the in-memory Json value, so the full
  // write-then-read path is covered.
  auto back = GrantRecord::FromJSON(*protocol::ParseJSON(protocol::Marshal(j)));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, rec);
  // A string under Grant is refused, not ignored.
  EXPECT_FALSE(GrantRecord::FromJSON(protocol::Json{{"Grant", "text"}}).has_value());
}

// The stored form and the reading refusals, pinned byte for byte.
TEST(GrantRecordJSON, StoredBytesAndRefusals) {
  GrantRecord rec;
  rec.Grant.ID = "cred_1";
  // The stored bytes are exactly the grant's own marshalled form as the only value of Grant, so a
  // change to either serialiser shows here.
  EXPECT_EQ(protocol::Marshal(rec.ToJSON()),
            R"({"Grant":)" + protocol::Marshal(rec.Grant.ToJSON()) + "}");
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"null", "grant record: not an object"},
      {"\"x\"", "grant record: not an object"},
      {R"({"Grant":"text"})", "grant record: Grant: expected an object"},
      {R"({"Grant":{"revoked":"yes"}})",
       R"(grant record: Grant: json: cannot unmarshal string into field "revoked" of type bool)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = GrantRecord::FromJSON(*protocol::ParseJSON(c.json));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  // An object holding only grant set to null reads without error as a default-constructed record.
  auto empty = GrantRecord::FromJSON(*protocol::ParseJSON(R"({"grant":null})"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, GrantRecord{});
}

}  // namespace
}  // namespace vellicor::broker
