/*
 * Checks the stored JSON form of a delegation Record and runs the shared store contract suite
 * against the in-memory store. A Record wraps the wire delegation under the keys Delegation,
 * ParentID and RevokedBy. The round trip goes ToJSON, Marshal, ParseJSON and back through
 * FromJSON, and must return a record equal to the one written. The refusal table pins the exact
 * error text FromJSON gives for each malformed input. Its prefixes show where the failure lies:
 * inside the delegation, or in the record's own fields.
 */
#include "delegation/store.h"

#include <gtest/gtest.h>

#include "delegation/store_contract.h"
#include "protocol/json.h"

namespace vellicor::delegation {
namespace {

// Each factory listed here gets every DelegationStoreContract test. NewMemStore is the only one,
// and Memory names it in the test ids.
INSTANTIATE_TEST_SUITE_P(Memory, DelegationStoreContract, ::testing::Values(&NewMemStore));

TEST(RecordJSON, NestsTheWireRecordUnderFieldNames) {
  Record rec;
  rec.Delegation.SchemaVersion = "vellicor/v0";
  rec.Delegation.ID = "dlg_000000000000000000000001";
  rec.Delegation.Scopes = std::vector<protocol::AuthorityScope>{{"repo/*", std::nullopt, ""}};
  rec.ParentID = "dlg_000000000000000000000000";
  rec.RevokedBy = "prin_alice0001";

  const protocol::Json j = rec.ToJSON();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The expected list fixes both that exactly these three keys appear and their order as items()
  // reports it.
  EXPECT_EQ(keys, (std::vector<std::string>{"Delegation", "ParentID", "RevokedBy"}));
  // The inner delegation keeps its own wire names, so its ID is read under the lower-case key id.
  EXPECT_EQ(j["Delegation"]["id"], "dlg_000000000000000000000001");

  // The record goes through real bytes and back, so scopes holding a nullopt member and an empty
  // string must survive serialisation unchanged.
  auto back = Record::FromJSON(*protocol::ParseJSON(protocol::Marshal(j)));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, rec);

  // A non-object, and a ParentID holding a number, are both refused rather than coerced.
  EXPECT_FALSE(Record::FromJSON(protocol::Json::array()).has_value());
  EXPECT_FALSE(Record::FromJSON(protocol::Json{{"ParentID", 5}}).has_value());
}

// The stored form and the reading refusals, pinned byte for byte.
TEST(RecordJSON, StoredBytesAndRefusals) {
  Record rec;
  rec.Delegation.ID = "dlg_1";
  rec.ParentID = "dlg_0";
  // The delegation part is built from its own ToJSON, so this pins only the wrapper: key order,
  // and RevokedBy written as an empty string rather than left out.
  EXPECT_EQ(protocol::Marshal(rec.ToJSON()), R"({"Delegation":)" +
                                                 protocol::Marshal(rec.Delegation.ToJSON()) +
                                                 R"(,"ParentID":"dlg_0","RevokedBy":""})");
  // A default record has the same shape, with both string fields present and empty.
  EXPECT_EQ(protocol::Marshal(Record{}.ToJSON()),
            R"({"Delegation":)" + protocol::Marshal(protocol::Delegation{}.ToJSON()) +
                R"(,"ParentID":"","RevokedBy":""})");

  struct Case {
    const char* json;
    const char* want;
  };
  // Failures inside the delegation carry an extra "Delegation:" segment after the record prefix;
  // failures in ParentID or RevokedBy do not.
  const Case cases[] = {
      {"null", "delegation record: not an object"},
      {"[]", "delegation record: not an object"},
      {R"({"Delegation":5})", "delegation record: Delegation: expected an object"},
      {R"({"Delegation":{"id":5}})",
       R"(delegation record: Delegation: json: cannot unmarshal number 5 into field "id" of type string)"},
      {R"({"Delegation":{},"ParentID":5})",
       R"(delegation record: json: cannot unmarshal number 5 into field "ParentID" of type string)"},
      {R"({"ParentID":"p","RevokedBy":[]})",
       R"(delegation record: json: cannot unmarshal array into field "RevokedBy" of type string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Every input here is valid JSON, so the parse result is dereferenced directly and only
    // FromJSON can refuse.
    auto r = Record::FromJSON(*protocol::ParseJSON(c.json));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  // A null Delegation is accepted, and the lower-case key parentid still fills ParentID, so field
  // names are matched without regard to case.
  auto nulls = Record::FromJSON(*protocol::ParseJSON(R"({"Delegation":null,"parentid":"x"})"));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(nulls->ParentID, "x");
}

}  // namespace
}  // namespace vellicor::delegation
