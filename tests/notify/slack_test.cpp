// The approval notice against a loopback webhook stand-in.

#include "notify/slack.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/hook_endpoint.h"

namespace vellicor::notify {
namespace {

using testsupport::HookEndpoint;

// The last segment is the secret part of the webhook; later tests search error messages for this
// word.
constexpr char kHookPath[] = "/services/T0/B0/hooksecret";

// Reason carries "<", "&" and "*" to test escaping. ConsoleURL appears in no expected body,
// because the link is built from the console base given to NewSlack.
const ApprovalNotice kNotice = {.ApprovalID = "appr_0001",
                                .ActionID = "act_0002",
                                .Reason = "Writes need an <operator> & a *review*",
                                .PolicyID = "pol_demo",
                                .ConsoleURL = "ignored"};

// On failure this returns null after a non-fatal expectation, so callers must check the pointer
// before use.
std::unique_ptr<HookEndpoint> StartEndpoint() {
  std::string why;
  auto ep = HookEndpoint::Start(&why);
  EXPECT_NE(ep, nullptr) << why;
  return ep;
}

TEST(SlackTest, PostsTheNoticeTextAsJSON) {
  struct Case {
    std::string consoleBase;
    std::string body;
  };
  const std::string head =
      R"({"text":":bell: Vellicor approval needed\n*appr_0001*\nWrites need an \u003coperator\u003e )"
      R"(\u0026 a *review*\nPolicy pol_demo · action `act_0002`)";
  // An empty base adds no link line. Otherwise "/approvals/appr_0001" is appended as text, even
  // after the base's "?x=1".
  const Case cases[] = {
      {"", head + R"("})"},
      {"https://ops.example/console?x=1",
       head +
           R"(\n\u003chttps://ops.example/console?x=1/approvals/appr_0001|Open in console\u003e"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.consoleBase);
    // A fresh endpoint per case means Requests() holds only this case's post.
    auto ep = StartEndpoint();
    ASSERT_NE(ep, nullptr);
    auto slack = NewSlack(ep->Base() + kHookPath, c.consoleBase);
    auto sent = slack->Notify(kNotice);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    auto got = ep->Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, kHookPath);
    EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].body, c.body);
  }
}

// For 3xx the reply sends Location "/moved", which answers 200, so the client follows it and
// succeeds with two requests on record. The answer body is never used in the result.
TEST(SlackTest, TheFinalStatusDecides) {
  struct Case {
    int status;
    std::string error;  // empty: success
  };
  const Case cases[] = {{200, ""},
                        {204, ""},
                        {301, ""},  // answered with a Location whose target says 200
                        {302, ""},
                        {400, "slack status 400"},
                        {500, "slack status 500"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto ep = StartEndpoint();
    ASSERT_NE(ep, nullptr);
    ep->SetReply([&c](const net::Request& req) {
      net::Response resp;
      resp.body = "an answer body that nobody reads";
      resp.status = req.path == "/moved" ? 200 : c.status;
      // Integer division picks out 301 and 302.
      if (c.status / 100 == 3) resp.Set("Location", "/moved");
      return resp;
    });
    auto sent = NewSlack(ep->Base() + kHookPath, "")->Notify(kNotice);
    EXPECT_EQ(sent ? "" : sent.error(), c.error);
    EXPECT_EQ(ep->Requests().size(), c.status / 100 == 3 ? 2u : 1u);
  }
}

// With an empty webhook URL, Notify reports success and needs no endpoint.
TEST(SlackTest, WithoutAWebhookNothingIsSent) {
  auto sent = NewSlack("", "https://ops.example/console")->Notify(kNotice);
  EXPECT_TRUE(sent.has_value());
}

// The webhook's path authorises posting: no failure may repeat it, only the origin.
TEST(SlackTest, FailuresNeverShowTheWebhookPath) {
  auto ep = StartEndpoint();
  ASSERT_NE(ep, nullptr);
  // No server listens on this port, so the post is refused.
  const int closed = testsupport::FreePort();
  struct Case {
    std::string name;
    std::string url;
    std::string prefix;
  };
  // Each expected prefix ends at the origin, with path and query cut off. Unparsable addresses
  // have no origin to show, only "Post: ". The loop case names Get, the method of the followed
  // requests.
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed) + "/hooksecret?token=hooksecret",
       "slack post: Post \"http://127.0.0.1:" + std::to_string(closed) + "\": "},
      {"malformed", "http://127.0.0.1/hook secret", "slack post: Post: "},
      {"invalid escape", ep->Base() + "/hooksecret/%zz", "slack post: Post: invalid URL escape"},
      {"bad location", ep->Base() + "/badlocation/hooksecret",
       "slack post: Post \"" + ep->Base() + "\": failed to parse Location header: "},
      {"redirect loop", ep->Base() + "/loop/hooksecret",
       "slack post: Get \"" + ep->Base() + "\": stopped after 10 redirects"},
  };
  // Paths under "/loop" redirect to themselves until the client's limit of 10. Every other path
  // gets a Location with an unclosed bracket, which itself contains the secret word.
  ep->SetReply([](const net::Request& req) {
    net::Response resp;
    resp.status = 302;
    resp.Set("Location", req.path.starts_with("/loop") ? req.path : "http://[::1/hooksecret");
    return resp;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = NewSlack(c.url, "")->Notify(kNotice);
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().starts_with(c.prefix)) << sent.error();
    // The whole message is searched, not just the part past the prefix.
    EXPECT_EQ(sent.error().find("hooksecret"), std::string::npos) << sent.error();
  }
  // An address the parser refuses is never posted to.
  for (const auto& r : ep->Requests()) EXPECT_EQ(r.target.find("%zz"), std::string::npos);
}

// The silent endpoint never answers, so only the client's 300 ms timeout ends the post.
TEST(SlackTest, ASilentWebhookEndsWithTheClientsTimeOut) {
  std::string why;
  auto silent = testsupport::SilentEndpoint::Start(&why);
  ASSERT_NE(silent, nullptr) << why;
  // The fields are set by hand so a custom client can be used. hide_url_paths is set so the error
  // shows only the origin.
  Slack slack;
  slack.WebhookURL = silent->Base() + kHookPath;
  net::HttpClient::Options o;
  o.timeout = std::chrono::milliseconds(300);
  o.hide_url_paths = true;
  slack.Client = std::make_shared<const net::HttpClient>(o);
  auto sent = slack.Notify(kNotice);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with("slack post: Post \"" + silent->Base() + "\": "))
      << sent.error();
  EXPECT_NE(sent.error().find("timed out"), std::string::npos) << sent.error();
}

}  // namespace
}  // namespace vellicor::notify
