// The MCP road end to end: the real vellicor binary with the demo bundle, and a loopback
// upstream registered through the API.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "gateway/gateway.h"
#include "mcp/args.h"
#include "mcp/gateway.h"
#include "policy/bundle.h"
#include "protocol/hash.h"
#include "protocol/json.h"
#include "provenance/store.h"
#include "support/child_process.h"
#include "support/http_conn.h"
#include "support/mcp_sdk_server.h"
#include "support/mcp_upstream.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"

namespace vellicor::mcp {
namespace {

using protocol::Json;
using testsupport::HttpAnswer;

constexpr char kOrg[] = "org_mcpe2e0001";

class McpE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    server_ =
        testsupport::ServeProcess::Start({"-bootstrap-org", kOrg}, testsupport::VellicorEnv(), &why)
            .release();
    ASSERT_NE(server_, nullptr) << why;
    const std::string out = server_->child->Out();
    const size_t at = out.find("sto_");
    ASSERT_NE(at, std::string::npos) << out;
    op_ = new std::string(out.substr(at, out.find('\n', at) - at));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete op_;
  }

  void SetUp() override {
    std::string why;
    upstream_ = testsupport::McpUpstream::Start(&why);
    ASSERT_NE(upstream_, nullptr) << why;
    // Each test registers the demo server afresh, pointing at its own upstream.
    HttpAnswer r =
        Do("POST", "/v1/mcp/servers", *op_,
           Json{{"name", "demo"},
                {"url", upstream_->URL()},
                {"token", "up-secret"},
                {"allow_loopback", true},
                {"tools", Json::array({Json{{"name", "read_file"}, {"risk_class", "read"}},
                                       Json{{"name", "write_file"}, {"risk_class", "write"}},
                                       Json{{"name", "delete_file"}, {"risk_class", "destructive"}},
                                       Json{{"name", "purge"}, {"risk_class", "destructive"}}})}});
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_EQ(r.body, R"({"registered":"demo"})");
    auto [agent, secret] = NewAgent();
    agent_ = agent;
    secret_ = secret;
    session_ = NewSession(secret_);
    HttpAnswer t = Do("POST", "/v1/tasks", secret_, Json{{"session_id", session_}, {"title", "t"}},
                      {{"Idempotency-Key", "task-" + session_}});
    ASSERT_EQ(t.status, 201) << t.body;
    task_ = Parse(t)["id"].get<std::string>();
  }

  static HttpAnswer Do(const std::string& method, const std::string& target,
                       const std::string& secret, const Json& body = nullptr,
                       testsupport::Headers headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + secret);
    auto r = testsupport::HttpDo(server_->port, method, target, headers,
                                 body.is_null() ? "" : protocol::Marshal(body));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : HttpAnswer{};
  }

  static Json Parse(const HttpAnswer& r) {
    auto j = protocol::ParseJSON(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j ? *j : Json();
  }

  static std::pair<std::string, std::string> NewAgent() {
    HttpAnswer r = Do("POST", "/v1/agents", *op_, Json{{"implementation", "bot"}});
    EXPECT_EQ(r.status, 201) << r.body;
    Json j = Parse(r);
    return {j["agent"]["ID"].get<std::string>(), j["secret"].get<std::string>()};
  }

  static std::string NewSession(const std::string& secret) {
    static int seq = 0;
    HttpAnswer r = Do("POST", "/v1/sessions", secret, Json{{"environment", "dev"}},
                      {{"Idempotency-Key", "sess-key-" + std::to_string(++seq)}});
    EXPECT_EQ(r.status, 201) << r.body;
    return Parse(r)["id"].get<std::string>();
  }

  HttpAnswer CallTool(const std::string& tool, const Json& args, const std::string& session = "") {
    return Do("POST", "/v1/mcp/call", secret_,
              Json{{"session_id", session.empty() ? session_ : session},
                   {"task_id", task_},
                   {"server", "demo"},
                   {"tool", tool},
                   {"args", args}});
  }

  // ExpectDeniedArgument calls read_file with args and expects the deny floor's answer naming
  // the argument at field.
  void ExpectDeniedArgument(const char* args, const char* field) {
    SCOPED_TRACE(args);
    HttpAnswer r = CallTool("read_file", Json::parse(args));
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = Parse(r);
    EXPECT_EQ(j["decision"]["decision"], "DENY");
    EXPECT_EQ(j["decision"]["reason_code"], "POLICY_DENIED");
    EXPECT_EQ(
        j["result"],
        (Json{{"detail", std::string("MCP argument ") + field + " matches a policy deny glob."},
              {"outcome", "denied"}}));
  }

  size_t ReceiptCount() {
    Json j = Parse(Do("GET", "/v1/receipts", *op_));
    const Json& list = j["receipts"];
    return list.is_array() ? list.size() : 0;
  }

  static void ExpectRefusal(const HttpAnswer& r, int status, const std::string& code,
                            const std::string& why, bool why_is_prefix = false) {
    EXPECT_EQ(r.status, status) << r.body;
    auto j = protocol::ParseJSON(r.body);
    ASSERT_TRUE(j && j->is_object()) << r.body;
    EXPECT_EQ((*j)["code"], code) << r.body;
    const std::string got = (*j)["why"].get<std::string>();
    if (why_is_prefix) {
      EXPECT_TRUE(got.starts_with(why)) << got;
    } else {
      EXPECT_EQ(got, why);
    }
  }

  static inline testsupport::ServeProcess* server_ = nullptr;
  static inline std::string* op_ = nullptr;
  std::unique_ptr<testsupport::McpUpstream> upstream_;
  std::string agent_, secret_, session_, task_;
};

TEST_F(McpE2ETest, AllowedCallRunsUpstreamAndLeavesARedactedReceipt) {
  const size_t before = ReceiptCount();
  upstream_->SetResult(R"({"content":[{"type":"text","text":"hello"}]})");
  const Json args = Json::parse(R"({"path":"src/main.go","api_key":"k-live-1","opts":{"n":3}})");
  HttpAnswer r = CallTool("read_file", args);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = Parse(r);
  EXPECT_EQ(j["decision"]["decision"], "ALLOW");
  EXPECT_EQ(j["result"]["outcome"], "executed");
  EXPECT_EQ(j["result"]["detail"], R"(upstream ok: {"content":[{"type":"text","text":"hello"}]})");
  const std::string receipt_id = j["receipt_id"].get<std::string>();
  EXPECT_EQ(ReceiptCount(), before + 1);

  // The first call to the server probes it with initialize; a plain JSON-RPC upstream (this one
  // answers every method with the same result, none an MCP initialize result) then receives
  // the bare request, with the headers it always did and the Accept header.
  auto reqs = upstream_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find(R"("method":"initialize")"), std::string::npos);
  EXPECT_EQ(reqs[1].body,
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":)"
            R"({"api_key":"k-live-1","opts":{"n":3},"path":"src/main.go"},"name":"read_file"}})");
  std::vector<std::string> names;
  for (const auto& [name, value] : reqs[1].headers) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Authorization", "Content-Length",
                                             "Content-Type", "Host"}));
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer up-secret");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Header("Accept"), "application/json, text/event-stream");

  // Later calls go straight to the server: it is probed once.
  upstream_->ClearRequests();
  ASSERT_EQ(CallTool("read_file", Json::object()).status, 200);
  ASSERT_EQ(upstream_->Count(), 1u);
  EXPECT_EQ(upstream_->Requests()[0].Header("Mcp-Session-Id"), "");

  // The receipt binds the redacted arguments, never the secret.
  HttpAnswer rr = Do("GET", "/v1/receipts/" + receipt_id, secret_);
  ASSERT_EQ(rr.status, 200) << rr.body;
  EXPECT_EQ(rr.body.find("k-live-1"), std::string::npos);
  Json receipt = Parse(rr);
  EXPECT_EQ(receipt["agent_id"], agent_);
  EXPECT_EQ(receipt["session_id"], session_);
  auto bundle = policy::Parse(R"(schema = 1
[vellicor]
policy_id = "pol_demo_default"
version = "2025-03-01.1"
)");
  ASSERT_TRUE(bundle);
  protocol::ActionRequest a;
  a.SessionID = session_;
  a.TaskID = task_;
  a.Tool = "mcp";
  a.Operation = "demo/read_file";
  a.Target.Kind = "mcp_tool";
  a.Target.Identifier = "demo/read_file";
  a.Target.Environment = "mcp";
  a.Arguments = protocol::FreeForm(RedactArgs(args));
  auto redacted = gateway::BindingFor(agent_, a, *bundle, std::nullopt);
  a.Arguments = protocol::FreeForm(args);
  auto real = gateway::BindingFor(agent_, a, *bundle, std::nullopt);
  ASSERT_TRUE(redacted && real);
  EXPECT_EQ(receipt["binding_digest"], redacted->Digest);
  EXPECT_NE(redacted->Digest, real->Digest);
}

TEST_F(McpE2ETest, LocalDenialsAndPolicyDenialsRunNothing) {
  const size_t before = ReceiptCount();
  struct Case {
    const char* server;
    const char* tool;
    const char* args;
    const char* why;
  } cases[] = {
      {"nowhere", "read_file", "{}", "Unknown MCP server nowhere."},
      {"demo", "rename", "{}", "Unknown MCP tool demo/rename."},
      {"demo", "read_file", R"({"path":"deploy/prod.pem"})",
       "MCP argument path matches a policy deny glob."},
      {"demo", "read_file", R"({"batch":[{"path":"src/a"},{"path":"secrets/db"}]})",
       "MCP argument batch[1].path matches a policy deny glob."},
      {"demo", "purge", "{}", "Destructive tool demo/purge has no policy rule."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    HttpAnswer r = Do("POST", "/v1/mcp/call", secret_,
                      Json{{"session_id", session_},
                           {"task_id", task_},
                           {"server", c.server},
                           {"tool", c.tool},
                           {"args", Json::parse(c.args)}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = Parse(r);
    EXPECT_EQ(j["decision"]["decision"], "DENY");
    EXPECT_EQ(j["decision"]["reason_code"], "POLICY_DENIED");
    EXPECT_EQ(j["result"], (Json{{"detail", c.why}, {"outcome", "denied"}}));
  }
  // A deny rule of the bundle is the action gateway's DENY, answered the same way.
  Json j = Parse(CallTool("delete_file", Json::object()));
  EXPECT_EQ(j["decision"]["decision"], "DENY");
  EXPECT_EQ(j["decision"]["reason_code"], "DESTRUCTIVE_TOOL");
  EXPECT_EQ(j["result"]["outcome"], "denied");

  EXPECT_EQ(upstream_->Count(), 0u);
  EXPECT_EQ(ReceiptCount(), before);
}

// A protected path spelled another way ("//", "." and ".." pieces, a trailing "/") is denied as
// the path itself is and never reaches the upstream; ordinary paths still run, sent byte for
// byte as the agent wrote them.
TEST_F(McpE2ETest, ProtectedPathsAreDeniedWhateverTheirSpelling) {
  const size_t before = ReceiptCount();
  struct Case {
    const char* args;
    const char* field;
  } denied[] = {
      {R"({"path":"repo/.git/config"})", "path"},
      {R"({"path":"repo/.git//config"})", "path"},
      {R"({"path":"repo/.git/./config"})", "path"},
      {R"({"path":".git/config/"})", "path"},
      {R"({"path":"/root/.aws//credentials"})", "path"},
      {R"({"path":"/root/.aws/./credentials"})", "path"},
      {R"({"path":"/home/u/.ssh//authorized_keys"})", "path"},
      {R"({"path":"/home/u/.ssh/x/../authorized_keys"})", "path"},
      {R"({"path":"/root/.ssh/id_rsa/"})", "path"},
      {R"({"files":["src/a.txt",{"to":"deploy/.ssh//id_ed25519"}]})", "files[1].to"},
  };
  for (const auto& c : denied) ExpectDeniedArgument(c.args, c.field);
  EXPECT_EQ(upstream_->Count(), 0u);
  EXPECT_EQ(ReceiptCount(), before);

  for (const char* path : {"src/a.txt", "src//a.txt", "../src/main.c", "docs/notes..md"}) {
    SCOPED_TRACE(path);
    upstream_->ClearRequests();
    HttpAnswer r = CallTool("read_file", Json{{"path", path}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Parse(r)["result"]["outcome"], "executed") << r.body;
    const auto reqs = upstream_->Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs.back().body.find(std::string(R"({"path":")") + path + R"("})"),
              std::string::npos)
        << reqs.back().body;
  }
  EXPECT_EQ(ReceiptCount(), before + 4);
}

// Member names are read as text values are, at any depth and inside lists, and a file URI as
// the path it names, its escapes decoded and a "%" that begins no escape kept as written; one
// that holds an escaped NUL is refused. Nothing denied reaches the upstream. Ordinary names,
// URIs and prose with a "%" still run, sent as the agent wrote them.
TEST_F(McpE2ETest, MemberNamesAndFileURIsMeetTheDenyFloor) {
  const size_t before = ReceiptCount();
  struct Case {
    const char* args;
    const char* field;
  } denied[] = {
      {R"({"files":{".env":"X=1","src/a.txt":"hi"}})", "files..env"},
      {R"({"batch":[{"ok.txt":"x"},{"secrets/db.txt":"y"}]})", "batch[1].secrets/db.txt"},
      {R"({"a":{"b":{"home/.aws/credentials":1}}})", "a.b.home/.aws/credentials"},
      {R"({"uri":"file:///home/u/%2Eenv"})", "uri"},
      {R"({"uri":"file:///srv/app/.git/confi%67"})", "uri"},
      {R"({"uri":"file:///root/.aws/credential%73"})", "uri"},
      {R"({"uri":"file://localhost/srv/secret%73/db.txt"})", "uri"},
      {R"({"uris":["file:///srv/app/src/a.txt","FILE:/home/u/%2eenv"]})", "uris[1]"},
      {R"({"uri":"file:///srv/app%2F.ssh%2Fid_rsa"})", "uri"},
      {R"({"uri":"file:///srv/secret%73/100%.txt"})", "uri"},
      {R"({"uri":"file:///srv/app/a%00.txt"})", "uri"},
  };
  for (const auto& c : denied) ExpectDeniedArgument(c.args, c.field);
  EXPECT_EQ(upstream_->Count(), 0u);
  EXPECT_EQ(ReceiptCount(), before);

  struct Runs {
    const char* tool;
    const char* args;
    const char* sent;  // as it reaches the upstream
  } runs[] = {
      {"read_file", R"({"files":{"src/a.txt":"hi","README.md":"x"}})",
       R"("arguments":{"files":{"README.md":"x","src/a.txt":"hi"}})"},
      {"read_file", R"({"uri":"file:///srv/app/src/a%20b.txt"})",
       R"("arguments":{"uri":"file:///srv/app/src/a%20b.txt"})"},
      {"read_file", R"({"note":"%2Eenv"})", R"("arguments":{"note":"%2Eenv"})"},
      {"read_file", R"({"uri":"file:///srv/app/%zz"})",
       R"("arguments":{"uri":"file:///srv/app/%zz"})"},
      {"read_file", R"({"uri":"file:///srv/app/reports/100%.txt"})",
       R"("arguments":{"uri":"file:///srv/app/reports/100%.txt"})"},
      {"read_file", R"({"note":"file: 100%"})", R"("arguments":{"note":"file: 100%"})"},
      {"write_file", R"({"path":"src/report.txt","content":"File: report.txt, 50% done"})",
       R"("arguments":{"content":"File: report.txt, 50% done","path":"src/report.txt"})"},
  };
  for (const auto& c : runs) {
    SCOPED_TRACE(c.args);
    upstream_->ClearRequests();
    HttpAnswer r = CallTool(c.tool, Json::parse(c.args));
    ASSERT_EQ(r.status, 200) << r.body;
    if (std::string_view(c.tool) == "write_file") {
      // The demo bundle holds writes for an operator: past the floor, the call is parked.
      const Json parked = Parse(r);
      ASSERT_EQ(parked["decision"]["decision"], "REQUIRE_APPROVAL") << r.body;
      const std::string approval = parked["approval_id"].get<std::string>();
      ASSERT_EQ(Do("POST", "/v1/approvals/" + approval + "/grant", *op_, Json::object()).status,
                200);
      r = Do("POST", "/v1/mcp/execute", secret_, Json{{"approval_id", approval}});
      ASSERT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(Parse(r)["result"]["outcome"], "executed") << r.body;
    const auto reqs = upstream_->Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs.back().body.find(c.sent), std::string::npos) << reqs.back().body;
  }
  EXPECT_EQ(ReceiptCount(), before + std::size(runs));
}

// An operator acts for the agent it names, and on a session of its organisation that can only
// be the session's agent: another organisation's agent, another agent of its own and an id
// that names no agent are each refused before anything is decided, parked, run or recorded.
// Two organisations share one file store: the second is bootstrapped before serve starts.
TEST(McpAgentE2ETest, AnOperatorNamesOnlyTheSessionsAgent) {
  constexpr char kOtherOrg[] = "org_mcpe2e0002";
  testsupport::TempDir dir;
  const testsupport::RunResult boot =
      testsupport::Run({VELLICOR_BINARY, "bootstrap", "-org", kOtherOrg, "-data-dir", dir.path()},
                       testsupport::VellicorEnv());
  ASSERT_EQ(boot.status, 0) << boot.err;
  std::string why;
  auto server = testsupport::ServeProcess::Start({"-data-dir", dir.path(), "-bootstrap-org", kOrg},
                                                 testsupport::VellicorEnv(), &why);
  ASSERT_NE(server, nullptr) << why;
  const std::string out = server->child->Out();
  ASSERT_NE(out.find("sto_"), std::string::npos) << out;
  auto secret_of = [](const std::string& text) {
    const size_t at = text.rfind("sto_");
    return text.substr(at, text.find('\n', at) - at);
  };
  const std::string op_a = secret_of(out);
  auto upstream = testsupport::McpUpstream::Start(&why);
  ASSERT_NE(upstream, nullptr) << why;

  // Every request carries a key of its own: sessions and tasks are made only with one.
  int keys = 0;
  auto call = [&](const std::string& method, const std::string& target, const std::string& secret,
                  const Json& body = nullptr) {
    auto r = testsupport::HttpDo(
        server->port, method, target,
        {{"Authorization", "Bearer " + secret}, {"Idempotency-Key", std::to_string(++keys)}},
        body.is_null() ? "" : protocol::Marshal(body));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : HttpAnswer{};
  };
  auto json = [](const HttpAnswer& r) {
    auto j = protocol::ParseJSON(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j ? *j : Json();
  };
  auto new_agent = [&](const std::string& op) {
    Json j = json(call("POST", "/v1/agents", op, Json{{"implementation", "bot"}}));
    return std::pair{j["agent"]["ID"].get<std::string>(), j["secret"].get<std::string>()};
  };
  auto count = [&](const std::string& target, const char* key) {
    Json j = json(call("GET", target, op_a));
    return j[key].is_array() ? j[key].size() : 0;
  };

  ASSERT_EQ(
      call("POST", "/v1/mcp/servers", op_a,
           Json{{"name", "demo"},
                {"url", upstream->URL()},
                {"allow_loopback", true},
                {"tools", Json::array({Json{{"name", "read_file"}, {"risk_class", "read"}},
                                       Json{{"name", "write_file"}, {"risk_class", "write"}}})}})
          .status,
      201);
  const auto [agent, secret] = new_agent(op_a);
  const std::string peer = new_agent(op_a).first;
  const std::string theirs = new_agent(secret_of(boot.out)).first;
  ASSERT_FALSE(theirs.empty());
  Json sess = json(call("POST", "/v1/sessions", secret, Json{{"environment", "dev"}}));
  const std::string session = sess["id"].get<std::string>();
  Json task =
      json(call("POST", "/v1/tasks", secret, Json{{"session_id", session}, {"title", "t"}}));
  const std::string task_id = task["id"].get<std::string>();
  auto mcp_call = [&](const std::string& who, const std::string& named, const std::string& tool) {
    return call("POST", "/v1/mcp/call", who,
                Json{{"agent_id", named},
                     {"session_id", session},
                     {"task_id", task_id},
                     {"server", "demo"},
                     {"tool", tool},
                     {"args", Json{{"path", "src/a.txt"}}}});
  };

  const size_t receipts = count("/v1/receipts", "receipts");
  const size_t approvals = count("/v1/approvals", "approvals");
  for (const std::string& named : {theirs, peer, std::string("agent_doesnotexist0000000000")}) {
    for (const char* tool : {"read_file", "write_file"}) {
      SCOPED_TRACE(named + " " + tool);
      HttpAnswer r = mcp_call(op_a, named, tool);
      EXPECT_EQ(r.status, 403) << r.body;
      Json j = json(r);
      EXPECT_EQ(j["code"], "agent_mismatch");
      EXPECT_EQ(j["message"], "Forbidden");
      EXPECT_EQ(j["why"], "agent_id is not the session's agent.");
    }
  }
  EXPECT_EQ(upstream->Count(), 0u);
  EXPECT_EQ(count("/v1/receipts", "receipts"), receipts);
  EXPECT_EQ(count("/v1/approvals", "approvals"), approvals);

  // The session's own agent runs, and its receipt records that agent. An agent credential
  // acts for itself whatever the body names.
  for (const auto& [who, named] : {std::pair{op_a, agent}, std::pair{secret, theirs}}) {
    SCOPED_TRACE(named);
    HttpAnswer r = mcp_call(who, named, "read_file");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string receipt = json(r)["receipt_id"].get<std::string>();
    EXPECT_EQ(json(call("GET", "/v1/receipts/" + receipt, op_a))["agent_id"], agent);
  }
  // An operator that names no agent keeps its answers: an escalation is refused as incomplete.
  HttpAnswer r = mcp_call(op_a, "", "write_file");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json(r)["why"], "binding fields incomplete");
}

TEST_F(McpE2ETest, EscalatedCallIsParkedApprovedAndExecutedOnce) {
  const Json args = Json{{"path", "src/new.go"}, {"content", "package main"}, {"token", "t-9"}};
  HttpAnswer r = CallTool("write_file", args);
  ASSERT_EQ(r.status, 200) << r.body;
  Json parked = Parse(r);
  EXPECT_EQ(parked["decision"]["decision"], "REQUIRE_APPROVAL");
  const std::string approval = parked["approval_id"].get<std::string>();
  const Json exec = Json{{"approval_id", approval}};

  // Still pending: refused, and the call stays parked. Another agent is refused too.
  ExpectRefusal(Do("POST", "/v1/mcp/execute", secret_, exec), 403, "APPROVAL_REQUIRED",
                "Approval is pending.");
  auto [other, other_secret] = NewAgent();
  ExpectRefusal(Do("POST", "/v1/mcp/execute", other_secret, exec), 403, "agent_mismatch",
                "Credential is bound to another agent.");
  EXPECT_EQ(upstream_->Count(), 0u);

  HttpAnswer granted = Do("POST", "/v1/approvals/" + approval + "/grant", *op_, Json::object());
  ASSERT_EQ(granted.status, 200) << granted.body;
  const size_t before = ReceiptCount();
  HttpAnswer ran = Do("POST", "/v1/mcp/execute", secret_, exec);
  ASSERT_EQ(ran.status, 200) << ran.body;
  Json j = Parse(ran);
  EXPECT_EQ(j["decision"], parked["decision"]);
  EXPECT_EQ(j["result"]["outcome"], "executed");
  EXPECT_TRUE(j["receipt_id"].get<std::string>().starts_with("rcpt_"));
  EXPECT_EQ(ReceiptCount(), before + 1);
  ASSERT_EQ(upstream_->Count(), 2u);  // the initialize probe, then the call
  EXPECT_NE(upstream_->Requests()[1].body.find(R"("token":"t-9")"), std::string::npos);

  ExpectRefusal(Do("POST", "/v1/mcp/execute", secret_, exec), 404, "NOT_FOUND",
                "No pending MCP call for this approval.");
  EXPECT_EQ(upstream_->Count(), 2u);
}

TEST_F(McpE2ETest, RejectedApprovalEndsTheParkedCall) {
  Json parked = Parse(CallTool("write_file", Json{{"path", "src/x"}}));
  const std::string approval = parked["approval_id"].get<std::string>();
  ASSERT_EQ(Do("POST", "/v1/approvals/" + approval + "/deny", *op_, Json::object()).status, 200);
  const Json exec = Json{{"approval_id", approval}};
  ExpectRefusal(Do("POST", "/v1/mcp/execute", secret_, exec), 403, "APPROVAL_REQUIRED",
                "Approval is rejected.");
  ExpectRefusal(Do("POST", "/v1/mcp/execute", secret_, exec), 404, "NOT_FOUND",
                "No pending MCP call for this approval.");
  EXPECT_EQ(upstream_->Count(), 0u);
}

TEST_F(McpE2ETest, AllowedCallNeedsALiveSessionOfTheCaller) {
  auto [other, other_secret] = NewAgent();
  const std::string theirs = NewSession(other_secret);
  for (const std::string& sid : {std::string("sess_0000000000000000"), theirs}) {
    SCOPED_TRACE(sid);
    ExpectRefusal(CallTool("read_file", Json::object(), sid), 403, "REVOKED",
                  "Session is not live.");
  }
  EXPECT_EQ(upstream_->Count(), 0u);
}

TEST_F(McpE2ETest, UpstreamFailuresAnswer500WithoutReceipt) {
  const size_t before = ReceiptCount();
  struct Case {
    int status;
    const char* body;
    const char* why;
  } cases[] = {
      // The first answer refuses initialize too: the server is called as a plain one after.
      {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no such tool"}})",
       "upstream error -32601: no such tool"},
      {503, "{}", "upstream status 503"},
      {200, "<html>", "upstream malformed (never success): "},
      // The answer to some other request: never taken as this call's success.
      {200, R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"other"}]}})",
       "upstream malformed (never success): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    upstream_->SetAnswer(c.status, c.body);
    ExpectRefusal(CallTool("read_file", Json::object()), 500, "INVALID", c.why,
                  std::string_view(c.why).ends_with(": "));
  }
  upstream_.reset();
  ExpectRefusal(CallTool("read_file", Json::object()), 500, "INVALID",
                "upstream unreachable (uncertain, never blind-retry): ", true);
  EXPECT_EQ(ReceiptCount(), before);
}

// OwnServer is a server of a test's own (started with env and any further serve arguments), with
// an agent, session and task ready to call the tools (read_file unless named) of the one
// upstream "tools" registered on it.
class OwnServer {
 public:
  static std::unique_ptr<OwnServer> Start(const testsupport::EnvChanges& env, const Json& upstream,
                                          std::vector<std::string> args = {},
                                          const std::vector<std::string>& tools = {"read_file"}) {
    auto o = std::unique_ptr<OwnServer>(new OwnServer());
    std::string why;
    args.insert(args.end(), {"-bootstrap-org", kOrg});
    o->server_ = testsupport::ServeProcess::Start(args, testsupport::VellicorEnv(env), &why);
    EXPECT_NE(o->server_, nullptr) << why;
    if (!o->server_) return nullptr;
    o->server_->child->WaitOutput(" api on ");
    const std::string out = o->server_->child->Out();
    const size_t at = out.find("sto_");
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return nullptr;
    o->op_ = out.substr(at, out.find('\n', at) - at);
    Json reg = upstream;
    reg["name"] = "tools";
    reg["tools"] = Json::array();
    for (const std::string& t : tools)
      reg["tools"].push_back({{"name", t}, {"risk_class", "read"}});
    if (o->Do("/v1/mcp/servers", o->op_, reg).status != 201) return nullptr;
    HttpAnswer r = o->Do("/v1/agents", o->op_, Json{{"implementation", "bot"}});
    if (r.status != 201) return nullptr;
    o->secret_ = protocol::ParseJSON(r.body).value()["secret"].get<std::string>();
    r = o->Do("/v1/sessions", o->secret_, Json{{"environment", "dev"}});
    if (r.status != 201) return nullptr;
    o->session_ = protocol::ParseJSON(r.body).value()["id"].get<std::string>();
    r = o->Do("/v1/tasks", o->secret_, Json{{"session_id", o->session_}, {"title", "t"}});
    if (r.status != 201) return nullptr;
    o->task_ = protocol::ParseJSON(r.body).value()["id"].get<std::string>();
    return o;
  }

  HttpAnswer Call(const std::string& tool = "read_file",
                  const Json& args = Json{{"path", "src/a.txt"}}) {
    return Do("/v1/mcp/call", secret_,
              Json{{"session_id", session_},
                   {"task_id", task_},
                   {"server", "tools"},
                   {"tool", tool},
                   {"args", args}});
  }
  // Get reads target as the operator; anything but 200 fails the test.
  Json Get(const std::string& target) {
    auto r =
        testsupport::HttpDo(server_->port, "GET", target, {{"Authorization", "Bearer " + op_}});
    EXPECT_TRUE(r && r->status == 200) << target << ": " << (r ? r->body : r.error());
    return r ? protocol::ParseJSON(r->body).value_or(Json()) : Json();
  }
  std::string Log() { return server_->child->Err(); }

 private:
  OwnServer() = default;
  HttpAnswer Do(const std::string& target, const std::string& secret, const Json& body) {
    auto r = testsupport::HttpDo(
        server_->port, "POST", target,
        {{"Authorization", "Bearer " + secret}, {"Idempotency-Key", "k" + std::to_string(++seq_)}},
        protocol::Marshal(body));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    EXPECT_TRUE(r && (r->status == 200 || r->status == 201 || target == "/v1/mcp/call"))
        << target << ": " << (r ? r->body : "");
    return r ? *r : HttpAnswer{};
  }

  std::unique_ptr<testsupport::ServeProcess> server_;
  std::string op_, secret_, session_, task_;
  int seq_ = 0;
};

std::string Why(const HttpAnswer& r) {
  auto j = protocol::ParseJSON(r.body);
  return j && j->is_object() ? j->value("why", "") : "";
}

TEST(McpUpstreamNamingTest, AFailingUpstreamIsNamedByItsOriginAlone) {
  const std::string port = std::to_string(testsupport::FreePort());
  auto own = OwnServer::Start({}, Json{{"url", "http://svcuser:PASSWORD@127.0.0.1:" + port +
                                                   "/rpc/hidden?api_key=KEYVALUE"},
                                       {"allow_loopback", true}});
  ASSERT_NE(own, nullptr);
  HttpAnswer r = own->Call();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(Why(r).starts_with(
      "upstream unreachable (uncertain, never blind-retry): Post \"http://127.0.0.1:" + port +
      "\": "))
      << r.body;
  for (const std::string& text : {r.body, own->Log()}) {
    for (const char* secret : {"svcuser", "PASSWORD", "/rpc/hidden", "api_key", "KEYVALUE"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
}

// A hostile upstream, registered under a name and reached through the operator's proxy, answers
// 307 to a host name that resolves to this machine (the machine's own name, which the proxy
// settings exempt). The gateway refuses the address it would connect to, before anything
// reaches the internal service there.
TEST(McpDetourTest, RedirectToANameResolvingToThisHostIsRefused) {
  char name[256] = {0};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  const std::string host = name;
  {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    ASSERT_EQ(getaddrinfo(host.c_str(), nullptr, &hints, &found), 0) << host;
    bool internal = true;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      char ip[INET6_ADDRSTRLEN] = {0};
      const void* bytes =
          a->ai_family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      inet_ntop(a->ai_family, bytes, ip, sizeof ip);
      const std::string text = std::string("http://") +
                               (a->ai_family == AF_INET6 ? "[" + std::string(ip) + "]" : ip) + "/";
      internal = internal && !ValidateURL(text, false).has_value();
    }
    freeaddrinfo(found);
    ASSERT_TRUE(internal) << host << " must resolve to an internal address for this test";
  }

  std::string why;
  auto internal = testsupport::McpUpstream::Start(&why);
  ASSERT_NE(internal, nullptr) << why;
  auto hostile = testsupport::McpUpstream::Start(&why);
  ASSERT_NE(hostile, nullptr) << why;
  const std::string detour = "http://" + host + ":" + std::to_string(internal->Port()) + "/mcp";
  hostile->SetReply([detour](const net::Request&) {
    net::Response r;
    r.status = 307;
    r.Set("Location", detour);
    return r;
  });
  auto own =
      OwnServer::Start({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(hostile->Port())},
                        {"http_proxy", std::nullopt},
                        {"NO_PROXY", host},
                        {"no_proxy", std::nullopt},
                        {"REQUEST_METHOD", std::nullopt}},
                       Json{{"url", "http://tools.example/mcp"}});
  ASSERT_NE(own, nullptr);
  HttpAnswer r = own->Call();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Why(r), "upstream unreachable (uncertain, never blind-retry): Post \"http://" + host +
                        ":" + std::to_string(internal->Port()) +
                        "\": upstream resolves to a private address (set AllowLoopback for tests)")
      << r.body;
  EXPECT_GE(hostile->Count(), 1u);
  EXPECT_EQ(internal->Count(), 0u);
}

TEST_F(McpE2ETest, ServersListAndRefusals) {
  HttpAnswer list = Do("GET", "/v1/mcp/servers", *op_);
  ASSERT_EQ(list.status, 200);
  Json servers = Parse(list)["servers"];
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["name"], "demo");
  EXPECT_EQ(list.body.find("up-secret"), std::string::npos);

  ExpectRefusal(Do("GET", "/v1/mcp/servers", secret_), 403, "operator_required",
                "This operation requires an operator credential.");
  ExpectRefusal(
      Do("POST", "/v1/mcp/servers", *op_, Json{{"name", "x"}, {"url", "http://127.0.0.1:9/mcp"}}),
      400, "INVALID", "upstream resolves to a private address (set AllowLoopback for tests)");
  ExpectRefusal(Do("POST", "/v1/mcp/servers", *op_,
                   Json{{"name", "x"},
                        {"url", upstream_->URL()},
                        {"allow_loopback", true},
                        {"tools", Json::array({Json{{"name", "t"}, {"risk_class", "admin"}}})}}),
                400, "INVALID", "tool t: invalid risk class \"admin\"");
  ExpectRefusal(Do("POST", "/v1/mcp/call", secret_,
                   Json{{"server", "demo"}, {"tool", "read_file"}, {"args", Json::array()}}),
                400, "INVALID", "server and tool required.");
  ExpectRefusal(Do("POST", "/v1/mcp/execute", secret_, Json::object()), 400, "INVALID",
                "approval_id required.");
  ExpectRefusal(Do("GET", "/v1/mcp/call", secret_), 405, "INVALID", "Method not allowed.");
}

// A mixed run of its own (allowed, denied, approved, failed upstream) leaves a chain of exactly
// the calls that completed, and it verifies; the test does not depend on any other having run.
TEST_F(McpE2ETest, ChainVerifiesAfterMixedRun) {
  const size_t before = ReceiptCount();
  ASSERT_EQ(CallTool("read_file", Json::object()).status, 200);
  ASSERT_EQ(Parse(CallTool("purge", Json::object()))["decision"]["decision"], "DENY");
  Json parked = Parse(CallTool("write_file", Json{{"path", "src/mixed.go"}}));
  const std::string approval = parked["approval_id"].get<std::string>();
  ASSERT_EQ(Do("POST", "/v1/approvals/" + approval + "/grant", *op_, Json::object()).status, 200);
  ASSERT_EQ(Do("POST", "/v1/mcp/execute", secret_, Json{{"approval_id", approval}}).status, 200);
  upstream_->SetAnswer(503, "{}");
  EXPECT_EQ(CallTool("read_file", Json::object()).status, 500);
  EXPECT_EQ(ReceiptCount(), before + 2);
  HttpAnswer v = Do("GET", "/v1/receipts/verify", *op_);
  EXPECT_EQ(v.status, 200) << v.body;
}

// The same road against real MCP servers built with the official SDK: without sessions
// (answering JSON or event streams) and with sessions.
class McpSdkE2ETest : public McpE2ETest {
 protected:
  using Mode = testsupport::McpSdkServer::Mode;

  static void SetUpTestSuite() {
    McpE2ETest::SetUpTestSuite();
    for (Mode m : {Mode::kStatelessJSON, Mode::kStatelessSSE, Mode::kStateful}) {
      std::string why;
      auto s = testsupport::McpSdkServer::Start(m, 0, &why);
      ASSERT_NE(s, nullptr) << why;
      sdk_[static_cast<int>(m)] = s.release();
    }
  }
  static void TearDownTestSuite() {
    for (auto*& s : sdk_) {
      delete s;
      s = nullptr;
    }
    McpE2ETest::TearDownTestSuite();
  }

  static testsupport::McpSdkServer*& Sdk(Mode m) { return sdk_[static_cast<int>(m)]; }

  // Use registers the demo server afresh at the SDK server of mode m.
  void Use(Mode m) {
    HttpAnswer r =
        Do("POST", "/v1/mcp/servers", *op_,
           Json{{"name", "demo"},
                {"url", Sdk(m)->URL()},
                {"allow_loopback", true},
                {"tools", Json::array({Json{{"name", "read_file"}, {"risk_class", "read"}},
                                       Json{{"name", "write_file"}, {"risk_class", "write"}}})}});
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // ReadFile calls read_file and returns the text the tool gave.
  std::string ReadFile(const std::string& path) {
    HttpAnswer r = CallTool("read_file", Json{{"path", path}});
    EXPECT_EQ(r.status, 200) << r.body;
    Json j = Parse(r);
    EXPECT_EQ(j["result"]["outcome"], "executed") << r.body;
    const std::string detail = j["result"].value("detail", "");
    const std::string prefix = "upstream ok: ";
    if (!detail.starts_with(prefix)) return "";
    auto result = protocol::ParseJSON(detail.substr(prefix.size()));
    if (!result || !result->is_object()) return "";
    return (*result)["content"][0].value("text", "");
  }

  static inline testsupport::McpSdkServer* sdk_[3] = {nullptr, nullptr, nullptr};
};

TEST_F(McpSdkE2ETest, AllowedCallThroughEachServerReturnsTheToolsContent) {
  for (Mode m : {Mode::kStatelessJSON, Mode::kStatelessSSE, Mode::kStateful}) {
    SCOPED_TRACE(testsupport::McpSdkServer::Name(m));
    Use(m);
    HttpAnswer r = CallTool("read_file", Json{{"path", "hello.txt"}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = Parse(r);
    EXPECT_EQ(j["decision"]["decision"], "ALLOW");
    const std::string want =
        R"(upstream ok: {"content":[{"type":"text","text":"hello from the SDK server"}]})";
    EXPECT_EQ(j["result"]["detail"], want);
    HttpAnswer rr = Do("GET", "/v1/receipts/" + j["receipt_id"].get<std::string>(), *op_);
    ASSERT_EQ(rr.status, 200) << rr.body;
    EXPECT_EQ(Parse(rr)["result"]["detail"], want);
  }
  // Only the server with sessions opened one, and it is neither listed nor logged.
  const auto sessions = Sdk(Mode::kStateful)->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(Do("GET", "/v1/mcp/servers", *op_).body.find(sessions[0]), std::string::npos);
  EXPECT_EQ(server_->child->Out().find(sessions[0]), std::string::npos);
  EXPECT_EQ(server_->child->Err().find(sessions[0]), std::string::npos);
}

TEST_F(McpSdkE2ETest, EscalatedWriteIsParkedApprovedAndExecutedOnTheStatefulServer) {
  Use(Mode::kStateful);
  HttpAnswer r = CallTool("write_file", Json{{"path", "notes.txt"}, {"content", "approved"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json parked = Parse(r);
  ASSERT_EQ(parked["decision"]["decision"], "REQUIRE_APPROVAL") << r.body;
  const std::string approval = parked["approval_id"].get<std::string>();
  ASSERT_EQ(Do("POST", "/v1/approvals/" + approval + "/grant", *op_, Json::object()).status, 200);
  HttpAnswer ran = Do("POST", "/v1/mcp/execute", secret_, Json{{"approval_id", approval}});
  ASSERT_EQ(ran.status, 200) << ran.body;
  Json j = Parse(ran);
  EXPECT_EQ(j["result"]["outcome"], "executed");
  EXPECT_EQ(j["result"]["detail"],
            R"(upstream ok: {"content":[{"type":"text","text":"wrote 8 bytes to notes.txt"}]})");
  EXPECT_EQ(ReadFile("notes.txt"), "approved");
}

TEST_F(McpSdkE2ETest, RestartedServerGetsOneNewSession) {
  Use(Mode::kStateful);
  ASSERT_EQ(ReadFile("hello.txt"), "hello from the SDK server");
  const int port = Sdk(Mode::kStateful)->Port();
  Sdk(Mode::kStateful)->Stop();
  delete Sdk(Mode::kStateful);
  std::string why;
  Sdk(Mode::kStateful) = testsupport::McpSdkServer::Start(Mode::kStateful, port, &why).release();
  ASSERT_NE(Sdk(Mode::kStateful), nullptr) << why;

  // The held session is unknown to the new process (404): one initialization, then the call.
  EXPECT_EQ(ReadFile("hello.txt"), "hello from the SDK server");
  EXPECT_EQ(Sdk(Mode::kStateful)->Sessions().size(), 1u);
  EXPECT_EQ(ReadFile("hello.txt"), "hello from the SDK server");
  EXPECT_EQ(Sdk(Mode::kStateful)->Sessions().size(), 1u);
}

TEST_F(McpSdkE2ETest, ConcurrentFirstCallsShareOneSession) {
  Use(Mode::kStateful);
  const size_t before = Sdk(Mode::kStateful)->Sessions().size();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto r = testsupport::HttpDo(server_->port, "POST", "/v1/mcp/call",
                                   {{"Authorization", "Bearer " + secret_}},
                                   protocol::Marshal(Json{{"session_id", session_},
                                                          {"task_id", task_},
                                                          {"server", "demo"},
                                                          {"tool", "read_file"},
                                                          {"args", Json{{"path", "hello.txt"}}}}));
      if (r && r->status == 200 && r->body.find("hello from the SDK server") != std::string::npos) {
        ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(Sdk(Mode::kStateful)->Sessions().size(), before + 1);
}

// Tools of a real SDK server repeat their secret arguments in what they answer: one throws an
// error that names them (answered as an "isError" result, a completed call), one returns them,
// and one returns them inside JSON text in its text block. The server signs its receipts. No
// receipt holds a secret or a piece of one, however often its text is read as JSON, and the
// chain and every signature verify.
TEST(McpSdkSecretEchoTest, RepeatedSecretsNeverReachAReceipt) {
  testsupport::TempDir dir;
  const std::string bundle = dir / "bundle.toml", keys = dir / "keys.json";
  ASSERT_TRUE(base::WriteFileAtomic(bundle, R"(schema = 1
[paths]
deny = ["*.pem"]
[vellicor]
policy_id = "pol_echo00001"
version = "v1"
[[rule]]
id = "allow-sign-in"
kind = "mcp_tool"
pattern = "mcp/tools/sign_in"
decision = "ALLOW"
reason_code = "SDK_TOOL"
why = "The fixture's tools are allowed."
[[rule]]
id = "allow-whoami"
kind = "mcp_tool"
pattern = "mcp/tools/whoami"
decision = "ALLOW"
reason_code = "SDK_TOOL"
why = "The fixture's tools are allowed."
[[rule]]
id = "allow-echo-args"
kind = "mcp_tool"
pattern = "mcp/tools/echo_args"
decision = "ALLOW"
reason_code = "SDK_TOOL"
why = "The fixture's tools are allowed."
)",
                                    0644)
                  .has_value());
  auto kg = testsupport::Run({VELLICOR_BINARY, "keygen", "-out", keys}, testsupport::VellicorEnv());
  ASSERT_EQ(kg.status, 0) << kg.err;
  auto keystore = protocol::ParseJSON(base::ReadFile(keys).value_or(""));
  ASSERT_TRUE(keystore) << keystore.error();
  const std::string key_id = (*keystore)["keys"][0]["id"];
  const std::string public_hex = (*keystore)["keys"][0]["public_hex"];

  std::string why;
  auto sdk = testsupport::McpSdkServer::Start(testsupport::McpSdkServer::Mode::kStateful, 0, &why);
  ASSERT_NE(sdk, nullptr) << why;
  auto own =
      OwnServer::Start({}, Json{{"url", sdk->URL()}, {"allow_loopback", true}},
                       {"-bundle", bundle, "-keys", keys}, {"sign_in", "whoami", "echo_args"});
  ASSERT_NE(own, nullptr);

  // The password holds a quote, a backslash and a non-ASCII letter, which the SDK writes
  // escaped or as UTF-8 in its JSON.
  const std::string password = "Zq7\"hunter\\2Xk9\u00e9Pw4Lm";
  const std::string api_key = "ak-live-8Qr2Ts6Vb0";
  // A PEM key and a credential document: new lines and quotes, escaped twice in JSON text.
  const std::string private_key =
      "-----BEGIN PRIVATE KEY-----\n"
      "MC4CAQAwBQYDK2VwBCIEIJ+DYvh6SEqVTm50DFtMDoQikTmiCqirVv9mWG9qfSnF\n"
      "-----END PRIVATE KEY-----\n";
  const std::string credentials =
      R"({"project_id":"p-1","type":"service_account","private_key":"-----BEGIN PRIVATE KEY-----)"
      R"(\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n",)"
      R"("client_email":"sa@p-1.iam.example.com"})";
  const Json sign_in_args{
      {"user", "alice"}, {"password", password}, {"opts", Json{{"api_key", api_key}}}};
  struct Case {
    const char* tool;
    Json args;
    std::string want;
  } cases[] = {
      {"sign_in", sign_in_args,
       R"(upstream ok: {"content":[{"type":"text","text":"sign-in refused for alice: password )"
       R"([redacted], key [redacted]"}],"isError":true})"},
      {"whoami", sign_in_args,
       R"(upstream ok: {"content":[{"type":"text","text":"alice signed in with [redacted] and )"
       R"([redacted]"}]})"},
      {"echo_args", Json{{"private_key", private_key}, {"credentials", credentials}},
       R"(upstream ok: {"content":[{"type":"text","text":"{\"private_key\":\"[redacted]\",)"
       R"(\"credentials\":\"[redacted]\"}"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    HttpAnswer r = own->Call(c.tool, c.args);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json called = protocol::ParseJSON(r.body).value();
    EXPECT_EQ(called["decision"]["decision"], "ALLOW");
    EXPECT_EQ(called["result"]["outcome"], "executed");
    EXPECT_EQ(called["result"]["detail"], c.want);
    const Json receipt = own->Get("/v1/receipts/" + called["receipt_id"].get<std::string>());
    EXPECT_EQ(receipt["result"]["detail"], c.want);
    EXPECT_EQ(receipt["result"]["outcome"], "executed");
    EXPECT_EQ(receipt["decision"], "ALLOW");
    EXPECT_EQ(receipt["key_id"], key_id);
  }

  // Every stored receipt, as listed: no 8-byte piece of any secret, a verified chain, and
  // signatures that verify under the keystore's public key.
  const Json listed = own->Get("/v1/receipts");
  ASSERT_TRUE(listed["receipts"].is_array());
  ASSERT_EQ(listed["receipts"].size(), 3u);
  // A detail as it reads, and every text in it that reads as JSON, as that reads, to the bottom.
  std::function<void(const Json&, std::string*)> read = [&](const Json& v, std::string* out) {
    if (v.is_string()) {
      *out += v.get<std::string>();
      if (auto inner = protocol::ParseJSON(v.get<std::string>()); inner) read(*inner, out);
    }
    if (v.is_array() || v.is_object()) {
      for (const Json& e : v) read(e, out);
    }
  };
  auto read_detail = [&](const std::string& detail, std::string* out) {
    read(detail, out);
    const size_t answer_at = std::min(detail.find('{'), detail.size());
    if (auto answer = protocol::ParseJSON(detail.substr(answer_at)); answer) read(*answer, out);
  };
  // The listing as written and each detail read through. The credential document's member
  // names are also the tool's argument names and the MCP text block's: a piece that the
  // wanted details hold on their own does not count.
  std::string text = protocol::Marshal(listed), wanted;
  for (const Json& j : listed["receipts"]) read_detail(j["result"].value("detail", ""), &text);
  for (const Case& c : cases) read_detail(c.want, &wanted);
  for (const std::string& secret : {password, api_key, private_key, credentials}) {
    for (size_t i = 0; i + 8 <= secret.size(); ++i) {
      const std::string piece = secret.substr(i, 8);
      if (wanted.find(piece) != std::string::npos) continue;
      EXPECT_EQ(text.find(piece), std::string::npos) << piece;
    }
  }
  EXPECT_EQ(own->Get("/v1/receipts/verify"), (Json{{"verified", true}}));
  for (const Json& j : listed["receipts"]) {
    auto receipt = protocol::Receipt::FromJSON(j);
    ASSERT_TRUE(receipt) << receipt.error();
    auto link = protocol::ChainHash(*receipt, receipt->PrevReceiptHash);
    ASSERT_TRUE(link) << link.error();
    EXPECT_TRUE(provenance::Verify(*link, receipt->Signature, public_hex)) << receipt->ID;
  }
}

// A call whose secret argument is far larger than any real secret runs as any other call, and
// its receipt keeps only the mark in place of the answer, which repeats the secret.
TEST(McpUpstreamEchoTest, OversizedSecretLeavesOnlyAMark) {
  std::string why;
  auto upstream = testsupport::McpUpstream::Start(&why);
  ASSERT_NE(upstream, nullptr) << why;
  // The tool answers with its arguments as JSON text.
  upstream->SetReply([](const net::Request& req) {
    auto j = protocol::ParseJSON(req.body);
    if (!j || !j->is_object() || j->value("method", "") != "tools/call") {
      return testsupport::McpUpstream::DefaultReply(req);
    }
    const std::string text = protocol::Marshal((*j)["params"]["arguments"]);
    return testsupport::McpUpstream::RpcResult(
        protocol::Marshal(Json{{"content", Json::array({{{"type", "text"}, {"text", text}}})}}));
  });
  auto own = OwnServer::Start({}, Json{{"url", upstream->URL()}, {"allow_loopback", true}});
  ASSERT_NE(own, nullptr);

  std::string password;
  for (int i = 0; password.size() < 1000000; ++i) password += "pw" + std::to_string(i) + ";";
  HttpAnswer r = own->Call("read_file", Json{{"path", "src/a.txt"}, {"password", password}});
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  const Json called = protocol::ParseJSON(r.body).value();
  EXPECT_EQ(called["decision"]["decision"], "ALLOW");
  EXPECT_EQ(called["result"]["outcome"], "executed");
  EXPECT_EQ(called["result"]["detail"], "upstream ok: [redacted]");

  // The upstream was sent the secret whole.
  const auto sent = upstream->Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back().body.find(password), std::string::npos);

  const std::string receipt_id = called["receipt_id"].get<std::string>();
  const Json receipt = own->Get("/v1/receipts/" + receipt_id);
  EXPECT_EQ(receipt["result"]["detail"], "upstream ok: [redacted]");
  EXPECT_EQ(receipt["result"]["outcome"], "executed");
  const std::string stored = protocol::Marshal(own->Get("/v1/receipts"));
  EXPECT_NE(stored.find(receipt_id), std::string::npos);
  EXPECT_EQ(stored.find("pw1234;"), std::string::npos);
  EXPECT_EQ(own->Get("/v1/receipts/verify"), (Json{{"verified", true}}));
}

}  // namespace
}  // namespace vellicor::mcp
