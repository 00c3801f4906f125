// The operator console of the real `vellicor serve`, driven over loopback HTTP as a browser
// would: approvals and receipts come from MCP tool calls to a loopback upstream.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "protocol/json.h"
#include "support/child_process.h"
#include "support/http_conn.h"
#include "support/mcp_upstream.h"
#include "support/serve_process.h"

namespace vellicor::e2e {
namespace {

using protocol::Json;
using testsupport::Headers;
using testsupport::HttpAnswer;

// The organisation serve is bootstrapped with; the operator secret op_ belongs to it.
constexpr char kOrg[] = "org_console0001";
// Given as the agent's model so the Agents page can be checked to show it only as escaped text,
// never as markup.
constexpr char kHostileModel[] = R"("><script>alert(1)</script>)";

// Policy bundle written for serve. write_file calls match review-write and need approval, while
// read_file calls are allowed. The ampersand in the why text must reach the Approvals and Policies
// pages as &amp;.
constexpr char kBundle[] = R"(schema = 1
[paths]
allow = ["src/**", "docs/**"]
deny = ["*.pem"]
[vellicor]
policy_id = "pol_console01"
version = "2025-07-01.1"
[[rule]]
id = "review-write"
kind = "mcp_tool"
pattern = "mcp/demo/write_file"
decision = "REQUIRE_APPROVAL"
reason_code = "WRITE_TOOL"
why = "Writes need an operator & a second look"
[[rule]]
id = "allow-read"
kind = "mcp_tool"
pattern = "mcp/demo/read_file"
decision = "ALLOW"
reason_code = "READ_TOOL"
why = "Reads are fine."
)";

bool Has(const std::string& body, const std::string& part) {
  return body.find(part) != std::string::npos;
}

// One serve process is shared by every test in the suite. Each test adds its own MCP upstream plus
// a new agent, sessions and task registered against it. The static members are raw pointers,
// created in SetUpTestSuite and deleted in TearDownTestSuite.
class ConsoleE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp fills in the XXXXXX in place and returns that same buffer, so the result is copied
    // into a heap string before tmpl goes out of scope.
    char tmpl[] = "/tmp/vellicor-console-XXXXXX";
    dir_ = new std::string(mkdtemp(tmpl));
    const std::string bundle = *dir_ + "/bundle.toml";
    ASSERT_TRUE(base::WriteFileAtomic(bundle, kBundle, 0644).has_value());
    // An operator of another organisation, stored before serve starts on the same file store.
    const std::string data = *dir_ + "/data";
    // Bootstrap runs on the same data directory before serve starts. Serve then finds a second
    // organisation's operator on its store, and that operator's secret becomes foreign_.
    auto boot = testsupport::Run(
        {VELLICOR_BINARY, "bootstrap", "-org", "org_console0002", "-data-dir", data},
        testsupport::VellicorEnv());
    ASSERT_EQ(boot.status, 0) << boot.err;
    // The secret runs from the first sto_ in the output to the end of that line; the substr length
    // is the distance to the newline.
    const size_t sto = boot.out.find("sto_");
    ASSERT_NE(sto, std::string::npos) << boot.out;
    foreign_ = new std::string(boot.out.substr(sto, boot.out.find('\n', sto) - sto));
    std::string why;
    // release hands ownership to the static pointer, which TearDownTestSuite deletes.
    server_ = testsupport::ServeProcess::Start(
                  {"-bundle", bundle, "-bootstrap-org", kOrg, "-data-dir", data},
                  testsupport::VellicorEnv(), &why)
                  .release();
    ASSERT_NE(server_, nullptr) << why;
    // The operator secret is read from serve's output only after the api listening line has
    // appeared.
    server_->child->WaitOutput(" api on ");
    const std::string out = server_->child->Out();
    const size_t at = out.find("sto_");
    ASSERT_NE(at, std::string::npos) << out;
    op_ = new std::string(out.substr(at, out.find('\n', at) - at));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete op_;
    delete foreign_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  // Each test gets a new upstream and registers the demo server again at its URL. 200 and 409 are
  // accepted as well as 201 because demo may already exist from an earlier test in the same serve
  // process.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    std::string why;
    upstream_ = testsupport::McpUpstream::Start(&why);
    ASSERT_NE(upstream_, nullptr) << why;
    // seq is static, so the Idempotency-Key of each session differs from one test to the next.
    static int seq = 0;
    server_name_ = "demo";
    HttpAnswer r =
        Api("POST", "/v1/mcp/servers", *op_,
            Json{{"name", server_name_},
                 {"url", upstream_->URL()},
                 {"allow_loopback", true},
                 {"tools", Json::array({Json{{"name", "read_file"}, {"risk_class", "read"}},
                                        Json{{"name", "write_file"}, {"risk_class", "write"}}})}});
    ASSERT_TRUE(r.status == 201 || r.status == 200 || r.status == 409) << r.body;
    // A new agent is registered for each test. Its returned secret is the agent credential used
    // for sessions, tasks and tool calls, and it must open no console page.
    HttpAnswer a =
        Api("POST", "/v1/agents", *op_,
            Json{{"implementation", "bot"}, {"model", kHostileModel}, {"machine", "m1"}});
    ASSERT_EQ(a.status, 201) << a.body;
    Json j = Json::parse(a.body);
    agent_ = j["agent"]["ID"];
    secret_ = j["secret"];
    HttpAnswer s = Api("POST", "/v1/sessions", secret_,
                       Json{{"environment", "dev"}, {"repository", "acme/web"}, {"branch", "main"}},
                       {{"Idempotency-Key", "console-s-" + std::to_string(++seq)}});
    ASSERT_EQ(s.status, 201) << s.body;
    session_ = Json::parse(s.body)["id"];
    // The task's Idempotency-Key reuses the session id, which already differs per test. The angle
    // brackets in the title are checked for escaping on the Sessions page.
    HttpAnswer t = Api("POST", "/v1/tasks", secret_,
                       Json{{"session_id", session_}, {"title", "Fix <the> build"}},
                       {{"Idempotency-Key", "console-t-" + session_}});
    ASSERT_EQ(t.status, 201) << t.body;
    task_ = Json::parse(t.body)["id"];
    // A session names its task when it is opened for one.
    HttpAnswer s2 =
        Api("POST", "/v1/sessions", secret_, Json{{"environment", "dev"}, {"task_id", task_}},
            {{"Idempotency-Key", "console-s2-" + std::to_string(seq)}});
    ASSERT_EQ(s2.status, 201) << s2.body;
    // tasked_ is the second session, opened for task_ with no repository or branch; the Sessions
    // page row is checked against it.
    tasked_ = Json::parse(s2.body)["id"];
  }

  // Every request in these tests goes through Send, so the console-answer checks below apply to
  // each one. A transport failure is recorded as a test failure, and an empty HttpAnswer is
  // returned instead.
  static HttpAnswer Send(const std::string& method, const std::string& target, Headers headers,
                         const std::string& body = "") {
    auto r = testsupport::HttpDo(server_->port, method, target, headers, body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    if (!r) return HttpAnswer{};
    // No console answer ever carries the operator's secret, in its body, links or redirects;
    // only "/console" itself is sent on to "/console/" with the query it came with.
    if (target.starts_with("/console/")) {
      EXPECT_FALSE(Has(r->body, *op_)) << method << " " << target;
      EXPECT_FALSE(Has(r->Header("Location"), *op_)) << method << " " << target;
      EXPECT_EQ(r->Header("Cache-Control"), "no-store") << target;
      EXPECT_EQ(r->Header("Referrer-Policy"), "no-referrer") << target;
      EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff") << target;
    }
    return *r;
  }

  // Adds the bearer secret and a JSON content type to any headers the caller passes, such as an
  // Idempotency-Key.
  static HttpAnswer Api(const std::string& method, const std::string& target,
                        const std::string& secret, const Json& body, Headers headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + secret);
    headers.emplace_back("Content-Type", "application/json");
    return Send(method, target, headers, protocol::Marshal(body));
  }

  // Page fetches a console page with the operator's secret as a bearer header.
  static HttpAnswer Page(const std::string& path, const std::string& secret = *op_) {
    return Send("GET", "/console" + path, {{"Authorization", "Bearer " + secret}});
  }

  // Post sends a form to a console path with the given headers.
  static HttpAnswer Post(const std::string& path, const std::string& form, Headers headers) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return Send("POST", "/console" + path, headers, form);
  }

  // The theme cookie placed before vellicor_console checks that the console finds its own cookie
  // among others.
  static Headers Cookie(const std::string& secret) {
    return {{"Cookie", "theme=dark; vellicor_console=" + secret}};
  }

  // Csrf reads the csrf value of the forms on a page fetched with secret.
  static std::string Csrf(const std::string& secret) {
    HttpAnswer r = Page("/apikeys", secret);
    const std::string marker = R"(name="csrf" value=")";
    size_t at = r.body.find(marker);
    EXPECT_NE(at, std::string::npos) << r.body;
    if (at == std::string::npos) return "";
    at += marker.size();
    return r.body.substr(at, r.body.find('"', at) - at);
  }

  HttpAnswer Call(const std::string& tool) {
    return Api("POST", "/v1/mcp/call", secret_,
               Json{{"session_id", session_},
                    {"task_id", task_},
                    {"server", server_name_},
                    {"tool", tool},
                    {"args", Json{{"path", "src/a.txt"}}}});
  }

  // write_file matches the REQUIRE_APPROVAL rule, so the call answers 200 with an approval_id; the
  // empty default covers an answer without one.
  std::string Escalate() {
    HttpAnswer r = Call("write_file");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body).value("approval_id", "");
  }

  // Static inline members are shared by every test and outlive each fixture instance.
  static inline std::string* dir_ = nullptr;
  static inline std::string* op_ = nullptr;
  static inline std::string* foreign_ = nullptr;
  static inline testsupport::ServeProcess* server_ = nullptr;
  std::unique_ptr<testsupport::McpUpstream> upstream_;
  // session_ carries the tool calls; tasked_ is only checked on the Sessions page.
  std::string server_name_, agent_, secret_, session_, task_, tasked_;
};

// One read is executed to produce a receipt and one write is escalated to produce a pending
// approval. Every console page is then fetched with the operator bearer.
TEST_F(ConsoleE2E, PagesShowTheOrganisationsRecordsEscaped) {
  HttpAnswer read = Call("read_file");
  ASSERT_EQ(read.status, 200) << read.body;
  const std::string receipt = Json::parse(read.body)["receipt_id"];
  const std::string approval = Escalate();
  ASSERT_FALSE(approval.empty());

  struct Case {
    std::string path;
    std::vector<std::string> parts;
  };
  // Each page is checked for fixed markup plus the ids created in SetUp. The agent's model and the
  // task title must appear only in escaped form. The tasked session has no repository or branch,
  // so its row shows a bare @. The receipt page lays out the chain from human to executed action,
  // with the session, policy id and decision in between.
  const std::vector<Case> cases = {
      {"/",
       {"<title>Vellicor console</title>", "<h1>Overview</h1>", ">agents<", ">sessions<",
        ">pending approvals<", ">receipts<", "chain verified</span> · ", " approval records total",
        "<h2>Signals</h2>", "<th>Kind</th><th>Severity</th><th>Agent</th><th>Detail</th>",
        "<h2>Recent receipts</h2>",
        "<a href=\"/console/receipts/" + receipt + "\">" + receipt + "</a>", ">executed<",
        "aria-label=\"Vellicor\"", "action=\"/console/signout\"", ">Sign out</button>",
        "<a href=\"/console/apikeys\">API keys</a>"}},
      {"/agents",
       {"<h1>Agents</h1>", "<th>ID</th><th>Implementation</th><th>Model</th><th>Machine</th>",
        agent_, "&lt;script&gt;alert(1)&lt;/script&gt;", ">m1<"}},
      {"/sessions",
       {"<h1>Sessions</h1>", session_, agent_, ">dev<", "acme/web@main",
        tasked_ + "</td><td class=\"mono\">" + agent_ +
            "</td><td>dev</td><td class=\"mono\">@</td><td>Fix &lt;the&gt; build</td>",
        "<span class=\"pill\">live</span>"}},
      {"/approvals",
       {"<h1>Approvals</h1>", "<h2>Pending (",
        "<a href=\"/console/approvals/" + approval + "\">" + approval + "</a>",
        "Writes need an operator &amp; a second look", "<h2>Settled</h2>"}},
      {"/approvals/" + approval,
       {"<h1>Approval <span class=\"mono\">" + approval, "Status: ", ">pending<", "Binding: ",
        "Requested by ", " · expires ", "action=\"/console/approvals/" + approval + "/grant\"",
        "name=\"comment\"", "placeholder=\"Review comment (optional)\"", ">Approve</button>",
        "action=\"/console/approvals/" + approval + "/deny\"", ">Reject</button>",
        "name=\"csrf\""}},
      {"/receipts",
       {"<h1>Receipts</h1>", "chain verified", "<th>Created</th>",
        "/console/receipts/" + receipt + "\""}},
      {"/receipts/" + receipt,
       {"<h1>Receipt <span class=\"mono\">" + receipt, "Human\n  ↓ (principal: " + agent_ + ")\n",
        "Agent " + agent_ + "\n  ↓ (task: " + task_ + ")\nRequested action act_",
        "  ↓ (session: " + session_ + ")\nEvidence\n", "  ↓ (policy pol_console01 2025-07-01.1)",
        "Decision ALLOW\nExecuted → executed", "Binding ", "Prev hash ", " · created "}},
      {"/policies",
       {"<h1>Policy <span class=\"mono\">pol_console01</span> 2025-07-01.1</h1>",
        "Allow paths: <span class=\"mono\">[src/** docs/**]</span>",
        "Deny globs: <span class=\"mono\">[*.pem]</span>", "review-write", "mcp/demo/write_file",
        "REQUIRE_APPROVAL", "Writes need an operator &amp; a second look"}},
      {"/apikeys",
       {"<h1>API keys</h1>",
        "Operator tokens for this org. Secrets show once, at mint time — then they exist only as "
        "hashes. Revocation is immediate.",
        "<th>Key ID</th><th>Name</th><th>Created</th><th></th>", "name=\"revoke\"",
        ">Revoke</button>", "<h2>Mint a key</h2>", "action=\"/console/apikeys/mint\"",
        "placeholder=\"e.g. ci-runner\"", "aria-label=\"Key name\"", ">Mint</button>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpAnswer r = Page(c.path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    // Every page must carry this exact Content-Security-Policy, which allows no scripts and lets
    // forms post only to the console's own origin.
    EXPECT_EQ(r.Header("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'self'; "
              "frame-ancestors 'none'");
    EXPECT_FALSE(Has(r.body, "<script")) << "no script on any page";
    EXPECT_FALSE(Has(r.body, "token=")) << "no token parameter";
    EXPECT_FALSE(Has(r.body, "name=\"token\"")) << "no token field";
    for (const std::string& part : c.parts) EXPECT_TRUE(Has(r.body, part)) << part;
  }
}

// Works through each way of presenting the operator secret, then sign-in by query string, refusal
// of tokens sent from other sites, sign-out, and agent secrets.
TEST_F(ConsoleE2E, CredentialLadder) {
  const std::string bearer = "Bearer " + *op_;
  struct Case {
    std::string name;
    std::string method, target;
    Headers headers;
    std::string body;
    int status;
    std::string text;  // expected plain text, when any
  };
  const Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // A missing or unusable credential, including a Basic header or an empty bearer, gives 401,
  // while a presented but wrong secret gives 403. A bad explicit header is refused even when a
  // good cookie comes with it. Unknown paths and a trailing slash give 404 with no credential at
  // all. Mint by GET gives 401 without a credential and 405 with one.
  const std::vector<Case> cases = {
      {"bearer header", "GET", "/console/agents", {{"Authorization", bearer}}, "", 200, ""},
      {"operator token header",
       "GET",
       "/console/agents",
       {{"X-Operator-Token", *op_}},
       "",
       200,
       ""},
      {"form field", "POST", "/console/agents", form, "token=" + *op_, 200, ""},
      {"multipart form field",
       "POST",
       "/console/agents",
       {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
       "--XyZ\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + *op_ + "\r\n--XyZ--\r\n",
       200,
       ""},
      {"cookie", "GET", "/console/agents", Cookie(*op_), "", 200, ""},
      {"none", "GET", "/console/", {}, "", 401, "operator credential required\n"},
      {"basic ignored",
       "GET",
       "/console/",
       {{"Authorization", "Basic " + *op_}},
       "",
       401,
       "operator credential required\n"},
      {"empty bearer",
       "GET",
       "/console/",
       {{"Authorization", "Bearer "}},
       "",
       401,
       "operator credential required\n"},
      {"wrong secret",
       "GET",
       "/console/",
       {{"Authorization", "Bearer sto_nope_x"}},
       "",
       403,
       "operator credential required\n"},
      {"bad header wins over good cookie",
       "GET",
       "/console/",
       {{"X-Operator-Token", "sto_nope_x"}, {"Cookie", "vellicor_console=" + *op_}},
       "",
       403,
       "operator credential required\n"},
      {"unknown path before authentication",
       "GET",
       "/console/nowhere",
       {},
       "",
       404,
       "404 page not found\n"},
      {"trailing slash is no route",
       "GET",
       "/console/agents/",
       {},
       "",
       404,
       "404 page not found\n"},
      {"mint by GET",
       "GET",
       "/console/apikeys/mint",
       {{"Authorization", bearer}},
       "",
       405,
       "method not allowed\n"},
      {"mint by GET without credential",
       "GET",
       "/console/apikeys/mint",
       {},
       "",
       401,
       "operator credential required\n"},
      {"signout by GET", "GET", "/console/signout", Cookie(*op_), "", 405, "method not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer r = Send(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text);
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    }
    // Only an explicitly presented secret that authenticates is put in the cookie.
    bool explicit_secret = (c.status == 200 || c.status == 405) &&
                           c.name.find("cookie") == std::string::npos && c.name != "signout by GET";
    // Traced through the table: the four header and form cases at 200, and mint by GET at 405,
    // expect the cookie to be set. The cookie case and signout by GET do not, since they brought
    // no explicit secret. Every 401, 403 and 404 case expects none.
    EXPECT_EQ(Has(r.Header("Set-Cookie"), "vellicor_console=" + *op_), explicit_secret);
  }

  // The query secret is taken out of the address: 303 to the same page, other parameters kept,
  // the secret moved into the cookie; a Basic header does not stand in the way.
  for (const std::string& target : {std::string("/console/receipts?token=") + *op_ + "&x=1",
                                    std::string("/console/receipts?x=1&token=") + *op_}) {
    // The Basic header is no bearer, so the query token is the only credential. x=1 is kept
    // whether it comes before or after token.
    HttpAnswer r = Send("GET", target, {{"Authorization", "Basic abc"}});
    EXPECT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.Header("Location"), "/console/receipts?x=1");
    EXPECT_EQ(r.Header("Set-Cookie"),
              "vellicor_console=" + *op_ + "; Path=/console; HttpOnly; SameSite=Lax");
  }
  // With X-Forwarded-Proto set to https, the cookie gains Secure. HEAD is redirected just as GET
  // is.
  HttpAnswer https = Send("HEAD", "/console/?token=" + *op_, {{"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(https.status, 303);
  EXPECT_EQ(https.Header("Location"), "/console/");
  EXPECT_TRUE(https.Header("Set-Cookie").ends_with("; Secure")) << https.Header("Set-Cookie");
  // Without the trailing slash the answer is a 301 that keeps the token in the query, so the token
  // is only taken out by the following request to /console/.
  HttpAnswer bare = Send("GET", "/console?token=" + *op_, {});
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.Header("Location"), "/console/?token=" + *op_);
  EXPECT_EQ(bare.Header("Cache-Control"), "no-store");

  // A secret in the address or a form that another site sent the browser with is refused and
  // leaves the browser's cookie as it was; typed, pasted or sent from a console page it is taken.
  struct Site {
    const char* name;
    std::string method, target, site, body;
    int status;
  };
  // Sec-Fetch-Site decides the outcome. cross-site and same-site, in any letter case, refuse a
  // token in the query or the form, while none and same-origin accept it. A request with no token
  // is served from the cookie, even cross-site. The refused tokens are the other organisation's,
  // so accepting one would switch the browser's cookie to that operator.
  const std::vector<Site> sites = {
      {"cross-site navigation", "GET", "/console/?token=" + *foreign_, "cross-site", "", 403},
      {"cross-site, header in capitals", "HEAD", "/console/agents?token=" + *foreign_, "Cross-Site",
       "", 403},
      {"same-site navigation", "GET", "/console/agents?token=" + *foreign_, "same-site", "", 403},
      {"cross-site form", "POST", "/console/agents", "cross-site", "token=" + *foreign_, 403},
      {"cross-site query on a form", "POST", "/console/apikeys/mint?token=" + *foreign_,
       "cross-site", "name=planted", 403},
      {"cross-site with the cookie alone", "GET", "/console/agents", "cross-site", "", 200},
      {"typed or pasted", "GET", "/console/?token=" + *op_, "none", "", 303},
      {"from a console page", "GET", "/console/?token=" + *op_, "same-origin", "", 303},
  };
  for (const Site& c : sites) {
    SCOPED_TRACE(c.name);
    // Every request also brings the operator's cookie. The 403 cases therefore show that a refused
    // token is not quietly replaced by the cookie, and that no Set-Cookie overwrites it.
    Headers headers = Cookie(*op_);
    headers.emplace_back("Sec-Fetch-Site", c.site);
    if (!c.body.empty()) {
      headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    HttpAnswer r = Send(c.method, c.target, headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.Count("Set-Cookie"), 0u);
      // A HEAD answer has no body to compare.
      if (c.method != "HEAD") {
        EXPECT_EQ(r.body,
                  "sign-in from another site refused: open the console address yourself, by "
                  "pasting it into the address bar\n");
      }
    } else if (c.status == 303) {
      EXPECT_EQ(r.Header("Set-Cookie"),
                "vellicor_console=" + *op_ + "; Path=/console; HttpOnly; SameSite=Lax");
    } else {
      EXPECT_EQ(r.Count("Set-Cookie"), 0u);
    }
  }
  // The refused cross-site mint carried name=planted together with the foreign token, so the
  // foreign organisation's key list must not contain it.
  auto keys = Api("GET", "/v1/tokens", *foreign_, nullptr);
  EXPECT_FALSE(Has(keys.body, "planted")) << keys.body;

  // Signing out clears the cookie, asked for from a console page only.
  for (const std::string& form : {std::string(), "csrf=" + std::string(64, '0')}) {
    // Neither a missing csrf value nor a made-up 64-character one lets the cookie alone sign out,
    // and the cookie is left in place.
    SCOPED_TRACE(form);
    HttpAnswer forged = Post("/signout", form, Cookie(*op_));
    EXPECT_EQ(forged.status, 403);
    EXPECT_EQ(forged.body, "operator credential required\n");
    EXPECT_EQ(forged.Count("Set-Cookie"), 0u);
  }
  HttpAnswer out = Post("/signout", "csrf=" + Csrf(*op_), Cookie(*op_));
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.Header("Location"), "/console/");
  EXPECT_TRUE(out.Header("Set-Cookie").starts_with("vellicor_console=; Path=/console; Max-Age=0"))
      << out.Header("Set-Cookie");
  // The answer carries exactly two Set-Cookie headers, one of which clears vellicor_console.
  EXPECT_EQ(out.Count("Set-Cookie"), 2u);

  // An agent's secret opens no page.
  for (const char* path : {"/", "/agents", "/sessions", "/approvals", "/approvals/x", "/receipts",
                           "/receipts/x", "/policies", "/apikeys"}) {
    // The agent secret is accepted by the API but is not an operator's. Every page answers 403,
    // including paths to ids that do not exist.
    SCOPED_TRACE(path);
    HttpAnswer r = Page(path, secret_);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "operator credential required\n");
  }
}

// Three approvals are escalated. One is granted by cookie with csrf, one is denied by a form
// token, and one stays pending for the path errors and the final GET checks.
TEST_F(ConsoleE2E, ApprovalsAreSettledFromTheConsole) {
  const std::string granted = Escalate(), denied = Escalate(), other = Escalate();
  const std::string csrf = Csrf(*op_);
  ASSERT_FALSE(csrf.empty());
  Headers cookie_only = Cookie(*op_);

  // A cookie alone is not enough to post: the form's csrf value must come with it.
  for (const std::string& form :
       {std::string("comment=x"), "comment=x&csrf=" + std::string(64, '0'),
        std::string("comment=x&csrf=")}) {
    SCOPED_TRACE(form);
    HttpAnswer r = Post("/approvals/" + granted + "/grant", form, cookie_only);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "operator credential required\n");
  }
  // The refused posts must have left the approval pending.
  EXPECT_EQ(Json::parse(Api("GET", "/v1/approvals/" + granted, *op_, nullptr).body)["Status"],
            "pending");

  struct Case {
    std::string name, path, form;
    Headers headers;
    int status;
    std::vector<std::string> parts;
  };
  const Headers bearer = {{"Authorization", "Bearer " + *op_}};
  // Anything other than exactly /grant or /deny after an existing id gives 400. A well-formed path
  // to an unknown id gives 404. A second grant of a settled approval gives 409 and names its
  // state. A token in the form body is an explicit credential, so the deny case needs no csrf
  // value, unlike the cookie case.
  const std::vector<Case> cases = {
      {"own path without action",
       "/approvals/" + other,
       "",
       bearer,
       400,
       {"want /grant or /deny\n"}},
      {"unknown action",
       "/approvals/" + other + "/approve",
       "",
       bearer,
       400,
       {"want /grant or /deny\n"}},
      {"after the action",
       "/approvals/" + other + "/grant/x",
       "",
       bearer,
       400,
       {"want /grant or /deny\n"}},
      {"missing approval",
       "/approvals/appr_nothing000001/grant",
       "",
       bearer,
       404,
       {"Approval not found.\n"}},
      {"grant with comment by cookie and csrf",
       "/approvals/" + granted + "/grant",
       "comment=Looks+fine+%26+safe&csrf=" + csrf,
       cookie_only,
       200,
       {"<h1>Recorded: approved</h1>",
        "Approval <span class=\"mono\">" + granted + "</span> approved by ",
        "<a href=\"/console/approvals\">Back to queue</a>"}},
      {"second approval",
       "/approvals/" + granted + "/grant",
       "",
       bearer,
       409,
       {"Approval already settled: approved.\n"}},
      {"reject by form token with comment",
       "/approvals/" + denied + "/deny",
       "token=" + *op_ + "&comment=nope",
       {},
       200,
       {"<h1>Recorded: rejected</h1>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer r = Post(c.path, c.form, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    for (const std::string& part : c.parts) EXPECT_TRUE(Has(r.body, part)) << r.body;
  }

  Json g = Json::parse(Api("GET", "/v1/approvals/" + granted, *op_, nullptr).body);
  EXPECT_EQ(g["Status"], "approved");
  // The form's + and %26 are decoded, so the stored comment has spaces and an ampersand.
  EXPECT_EQ(g["Decision"]["comment"], "Looks fine & safe");
  Json d = Json::parse(Api("GET", "/v1/approvals/" + denied, *op_, nullptr).body);
  EXPECT_EQ(d["Status"], "rejected");
  EXPECT_EQ(d["Decision"]["comment"], "nope");
  EXPECT_EQ(Json::parse(Api("GET", "/v1/approvals/" + other, *op_, nullptr).body)["Status"],
            "pending");

  // A GET of a deciding path only shows the approval; the settled list shows the deciders.
  HttpAnswer shown = Page("/approvals/" + other + "/deny");
  EXPECT_EQ(shown.status, 200);
  EXPECT_TRUE(Has(shown.body, ">Approve</button>"));
  HttpAnswer list = Page("/approvals");
  EXPECT_TRUE(Has(list.body, "Looks fine &amp; safe"));
  EXPECT_TRUE(Has(list.body, ">rejected<"));
  HttpAnswer settled = Page("/approvals/" + granted);
  EXPECT_FALSE(Has(settled.body, ">Approve</button>"));
}

// Mints a key from the console, opens a page with it, then revokes keys by id while signed in as
// that key.
TEST_F(ConsoleE2E, KeysAreMintedAndRevoked) {
  // Minting with an empty name names the key "api-key"; the new secret shows once.
  HttpAnswer minted = Post("/apikeys/mint", "name=", {{"Authorization", "Bearer " + *op_}});
  ASSERT_EQ(minted.status, 200) << minted.body;
  EXPECT_TRUE(Has(minted.body, "<h1>Key minted</h1>"));
  EXPECT_TRUE(Has(minted.body, "(api-key)"));
  EXPECT_TRUE(Has(minted.body, "This secret will never be shown again. Copy it now:"));
  EXPECT_TRUE(Has(minted.body, "<a href=\"/console/apikeys\">Back to API keys</a>"));
  const size_t at = minted.body.find("sto_");
  ASSERT_NE(at, std::string::npos);
  // The new secret runs from sto_ to the next tag in the page.
  const std::string fresh = minted.body.substr(at, minted.body.find('<', at) - at);
  EXPECT_EQ(Page("/apikeys", fresh).status, 200);
  EXPECT_TRUE(Has(Page("/apikeys").body, ">api-key<"));

  // A key of another organisation, or one that does not exist, is not touched, and the answer
  // is the same redirect.
  auto key_of = [](const std::string& secret) { return secret.substr(4, secret.find('_', 4) - 4); };
  // key_of takes the text between the four-character sto_ prefix and the next underscore. The
  // revoke is sent as fresh, a key of org_console0001, so the foreign key belongs to another
  // organisation.
  for (const std::string& key : {key_of(*foreign_), std::string("nokey")}) {
    HttpAnswer r = Post("/apikeys", "revoke=" + key, {{"Authorization", "Bearer " + fresh}});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.Header("Location"), "/console/apikeys");
  }
  // The foreign operator can still open a page, so its key was not revoked.
  EXPECT_EQ(Page("/", *foreign_).status, 200);
  EXPECT_FALSE(Has(Page("/apikeys").body, key_of(*foreign_)));

  // Revoking the very key of the request works; the redirected request is then refused.
  HttpAnswer own =
      Post("/apikeys", "revoke=" + key_of(fresh), {{"Authorization", "Bearer " + fresh}});
  // The revoke is sent with the very key it revokes. It still answers 303, and the next page
  // fetched with fresh is refused with 403.
  EXPECT_EQ(own.status, 303);
  EXPECT_EQ(Page("/apikeys", fresh).status, 403);
  EXPECT_FALSE(Has(Page("/apikeys").body, key_of(fresh)));
}

}  // namespace
}  // namespace vellicor::e2e
