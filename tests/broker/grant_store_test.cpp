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

  auto back = GrantRecord::FromJSON(*protocol::ParseJSON(protocol::Marshal(j)));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, rec);
  EXPECT_FALSE(GrantRecord::FromJSON(protocol::Json{{"Grant", "text"}}).has_value());
}

}  // namespace
}  // namespace vellicor::broker
