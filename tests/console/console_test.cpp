// The console in-process over memory stores, for records that the API cannot produce.

#include "console/console.h"

#include <gtest/gtest.h>

#include "identity/mem_store.h"
#include "identity/secrets.h"

namespace vellicor::console {
namespace {

// Operator adds an operator token of org to store and returns its secret.
std::string Operator(identity::MemStore* store, const std::string& org) {
  // Only the key id and hash of the minted secret go into the store, under the "ops" name; the
  // plain secret is returned so requests can present it as a Bearer token.
  auto minted = identity::MintOperatorSecret();
  EXPECT_TRUE(minted.has_value());
  EXPECT_TRUE(
      store->PutOperatorToken({minted->KeyID, org, "ops", minted->Hash, base::Now(), {}, false}));
  return minted->Secret;
}

// Calls the console handler in-process, with the path as both path and target and the operator
// secret in a Bearer header, so no socket is involved.
net::Response Get(const net::Handler& h, const std::string& path, const std::string& secret) {
  net::Request req;
  req.method = "GET";
  req.path = path;
  req.target = path;
  req.headers = {{"Authorization", "Bearer " + secret}};
  return h(req);
}

// Twenty receipts are issued in order. The overview page must link only the last eight, oldest
// first, while the full list links all twenty, newest first.
TEST(Console, RecentReceiptsAreTheLastEightOldestFirst) {
  const std::string org = "org_recent00001";
  identity::MemStore store;
  const std::string secret = Operator(&store, org);
  auto gw = gateway::NewWithStores(nullptr, gateway::ApprovalTTL, nullptr, nullptr);
  auto bundle =
      policy::Parse("schema = 1\n[vellicor]\npolicy_id = \"pol_recent01\"\nversion = \"1\"\n");
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  const identity::Identity agent{org, "agent_recent0001", false, "", "k"};
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    protocol::ActionRequest a;
    a.SchemaVersion = "vellicor/v0";
    // Ids run from act_recent100 to act_recent119, so every receipt comes from a distinct action
    // while the session, task and idempotency key stay the same.
    a.ID = "act_recent" + std::to_string(100 + i);
    a.OrganizationID = org;
    a.SessionID = "sess_recent00001";
    a.TaskID = "task_recent00001";
    a.Tool = "mcp";
    a.Operation = "fs/read";
    a.Target.Kind = "mcp_tool";
    a.Target.Identifier = "fs";
    a.Target.Environment = "dev";
    a.IdempotencyKey = "123e4567-e89b-12d3-a456-426614174000";
    a.CreatedAt = "2025-03-01T09:00:00Z";
    // The decision from Authorize feeds both Execute and IssueReceipt, so the three calls run in
    // this order for each action.
    auto d = gw->Authorize({.Caller = agent, .AgentID = "", .Bundle = *bundle, .Request = a});
    ASSERT_TRUE(d.has_value()) << d.error().Why;
    const std::string outcome = "executed";
    // The executor returns a fixed result and does nothing else; value_or gives an empty result if
    // Execute fails, so a receipt is still issued.
    protocol::ExecutionResult r =
        gw->Execute({.Caller = agent,
                     .AgentID = "",
                     .Bundle = *bundle,
                     .Request = a,
                     .SessionLive = true},
                    *d, std::nullopt,
                    [&](const protocol::ActionRequest&) {
                      return gateway::ExecutorOutput{"ok", outcome, std::nullopt};
                    })
            .value_or(protocol::ExecutionResult{});
    auto rc = gw->IssueReceipt(agent, "", a, *d, std::nullopt, r);
    ASSERT_TRUE(rc.has_value()) << rc.error().Why;
    // ids keeps issue order: index 0 is the oldest receipt and index 19 the newest.
    ids.push_back(rc->ID);
  }
  // The console is built after the receipts exist; its links carry the /console prefix although
  // requests reach the handler with unprefixed paths.
  auto console = Console::New(&store, gw.get(), *bundle, "/console", base::SystemClock());
  ASSERT_TRUE(console) << console.error();
  net::Handler h = (*console)->Handler();

  // Positions of each receipt's link on a page, in page order.
  auto order = [&](const std::string& body) {
    std::vector<size_t> seen;
    for (size_t i = 0; i < ids.size(); ++i) {
      // The closing quote anchors the match at the end of the href, so one id cannot match as the
      // prefix of a longer one; npos marks a receipt with no link.
      size_t at = body.find("/console/receipts/" + ids[i] + "\"");
      seen.push_back(at);
    }
    return seen;
  };
  auto overview = order(Get(h, "/", secret).body);
  // Receipts 0 to 11 must be absent; 12 to 19 must appear at rising offsets, with the oldest of
  // the eight first.
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(overview[i], std::string::npos) << i;
  for (size_t i = 12; i < 20; ++i) {
    ASSERT_NE(overview[i], std::string::npos) << i;
    if (i > 12) {
      EXPECT_GT(overview[i], overview[i - 1]) << i;
    }
  }
  auto all = order(Get(h, "/receipts", secret).body);
  for (size_t i = 0; i < 20; ++i) {
    ASSERT_NE(all[i], std::string::npos) << i;
    if (i > 0) {
      EXPECT_LT(all[i], all[i - 1]) << "newest first";
    }
  }
}

TEST(Console, IdentifiersAreEscapedForLinksAndText) {
  identity::MemStore store;
  const std::string org = "org_escape00001";
  const std::string secret = Operator(&store, org);

  auto approvals = gateway::NewMemApprovalStore();
  // The id holds a blank, a slash, angle brackets, a quote and an ampersand, and each of these
  // needs escaping in a URL path and in HTML.
  const std::string id = R"(appr_a b/<x>"&)";
  gateway::ApprovalRecord rec;
  rec.Request.ID = id;
  rec.Request.ActionID = "act_1";
  rec.Request.Reason = "a & b";
  rec.Request.RequestedBy = "agent_1";
  rec.Request.ExpiresAt = "2999-01-01T00:00:00Z";
  rec.Status = "pending";
  ASSERT_TRUE(approvals->PutApproval(org, id, rec));
  auto gw = gateway::NewWithStores(nullptr, gateway::ApprovalTTL, approvals, nullptr);

  auto console = Console::New(&store, gw.get(), policy::Bundle{}, "/console", base::SystemClock());
  ASSERT_TRUE(console) << console.error();
  net::Handler h = (*console)->Handler();
  auto get = [&](const std::string& path) { return Get(h, path, secret); };

  // The id escaped as one path segment: the blank becomes %20, the slash %2F, < and > become %3C
  // and %3E, the quote %22 and the ampersand %26.
  const std::string seg = "appr_a%20b%2F%3Cx%3E%22%26";
  net::Response list = get("/approvals");
  ASSERT_EQ(list.status, 200) << list.body;
  // The href takes the percent form, while the link text takes HTML entities for the same
  // characters.
  EXPECT_NE(list.body.find("<a href=\"/console/approvals/" + seg +
                           "\">appr_a b/&lt;x&gt;&quot;&amp;</a>"),
            std::string::npos)
      << list.body;
  EXPECT_NE(list.body.find("<td>a &amp; b</td>"), std::string::npos);

  // Fetching by the escaped segment must find the record again, and the grant form must post back
  // to the same escaped path.
  net::Response one = get("/approvals/" + seg);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_NE(one.body.find("action=\"/console/approvals/" + seg + "/grant\""), std::string::npos)
      << one.body;

  // With no bundle rules the policy page says so.
  net::Response pol = get("/policies");
  EXPECT_NE(pol.body.find("No bundle loaded."), std::string::npos);
  EXPECT_NE(pol.body.find("Allow paths: <span class=\"mono\">[]</span>"), std::string::npos);
}

}  // namespace
}  // namespace vellicor::console
