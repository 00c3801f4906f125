/*
 * Runs the approval and receipt store contracts against the in-memory stores and pins the JSON
 * form of ApprovalRecord. The JSON tests check member names and order, a null Decision while none
 * is set, omission of an empty comment, round trips through ToJSON and FromJSON, the exact error
 * text for each malformed input, and that reading ignores the case of names and skips unknown
 * members.
 */
#include <gtest/gtest.h>

#include "gateway/approval_store.h"
#include "gateway/receipt_store.h"
#include "gateway/store_contract.h"
#include "protocol/json.h"

namespace vellicor::gateway {
namespace {

// The function pointers convert to the contract's factory types; each test calls its factory once
// and so gets a store of its own.
INSTANTIATE_TEST_SUITE_P(Memory, ApprovalStoreContract, ::testing::Values(&NewMemApprovalStore));
INSTANTIATE_TEST_SUITE_P(Memory, ReceiptStoreContract, ::testing::Values(&NewMemReceiptStore));

TEST(ApprovalRecordJSON, FieldNamesInOrderAndNullDecisionWhileAbsent) {
  ApprovalRecord rec;
  rec.Request.SchemaVersion = "vellicor/v0";
  rec.Request.ID = "appr_000000000000000000000001";
  rec.Status = "pending";
  const ApprovalRecord pending_rec = rec;
  // The first 12 bytes are exactly {"Request":{ so Request must be the first member.
  EXPECT_EQ(protocol::Marshal(rec.ToJSON()).substr(0, 12), R"({"Request":{)");
  const std::string pending = protocol::Marshal(rec.ToJSON());
  // Status comes next and Decision last, written as null while no decision is set.
  EXPECT_NE(pending.find(R"("Status":"pending","Decision":null})"), std::string::npos) << pending;

  rec.Status = "approved";
  rec.Decision = protocol::ApprovalDecision{rec.Request.ID, "prin_alice0001", "approved", "",
                                            "2025-03-01T09:40:00Z"};
  const std::string decided = protocol::Marshal(rec.ToJSON());
  // A decided record writes Decision as an object whose first member is approval_id.
  EXPECT_NE(decided.find(R"("Decision":{"approval_id":)"), std::string::npos) << decided;
  // An empty comment is left out of the decided form altogether.
  EXPECT_EQ(decided.find("comment"), std::string::npos) << decided;

  // Both the pending and the decided form must read back equal to the record that was written.
  for (const ApprovalRecord& want : {pending_rec, rec}) {
    auto back = ApprovalRecord::FromJSON(*protocol::ParseJSON(protocol::Marshal(want.ToJSON())));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, want);
  }
  // A JSON array and a Status of the wrong type are both rejected rather than read as defaults.
  EXPECT_FALSE(ApprovalRecord::FromJSON(protocol::Json::array()).has_value());
  EXPECT_FALSE(ApprovalRecord::FromJSON(protocol::Json{{"Status", 5}}).has_value());
}

// The stored form is a file format: its bytes and its read errors are pinned here.
TEST(ApprovalRecordJSON, StoredBytesAndReadErrors) {
  ApprovalRecord rec = PendingApproval("org_acme0001", "appr_000000000000000000000001");
  protocol::ApprovalRequest& req = rec.Request;
  req.BindingDigest = std::string(64, 'b');
  req.Reason = "Pushes need review <&>";
  rec.Status = "approved";
  rec.Decision = protocol::ApprovalDecision{req.ID, "prin_alice0001", "approved", "ship it",
                                            "2025-03-01T09:40:00Z"};
  const std::string request =
      R"({"Request":{"schema_version":"vellicor/v0","id":"appr_000000000000000000000001",)"
      R"("organization_id":"org_acme0001","action_id":"act_action000001","binding_digest":")" +
      std::string(64, 'b') +
      R"(","requested_by":"agent_builder01","reason":"Pushes need review \u003c\u0026\u003e",)"
      R"("expires_at":"2025-03-01T10:30:00Z","created_at":"2025-03-01T09:30:00Z"},)";
  EXPECT_EQ(protocol::Marshal(rec.ToJSON()),
            request +
                R"("Status":"approved","Decision":{"approval_id":"appr_000000000000000000000001",)"
                R"("decider":"prin_alice0001","decision":"approved","comment":"ship it",)"
                R"("decided_at":"2025-03-01T09:40:00Z"}})");
  // The pending form shares the same request bytes and differs only in Status and a null Decision.
  rec.Decision.reset();
  rec.Status = "pending";
  EXPECT_EQ(protocol::Marshal(rec.ToJSON()), request + R"("Status":"pending","Decision":null})");

  // Each error names the record, then the member path where the fault lies, then the decoder's
  // message.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {"null", "approval record: not an object"},
      {"[]", "approval record: not an object"},
      {R"({"Status":5})",
       "approval record: json: cannot unmarshal number 5 into field \"Status\" of type string"},
      {R"({"Request":5})", "approval record: Request: expected an object"},
      {R"({"Request":{"id":5}})",
       "approval record: Request: json: cannot unmarshal number 5 into field \"id\" of type "
       "string"},
      {R"({"Decision":"x"})", "approval record: Decision: expected an object"},
      {R"({"Decision":{"decider":[]}})",
       "approval record: Decision: json: cannot unmarshal array into field \"decider\" of type "
       "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = ApprovalRecord::FromJSON(*protocol::ParseJSON(c.json));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
  // Names match regardless of case, null reads as absent for Request and Decision, and the unknown
  // member x is ignored.
  auto lax = ApprovalRecord::FromJSON(
      *protocol::ParseJSON(R"({"request":null,"STATUS":"expired","decision":null,"x":1})"));
  ASSERT_TRUE(lax.has_value()) << lax.error();
  EXPECT_EQ(lax->Status, "expired");
  // The result is a default request with status expired and no decision.
  EXPECT_EQ(*lax, (ApprovalRecord{{}, "expired", std::nullopt}));
}

}  // namespace
}  // namespace vellicor::gateway
