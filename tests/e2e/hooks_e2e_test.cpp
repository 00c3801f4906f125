// The approval notice and SIEM forwarding of the real `vellicor serve`: escalated MCP calls post
// to a loopback webhook stand-in, issued receipts to a loopback collector stand-in.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "protocol/json.h"
#include "support/bundles.h"
#include "support/child_process.h"
#include "support/hook_endpoint.h"
#include "support/http_conn.h"
#include "support/mcp_upstream.h"
#include "support/serve_process.h"

namespace vellicor::e2e {
namespace {

using protocol::Json;
using testsupport::HttpAnswer;

// Runs the real server with its approval webhook and SIEM forwarder pointed at loopback endpoints,
// drives escalations and tool calls through its HTTP API, and checks what those endpoints receive
// and what the server logs. Hooked::Start must create the operator token, upstream, agent, session
// and task in that order, because each request needs an earlier step's secret or id. Tests poll
// with Received and WaitLog, because delivery happens after the triggering request has been
// answered. Every test ends by checking the log for the secret fragments placed in the addresses.
// kOrg is the bootstrap org and comes back in each SIEM event's org field.
constexpr char kOrg[] = "org_hooks00001";
// Secrets placed in the configured addresses; no log line may show them.
constexpr char kHookPath[] = "/services/T0/B0/hooksecret";
// Holds "siemsecret", one of the fragments ExpectNoSecrets searches for, and must come back after
// "Splunk " in the collector's Authorization header.
constexpr char kToken[] = "tok-siemsecret";

// Built once for policy id pol_hooks0001, which also appears in the expected notice text; SetUp
// writes it into each test's own temporary directory.
const std::string kBundle = testsupport::ReviewWritesBundle("pol_hooks0001");

// On bad JSON this records a non-fatal failure showing the text and returns an empty Json, so
// callers that index into the result carry on instead of aborting.
Json Parse(const std::string& text) {
  auto j = protocol::ParseJSON(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// Hooked is one running server with an operator, an agent with a session and task, and a
// registered loopback MCP upstream "demo".
class Hooked {
 public:
  // Returns nullptr only when the upstream, the server or the operator token is missing; failed
  // API steps after that only record expectations and still return the object.
  static std::unique_ptr<Hooked> Start(const std::string& bundle, testsupport::EnvChanges env) {
    auto h = std::unique_ptr<Hooked>(new Hooked());
    std::string why;
    h->upstream_ = testsupport::McpUpstream::Start(&why);
    EXPECT_NE(h->upstream_, nullptr) << why;
    if (!h->upstream_) return nullptr;
    h->server_ =
        testsupport::ServeProcess::Start({"-bundle", bundle, "-bootstrap-org", kOrg}, env, &why);
    EXPECT_NE(h->server_, nullptr) << why;
    if (!h->server_) return nullptr;
    // The token is read only after " api on " appears in stdout, so the bootstrap output is
    // complete by then.
    h->server_->child->WaitOutput(" api on ");
    const std::string out = h->server_->child->Out();
    const size_t at = out.find("sto_");
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return nullptr;
    // The operator token is the stdout text from the first "sto_" up to the next newline.
    h->op_ = out.substr(at, out.find('\n', at) - at);

    // The tests rely on read_file being allowed outright and write_file being parked for approval
    // under the bundle, so the risk classes given here matter.
    HttpAnswer r = h->Do(
        "POST", "/v1/mcp/servers", h->op_,
        Json{{"name", "demo"},
             {"url", h->upstream_->URL()},
             {"allow_loopback", true},
             {"tools", Json::array({Json{{"name", "read_file"}, {"risk_class", "read"}},
                                    Json{{"name", "write_file"}, {"risk_class", "write"}}})}});
    EXPECT_EQ(r.status, 201) << r.body;
    r = h->Do("POST", "/v1/agents", h->op_, Json{{"implementation", "bot"}});
    EXPECT_EQ(r.status, 201) << r.body;
    // The agent secret authorizes sessions, tasks and tool calls; op_ is used for registration,
    // approvals and receipts.
    h->secret_ = Parse(r.body)["secret"].get<std::string>();
    r = h->Do("POST", "/v1/sessions", h->secret_, Json{{"environment", "dev"}},
              {{"Idempotency-Key", "hooks-session"}});
    EXPECT_EQ(r.status, 201) << r.body;
    h->session_ = Parse(r.body)["id"].get<std::string>();
    r = h->Do("POST", "/v1/tasks", h->secret_, Json{{"session_id", h->session_}, {"title", "t"}},
              {{"Idempotency-Key", "hooks-task"}});
    EXPECT_EQ(r.status, 201) << r.body;
    h->task_ = Parse(r.body)["id"].get<std::string>();
    return h;
  }

  // Appends the bearer header to its own copy of headers. A null body is sent as an empty string.
  // On a transport failure it records the error and returns a default HttpAnswer, which then fails
  // the caller's status check.
  HttpAnswer Do(const std::string& method, const std::string& target, const std::string& secret,
                const Json& body = nullptr, testsupport::Headers headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + secret);
    auto r = testsupport::HttpDo(server_->port, method, target, headers,
                                 body.is_null() ? "" : protocol::Marshal(body));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : HttpAnswer{};
  }

  // Every call uses the same session, task, server and path argument, so tool calls differ only in
  // the tool name.
  HttpAnswer CallTool(const std::string& tool) {
    return Do("POST", "/v1/mcp/call", secret_,
              Json{{"session_id", session_},
                   {"task_id", task_},
                   {"server", "demo"},
                   {"tool", tool},
                   {"args", Json{{"path", "src/a.txt"}}}});
  }

  // Escalate parks a write call and returns its approval id.
  std::string Escalate() {
    // A parked call is still answered 200; a body without approval_id yields an empty string,
    // which callers assert against.
    HttpAnswer r = CallTool("write_file");
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body).value("approval_id", "");
  }

  Json Approval(const std::string& id) {
    HttpAnswer r = Do("GET", "/v1/approvals/" + id, op_);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body);
  }

  // WaitLog waits until the server's log holds needle: the posts run on background queues, and
  // the test reads the log on a thread of its own.
  bool WaitLog(const std::string& needle,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // The first search runs before any sleep, so a needle already present returns true at once;
    // after that the log is polled every 50 ms until the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Log().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // The server's log is its stderr.
  std::string Log() { return server_->child->Err(); }
  testsupport::Child& child() { return *server_->child; }

  const std::string& op() const { return op_; }

 private:
  Hooked() = default;
  std::unique_ptr<testsupport::McpUpstream> upstream_;
  std::unique_ptr<testsupport::ServeProcess> server_;
  std::string op_, secret_, session_, task_;
};

class HooksE2E : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in tmpl, giving each test its own directory for bundle.toml, which
  // TearDown removes with everything in it.
  void SetUp() override {
    char tmpl[] = "/tmp/vellicor-hooks-XXXXXX";
    dir_ = mkdtemp(tmpl);
    bundle_ = dir_ + "/bundle.toml";
    ASSERT_TRUE(base::WriteFileAtomic(bundle_, kBundle, 0644).has_value());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the null pointer after recording the failure, so callers can ASSERT on it and stop the
  // test.
  static std::unique_ptr<testsupport::HookEndpoint> Endpoint() {
    std::string why;
    auto ep = testsupport::HookEndpoint::Start(&why);
    EXPECT_NE(ep, nullptr) << why;
    return ep;
  }

  // Received waits until ep has received n requests (the hooks post in the background) and
  // returns them.
  static std::vector<testsupport::HookEndpoint::Received> Received(
      const testsupport::HookEndpoint& ep, size_t n) {
    // After 10 s this returns whatever has arrived, possibly fewer than n, so callers must check
    // the size themselves; it polls every 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ep.Requests().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ep.Requests();
  }

  static void ExpectNoSecrets(const std::string& log) {
    // "/services/" catches the path of either address even when the secret segment itself is
    // absent.
    for (const char* secret : {"hooksecret", "siemsecret", "/services/"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
    }
  }

  std::string dir_, bundle_;
};

TEST_F(HooksE2E, EscalationsNotifyAndEveryReceiptReachesTheCollector) {
  auto hook = Endpoint(), collector = Endpoint();
  ASSERT_TRUE(hook && collector);
  auto h = Hooked::Start(bundle_, {{"SLACK_WEBHOOK_URL", hook->Base() + kHookPath},
                                   {"VELLICOR_CONSOLE_BASE", "https://ops.example/console"},
                                   {"VELLICOR_SIEM_URL", collector->Base() + "/services/collector"},
                                   {"VELLICOR_SIEM_KIND", "splunk"},
                                   {"VELLICOR_SIEM_TOKEN", kToken}});
  ASSERT_NE(h, nullptr);
  // Log prefixes are stripped so the startup lines can be compared as whole lines.
  const std::vector<std::string> lines = testsupport::StripLogPrefixes(h->Log());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "notify: slack webhook configured"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "siem: forwarding receipt stream"), lines.end());

  // One notice per escalation, with the console link.
  const std::string approval = h->Escalate();
  ASSERT_FALSE(approval.empty());
  // The action id comes from the approval's Request and is expected back inside the notice.
  const std::string action = h->Approval(approval)["Request"]["action_id"].get<std::string>();
  auto notices = Received(*hook, 1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].method, "POST");
  EXPECT_EQ(notices[0].target, kHookPath);
  EXPECT_EQ(notices[0].Header("Content-Type"), "application/json");
  // The console link is VELLICOR_CONSOLE_BASE plus "/approvals/" and the id, in Slack's
  // <url|label> form; the policy id and the action id are both embedded in the text.
  EXPECT_EQ(Parse(notices[0].body),
            (Json{{"text", ":bell: Vellicor approval needed\n*" + approval +
                               "*\nWrites need an operator.\nPolicy pol_hooks0001 \u00b7 action `" +
                               action + "`\n<https://ops.example/console/approvals/" + approval +
                               "|Open in console>"}}));

  // A webhook that fails leaves the approval pending and says so in the log.
  hook->SetStatus(500);
  // The hook still receives this second post, which answers 500, giving two requests in all.
  const std::string second = h->Escalate();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(Received(*hook, 2).size(), 2u);
  EXPECT_EQ(h->Approval(second)["Status"], "pending");
  // The log line carries the status code returned by the hook.
  EXPECT_TRUE(h->WaitLog("slack notify failed (approval stands): slack status 500\n")) << h->Log();

  // Every receipt reaches the collector, in issue order, in the collector's form.
  for (int i = 0; i < 3; ++i) {
    HttpAnswer call = h->CallTool("read_file");
    EXPECT_EQ(call.status, 200) << call.body;
  }
  HttpAnswer list = h->Do("GET", "/v1/receipts", h->op());
  ASSERT_EQ(list.status, 200) << list.body;
  const Json receipts = Parse(list.body)["receipts"];
  // Expects exactly the three read receipts, so the two parked writes must have issued none.
  ASSERT_EQ(receipts.size(), 3u) << list.body;
  auto events = Received(*collector, receipts.size());
  ASSERT_EQ(events.size(), receipts.size());
  // Events are paired with receipts by index, which checks delivery order against the order of the
  // receipt list.
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& r = receipts[i];
    EXPECT_EQ(events[i].target, "/services/collector");
    // With kind "splunk" the token goes in a "Splunk <token>" header, and the body is compared
    // byte for byte to an event object whose time is the receipt's created_at.
    EXPECT_EQ(events[i].Header("Authorization"), std::string("Splunk ") + kToken);
    EXPECT_EQ(events[i].body, protocol::Marshal(Json{{"event", Json{{"time", r["created_at"]},
                                                                    {"org", kOrg},
                                                                    {"kind", "receipt.issued"},
                                                                    {"receipt_id", r["id"]},
                                                                    {"action_id", r["action_id"]},
                                                                    {"agent_id", r["agent_id"]},
                                                                    {"decision", "ALLOW"},
                                                                    {"outcome", "executed"}}}}));
  }
  ExpectNoSecrets(h->Log());
}

TEST_F(HooksE2E, SilentEndpointsUndoNothingAndDelayNothing) {
  std::string why;
  // Silent endpoints accept connections but never reply. The SIEM address carries the secret in a
  // query string, so the log must not show the query either.
  auto silent_hook = testsupport::SilentEndpoint::Start(&why);
  ASSERT_NE(silent_hook, nullptr) << why;
  auto silent = testsupport::SilentEndpoint::Start(&why);
  ASSERT_NE(silent, nullptr) << why;
  auto h = Hooked::Start(bundle_,
                         {{"SLACK_WEBHOOK_URL", silent_hook->Base() + kHookPath},
                          {"VELLICOR_SIEM_URL", silent->Base() + "/collector?token=siemsecret"},
                          {"VELLICOR_SIEM_KIND", "Splunk"},  // not the exact word: the generic form
                          {"VELLICOR_SIEM_TOKEN", kToken}});
  ASSERT_NE(h, nullptr);

  // Neither the escalation nor the call waits for an endpoint that never answers: each is
  // answered while its post is still waiting, before the post's time-out is logged.
  const std::string approval = h->Escalate();
  ASSERT_FALSE(approval.empty());
  HttpAnswer call = h->CallTool("read_file");
  ASSERT_EQ(call.status, 200) << call.body;
  // Checked right after both requests have been answered, so no failure line may exist yet.
  EXPECT_EQ(h->Log().find("slack notify failed"), std::string::npos) << h->Log();
  EXPECT_EQ(h->Log().find("siem ship failed"), std::string::npos) << h->Log();

  // The approval and the receipt stand.
  EXPECT_EQ(h->Approval(approval)["Status"], "pending");
  const std::string id = Parse(call.body)["receipt_id"].get<std::string>();
  // The receipt can be fetched by id, and verification must return exactly this body.
  EXPECT_EQ(h->Do("GET", "/v1/receipts/" + id, h->op()).status, 200);
  HttpAnswer verified = h->Do("GET", "/v1/receipts/verify", h->op());
  EXPECT_EQ(verified.body, R"({"verified":true})");

  // Each post ends at the client's time-out with its failure line, naming the origin alone.
  EXPECT_TRUE(h->WaitLog(
      "slack notify failed (approval stands): slack post: Post \"" + silent_hook->Base() + "\": ",
      std::chrono::seconds(30)))
      << h->Log();
  EXPECT_TRUE(
      h->WaitLog("siem ship failed (receipt stands): siem post: Post \"" + silent->Base() + "\": ",
                 std::chrono::seconds(30)))
      << h->Log();
  // The time-out wording must appear somewhere in the log.
  EXPECT_NE(h->Log().find("timed out"), std::string::npos) << h->Log();
  ExpectNoSecrets(h->Log());
}

TEST_F(HooksE2E, AddressesWithInvalidEscapesAreNeverPostedTo) {
  auto hook = Endpoint(), collector = Endpoint();
  ASSERT_TRUE(hook && collector);
  // "%zz" is a malformed percent escape in both addresses; neither endpoint may receive any
  // request.
  auto h = Hooked::Start(
      bundle_, {{"SLACK_WEBHOOK_URL", hook->Base() + "/services/%zz/hooksecret"},
                {"VELLICOR_SIEM_URL", collector->Base() + "/services/%zz?token=siemsecret"}});
  ASSERT_NE(h, nullptr);
  ASSERT_FALSE(h->Escalate().empty());
  ASSERT_EQ(h->CallTool("read_file").status, 200);
  // The notice line has "Post:" with no address, and the event line has no "siem post" prefix;
  // both are matched as exact whole lines.
  const std::string notice_line =
      "slack notify failed (approval stands): slack post: Post: invalid URL escape";
  const std::string event_line = "siem ship failed (receipt stands): invalid URL escape";
  ASSERT_TRUE(h->WaitLog(notice_line)) << h->Log();
  ASSERT_TRUE(h->WaitLog(event_line)) << h->Log();
  const std::vector<std::string> lines = testsupport::StripLogPrefixes(h->Log());
  // One escalation and one call must give exactly one failure line each, not repeated attempts.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), notice_line), 1) << h->Log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), event_line), 1) << h->Log();
  EXPECT_TRUE(hook->Requests().empty());
  EXPECT_TRUE(collector->Requests().empty());
  ExpectNoSecrets(h->Log());
}

TEST_F(HooksE2E, QueuedEventsAreDeliveredAtShutdown) {
  // The collector holds every event until the test lets it answer.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Sets open and wakes every handler blocked in the reply callback.
  auto let_answer = [&] {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  };
  auto collector = Endpoint();
  ASSERT_TRUE(collector);
  // opener is declared after collector, so it is destroyed first: the handler is released before
  // the endpoint is torn down, even when an ASSERT returns early.
  struct Opener {
    std::function<void()> open;
    ~Opener() { open(); }  // never leaves the collector's handler waiting
  } opener{let_answer};
  // Each request blocks here until open, then gets a default net::Response.
  collector->SetReply([&](const net::Request&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    return net::Response{};
  });
  auto h = Hooked::Start(bundle_, {{"VELLICOR_SIEM_URL", collector->Base() + "/collector"}});
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(h->CallTool("read_file").status, 200);
  // The first event is held at the collector; the others wait in the queue.
  ASSERT_EQ(Received(*collector, 1).size(), 1u);

  // SIGTERM is sent while the first event is still held; releasing the collector afterwards tests
  // that the queue is drained after the signal.
  ASSERT_EQ(kill(h->child().pid(), SIGTERM), 0);
  let_answer();
  // The queue is drained before the signal ends the process, as it would have ended it.
  EXPECT_EQ(h->child().Wait(std::chrono::seconds(20)), 128 + SIGTERM);
  // All three events must have been received by the time the process has exited, with no line
  // reporting unsent events.
  EXPECT_EQ(collector->Requests().size(), 3u);
  EXPECT_EQ(h->Log().find("unsent at shutdown"), std::string::npos) << h->Log();
}

}  // namespace
}  // namespace vellicor::e2e
