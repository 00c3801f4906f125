#include "mcp/parked.h"

#include <chrono>

#include <gtest/gtest.h>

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
  parked_.Park("org_a", "appr_1", Call("agent_1"));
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
  parked_.Park("org_a", "appr_old", Call("a"));
  parked_.Park("org_a", "appr_claimed", Call("a"));
  ASSERT_TRUE(parked_.Claim("org_a", "appr_claimed"));
  now_ = now_.Add(std::chrono::minutes(30));
  parked_.Park("org_a", "appr_new", Call("a"));
  now_ = now_.Add(std::chrono::minutes(31));
  parked_.Park("org_a", "appr_newest", Call("a"));
  // appr_old is swept; the claimed call stays until its claimant lets go.
  EXPECT_EQ(parked_.Size(), 3u);
  parked_.Release("org_a", "appr_claimed");
  EXPECT_EQ(parked_.Size(), 2u);
  now_ = now_.Add(std::chrono::minutes(30));
  EXPECT_FALSE(parked_.Claim("org_a", "appr_new"));  // 91 minutes old
  EXPECT_TRUE(parked_.Claim("org_a", "appr_newest"));
}

}  // namespace
}  // namespace vellicor::mcp
