#include <gtest/gtest.h>

#include "mcp/fixture.h"
#include "protocol/json.h"

namespace vellicor::mcp::testing {
namespace {

using protocol::Json;

constexpr char kPrivate[] = "upstream resolves to a private address (set AllowLoopback for tests)";
constexpr char kScheme[] = "upstream must be an http(s) URL";

TEST(ValidateURLTest, RefusesBadSchemesHostlessAndPrivateAddresses) {
  struct Case {
    const char* url;
    const char* refusal;  // without AllowLoopback; nullptr: accepted
    bool accepted_with_loopback;
  } cases[] = {
      {"https://mcp.example.com/rpc", nullptr, true},
      {"HTTP://mcp.example.com", nullptr, true},
      {"http://8.8.8.8:9000/x", nullptr, true},
      {"http://172.32.0.1", nullptr, true},
      {"http://internal.corp", nullptr, true},  // names are never resolved
      {"ftp://mcp.example.com", kScheme, false},
      {"mcp.example.com/rpc", kScheme, false},
      {"http://exa mple.com", kScheme, false},
      {"http://", "upstream URL needs a host", false},
      {"http://10.1.2.3", kPrivate, true},
      {"http://127.0.0.1:8080/mcp", kPrivate, true},
      {"http://169.254.1.1", kPrivate, true},
      {"http://172.16.5.4", kPrivate, true},
      {"http://192.168.1.1", kPrivate, true},
      {"http://[::1]:9000", kPrivate, true},
      {"http://[fd00::1]", kPrivate, true},
      {"http://[fe80::1]", kPrivate, true},
      {"http://[::ffff:127.0.0.1]", kPrivate, true},
      {"http://[2001:db8::1]", nullptr, true},
      {"http://0.0.0.0:80", kPrivate, true},
      {"http://[::]", kPrivate, true},
      {"http://localhost:9000", kPrivate, true},
      {"http://LocalHost.", kPrivate, true},
      {"http://api.localhost", kPrivate, true},
      {"http://127.1", kPrivate, true},  // normal form of the connecting parser
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ValidateURL(c.url, false);
    if (c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.refusal);
    } else {
      EXPECT_TRUE(got) << got.error();
    }
    EXPECT_EQ(ValidateURL(c.url, true).has_value(), c.accepted_with_loopback);
  }
}

class RegistryTest : public McpTest {};

// The listing's byte form: fields in their declared order, null for a server without tools.
TEST(ServerViewTest, ListingBytes) {
  ServerView v{"fs", "https://mcp.example/rpc?a=1&b=<2>",
               std::vector<ToolView>{{"read", "Read a file", "read"}, {"wipe", "", "destructive"}}};
  EXPECT_EQ(protocol::Marshal(v.ToJSON()),
            R"({"name":"fs","url":"https://mcp.example/rpc?a=1\u0026b=\u003c2\u003e","tools":[)"
            R"({"name":"read","description":"Read a file","risk_class":"read"},)"
            R"({"name":"wipe","description":"","risk_class":"destructive"}]})");
  v.Tools.reset();
  EXPECT_EQ(
      protocol::Marshal(v.ToJSON()),
      R"({"name":"fs","url":"https://mcp.example/rpc?a=1\u0026b=\u003c2\u003e","tools":null})");
  v.Tools.emplace();
  EXPECT_EQ(protocol::Marshal(v.ToJSON()),
            R"({"name":"fs","url":"https://mcp.example/rpc?a=1\u0026b=\u003c2\u003e","tools":[]})");
}

TEST_F(RegistryTest, RegisterRefusesAndStoresNothing) {
  struct Case {
    const char* name;
    std::function<void(Server&)> edit;
    const char* refusal;
  } cases[] = {
      {"no org", [](Server& s) { s.OrgID.clear(); }, "server needs an org, name, and URL"},
      {"no name", [](Server& s) { s.Name.clear(); }, "server needs an org, name, and URL"},
      {"no url", [](Server& s) { s.URL.clear(); }, "server needs an org, name, and URL"},
      {"slash", [](Server& s) { s.Name = "fs/x"; }, "server name may not contain \"/\""},
      {"private", [](Server& s) { s.AllowLoopback = false; }, kPrivate},
      {"risk case", [](Server& s) { s.Tools = {{"t", {"t", "", "Read"}}}; },
       "tool t: invalid risk class \"Read\""},
      {"risk quoted", [](Server& s) { s.Tools = {{"t", {"t", "", "a\"b"}}}; },
       "tool t: invalid risk class \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s = FsServer();
    s.Name = "other";
    c.edit(s);
    auto got = mcp_->Register(s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.refusal);
  }
  auto list = mcp_->List(Operator());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "fs");
}

TEST_F(RegistryTest, ReRegistrationReplacesWholeRecordPerOrganisation) {
  Server again = FsServer("");
  again.URL = upstream_->URL() + "?v=2";
  again.Tools = {};
  ASSERT_TRUE(mcp_->Register(again));
  Server theirs = FsServer("their-token");
  theirs.OrgID = kOtherOrg;
  ASSERT_TRUE(mcp_->Register(theirs));

  auto mine = mcp_->List(Operator());
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(Json((*mine)[0].ToJSON()).dump(),
            R"({"name":"fs","url":")" + upstream_->URL() + R"(?v=2","tools":null})");
  auto other = mcp_->List(Operator(kOtherOrg));
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 1u);
  ASSERT_TRUE((*other)[0].Tools);
  EXPECT_EQ((*other)[0].Tools->size(), 4u);
  EXPECT_FALSE(mcp_->List(Operator("org_nobody001")));

  // The replaced record carries no token and no tools: the old tool is unknown now, and the
  // upstream receives no Authorization header.
  EXPECT_EQ(Authorize("read", std::nullopt)->Decision.Why, "Unknown MCP tool fs/read.");
  Server s;
  s.URL = again.URL;
  s.AllowLoopback = true;
  ASSERT_TRUE(mcp_->CallUpstream(s, "tools/list", std::nullopt));
  ASSERT_EQ(upstream_->Count(), 1u);
  EXPECT_EQ(upstream_->Requests()[0].Header("Authorization"), "");
}

TEST_F(RegistryTest, UpstreamRequestForm) {
  Server s = FsServer();
  auto got = mcp_->CallUpstream(s, "tools/list", std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, R"({"tools":[]})");
  Json params = {{"arguments", {{"b", 1}, {"a", "x"}}}, {"name", "read"}};
  ASSERT_TRUE(mcp_->CallUpstream(s, "tools/call", protocol::FreeForm(params)));

  auto reqs = upstream_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/mcp");
  EXPECT_EQ(reqs[0].body, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer up-token");
  EXPECT_EQ(reqs[1].body, R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                          R"("params":{"arguments":{"a":"x","b":1},"name":"read"}})");
}

TEST_F(RegistryTest, UpstreamAnswers) {
  struct Case {
    int status;
    const char* body;
    const char* want;  // the raw result, or the error text (prefix when prefix is set)
    bool ok;
    bool prefix;
  } cases[] = {
      {200, R"({"jsonrpc":"2.0","id":1,"result":{ "b" : [1, 2] }})", R"({ "b" : [1, 2] })", true,
       false},
      {200, R"({"id":1,"result":"x","Result":"last"})", R"("last")", true, false},
      {200, R"({"id":1,"error":null,"result":0})", "0", true, false},
      {200, R"({"jsonrpc":"2.0","id":1,"result":null})", "upstream empty result", false, false},
      {200, R"({"jsonrpc":"2.0","id":1})", "upstream empty result", false, false},
      {200, R"({"id":1,"result":1,"error":{"code":-32000,"message":"boom"}})",
       "upstream error -32000: boom", false, false},
      // An error answer to a request the server could not read carries a null id.
      {200, R"({"id":null,"error":{"code":-32700,"message":"parse error"}})",
       "upstream error -32700: parse error", false, false},
      // An answer to another request (or to none) is never this one's.
      {200, R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})",
       "upstream malformed (never success): ", false, true},
      {200, R"({"jsonrpc":"2.0","result":{"content":[]}})",
       "upstream malformed (never success): ", false, true},
      {200, R"({"jsonrpc":"2.0","id":"1","result":{"content":[]}})",
       "upstream malformed (never success): ", false, true},
      {200, R"({"jsonrpc":"2.0","id":null,"result":{"content":[]}})",
       "upstream malformed (never success): ", false, true},
      {200, R"({"jsonrpc":"2.0","id":2,"error":{"code":1,"message":"other"}})",
       "upstream malformed (never success): ", false, true},
      {204, "", "upstream malformed (never success): ", false, true},
      {200, "not json", "upstream malformed (never success): ", false, true},
      {200, "[1]", "upstream malformed (never success): ", false, true},
      {200, R"({"error":"bad"})", "upstream malformed (never success): ", false, true},
      {500, R"({"result":1})", "upstream status 500", false, false},
      {302, "", "upstream status 302", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    upstream_->SetAnswer(c.status, c.body);
    auto got = mcp_->CallUpstream(FsServer(), "tools/call", Json::object());
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
    const std::string text = got ? *got : got.error();
    if (c.prefix) {
      EXPECT_TRUE(text.starts_with(c.want)) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
  }
  EXPECT_EQ(upstream_->Count(), std::size(cases));  // one request each, never a retry
}

TEST_F(RegistryTest, UpstreamBodyCapAndUnreachable) {
  Gateway small(gw_.get(), nullptr, Gateway::Options{.max_response_bytes = 64});
  upstream_->SetResult("\"" + std::string(100, 'x') + "\"");
  auto cut = small.CallUpstream(FsServer(), "tools/call", std::nullopt);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("upstream malformed (never success): ")) << cut.error();

  Server gone = FsServer();
  const int port = upstream_->Port();
  upstream_.reset();
  // Credentials in the address stay out of the error: the upstream is named by its origin.
  gone.URL = "http://user:PASSWORD@127.0.0.1:" + std::to_string(port) + "/rpc?api_key=KEY";
  auto down = mcp_->CallUpstream(gone, "tools/call", std::nullopt);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with(
      "upstream unreachable (uncertain, never blind-retry): Post \"http://127.0.0.1:" +
      std::to_string(port) + "\": "))
      << down.error();
  for (const char* secret : {"up-token", "user", "PASSWORD", "rpc", "KEY"}) {
    EXPECT_EQ(down.error().find(secret), std::string::npos) << secret << " in " << down.error();
  }
}

TEST_F(RegistryTest, RefreshKeepsKnownRiskClassesAndCounts) {
  upstream_->SetResult(
      R"({"tools":[{"name":"wipe","description":"new words"},{"name":"grep"},{"name":"grep","description":"last"}]})");
  auto got = mcp_->Refresh(Agent(), "fs");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Added, 1);
  EXPECT_EQ(got->Removed, 3);
  auto list = mcp_->List(Operator());
  ASSERT_TRUE(list && (*list)[0].Tools);
  std::map<std::string, std::pair<std::string, std::string>> tools;
  for (const auto& t : *(*list)[0].Tools) tools[t.Name] = {t.Description, t.RiskClass};
  EXPECT_EQ(tools, (std::map<std::string, std::pair<std::string, std::string>>{
                       {"grep", {"last", "read"}}, {"wipe", {"new words", "destructive"}}}));

  // Failures leave the map as it was.
  for (const char* bad : {R"({"tools":"x"})", R"([1])"}) {
    upstream_->SetResult(bad);
    auto refused = mcp_->Refresh(Agent(), "fs");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Text().starts_with("tools/list malformed: "));
  }
  upstream_->SetResult("{}");
  ASSERT_TRUE(mcp_->Refresh(Agent(), "fs"));
  EXPECT_FALSE(mcp_->List(Operator()).value()[0].Tools);

  auto unknown = mcp_->Refresh(Agent(kAgent, kOtherOrg), "fs");
  ASSERT_FALSE(unknown);
  ASSERT_TRUE(unknown.error().Record());
  EXPECT_EQ(unknown.error().Record()->HTTPStatus, 403);
  EXPECT_EQ(unknown.error().Record()->Why, "Unknown MCP server.");
}

}  // namespace
}  // namespace vellicor::mcp::testing
