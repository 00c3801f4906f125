#include "delegation/store.h"

#include <gtest/gtest.h>

#include "delegation/store_contract.h"
#include "protocol/json.h"

namespace vellicor::delegation {
namespace {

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
  EXPECT_EQ(keys, (std::vector<std::string>{"Delegation", "ParentID", "RevokedBy"}));
  EXPECT_EQ(j["Delegation"]["id"], "dlg_000000000000000000000001");

  auto back = Record::FromJSON(*protocol::ParseJSON(protocol::Marshal(j)));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, rec);

  EXPECT_FALSE(Record::FromJSON(protocol::Json::array()).has_value());
  EXPECT_FALSE(Record::FromJSON(protocol::Json{{"ParentID", 5}}).has_value());
}

}  // namespace
}  // namespace vellicor::delegation
