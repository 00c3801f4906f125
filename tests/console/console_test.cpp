// The console in-process over memory stores, for records that the API cannot produce.

#include "console/console.h"

#include <gtest/gtest.h>

#include "identity/mem_store.h"
#include "identity/secrets.h"

namespace vellicor::console {
namespace {

TEST(Console, IdentifiersAreEscapedForLinksAndText) {
  identity::MemStore store;
  auto minted = identity::MintOperatorSecret();
  ASSERT_TRUE(minted.has_value());
  identity::OperatorToken tok;
  tok.KeyID = minted->KeyID;
  tok.OrgID = "org_escape00001";
  tok.Name = "ops";
  tok.Hash = minted->Hash;
  store.PutOperatorToken(tok);

  auto approvals = gateway::NewMemApprovalStore();
  const std::string id = R"(appr_a b/<x>"&)";
  gateway::ApprovalRecord rec;
  rec.Request.ID = id;
  rec.Request.ActionID = "act_1";
  rec.Request.Reason = "a & b";
  rec.Request.RequestedBy = "agent_1";
  rec.Request.ExpiresAt = "2999-01-01T00:00:00Z";
  rec.Status = "pending";
  approvals->PutApproval(tok.OrgID, id, rec);
  auto gw = gateway::NewWithStores(nullptr, gateway::ApprovalTTL, approvals, nullptr);

  auto console = Console::New(&store, gw.get(), policy::Bundle{}, "/console");
  ASSERT_NE(console, nullptr);
  net::Handler h = console->Handler();
  auto get = [&](const std::string& path) {
    net::Request req;
    req.method = "GET";
    req.path = path;
    req.target = path;
    req.headers = {{"Authorization", "Bearer " + minted->Secret}};
    return h(req);
  };

  const std::string seg = "appr_a%20b%2F%3Cx%3E%22%26";
  net::Response list = get("/approvals");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("<a href=\"/console/approvals/" + seg +
                           "\">appr_a b/&lt;x&gt;&quot;&amp;</a>"),
            std::string::npos)
      << list.body;
  EXPECT_NE(list.body.find("<td>a &amp; b</td>"), std::string::npos);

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
