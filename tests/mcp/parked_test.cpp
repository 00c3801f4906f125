#include "mcp/parked.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vellicor::mcp {
namespace {

ParkedCall Call(std::string agent) {
  ParkedCall c;
  c.AgentID = std::move(agent);
  c.Args = protocol::Json{{"token", "real"}};
  return c;
}

class ParkedTest : public ::testing::Test {
 protected:
  base::Time now_ = *base::ParseRFC3339("2025-03-01T09:30:00Z");
  ParkedCalls parked_{[this] { return now_; }, std::chrono::hours(1)};
};

TEST_F(ParkedTest, ClaimHidesReleaseRestoresRemoveDrops) {
  parked_.Park("org_a", "appr_1", Call("agent_1"), 10);
  EXPECT_FALSE(parked_.Claim("org_b", "appr_1"));  // another organisation
  auto got = parked_.Claim("org_a", "appr_1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AgentID, "agent_1");
  EXPECT_EQ(*got->Args, (protocol::Json{{"token", "real"}}));
  EXPECT_FALSE(parked_.Claim("org_a", "appr_1"));  // held by the first claimant
  parked_.Release("org_a", "appr_1");
  ASSERT_TRUE(parked_.Claim("org_a", "appr_1"));
  parked_.Remove("org_a", "appr_1");
  parked_.Release("org_a", "appr_1");
  EXPECT_FALSE(parked_.Claim("org_a", "appr_1"));
  EXPECT_EQ(parked_.Size(), 0u);
}

TEST_F(ParkedTest, CallsOlderThanTheApprovalLifetimeAreDropped) {
  parked_.Park("org_a", "appr_old", Call("a"), 10);
  parked_.Park("org_a", "appr_claimed", Call("a"), 10);
  ASSERT_TRUE(parked_.Claim("org_a", "appr_claimed"));
  now_ = now_.Add(std::chrono::minutes(30));
  parked_.Park("org_a", "appr_new", Call("a"), 10);
  now_ = now_.Add(std::chrono::minutes(31));
  parked_.Park("org_a", "appr_newest", Call("a"), 10);
  // appr_old is swept; the claimed call stays until its claimant lets go.
  EXPECT_EQ(parked_.Size(), 3u);
  parked_.Release("org_a", "appr_claimed");
  EXPECT_EQ(parked_.Size(), 2u);
  now_ = now_.Add(std::chrono::minutes(30));
  EXPECT_FALSE(parked_.Claim("org_a", "appr_new"));  // 91 minutes old
  EXPECT_TRUE(parked_.Claim("org_a", "appr_newest"));
}

TEST_F(ParkedTest, EachOrganisationIsBoundedInCallsAndBytes) {
  constexpr size_t kMax = ParkedCalls::kMaxParkedPerOrg;
  for (size_t i = 0; i < kMax; ++i) {
    ASSERT_TRUE(parked_.Park("org_a", "appr_" + std::to_string(i), Call("a"), 1));
  }
  EXPECT_FALSE(parked_.Park("org_a", "appr_over", Call("a"), 1));
  EXPECT_FALSE(parked_.Claim("org_a", "appr_over"));
  EXPECT_TRUE(parked_.Park("org_a", "appr_0", Call("b"), 1));  // replacing takes no more room
  EXPECT_TRUE(parked_.Park("org_b", "appr_0", Call("a"), 1));  // another organisation
  parked_.Remove("org_a", "appr_1");
  EXPECT_TRUE(parked_.Park("org_a", "appr_over", Call("a"), 1));

  // Bytes: a call that would take an organisation past the bound is refused, smaller ones fit.
  constexpr size_t kBytes = ParkedCalls::kMaxParkedBytesPerOrg;
  ASSERT_TRUE(parked_.Park("org_c", "appr_big", Call("a"), kBytes - 10));
  EXPECT_FALSE(parked_.Park("org_c", "appr_more", Call("a"), 11));
  EXPECT_TRUE(parked_.Park("org_c", "appr_more", Call("a"), 10));
  // Calls that age out give their share back.
  now_ = now_.Add(std::chrono::minutes(61));
  EXPECT_TRUE(parked_.Park("org_c", "appr_after", Call("a"), kBytes));
}

}  // namespace
}  // namespace vellicor::mcp
