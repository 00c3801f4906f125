#include <gtest/gtest.h>

#include "gateway/approval_store.h"
#include "gateway/receipt_store.h"
#include "gateway/store_contract.h"
#include "protocol/json.h"

namespace vellicor::gateway {
namespace {

INSTANTIATE_TEST_SUITE_P(Memory, ApprovalStoreContract, ::testing::Values(&NewMemApprovalStore));
INSTANTIATE_TEST_SUITE_P(Memory, ReceiptStoreContract, ::testing::Values(&NewMemReceiptStore));

TEST(ApprovalRecordJSON, FieldNamesInOrderAndNullDecisionWhileAbsent) {
  ApprovalRecord rec;
  rec.Request.SchemaVersion = "vellicor/v0";
  rec.Request.ID = "appr_000000000000000000000001";
  rec.Status = "pending";
  const ApprovalRecord pendingRec = rec;
  EXPECT_EQ(protocol::Marshal(rec.ToJSON()).substr(0, 12), R"({"Request":{)");
  const std::string pending = protocol::Marshal(rec.ToJSON());
  EXPECT_NE(pending.find(R"("Status":"pending","Decision":null})"), std::string::npos) << pending;

  rec.Status = "approved";
  rec.Decision = protocol::ApprovalDecision{rec.Request.ID, "prin_alice0001", "approved", "",
                                            "2025-03-01T09:40:00Z"};
  const std::string decided = protocol::Marshal(rec.ToJSON());
  EXPECT_NE(decided.find(R"("Decision":{"approval_id":)"), std::string::npos) << decided;
  EXPECT_EQ(decided.find("comment"), std::string::npos) << decided;

  for (const ApprovalRecord& want : {pendingRec, rec}) {
    auto back = ApprovalRecord::FromJSON(*protocol::ParseJSON(protocol::Marshal(want.ToJSON())));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, want);
  }
  EXPECT_FALSE(ApprovalRecord::FromJSON(protocol::Json::array()).has_value());
  EXPECT_FALSE(ApprovalRecord::FromJSON(protocol::Json{{"Status", 5}}).has_value());
}

}  // namespace
}  // namespace vellicor::gateway
