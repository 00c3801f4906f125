/*
 * Defines a value-parameterised GoogleTest suite that any GrantStore implementation runs by
 * supplying a factory as its parameter. SetUp calls the factory before every test, so each test
 * gets its own store_ handle, though the factory may hand back stores over one shared backing
 * database. FreshOrg mints a new organisation id per test, which keeps tests apart without
 * cleanup. MakeGrant fills every grant field it sets, so equality checks compare whole records.
 * The tests exercise GetGrant, PutGrant and ListGrants together: absent then present, replacement
 * without duplication, separation between organisation ids, and complete listing.
 */
#pragma once

// The behaviour every broker::GrantStore must show. A store implementation joins with one line:
//   INSTANTIATE_TEST_SUITE_P(Name, GrantStoreContract, ::testing::Values(factory));
// Each test works in organisations of its own, so a shared database needs no cleaning.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "broker/grant_store.h"
#include "protocol/ids.h"
#include "support/must.h"

namespace vellicor::broker {

using ::vellicor::testsupport::Must;

using GrantStoreFactory = std::function<std::shared_ptr<GrantStore>()>;

class GrantStoreContract : public ::testing::TestWithParam<GrantStoreFactory> {
 protected:
  void SetUp() override {
    store_ = GetParam()();
    // A fatal assertion in SetUp skips the test body, so no test runs against a null store.
    ASSERT_NE(store_, nullptr);
  }

  static std::string FreshOrg() { return *protocol::NewID(protocol::PrefixOrganization); }

  static GrantRecord MakeGrant(const std::string& org, const std::string& id) {
    GrantRecord rec;
    protocol::CredentialGrant& g = rec.Grant;
    g.SchemaVersion = "vellicor/v0";
    g.ID = id;
    g.OrganizationID = org;
    g.SessionID = "sess_session0001";
    g.TaskID = "task_task00001";
    g.Provider = "internal_api";
    g.Scope = "repo:read";
    g.ExpiresAt = "2025-03-01T10:30:00Z";
    g.CreatedAt = "2025-03-01T09:30:00Z";
    return rec;
  }

  std::shared_ptr<GrantStore> store_;
};

TEST_P(GrantStoreContract, GetReturnsWhatWasPutAndPutReplaces) {
  const std::string org = FreshOrg();
  const std::string id = "cred_000000000000000000000001";
  // The lookup must succeed with an empty optional, not an error, for an id never stored.
  EXPECT_FALSE(Must(store_->GetGrant(org, id)).has_value());

  GrantRecord rec = MakeGrant(org, id);
  ASSERT_TRUE(store_->PutGrant(org, id, rec));
  EXPECT_EQ(Must(store_->GetGrant(org, id)), rec);

  // Putting again under the same organisation and id must overwrite, which the list count of one
  // below confirms: no second row is added.
  rec.Grant.Revoked = true;
  ASSERT_TRUE(store_->PutGrant(org, id, rec));
  EXPECT_EQ(Must(store_->GetGrant(org, id)), rec);
  EXPECT_EQ(Must(store_->ListGrants(org)).size(), 1u);
}

TEST_P(GrantStoreContract, OrganisationsAreSeparate) {
  // The second organisation's name extends the first one's, so a plain prefix match would mix
  // them up.
  const std::string org = FreshOrg();
  const std::string longer = org + "x";
  const std::string id = "cred_000000000000000000000002";
  ASSERT_TRUE(store_->PutGrant(org, id, MakeGrant(org, id)));
  ASSERT_TRUE(store_->PutGrant(longer, "cred_000000000000000000000003",
                               MakeGrant(longer, "cred_000000000000000000000003")));

  // The id exists only under org, so looking it up under the longer name must find nothing.
  EXPECT_FALSE(Must(store_->GetGrant(longer, id)).has_value());
  auto listed = Must(store_->ListGrants(org));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Grant.ID, id);
  // A brand-new organisation lists as empty rather than failing.
  EXPECT_TRUE(Must(store_->ListGrants(FreshOrg())).empty());
}

TEST_P(GrantStoreContract, ListReturnsEveryGrantOfTheOrganisation) {
  const std::string org = FreshOrg();
  std::vector<std::string> ids = {"cred_00000000000000000000000a", "cred_00000000000000000000000b",
                                  "cred_00000000000000000000000c"};
  for (const auto& id : ids) ASSERT_TRUE(store_->PutGrant(org, id, MakeGrant(org, id)));
  std::vector<std::string> got;
  for (const auto& rec : Must(store_->ListGrants(org))) got.push_back(rec.Grant.ID);
  // The contract fixes no list order, so the ids are sorted before comparing; ids is already
  // written in sorted order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, ids);
}

}  // namespace vellicor::broker
