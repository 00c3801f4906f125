// The real `vellicor serve` spoken to over loopback HTTP: routing, the request pipeline with its
// exact error envelopes, the rate limit, the body cap, idempotent creation, the identity
// endpoints, and the file store across a restart.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "protocol/json.h"
#include "support/child_process.h"
#include "support/http_conn.h"
#include "support/serve_process.h"

namespace vellicor::e2e {
namespace {

using testsupport::Headers;
using testsupport::HttpAnswer;

// Two organisations in one file store, so tests can check that one organisation's operator cannot
// see or revoke what another made.
constexpr char kOrgA[] = "org_alpha00001";
constexpr char kOrgB[] = "org_bravo00001";

// Builds an error body byte for byte, with keys in the order code, message, why, correlation_id
// and an empty details object. The arguments are pasted in without escaping, so callers pass text
// already escaped as it appears on the wire.
std::string Envelope(const std::string& code, const std::string& message, const std::string& why,
                     const std::string& corr) {
  return R"({"code":")" + code + R"(","message":")" + message + R"(","why":")" + why +
         R"(","correlation_id":")" + corr + R"(","details":{}})";
}

const std::string kMissingWhy =
    "Pass Authorization: Bearer \\u003cagent or operator secret\\u003e.";
const std::string kInvalidWhy = "Unknown, revoked, or mismatched credential.";

// Accepts only the canonical lower-case form: 36 characters, dashes at 8, 13, 18 and 23, and hex
// digits elsewhere. The version digit at 14 must be 4, and the variant digit at 19 one of 8, 9, a
// or b. Upper-case hex is refused.
bool IsUUIDv4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : std::string_view("0123456789abcdef").find(s[i]) == std::string::npos)
      return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string::npos;
}

// A body that fails to parse records a test failure but still yields an empty Json, so the
// callers' value() lookups run on and report their own mismatches.
protocol::Json Parse(const HttpAnswer& a) {
  auto j = protocol::ParseJSON(a.body);
  EXPECT_TRUE(j.has_value()) << a.body;
  return j ? *j : protocol::Json();
}

// mkdtemp fills in the XXXXXX of the template in place. The directory and everything under it are
// removed when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vellicor-e2e-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Bootstrap mints an operator key into the file store at dir and returns its secret.
std::string Bootstrap(const std::string& dir, const std::string& org) {
  auto r = testsupport::Run({VELLICOR_BINARY, "bootstrap", "-org", org, "-data-dir", dir},
                            testsupport::VellicorEnv());
  EXPECT_EQ(r.status, 0) << r.err;
  auto nl = r.out.find('\n');
  // The secret is the second line with the final byte dropped. For output "header\nsto_x\n", nl is
  // 6 and size 13, so substr(7, 5) gives "sto_x". Output without a newline gives an empty secret.
  return nl == std::string::npos ? "" : r.out.substr(nl + 1, r.out.size() - nl - 2);
}

// Client speaks to one server.
class Client {
 public:
  explicit Client(int port) : port_(port) {}

  // An empty secret sends no Authorization header at all. A transport failure records a failure
  // and returns a default HttpAnswer, so the test continues with mismatched fields rather than
  // crashing.
  HttpAnswer Call(const std::string& method, const std::string& target, const std::string& secret,
                  const std::string& body = "", Headers headers = {}) {
    if (!secret.empty()) headers.emplace_back("Authorization", "Bearer " + secret);
    auto r = testsupport::HttpDo(port_, method, target, headers, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target << ": " << (r ? "" : r.error());
    return r ? *r : HttpAnswer{};
  }

  // MintOperator mints a further operator key with the given secret and returns the new one.
  std::string MintOperator(const std::string& secret) {
    // Posting {} mints an unnamed key. A missing secret field yields an empty string.
    HttpAnswer a = Call("POST", "/v1/tokens", secret, "{}");
    EXPECT_EQ(a.status, 201) << a.body;
    return Parse(a).value("secret", "");
  }

  // RegisterAgent registers an agent and returns {agent id, secret}.
  std::pair<std::string, std::string> RegisterAgent(const std::string& op) {
    // principal_id is sent because operators minted through the API must supply one (see
    // AgentsAndOperatorKeys). A reply without "agent" gives a pair of empty strings.
    HttpAnswer a = Call("POST", "/v1/agents", op,
                        R"({"implementation":"claude-code","principal_id":"prin_owner000001"})");
    EXPECT_EQ(a.status, 201) << a.body;
    auto j = Parse(a);
    if (!j.contains("agent")) return {};
    return {j["agent"].value("ID", ""), j.value("secret", "")};
  }

  int port() const { return port_; }

 private:
  int port_;
};

// One server for the suite: a file store with two organisations bootstrapped by the command.
class ApiE2E : public testing::Test {
 protected:
  // Both organisations are bootstrapped into the directory before the server starts, because the
  // server reads the file store when it starts. Raw pointers keep these alive across all tests of
  // the suite, and TearDownTestSuite frees them.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    opA_ = new std::string(Bootstrap(dir_->path(), kOrgA));
    opB_ = new std::string(Bootstrap(dir_->path(), kOrgB));
    std::string why;
    server_ = testsupport::ServeProcess::Start({"-data-dir", dir_->path()}, {}, &why).release();
    // A failed ASSERT here only leaves SetUpTestSuite early. SetUp checks server_ again so that
    // each test then fails instead of dereferencing null.
    ASSERT_NE(server_, nullptr) << why;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete opA_;
    delete opB_;
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // A Client holds only the port, so making one per call costs nothing.
  Client client() { return Client(server_->port); }
  // A fresh operator key per test keeps each test well inside the rate limit.
  std::string OperatorA() { return client().MintOperator(*opA_); }

  static TempDir* dir_;
  static std::string* opA_;
  static std::string* opB_;
  static testsupport::ServeProcess* server_;
};
// Static members need definitions outside the class. They stay null until SetUpTestSuite runs.
TempDir* ApiE2E::dir_ = nullptr;
std::string* ApiE2E::opA_ = nullptr;
std::string* ApiE2E::opB_ = nullptr;
testsupport::ServeProcess* ApiE2E::server_ = nullptr;

// The Basic credential would be refused on any other route, so a 200 here proves /health skips
// authentication. The missing X-Correlation-Id shows it also skips the correlation step. An
// unknown method and HEAD are answered too; HEAD has an empty body but the same content type.
TEST_F(ApiE2E, HealthAnswersAnyMethodWithoutThePipeline) {
  auto conn = testsupport::HttpConn::Connect(server_->port);
  ASSERT_TRUE(conn.has_value());
  // Every method goes over one connection, so each answer must leave the connection usable for the
  // next request.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "BREW", "HEAD"}) {
    SCOPED_TRACE(method);
    auto a = (*conn)->Do(method, "/health", {{"Authorization", "Basic eA=="}});
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, std::string(method) == "HEAD" ? "" : R"({"status":"ok"})");
    EXPECT_EQ(a->Header("Content-Type"), "application/json");
    EXPECT_EQ(a->Count("X-Correlation-Id"), 0u);
  }
}

// Unmatched paths get the plain-text 404 with nosniff and no correlation id, even with a valid
// operator secret. Routing therefore decides before the pipeline runs. Near misses such as
// /v1/agentsx and /healthz are not matched as prefixes.
TEST_F(ApiE2E, RoutingOutsideTheTable) {
  Client c = client();
  for (const char* path : {"/v1/nothing", "/", "/v1/agentsx", "/healthz"}) {
    SCOPED_TRACE(path);
    HttpAnswer a = c.Call("GET", path, *opA_);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.Count("X-Correlation-Id"), 0u);
  }
  // Unclean paths are answered with a 301 to the cleaned path, and the query string is kept.
  // /v1/credentials is sent to its trailing-slash form. No secret is sent, so these redirects
  // happen before authentication.
  struct Redirect {
    std::string target, location;
  } redirects[] = {
      {"/v1/credentials", "/v1/credentials/"},
      {"/v1/credentials?x=1&y=2", "/v1/credentials/?x=1&y=2"},
      {"/v1//agents", "/v1/agents"},
      {"/v1/./usage?a=b", "/v1/usage?a=b"},
      {"/v1/x/../health", "/v1/health"},
  };
  for (const auto& r : redirects) {
    SCOPED_TRACE(r.target);
    HttpAnswer a = c.Call("GET", r.target, "");
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.Header("Location"), r.location);
  }
}

// A case counts as missing when no usable Bearer scheme is found. A lower-case "bearer" counts as
// missing, so the scheme is matched with case. Two blanks count as invalid, because the secret
// then starts with a blank and matches no key.
TEST_F(ApiE2E, PipelineRefusalsInOrderWithExactEnvelopes) {
  Client c = client();
  const std::string missing = Envelope("missing_credentials", "Unauthorized", kMissingWhy, "abc");
  const std::string invalid = Envelope("invalid_credentials", "Unauthorized", kInvalidWhy, "abc");
  struct Case {
    std::string name;
    Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"no authorization", {}, 401, missing},
      {"basic", {{"Authorization", "Basic dTpw"}}, 401, missing},
      {"lower-case bearer", {{"Authorization", "bearer " + *opA_}}, 401, missing},
      {"two blanks", {{"Authorization", "Bearer  " + *opA_}}, 401, invalid},
      // HTTP drops trailing blanks of a header value, so "Bearer " arrives as "Bearer".
      {"bearer without a secret", {{"Authorization", "Bearer "}}, 401, missing},
      {"unknown operator key",
       {{"Authorization", "Bearer sto_000000000000_" + std::string(48, '0')}},
       401,
       invalid},
      {"legacy agent secret",
       {{"Authorization", "Bearer st_legacy"}, {"X-Org-ID", kOrgA}},
       401,
       invalid},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets the same correlation id, so the expected bodies can be built once, before the
    // loop. The loop variable is non-const so that the header can be appended.
    tc.headers.emplace_back("X-Correlation-Id", "abc");
    auto a = testsupport::HttpDo(server_->port, "GET", "/v1/agents", tc.headers);
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->status, tc.status);
    EXPECT_EQ(a->body, tc.body);
    EXPECT_EQ(a->Header("X-Correlation-Id"), "abc");
    EXPECT_EQ(a->Header("Content-Type"), "application/json");
  }

  // Without the header, one freshly minted id goes to both the header and the envelope.
  HttpAnswer a = c.Call("GET", "/v1/agents", "");
  const std::string corr = a.Header("X-Correlation-Id");
  EXPECT_TRUE(IsUUIDv4(corr)) << corr;
  EXPECT_EQ(a.body, Envelope("missing_credentials", "Unauthorized", kMissingWhy, corr));
  HttpAnswer b = c.Call("GET", "/v1/agents", "");
  // Each request without the header gets a freshly minted id, so two calls in a row must differ.
  EXPECT_NE(b.Header("X-Correlation-Id"), corr);

  // A caller that passes the pipeline gets its correlation id back on success too.
  a = c.Call("GET", "/v1/tokens", OperatorA(), "", {{"x-correlation-id", "req-7"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("X-Correlation-Id"), "req-7");
}

TEST_F(ApiE2E, RateLimitAdmits120PerKeyThenRefuses) {
  auto conn = testsupport::HttpConn::Connect(server_->port);
  ASSERT_TRUE(conn.has_value());
  // Unknown secrets sharing their first 32 bytes: the limiter runs before authentication, so
  // every attempt counts whether or not it could ever succeed.
  const std::string prefix = "sto_" + std::to_string(::getpid()) + "ratelimit";
  const std::string head = (prefix + std::string(32, 'r')).substr(0, 32);
  for (int i = 0; i < 120; ++i) {
    auto a =
        (*conn)->Do("GET", "/v1/agents", {{"Authorization", "Bearer " + head + std::to_string(i)}});
    ASSERT_TRUE(a.has_value());
    // All 120 requests must be 401 rather than 429, so the 120th is still admitted.
    ASSERT_EQ(a->status, 401) << "request " << i + 1 << ": " << a->body;
  }
  // The 121st request on the same head is the first refused by the limiter.
  auto a = (*conn)->Do("GET", "/v1/agents",
                       {{"Authorization", "Bearer " + head + "x"}, {"X-Correlation-Id", "rl"}});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 429);
  EXPECT_EQ(a->body, Envelope("rate_limited", "Too many requests",
                              "Too many requests; slow down and retry.", "rl"));
  // Missing credentials are refused before the limiter; other keys are untouched.
  a = (*conn)->Do("GET", "/v1/agents", {{"Authorization", "Token " + head}});
  EXPECT_EQ(a->status, 401);
  // A fresh operator key has a different 32-byte head, so its bucket is untouched.
  a = (*conn)->Do("GET", "/v1/agents", {{"Authorization", "Bearer " + OperatorA()}});
  EXPECT_EQ(a->status, 200) << a->body;
}

TEST_F(ApiE2E, BodyCapIsExactlyOneMebibyte) {
  const std::string op = OperatorA();
  constexpr size_t kCap = 1048576;
  // {"name":"cap" + blanks + } : the closing brace is the last byte that still fits.
  auto body = [](size_t total) {
    std::string b = R"({"name":"cap")";
    b.append(total - b.size() - 1, ' ');
    b += "}";
    return b;
  };
  auto conn = testsupport::HttpConn::Connect(server_->port);
  ASSERT_TRUE(conn.has_value());
  auto a = (*conn)->Do("POST", "/v1/tokens", {{"Authorization", "Bearer " + op}}, body(kCap));
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->status, 201) << a->body;
  EXPECT_EQ(Parse(*a).value("name", ""), "cap");

  a = (*conn)->Do("POST", "/v1/tokens",
                  {{"Authorization", "Bearer " + op}, {"X-Correlation-Id", "cut"}}, body(kCap + 1));
  // The over-cap body is reported as invalid JSON rather than with a separate size error. It must
  // come back as an answer on the connection, not a reset.
  ASSERT_TRUE(a.has_value()) << "the answer must arrive, not a reset: " << a.error();
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body, Envelope("INVALID", "Invalid request", "Invalid JSON.", "cut"));
}

TEST_F(ApiE2E, IdempotentCreationReplaysPerRouteAndCaller) {
  Client c = client();
  const std::string op = OperatorA();
  auto [agent1, secret1] = c.RegisterAgent(op);
  auto [agent2, secret2] = c.RegisterAgent(op);
  const std::string sessBody = R"({"environment":"dev","repository":"r"})";
  const Headers key = {{"Idempotency-Key", "k-1"}};

  // Decoding comes before the key test; a refused creation stores nothing.
  HttpAnswer a = c.Call("POST", "/v1/sessions", secret1, "{", {{"X-Correlation-Id", "c1"}});
  EXPECT_EQ(a.body, Envelope("INVALID", "Invalid request", "Invalid JSON.", "c1"));
  a = c.Call("POST", "/v1/sessions", secret1, sessBody, {{"X-Correlation-Id", "c2"}});
  EXPECT_EQ(a.body,
            Envelope("INVALID", "Invalid request", "Idempotency-Key header is required.", "c2"));
  a = c.Call("POST", "/v1/sessions", secret1, "{}", key);
  EXPECT_EQ(a.status, 400) << a.body;

  HttpAnswer first = c.Call("POST", "/v1/sessions", secret1, sessBody, key);
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.Count("X-Idempotent-Replay"), 0u);
  // The replay ignores the new body. It returns the first answer's body unchanged, with status 200
  // and the replay header.
  HttpAnswer again = c.Call("POST", "/v1/sessions", secret1, R"({"environment":"other"})", key);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.Header("X-Idempotent-Replay"), "true");
  EXPECT_EQ(again.Header("Content-Type"), "application/json");
  const std::string sid = Parse(first).value("id", "");

  // The same key on the tasks route, or from another agent, creates anew.
  HttpAnswer task =
      c.Call("POST", "/v1/tasks", secret1, R"({"session_id":")" + sid + R"(","title":"t"})", key);
  EXPECT_EQ(task.status, 201) << task.body;
  EXPECT_TRUE(Parse(task).contains("id")) << task.body;
  HttpAnswer other = c.Call("POST", "/v1/sessions", secret2, sessBody, key);
  EXPECT_EQ(other.status, 201) << other.body;
  EXPECT_NE(Parse(other).value("id", ""), sid);

  // Concurrent first uses of one key: exactly one creation, every other answer replays it.
  constexpr int kParallel = 8;
  std::vector<std::future<HttpAnswer>> futures;
  for (int i = 0; i < kParallel; ++i) {
    // Each thread uses its own Client. The lambda captures by reference, which holds because every
    // future is joined in the loop below before these locals go away.
    futures.push_back(std::async(std::launch::async, [&] {
      Client cc(server_->port);
      return cc.Call("POST", "/v1/sessions", secret2, sessBody, {{"Idempotency-Key", "race"}});
    }));
  }
  int created = 0;
  std::set<std::string> bodies;
  for (auto& f : futures) {
    HttpAnswer r = f.get();
    EXPECT_TRUE(r.status == 201 || r.status == 200) << r.status << r.body;
    created += r.status == 201;
    bodies.insert(r.body);
  }
  // Exactly one request creates. The set holding one body shows every replay returned that
  // creation byte for byte.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(bodies.size(), 1u);

  // Sessions of org A from this test: one for agent1 and two for agent2.
  a = c.Call("GET", "/v1/sessions", op);
  int mine = 0;
  const protocol::Json listed = Parse(a);
  for (const auto& s : listed["sessions"]) {
    std::string agent = s.value("AgentID", "");
    mine += agent == agent1 || agent == agent2;
  }
  EXPECT_EQ(mine, 3) << a.body;
}

TEST_F(ApiE2E, AgentsAndOperatorKeys) {
  Client c = client();
  const std::string op = OperatorA();
  auto [agentID, agentSecret] = c.RegisterAgent(op);
  EXPECT_TRUE(agentSecret.starts_with("st_")) << agentSecret;

  struct Case {
    std::string name, method, path, secret, body;
    int status;
    std::string why;  // checked when not empty
  } cases[] = {
      {"agent lists agents", "GET", "/v1/agents", agentSecret, "", 403,
       "This operation requires an operator credential."},
      {"agent mints a key", "POST", "/v1/tokens", agentSecret, "{}", 403, ""},
      {"agent reads usage", "GET", "/v1/usage", agentSecret, "", 403, ""},
      {"agent lists sessions", "GET", "/v1/sessions", agentSecret, "", 403, ""},
      {"agent lists tasks", "GET", "/v1/tasks", agentSecret, "", 403, ""},
      {"register without implementation", "POST", "/v1/agents", op, "{}", 400,
       "implementation required."},
      {"register with a body that is not JSON", "POST", "/v1/agents", op, "nope", 400,
       "implementation required."},
      {"api-key operator without principal", "POST", "/v1/agents", "$minted",
       R"({"implementation":"x"})", 400, "principal_id required."},
      {"api-key operator with principal", "POST", "/v1/agents", "$minted",
       R"({"implementation":"x","principal_id":"anything"})", 201, ""},
      {"agents with PUT", "PUT", "/v1/agents", op, "", 405, "Method not allowed."},
      {"tokens with DELETE", "DELETE", "/v1/tokens", op, "", 405, "Method not allowed."},
      {"mint with empty body", "POST", "/v1/tokens", op, "", 400, "Invalid JSON."},
      {"revoke with GET", "GET", "/v1/tokens/abc/revoke", op, "", 405, ""},
      {"empty key id", "POST", "/v1/tokens/", op, "", 404, "Token not found."},
      {"unknown key id", "POST", "/v1/tokens/000000000000/revoke", op, "", 404, "Token not found."},
      {"another action", "POST", "/v1/tokens/abc/renew", op, "", 405, ""},
      {"session with DELETE", "DELETE", "/v1/sessions", op, "", 405, ""},
      {"empty session id", "GET", "/v1/sessions/", op, "", 404, "Session not found."},
      {"unknown session", "GET", "/v1/sessions/sess_nothing", op, "", 404, "Session not found."},
      {"empty task id", "GET", "/v1/tasks/", op, "", 404, "Task not found."},
      {"usage with POST", "POST", "/v1/usage", op, "", 405, ""},
  };
  // Cases marked $minted are sent with this key, an operator made through the API, which must name
  // a principal when registering agents.
  const std::string minted = c.MintOperator(op);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only the $minted placeholder is swapped; every other secret is sent as written in the table.
    HttpAnswer a = c.Call(tc.method, tc.path, tc.secret == "$minted" ? minted : tc.secret, tc.body,
                          {{"X-Correlation-Id", "t"}});
    EXPECT_EQ(a.status, tc.status) << a.body;
    if (!tc.why.empty()) {
      auto j = Parse(a);
      EXPECT_EQ(j.value("why", ""), tc.why);
      EXPECT_EQ(j.value("correlation_id", ""), "t");
    }
  }

  // A minted key is listed, revoked once, then refused at authentication.
  HttpAnswer a = c.Call("POST", "/v1/tokens", op, R"({"name":"ci"})");
  ASSERT_EQ(a.status, 201) << a.body;
  auto j = Parse(a);
  EXPECT_EQ(j.value("name", ""), "ci");
  const std::string kid = j.value("key_id", "");
  const std::string sec = j.value("secret", "");
  // A minted secret embeds its key id: sto_, then the id, then an underscore.
  EXPECT_TRUE(sec.starts_with("sto_" + kid + "_")) << sec;
  EXPECT_NE(c.Call("GET", "/v1/tokens", op).body.find(kid), std::string::npos);
  EXPECT_EQ(c.Call("GET", "/v1/tokens", sec).status, 200);
  // Another organisation's operator cannot revoke it.
  EXPECT_EQ(c.Call("POST", "/v1/tokens/" + kid + "/revoke", *opB_).status, 404);
  a = c.Call("POST", "/v1/tokens/" + kid + "/revoke", op);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"revoked":true})");
  // Once revoked, the key counts as absent: a second revoke is 404, the secret fails
  // authentication, and the list drops it.
  EXPECT_EQ(c.Call("POST", "/v1/tokens/" + kid + "/revoke", op).status, 404);
  EXPECT_EQ(Parse(c.Call("GET", "/v1/tokens", sec)).value("code", ""), "invalid_credentials");
  EXPECT_EQ(c.Call("GET", "/v1/tokens", op).body.find(kid), std::string::npos);

  // The registered agent is listed in its organisation only.
  EXPECT_NE(c.Call("GET", "/v1/agents", op).body.find(agentID), std::string::npos);
  EXPECT_EQ(c.Call("GET", "/v1/agents", *opB_).body.find(agentID), std::string::npos);
}

TEST_F(ApiE2E, SessionsTasksAndUsage) {
  // A fresh organisation so that the counts are exact.
  const std::string org = "org_usage" + std::to_string(::getpid() % 100000);
  // The server's file store is loaded once; the organisation's first operator comes from a
  // second server over a data directory of its own.
  TempDir dir;
  // Both organisations are bootstrapped before this server starts, because it loads the store only
  // at start. other is organisation B's operator, used below for the cross-organisation 404.
  const std::string boot = Bootstrap(dir.path(), org);
  const std::string other = Bootstrap(dir.path(), kOrgB);
  std::string why;
  auto sp = testsupport::ServeProcess::Start({"-data-dir", dir.path()}, {}, &why);
  ASSERT_NE(sp, nullptr) << why;
  Client c(sp->port);
  // boot and op are two operator keys in this organisation, which is why usage later reports
  // operator_tokens 2.
  const std::string op = c.MintOperator(boot);

  // Empty lists are encoded as null, not as [].
  EXPECT_EQ(c.Call("GET", "/v1/agents", op).body, R"({"agents":null})");
  EXPECT_EQ(c.Call("GET", "/v1/sessions", op).body, R"({"sessions":null})");
  EXPECT_EQ(c.Call("GET", "/v1/tasks", op).body, R"({"tasks":null})");

  auto [agent1, secret1] = c.RegisterAgent(op);
  auto [agent2, secret2] = c.RegisterAgent(op);
  HttpAnswer a = c.Call("POST", "/v1/sessions", secret1,
                        R"({"environment":"prod","ttl_seconds":60})", {{"Idempotency-Key", "s"}});
  ASSERT_EQ(a.status, 201) << a.body;
  auto sess = Parse(a);
  const std::string sid = sess.value("id", "");
  EXPECT_EQ(sess.value("agent_id", ""), agent1);
  EXPECT_EQ(sess.value("organization_id", ""), org);

  // The owning agent and the operator read back the creation body byte for byte.
  EXPECT_EQ(c.Call("GET", "/v1/sessions/" + sid, secret1).body, a.body);
  EXPECT_EQ(c.Call("GET", "/v1/sessions/" + sid, op).body, a.body);
  // A second agent of the same organisation gets agent_mismatch, while another organisation's
  // operator gets 404.
  EXPECT_EQ(Parse(c.Call("GET", "/v1/sessions/" + sid, secret2)).value("code", ""),
            "agent_mismatch");
  EXPECT_EQ(c.Call("GET", "/v1/sessions/" + sid, other).status, 404);

  a = c.Call("POST", "/v1/tasks", secret1, R"({"session_id":")" + sid + R"(","title":"fix"})",
             {{"Idempotency-Key", "t"}});
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string tid = Parse(a).value("id", "");
  EXPECT_EQ(c.Call("GET", "/v1/tasks/" + tid, secret1).body, a.body);
  a = c.Call("POST", "/v1/tasks", secret2, R"({"session_id":")" + sid + R"(","title":"x"})",
             {{"Idempotency-Key", "t2"}});
  // agent2 may not add a task to agent1's session.
  EXPECT_EQ(a.status, 403) << a.body;

  a = c.Call("GET", "/v1/usage", op);
  EXPECT_EQ(a.status, 200);
  // Keys come out in alphabetical order. The counts are 2 agents, 2 operator keys (boot and op),
  // the one session, the one task, and nothing pending.
  EXPECT_EQ(
      a.body,
      R"({"agents":2,"operator_tokens":2,"pending_approvals":0,"receipts":0,"sessions":1,"tasks":1})");
}

TEST(ServeRestartTest, FileStoreSurvivesARestart) {
  TempDir dir;
  const std::string boot = Bootstrap(dir.path(), kOrgA);
  std::string why;
  auto first = testsupport::ServeProcess::Start({"-data-dir", dir.path()}, {}, &why);
  ASSERT_NE(first, nullptr) << why;
  Client c1(first->port);
  const std::string op = c1.MintOperator(boot);
  auto [agentID, agentSecret] = c1.RegisterAgent(op);
  HttpAnswer sess = c1.Call("POST", "/v1/sessions", agentSecret, R"({"environment":"dev"})",
                            {{"Idempotency-Key", "once"}});
  ASSERT_EQ(sess.status, 201) << sess.body;
  const std::string sid = Parse(sess).value("id", "");
  // Everything the second server needs must already be on disk: the session, the idempotency
  // record (shown by the 200 replay), and the agent.
  first.reset();  // killed: no orderly shutdown, the file must already hold everything

  auto second = testsupport::ServeProcess::Start({"-data-dir", dir.path()}, {}, &why);
  ASSERT_NE(second, nullptr) << why;
  Client c2(second->port);
  EXPECT_EQ(c2.Call("GET", "/v1/sessions/" + sid, agentSecret).body, sess.body);
  HttpAnswer replay = c2.Call("POST", "/v1/sessions", agentSecret, R"({"environment":"dev"})",
                              {{"Idempotency-Key", "once"}});
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, sess.body);
  EXPECT_NE(c2.Call("GET", "/v1/agents", op).body.find(agentID), std::string::npos);
}

}  // namespace
}  // namespace vellicor::e2e
