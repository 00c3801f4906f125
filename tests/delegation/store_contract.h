/*
 * Defines one parameterised suite that any `Store` implementation can run by supplying a factory.
 * Each test gets a fresh store from the factory and works in organisations it generates itself.
 * The tests pin down the store's contract: get returns exactly what was put; put replaces; a
 * missing id is an empty result rather than an error; organisations never mix, even when one id
 * extends another; and results are copies.
 */
#pragma once

// The behaviour every delegation::Store must show. A store implementation joins with one line:
//   INSTANTIATE_TEST_SUITE_P(Name, DelegationStoreContract, ::testing::Values(factory));
// Each test works in organisations of its own, so a shared database needs no cleaning.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "delegation/store.h"
#include "protocol/ids.h"
#include "support/must.h"

namespace vellicor::delegation {

using ::vellicor::testsupport::Must;

using StoreFactory = std::function<std::shared_ptr<Store>()>;

class DelegationStoreContract : public ::testing::TestWithParam<StoreFactory> {
 protected:
  // The factory runs once per test, so every test gets its own store object.
  void SetUp() override {
    store_ = GetParam()();
    ASSERT_NE(store_, nullptr);
  }

  // Organisation ids come from the id generator, so tests sharing a backend do not see each
  // other's records.
  static std::string FreshOrg() { return *protocol::NewID(protocol::PrefixOrganization); }

  // Fills every field of the delegation so that a store which drops or mangles any field fails the
  // equality checks.
  static Record MakeRecord(const std::string& org, const std::string& id) {
    Record rec;
    protocol::Delegation& d = rec.Delegation;
    d.SchemaVersion = "vellicor/v0";
    d.ID = id;
    d.OrganizationID = org;
    d.ParentAgentID = "prin_alice0001";
    d.ChildAgentID = "agent_builder01";
    d.SessionID = "sess_session0001";
    d.Scopes = std::vector<protocol::AuthorityScope>{
        {"repo/*", std::vector<std::string>{"read", "write"}, "prod"}};
    d.ExpiresAt = "2025-03-01T10:30:00Z";
    d.CreatedAt = "2025-03-01T09:30:00Z";
    return rec;
  }

  std::shared_ptr<Store> store_;
};

TEST_P(DelegationStoreContract, GetReturnsWhatWasPutAndPutReplaces) {
  const std::string org = FreshOrg();
  // Asking for an absent id is not a failure: `Must` passes, and the result is an empty optional.
  EXPECT_FALSE(Must(store_->GetDelegation(org, "dlg_000000000000000000000001")).has_value());

  Record rec = MakeRecord(org, "dlg_000000000000000000000001");
  rec.ParentID = "dlg_00000000000000000000000f";
  ASSERT_TRUE(store_->PutDelegation(org, rec.Delegation.ID, rec));
  EXPECT_EQ(Must(store_->GetDelegation(org, rec.Delegation.ID)), rec);

  rec.Delegation.Revoked = true;
  rec.RevokedBy = "agent_revoker01";
  ASSERT_TRUE(store_->PutDelegation(org, rec.Delegation.ID, rec));
  EXPECT_EQ(Must(store_->GetDelegation(org, rec.Delegation.ID)), rec);
  // The second put replaced the first record instead of adding a second one.
  EXPECT_EQ(Must(store_->ListDelegations(org)).size(), 1u);
}

TEST_P(DelegationStoreContract, OrganisationsAreSeparate) {
  // The second organisation's name extends the first one's, so a plain prefix match would mix
  // them up.
  const std::string org = FreshOrg();
  const std::string longer = org + "x";
  const std::string id = "dlg_000000000000000000000002";
  ASSERT_TRUE(store_->PutDelegation(org, id, MakeRecord(org, id)));
  ASSERT_TRUE(store_->PutDelegation(longer, "dlg_000000000000000000000003",
                                    MakeRecord(longer, "dlg_000000000000000000000003")));

  EXPECT_FALSE(Must(store_->GetDelegation(longer, id)).has_value());
  auto listed = Must(store_->ListDelegations(org));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Delegation.ID, id);
  EXPECT_TRUE(Must(store_->ListDelegations(FreshOrg())).empty());
}

TEST_P(DelegationStoreContract, ListReturnsEveryRecordOfTheOrganisation) {
  const std::string org = FreshOrg();
  std::vector<std::string> ids = {"dlg_00000000000000000000000a", "dlg_00000000000000000000000b",
                                  "dlg_00000000000000000000000c"};
  // Listing order is not part of the contract, so the listed ids are sorted before comparison.
  for (const auto& id : ids) ASSERT_TRUE(store_->PutDelegation(org, id, MakeRecord(org, id)));
  std::vector<std::string> got;
  for (const auto& rec : Must(store_->ListDelegations(org))) got.push_back(rec.Delegation.ID);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, ids);
}

TEST_P(DelegationStoreContract, ReturnedRecordsAreCopies) {
  const std::string org = FreshOrg();
  const std::string id = "dlg_00000000000000000000000d";
  ASSERT_TRUE(store_->PutDelegation(org, id, MakeRecord(org, id)));
  auto got = Must(store_->GetDelegation(org, id));
  ASSERT_TRUE(got.has_value());
  // Changing the returned record must not reach the stored one.
  got->Delegation.Revoked = true;
  EXPECT_FALSE(Must(store_->GetDelegation(org, id))->Delegation.Revoked);
}

}  // namespace vellicor::delegation
