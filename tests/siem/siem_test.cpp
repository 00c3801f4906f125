// SIEM events and their two posted forms against a loopback collector stand-in.

#include "siem/siem.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/time.h"
#include "net/url.h"
#include "support/child_process.h"
#include "support/hook_endpoint.h"

namespace vellicor::siem {
namespace {

using testsupport::HookEndpoint;

// Fills every receipt field the event reads, so the marshalled event can be compared byte for byte
// with kEventHead; tests override Result or CreatedAt for each case.
protocol::Receipt SampleReceipt() {
  protocol::Receipt r;
  r.ID = "rcpt_0001";
  r.OrganizationID = "org_0001";
  r.ActionID = "act_0001";
  r.AgentID = "agent_0001";
  r.Decision = "ALLOW";
  r.CreatedAt = "2025-03-01T09:30:00Z";
  r.Result = protocol::ExecutionResult{.Outcome = "executed"};
  return r;
}

// The shared start of the marshalled event for SampleReceipt, without its closing brace; cases
// append an outcome key or just "}", so the key order here is the order the marshaller must keep.
constexpr char kEventHead[] =
    R"({"time":"2025-03-01T09:30:00Z","org":"org_0001","kind":"receipt.issued",)"
    R"("receipt_id":"rcpt_0001","action_id":"act_0001","agent_id":"agent_0001","decision":"ALLOW")";

// On failure EXPECT_NE records the reason but the null pointer is still returned, so every caller
// must ASSERT_NE before using the endpoint.
std::unique_ptr<HookEndpoint> StartEndpoint() {
  std::string why;
  auto ep = HookEndpoint::Start(&why);
  EXPECT_NE(ep, nullptr) << why;
  return ep;
}

// The outcome key is written only when the receipt has a result whose Outcome is non-empty: a
// missing result and a result with only Detail both close the object right after the decision key.
TEST(SiemEventTest, FromReceiptWritesTheFlatEvent) {
  struct Case {
    std::string name;
    std::optional<protocol::ExecutionResult> result;
    std::string json;
  };
  const Case cases[] = {
      {"executed", protocol::ExecutionResult{.Outcome = "executed"},
       std::string(kEventHead) + R"(,"outcome":"executed"})"},
      {"no result", std::nullopt, std::string(kEventHead) + "}"},
      {"empty outcome", protocol::ExecutionResult{.Detail = "x"}, std::string(kEventHead) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::Receipt r = SampleReceipt();
    // Replaces the result SampleReceipt set, so each case decides alone whether an outcome key is
    // written.
    r.Result = c.result;
    EXPECT_EQ(protocol::Marshal(FromReceipt(r).ToJSON()), c.json);
  }

  // Every other key is written even when empty.
  EXPECT_EQ(protocol::Marshal(Event{.Time = "t"}.ToJSON()),
            R"({"time":"t","org":"","kind":"","receipt_id":"","action_id":"","agent_id":"",)"
            R"("decision":""})");
}

TEST(SiemEventTest, AReceiptWithoutCreationTimeIsStampedNowInUTC) {
  protocol::Receipt r = SampleReceipt();
  r.CreatedAt.clear();
  // The stamp has whole-second precision, so before is truncated; otherwise a stamp taken in the
  // same second would read as earlier than an untruncated before.
  const base::Time before = base::NowUTC().TruncateToSecond();
  const Event e = FromReceipt(r);
  const base::Time after = base::NowUTC();
  ASSERT_TRUE(e.Time.ends_with("Z")) << e.Time;
  auto t = base::ParseRFC3339(e.Time);
  ASSERT_TRUE(t.has_value()) << e.Time;
  // The same length as a plain seconds-precision stamp rules out fractional seconds and numeric
  // offsets.
  EXPECT_EQ(e.Time.size(), std::string("2025-03-01T09:30:00Z").size()) << e.Time;
  EXPECT_FALSE(t->Before(before)) << e.Time;
  EXPECT_FALSE(t->After(after)) << e.Time;
}

TEST(SiemSendTest, SplunkAndGenericForms) {
  auto ep = StartEndpoint();
  ASSERT_NE(ep, nullptr);
  // The query string is kept in the address to check that it reaches the collector unchanged.
  const std::string url = ep->Base() + "/services/collector/event?channel=c1";
  const Event e = FromReceipt(SampleReceipt());
  const std::string event = std::string(kEventHead) + R"(,"outcome":"executed"})";
  struct Case {
    std::string name;
    std::shared_ptr<Sink> sink;
    std::string authorization;  // as received; empty: none
    std::string body;
  };
  // Builds one sink for each token so the token cases differ only in Token.
  auto splunk = [&](std::string token) {
    auto s = std::make_shared<Splunk>();
    s->URL = url;
    s->Token = std::move(token);
    return s;
  };
  auto generic = std::make_shared<Generic>();
  generic->URL = url;
  const Case cases[] = {
      {"splunk", splunk("tok-123"), "Splunk tok-123", R"({"event":)" + event + "}"},
      // The header goes out as "Splunk " and is read without its trailing blank.
      {"splunk without token", splunk(""), "Splunk", R"({"event":)" + event + "}"},
      {"generic", generic, "", event},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The endpoint keeps every request across cases, so the count taken before each send isolates
    // the one request this case produced.
    size_t before = ep->Requests().size();
    auto sent = c.sink->Send(e);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    auto got = ep->Requests();
    ASSERT_EQ(got.size(), before + 1);
    const auto& req = got.back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/services/collector/event?channel=c1");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Authorization"), c.authorization);
    // Checks presence apart from value: the generic sink must send no Authorization header at all,
    // while the empty-token case must still send one.
    EXPECT_EQ(net::HeaderValue(req.headers, "Authorization").empty(), c.authorization.empty());
    EXPECT_EQ(req.body, c.body);
  }
}

// An extra header whose name differs from Content-Type only in case must replace the default
// rather than add a second header.
TEST(SiemSendTest, ExtraHeadersReplaceEarlierOnes) {
  auto ep = StartEndpoint();
  ASSERT_NE(ep, nullptr);
  auto sent = postJSON(*clientOrDefault(nullptr), ep->Base() + "/in",
                       std::map<std::string, std::string>{{"content-type", "application/x-ndjson"}},
                       protocol::Json::object());
  ASSERT_TRUE(sent.has_value()) << sent.error();
  auto got = ep->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Content-Type"), "application/x-ndjson");
  size_t n = 0;
  // EqualFold compares without regard to case, so n counts every spelling of Content-Type that
  // arrived.
  for (const auto& h : got[0].headers) n += net::EqualFold(h.first, "Content-Type");
  EXPECT_EQ(n, 1u);
}

TEST(SiemSendTest, Failures) {
  auto ep = StartEndpoint();
  ASSERT_NE(ep, nullptr);
  // Answers with the status named by the three digits after "/status/", and sends each 3xx to
  // /status/200, so "301 to 200" succeeds only if the redirect is followed.
  ep->SetReply([](const net::Request& req) {
    net::Response resp;
    resp.body = "never read";
    if (req.path.starts_with("/status/")) {
      // "/status/" is eight characters, so for "/status/503" this reads "503".
      resp.status = std::stoi(req.path.substr(8, 3));
      if (resp.status / 100 == 3) resp.Set("Location", "/status/200");
    }
    return resp;
  });
  // A free port that nothing listens on, so the connection is refused.
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  struct Case {
    std::string name;
    std::string url;
    std::string error;  // exact when not ending in "*", else a prefix; empty: success
  };
  // An empty address is expected to send nothing and report no error.
  const Case cases[] = {
      {"no address", "", ""},
      {"200", ep->Base() + "/status/200", ""},
      {"301 to 200", ep->Base() + "/status/301", ""},
      {"400", ep->Base() + "/status/400", "siem status 400"},
      {"503", ep->Base() + "/status/503", "siem status 503"},
      {"control character", "http://127.0.0.1/secret\x01path",
       net::ParseURL("http://127.0.0.1/secret\x01path").error()},
      {"blank", "http://127.0.0.1/secret path",
       net::ParseURL("http://127.0.0.1/secret path").error()},
      {"invalid escape", ep->Base() + "/secret/%zz", "invalid URL escape"},
      {"no http scheme", "ftp://127.0.0.1/secret",
       R"(siem post: Post "ftp://127.0.0.1": unsupported protocol scheme "ftp")"},
      {"refused", "http://" + closed + "/secret?token=secret",
       "siem post: Post \"http://" + closed + "\": *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Generic g;
    g.URL = c.url;
    auto sent = g.Send(Event{});
    std::string got = sent ? "" : sent.error();
    // A trailing "*" marks an error whose tail depends on the system's refusal text, so only the
    // part before it is compared.
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
    // Every failing address carries "secret" in its path or query, and the errors quote only
    // scheme and host, so neither path nor query may appear in any message.
    EXPECT_EQ(got.find("secret"), std::string::npos) << got;
  }
  // An address the parser refuses is never posted to.
  for (const auto& r : ep->Requests()) EXPECT_FALSE(r.target.starts_with("/secret")) << r.target;
}

}  // namespace
}  // namespace vellicor::siem
