/*
 * Parameterised contract tests that any ApprovalStore or ReceiptStore must pass, each suite
 * building a new store from its factory in SetUp. The approval tests put, get, list and settle
 * records, checking that a settle succeeds only over a pending record and that concurrent settles
 * leave exactly one winner. The receipt tests check first-insert list order, in-place replacement,
 * per-organisation heads, and that AppendReceipt extends the chain only when the receipt's
 * PrevReceiptHash equals the current head. FreshOrg, PendingApproval and SettledAs build the
 * inputs, and every test takes its organisation ids from FreshOrg so runs never see each other's
 * records.
 */
#pragma once

// The behaviour every ApprovalStore and ReceiptStore must show. An implementation joins with
//   INSTANTIATE_TEST_SUITE_P(Name, ApprovalStoreContract, ::testing::Values(approval_factory));
//   INSTANTIATE_TEST_SUITE_P(Name, ReceiptStoreContract, ::testing::Values(receipt_factory));
// Each test works in organisations of its own, so a shared database needs no cleaning.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/approval_store.h"
#include "gateway/receipt_store.h"
#include "protocol/ids.h"
#include "support/must.h"
#include "support/receipts.h"

namespace vellicor::gateway {

using ::vellicor::testsupport::Must;

using ApprovalStoreFactory = std::function<std::shared_ptr<ApprovalStore>()>;
using ReceiptStoreFactory = std::function<std::shared_ptr<ReceiptStore>()>;

// The tests rely on each call giving a new organisation id, so records left by earlier tests or
// another implementation on the same database never appear in their lists.
inline std::string FreshOrg() { return *protocol::NewID(protocol::PrefixOrganization); }

// PendingApproval is a whole pending approval record with the given organisation and id.
inline ApprovalRecord PendingApproval(const std::string& org, const std::string& id) {
  // Every request field is filled, so comparing a record read back from a store checks each field;
  // only the id and organisation vary between calls.
  ApprovalRecord rec;
  protocol::ApprovalRequest& r = rec.Request;
  r.SchemaVersion = "vellicor/v0";
  r.ID = id;
  r.OrganizationID = org;
  r.ActionID = "act_action000001";
  r.BindingDigest = std::string(64, 'a');
  r.RequestedBy = "agent_builder01";
  r.Reason = "Pushes need review";
  r.ExpiresAt = "2025-03-01T10:30:00Z";
  r.CreatedAt = "2025-03-01T09:30:00Z";
  // Decision stays empty: a pending record has none, and the settle tests treat "pending" as the
  // only status that may still be settled.
  rec.Status = "pending";
  return rec;
}

// GetParam is the factory given to INSTANTIATE_TEST_SUITE_P, called once per test, so each test
// works on a store instance of its own.
class ApprovalStoreContract : public ::testing::TestWithParam<ApprovalStoreFactory> {
 protected:
  void SetUp() override {
    store_ = GetParam()();
    // A fatal failure in SetUp skips the test body, so no test runs against a null store.
    ASSERT_NE(store_, nullptr);
  }

  std::shared_ptr<ApprovalStore> store_;
};

// A missing id reads as an empty optional rather than an error, and a second Put under the same id
// replaces the whole record, decision included, so the list then holds one record, not two.
TEST_P(ApprovalStoreContract, GetReturnsWhatWasPutAndPutReplaces) {
  const std::string org = FreshOrg();
  const std::string id = "appr_000000000000000000000001";
  EXPECT_FALSE(Must(store_->GetApproval(org, id)).has_value());

  ApprovalRecord rec = PendingApproval(org, id);
  ASSERT_TRUE(store_->PutApproval(org, id, rec));
  EXPECT_EQ(Must(store_->GetApproval(org, id)), rec);

  rec.Status = "approved";
  rec.Decision =
      protocol::ApprovalDecision{id, "prin_alice0001", "approved", "ok", "2025-03-01T09:40:00Z"};
  ASSERT_TRUE(store_->PutApproval(org, id, rec));
  EXPECT_EQ(Must(store_->GetApproval(org, id)), rec);
  EXPECT_EQ(Must(store_->ListApprovals(org)), std::vector<ApprovalRecord>{rec});
}

TEST_P(ApprovalStoreContract, OrganisationsAreSeparate) {
  // The second organisation's id extends the first one's, so a plain prefix match would mix
  // them up.
  const std::string org = FreshOrg();
  const std::string longer = org + "d";
  const std::string a = "appr_000000000000000000000002";
  const std::string b = "appr_000000000000000000000003";
  ASSERT_TRUE(store_->PutApproval(org, a, PendingApproval(org, a)));
  ASSERT_TRUE(store_->PutApproval(org, b, PendingApproval(org, b)));
  ASSERT_TRUE(store_->PutApproval(longer, "appr_000000000000000000000004",
                                  PendingApproval(longer, "appr_000000000000000000000004")));

  // The first organisation's id must miss under the longer organisation, so a store cannot key
  // records by plain concatenation of organisation and id.
  EXPECT_FALSE(Must(store_->GetApproval(longer, a)).has_value());
  std::vector<std::string> ids;
  for (const ApprovalRecord& rec : Must(store_->ListApprovals(org))) ids.push_back(rec.Request.ID);
  // Approval list order is not part of the contract, so ids are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{a, b}));
  EXPECT_EQ(Must(store_->ListApprovals(longer)).size(), 1u);
  // An organisation with no records lists empty rather than failing.
  EXPECT_TRUE(Must(store_->ListApprovals(FreshOrg())).empty());
}

// Settled is rec moved on from pending to status, with a decision by decider unless it expired.
inline ApprovalRecord SettledAs(ApprovalRecord rec, const std::string& status,
                                const std::string& decider = "prin_alice0001") {
  rec.Status = status;
  // An expired record carries no decision, so Decision keeps whatever rec had, which is empty when
  // rec is pending.
  if (status != "expired") {
    rec.Decision =
        protocol::ApprovalDecision{rec.Request.ID, decider, status, "", "2025-03-01T09:40:00Z"};
  }
  return rec;
}

TEST_P(ApprovalStoreContract, SettleWritesOnlyOverAPendingRecord) {
  const std::string org = FreshOrg();
  // Each row settles a pending record once, then tries a second write over the result: a
  // second verdict, a second grant by someone else, an expiry written back after a decision, a
  // decision after the expiry. The second write changes nothing.
  const struct {
    const char* first;
    const char* second;
    const char* second_decider;
  } cases[] = {
      {"approved", "rejected", "prin_alice0001"},
      {"rejected", "approved", "prin_alice0001"},
      {"approved", "approved", "prin_bob00001"},
      {"approved", "expired", ""},
      {"rejected", "expired", ""},
      {"expired", "approved", "prin_alice0001"},
  };
  // n numbers the rows; appended to the 23 zeros it keeps ids at 24 characters after the prefix,
  // so row 3 (approved, then expired) gets the id ending in 3.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    const std::string id = "appr_00000000000000000000000" + std::to_string(n++);
    const ApprovalRecord pending = PendingApproval(org, id);
    ASSERT_TRUE(store_->PutApproval(org, id, pending));
    // The first settle starts from the pending record, must report true, and must read back
    // exactly as written.
    const ApprovalRecord first = SettledAs(pending, c.first);
    EXPECT_TRUE(Must(store_->SettleApproval(org, id, first)));
    EXPECT_EQ(Must(store_->GetApproval(org, id)), first);

    // The second write is also built from the pending record, not from first, so it is a complete
    // transition that the store must refuse only because the stored record is no longer pending;
    // the refusal is false, not an error.
    EXPECT_FALSE(
        Must(store_->SettleApproval(org, id, SettledAs(pending, c.second, c.second_decider))));
    EXPECT_EQ(Must(store_->GetApproval(org, id)), first);
    // Every record in this organisation has been settled, so the pending list stays empty after
    // each row.
    EXPECT_EQ(Must(store_->ListPendingApprovals(org)), std::vector<ApprovalRecord>{});
  }

  // No record, or one of another organisation: nothing to settle, and nothing is created.
  const std::string missing = "appr_0000000000000000000000ff";
  EXPECT_FALSE(Must(
      store_->SettleApproval(org, missing, SettledAs(PendingApproval(org, missing), "approved"))));
  // A refused settle must not create the record, as an upsert would.
  EXPECT_FALSE(Must(store_->GetApproval(org, missing)).has_value());
  const std::string longer = org + "d";
  // Row 0 stored this id under org only, so settling it under the longer organisation must fail
  // and leave that organisation without records.
  EXPECT_FALSE(Must(store_->SettleApproval(
      longer, "appr_000000000000000000000000",
      SettledAs(PendingApproval(longer, "appr_000000000000000000000000"), "approved"))));
  EXPECT_TRUE(Must(store_->ListApprovals(longer)).empty());
}

TEST_P(ApprovalStoreContract, ConcurrentSettlesChangeTheRecordOnce) {
  const std::string org = FreshOrg();
  const std::string id = "appr_000000000000000000000001";
  const ApprovalRecord pending = PendingApproval(org, id);
  ASSERT_TRUE(store_->PutApproval(org, id, pending));

  // Grants and denials by different deciders, released together.
  constexpr int kWriters = 8;
  std::vector<ApprovalRecord> writes;
  for (int i = 0; i < kWriters; ++i) {
    // Even writers approve and odd ones reject, each with its own decider, so every write differs
    // and the stored record shows which one won.
    writes.push_back(
        SettledAs(pending, i % 2 ? "rejected" : "approved", "prin_decider" + std::to_string(i)));
  }
  // ready counts threads waiting at the barrier and go releases them together, so the settles
  // overlap instead of running one by one as threads start.
  std::atomic<int> ready = 0;
  std::atomic<bool> go = false;
  // -1 marks a settle that returned an error; a result stores the bool as 1 or 0. Each thread
  // writes only its own element.
  std::vector<int> won(kWriters, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      auto settled = store_->SettleApproval(org, id, writes[i]);
      if (settled) won[i] = *settled;
    });
  }
  while (ready < kWriters) std::this_thread::yield();
  go = true;
  for (auto& t : threads) t.join();

  // Every settle must return a result: losing a race is false, not an error.
  ASSERT_EQ(std::count(won.begin(), won.end(), -1), 0) << "a settle failed";
  // Exactly one writer may see true.
  ASSERT_EQ(std::count(won.begin(), won.end(), 1), 1);
  const size_t winner = std::find(won.begin(), won.end(), 1) - won.begin();
  // The stored record must equal the winner's write in full, so no losing write left any field
  // behind.
  EXPECT_EQ(Must(store_->GetApproval(org, id)), writes[winner]);
}

class ReceiptStoreContract : public ::testing::TestWithParam<ReceiptStoreFactory> {
 protected:
  void SetUp() override {
    store_ = GetParam()();
    ASSERT_NE(store_, nullptr);
  }

  // MakeReceipt is the shared test receipt under id in org, with a result, so that a store keeps
  // nested records too.
  static protocol::Receipt MakeReceipt(const std::string& org, const std::string& id) {
    protocol::Receipt r = testsupport::MakeReceipt();
    r.ID = id;
    r.OrganizationID = org;
    // The result copies the receipt's own action id, digest and creation time, so the nested
    // record agrees with the receipt that holds it.
    r.Result =
        protocol::ExecutionResult{r.ActionID, r.BindingDigest, "executed", "ok", r.CreatedAt};
    return r;
  }

  // Reduces a list to its ids so order checks print readable differences.
  static std::vector<std::string> IDs(const std::vector<protocol::Receipt>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.ID);
    return out;
  }

  std::shared_ptr<ReceiptStore> store_;
};

TEST_P(ReceiptStoreContract, ListsInFirstInsertOrderAndReplacesInPlace) {
  const std::string org = FreshOrg();
  // Ids that sort the other way round from their issue order.
  const std::vector<std::string> ids = {"rcpt_00000000000000000000000c",
                                        "rcpt_00000000000000000000000b",
                                        "rcpt_00000000000000000000000a"};
  for (const auto& id : ids) ASSERT_TRUE(store_->PutReceipt(org, id, MakeReceipt(org, id)));
  // The list must come back as c, b, a, so a store that orders by key or id fails here.
  EXPECT_EQ(IDs(Must(store_->ListReceipts(org))), ids);

  protocol::Receipt changed = MakeReceipt(org, ids[0]);
  changed.Signature = std::string(128, 'f');
  changed.KeyID = "key_0000000000000001";
  // The replaced receipt differs in signature and key id but must keep its first place in the list
  // instead of moving to the end.
  ASSERT_TRUE(store_->PutReceipt(org, ids[0], changed));
  auto listed = Must(store_->ListReceipts(org));
  EXPECT_EQ(IDs(listed), ids);
  EXPECT_EQ(listed[0], changed);
  EXPECT_EQ(Must(store_->GetReceipt(org, ids[0])), changed);
  // An unknown id reads as an empty optional, not an error.
  EXPECT_FALSE(Must(store_->GetReceipt(org, "rcpt_0000000000000000000000ff")).has_value());
}

TEST_P(ReceiptStoreContract, HeadsAndReceiptsBelongToOneOrganisation) {
  const std::string org = FreshOrg();
  const std::string longer = org + "d";
  // A new organisation has no head and no receipts, and neither case is an error.
  EXPECT_FALSE(Must(store_->Head(org)).has_value());
  EXPECT_TRUE(Must(store_->ListReceipts(org)).empty());

  ASSERT_TRUE(store_->PutReceipt(org, "rcpt_000000000000000000000001",
                                 MakeReceipt(org, "rcpt_000000000000000000000001")));
  ASSERT_TRUE(store_->PutReceipt(longer, "rcpt_000000000000000000000002",
                                 MakeReceipt(longer, "rcpt_000000000000000000000002")));
  ASSERT_TRUE(store_->SetHead(org, std::string(64, '1')));
  // A second SetHead overwrites the first; the head is simply the last value set.
  ASSERT_TRUE(store_->SetHead(org, std::string(64, '2')));
  ASSERT_TRUE(store_->SetHead(longer, std::string(64, '3')));

  EXPECT_EQ(Must(store_->Head(org)), std::string(64, '2'));
  // The longer organisation keeps its own head although its id starts with org.
  EXPECT_EQ(Must(store_->Head(longer)), std::string(64, '3'));
  EXPECT_EQ(IDs(Must(store_->ListReceipts(org))),
            std::vector<std::string>{"rcpt_000000000000000000000001"});
  EXPECT_FALSE(Must(store_->GetReceipt(longer, "rcpt_000000000000000000000001")).has_value());
}

TEST_P(ReceiptStoreContract, AppendExtendsOnlyFromTheCurrentHead) {
  const std::string org = FreshOrg();
  const std::string h1(64, '1'), h2(64, '2');
  protocol::Receipt first = MakeReceipt(org, "rcpt_000000000000000000000001");
  // With no head yet, the first append succeeds and sets the head to h1.
  ASSERT_TRUE(store_->AppendReceipt(org, first, h1).has_value());
  EXPECT_EQ(Must(store_->Head(org)), h1);

  // Each row names a predecessor other than the head: nothing is stored, the head stays.
  for (const std::string& prev : {std::string(64, '0'), h2}) {
    SCOPED_TRACE(prev);
    protocol::Receipt stale = MakeReceipt(org, "rcpt_000000000000000000000002");
    stale.PrevReceiptHash = prev;
    auto r = store_->AppendReceipt(org, stale, h2);
    // A stale append returns no value, and since nothing is stored, the same receipt id is still
    // free for the valid append below.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Must(store_->Head(org)), h1);
    EXPECT_EQ(IDs(Must(store_->ListReceipts(org))), std::vector<std::string>{first.ID});
  }

  protocol::Receipt second = MakeReceipt(org, "rcpt_000000000000000000000002");
  second.PrevReceiptHash = h1;
  ASSERT_TRUE(store_->AppendReceipt(org, second, h2).has_value());
  EXPECT_EQ(Must(store_->Head(org)), h2);
  // Both receipts must list in append order and equal what was appended.
  EXPECT_EQ(Must(store_->ListReceipts(org)), (std::vector<protocol::Receipt>{first, second}));
  EXPECT_EQ(Must(store_->GetReceipt(org, second.ID)), second);
}

}  // namespace vellicor::gateway
