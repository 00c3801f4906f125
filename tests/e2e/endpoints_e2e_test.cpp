// The approval, receipt, attestation, credential, delegation and policy routes of the real
// `vellicor serve`, driven over loopback HTTP. Approvals and receipts come from MCP tool calls to
// a loopback upstream, as they do in use.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/files.h"
#include "protocol/json.h"
#include "support/child_process.h"
#include "support/http_conn.h"
#include "support/mcp_upstream.h"
#include "support/serve_process.h"

namespace vellicor::e2e {
namespace {

using protocol::Json;
using testsupport::HttpAnswer;

// The organisation bootstrapped by -bootstrap-org on every server these tests start.
constexpr char kOrg[] = "org_endpoints01";

// The bundle the server runs with; the policy document must show exactly its globs and rules.
constexpr char kBundle[] = R"(schema = 1
max_files_changed = 5
[paths]
allow = ["src/**"]
deny = ["*.pem", "secrets/**"]
[exec]
allow_binaries = ["git"]
[vellicor]
policy_id = "pol_endpoints01"
version = "2025-06-01.1"
[[rule]]
id = "review-write"
kind = "mcp_tool"
pattern = "mcp/demo/write_file"
decision = "REQUIRE_APPROVAL"
reason_code = "WRITE_TOOL"
why = "Writes need an operator."
[[rule]]
id = "allow-read"
kind = "mcp_tool"
pattern = "mcp/demo/read_file"
decision = "ALLOW"
reason_code = "READ_TOOL"
why = "Reads are fine."
)";

// The document shows the allow and deny globs, policy id, rules and version, but not
// max_files_changed or the exec binaries. Rule fields use capitalised names while top-level keys
// are lower case.
constexpr char kPolicyDocument[] =
    R"({"allow":["src/**"],"deny":["*.pem","secrets/**"],"policy_id":"pol_endpoints01",)"
    R"("rules":[{"ID":"review-write","Kind":"mcp_tool","Pattern":"mcp/demo/write_file",)"
    R"("Decision":"REQUIRE_APPROVAL","ReasonCode":"WRITE_TOOL","Why":"Writes need an operator."},)"
    R"({"ID":"allow-read","Kind":"mcp_tool","Pattern":"mcp/demo/read_file","Decision":"ALLOW",)"
    R"("ReasonCode":"READ_TOOL","Why":"Reads are fine."}],"version":"2025-06-01.1"})";

// Started starts serve with args and returns it with the bootstrapped operator's secret.
std::unique_ptr<testsupport::ServeProcess> Started(std::vector<std::string> args, std::string* op) {
  // -bootstrap-org makes the server mint its own first operator. The secret is read from the first
  // "sto_" in the output to the end of that line; without a newline, substr takes the rest of the
  // output.
  args.insert(args.end(), {"-bootstrap-org", kOrg});
  std::string why;
  auto server = testsupport::ServeProcess::Start(args, testsupport::VellicorEnv(), &why);
  EXPECT_NE(server, nullptr) << why;
  if (!server) return nullptr;
  // Output is read only once " api on " appears, so the operator line must have been printed by
  // then.
  server->child->WaitOutput(" api on ");
  const std::string out = server->child->Out();
  const size_t at = out.find("sto_");
  EXPECT_NE(at, std::string::npos) << out;
  if (at != std::string::npos) *op = out.substr(at, out.find('\n', at) - at);
  return server;
}

class EndpointsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vellicor-endpoints-XXXXXX";
    dir_ = new std::string(mkdtemp(tmpl));
    const std::string bundle = *dir_ + "/bundle.toml", keys = *dir_ + "/keys.json";
    // The bundle is written before the server starts, which reads it through -bundle. keygen
    // writes the keystore that the server signs with.
    ASSERT_TRUE(base::WriteFileAtomic(bundle, kBundle, 0644).has_value());
    auto kg =
        testsupport::Run({VELLICOR_BINARY, "keygen", "-out", keys}, testsupport::VellicorEnv());
    ASSERT_EQ(kg.status, 0) << kg.err;
    auto file = base::ReadFile(keys);
    ASSERT_TRUE(file.has_value());
    // The first key's public hex is kept to verify attestation envelopes. The keystore parse is
    // not checked, so a malformed file fails here.
    public_ = new std::string((*protocol::ParseJSON(*file))["keys"][0]["public_hex"]);
    op_ = new std::string();
    server_ = Started({"-bundle", bundle, "-keys", keys}, op_).release();
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete op_;
    delete public_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  // Each test gets a fresh upstream registered as "demo". Its two tools match the bundle rules
  // mcp/demo/write_file and mcp/demo/read_file. A new agent, session and task follow, so tests
  // share no approvals or receipts of their own.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    std::string why;
    upstream_ = testsupport::McpUpstream::Start(&why);
    ASSERT_NE(upstream_, nullptr) << why;
    HttpAnswer r = DoJSON(
        "POST", "/v1/mcp/servers", *op_,
        Json{{"name", "demo"},
             {"url", upstream_->URL()},
             {"allow_loopback", true},
             {"tools", Json::array({Json{{"name", "read_file"}, {"risk_class", "read"}},
                                    Json{{"name", "write_file"}, {"risk_class", "write"}}})}});
    ASSERT_EQ(r.status, 201) << r.body;
    std::tie(agent_, secret_) = NewAgent();
    session_ = NewSession(secret_);
    task_ = NewTask(secret_, session_);
  }

  // Do and DoJSON always target the suite server. DoOn always adds the Authorization header, even
  // for an empty secret.
  static HttpAnswer Do(const std::string& method, const std::string& target,
                       const std::string& secret, const std::string& body = "") {
    return DoOn(server_->port, method, target, secret, body);
  }
  static HttpAnswer DoJSON(const std::string& method, const std::string& target,
                           const std::string& secret, const Json& body) {
    return Do(method, target, secret, protocol::Marshal(body));
  }
  static HttpAnswer DoOn(int port, const std::string& method, const std::string& target,
                         const std::string& secret, const std::string& body = "",
                         testsupport::Headers headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + secret);
    auto r = testsupport::HttpDo(port, method, target, headers, body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : HttpAnswer{};
  }

  static Json Parse(const HttpAnswer& r) {
    auto j = protocol::ParseJSON(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j ? *j : Json();
  }

  static std::pair<std::string, std::string> NewAgent() {
    HttpAnswer r = DoJSON("POST", "/v1/agents", *op_, Json{{"implementation", "bot"}});
    EXPECT_EQ(r.status, 201) << r.body;
    Json j = Parse(r);
    return {j["agent"]["ID"].get<std::string>(), j["secret"].get<std::string>()};
  }

  static std::string NewSession(const std::string& secret) {
    // The counter gives each session its own idempotency key; a repeated key would replay an
    // earlier session instead of creating one.
    static int seq = 0;
    auto r = DoOn(server_->port, "POST", "/v1/sessions", secret, R"({"environment":"dev"})",
                  {{"Idempotency-Key", "endpoints-" + std::to_string(++seq)}});
    EXPECT_EQ(r.status, 201) << r.body;
    return Parse(r)["id"].get<std::string>();
  }

  static std::string NewTask(const std::string& secret, const std::string& session) {
    // The key comes from the session id, so a second task on one session through this helper would
    // replay the first.
    auto r = DoOn(server_->port, "POST", "/v1/tasks", secret,
                  R"({"session_id":")" + session + R"(","title":"t"})",
                  {{"Idempotency-Key", "task-" + session}});
    EXPECT_EQ(r.status, 201) << r.body;
    return Parse(r)["id"].get<std::string>();
  }

  HttpAnswer CallTool(const std::string& tool) {
    return DoJSON("POST", "/v1/mcp/call", secret_,
                  Json{{"session_id", session_},
                       {"task_id", task_},
                       {"server", "demo"},
                       {"tool", tool},
                       {"args", Json{{"path", "src/a.txt"}}}});
  }

  // Escalate parks a write call and returns its approval id.
  std::string Escalate() {
    // write_file matches the REQUIRE_APPROVAL rule, so the call is answered 200 with an approval
    // id rather than run.
    HttpAnswer r = CallTool("write_file");
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r).value("approval_id", "");
  }

  // Checks status, code and why, and that the correlation header equals the envelope's
  // correlation_id. The ASSERT returns only from this helper, not from the calling test.
  static void ExpectRefusal(const HttpAnswer& r, int status, const std::string& code,
                            const std::string& why) {
    EXPECT_EQ(r.status, status) << r.body;
    auto j = protocol::ParseJSON(r.body);
    ASSERT_TRUE(j && j->is_object()) << r.body;
    EXPECT_EQ((*j)["code"], code) << r.body;
    EXPECT_EQ((*j)["why"], why) << r.body;
    EXPECT_EQ(r.Header("X-Correlation-Id"), (*j)["correlation_id"]);
  }

  static inline std::string* dir_ = nullptr;
  static inline std::string* op_ = nullptr;
  static inline std::string* public_ = nullptr;
  static inline testsupport::ServeProcess* server_ = nullptr;
  std::unique_ptr<testsupport::McpUpstream> upstream_;
  std::string agent_, secret_, session_, task_;
};

// The why text shared by every operator-only refusal below.
const std::string kOperatorRequired = "This operation requires an operator credential.";

TEST_F(EndpointsE2E, ApprovalsAreListedReadAndSettled) {
  // Three parked calls: one to grant, one to deny, and one left pending so the refusals can be
  // tried on it.
  const std::string granted = Escalate(), denied = Escalate(), pending = Escalate();

  // Agents may not list approvals but, as below, may read one by id.
  ExpectRefusal(Do("GET", "/v1/approvals", secret_), 403, "operator_required", kOperatorRequired);
  HttpAnswer list = Do("GET", "/v1/approvals", *op_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Header("Content-Type"), "application/json");
  EXPECT_GE(Parse(list)["approvals"].size(), 3u);

  HttpAnswer one = Do("GET", "/v1/approvals/" + granted, secret_);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Parse(one)["Status"], "pending");
  // An unsettled approval has a null Decision.
  EXPECT_EQ(Parse(one)["Decision"], nullptr);

  HttpAnswer grant = Do("POST", "/v1/approvals/" + granted + "/grant", *op_);
  ASSERT_EQ(grant.status, 200) << grant.body;
  EXPECT_EQ(Parse(grant)["decision"], "approved");
  // Granting without a body stores no comment, and the key is left out of the answer.
  EXPECT_FALSE(Parse(grant).contains("comment"));
  HttpAnswer deny = Do("POST", "/v1/approvals/" + denied + "/deny", *op_, R"({"comment":"no"})");
  ASSERT_EQ(deny.status, 200) << deny.body;
  EXPECT_EQ(Parse(deny)["decision"], "rejected");
  EXPECT_EQ(Parse(deny)["comment"], "no");
  EXPECT_EQ(Parse(Do("GET", "/v1/approvals/" + granted, secret_))["Status"], "approved");

  struct Case {
    std::string method, path, secret, body;
    int status;
    std::string code, why;
  } cases[] = {
      {"POST", "/v1/approvals/" + granted + "/grant", *op_, "", 409, "CONFLICT",
       "Approval already settled: approved."},
      {"POST", "/v1/approvals/" + pending + "/grant", *op_, "{nope", 400, "INVALID",
       "Invalid JSON."},
      {"POST", "/v1/approvals/" + pending + "/grant", secret_, "", 403, "operator_required",
       kOperatorRequired},
      {"POST", "/v1/approvals/" + pending + "/approve", *op_, "", 405, "INVALID",
       "Method not allowed."},
      {"GET", "/v1/approvals/" + pending + "/grant", *op_, "", 405, "INVALID",
       "Method not allowed."},
      {"POST", "/v1/approvals/", *op_, "", 404, "NOT_FOUND", "Approval not found."},
      {"GET", "/v1/approvals/appr_nothing000001", *op_, "", 404, "NOT_FOUND",
       "Approval not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ExpectRefusal(Do(c.method, c.path, c.secret, c.body), c.status, c.code, c.why);
  }
  // None of the refused attempts moved the pending approval.
  EXPECT_EQ(Parse(Do("GET", "/v1/approvals/" + pending, *op_))["Status"], "pending");
}

TEST_F(EndpointsE2E, ReceiptIsReadVerifiedAttestedAndTheEnvelopeVerified) {
  HttpAnswer call = CallTool("read_file");
  ASSERT_EQ(call.status, 200) << call.body;
  // read_file matches the ALLOW rule, so the call runs and returns a receipt id.
  const std::string id = Parse(call)["receipt_id"].get<std::string>();

  HttpAnswer list = Do("GET", "/v1/receipts", *op_);
  ASSERT_EQ(list.status, 200);
  // The newest receipt is listed last.
  EXPECT_EQ(Parse(list)["receipts"].back()["id"], id);
  ExpectRefusal(Do("GET", "/v1/receipts", secret_), 403, "operator_required", kOperatorRequired);
  HttpAnswer one = Do("GET", "/v1/receipts/" + id, secret_);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_FALSE(Parse(one)["signature"].get<std::string>().empty());
  // "verify" is taken as the route, not as a receipt id, and answers with the verification result
  // of all receipts.
  HttpAnswer chain = Do("GET", "/v1/receipts/verify", secret_);
  EXPECT_EQ(chain.status, 200);
  EXPECT_EQ(chain.body, R"({"verified":true})");

  HttpAnswer att = DoJSON(
      "POST", "/v1/receipts/" + id + "/attest", secret_,
      Json{
          {"agent", agent_}, {"environment", "dev"}, {"tool", "demo"}, {"operation", "read_file"}});
  ASSERT_EQ(att.status, 200) << att.body;
  const Json envelope = Parse(att);
  EXPECT_EQ(envelope["payloadType"], "application/vnd.in-toto+json");

  HttpAnswer ok = DoJSON("POST", "/v1/attestations/verify", secret_,
                         Json{{"envelope", envelope}, {"public_key", *public_}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Parse(ok)["verified"], true);
  // The statement's subject digest is the receipt's binding_digest, which ties the envelope to
  // that receipt.
  EXPECT_EQ(Parse(ok)["statement"]["subject"][0]["digest"]["sha256"], Parse(one)["binding_digest"]);

  Json tampered = envelope;
  // Flipping one bit in the middle of the decoded payload and re-encoding it leaves the envelope
  // well formed but breaks the signature.
  auto payload = base::Base64Decode(envelope["payload"].get<std::string>());
  ASSERT_TRUE(payload.has_value());
  (*payload)[payload->size() / 2] ^= 1;
  tampered["payload"] = base::Base64Encode(*payload);
  HttpAnswer bad = DoJSON("POST", "/v1/attestations/verify", secret_,
                          Json{{"envelope", tampered}, {"public_key", *public_}});
  // A failed check is still a 200 answer, with verified false and the reason.
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body, R"({"error":"signature invalid","verified":false})");

  struct Case {
    std::string method, path, body;
    int status;
    std::string code, why;
  } cases[] = {
      {"POST", "/v1/receipts/" + id + "/attest", "", 400, "INVALID", "Invalid JSON."},
      {"GET", "/v1/receipts/" + id + "/attest", "", 405, "INVALID", "Method not allowed."},
      {"POST", "/v1/receipts/rcpt_nothing000001/attest", "{}", 404, "NOT_FOUND",
       "Receipt not found."},
      {"POST", "/v1/receipts/", "", 405, "INVALID", "Method not allowed."},
      {"GET", "/v1/receipts/", "", 404, "NOT_FOUND", "Receipt not found."},
      {"GET", "/v1/receipts/rcpt_nothing000001", "", 404, "NOT_FOUND", "Receipt not found."},
      {"POST", "/v1/attestations/verify", R"({"envelope":{}})", 400, "INVALID",
       "envelope and public_key required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ExpectRefusal(Do(c.method, c.path, secret_, c.body), c.status, c.code, c.why);
  }
}

// A statement may name only the receipt's own agent as its builder; any other name is refused
// and nothing is signed.
TEST_F(EndpointsE2E, AttestationNamesOnlyTheReceiptsOwnAgent) {
  HttpAnswer call = CallTool("read_file");
  ASSERT_EQ(call.status, 200) << call.body;
  const std::string id = Parse(call)["receipt_id"].get<std::string>();
  // The organisation is read from the receipt because the control-plane builder name embeds it.
  const std::string org = Parse(Do("GET", "/v1/receipts/" + id, secret_))["organization_id"];
  const std::string path = "/v1/receipts/" + id + "/attest";
  const std::string colleague = NewAgent().first;

  for (const std::string& name :
       {colleague, std::string("prin_security_lead"), std::string("Mallory"), agent_ + " "}) {
    SCOPED_TRACE(name);
    // The operator is refused too, so the rule does not depend on who calls.
    for (const std::string& secret : {secret_, *op_}) {
      HttpAnswer r = DoJSON("POST", path, secret, Json{{"agent", name}, {"tool", "demo"}});
      ExpectRefusal(r, 400, "INVALID", "agent does not match the receipt's agent.");
      EXPECT_EQ(Parse(r)["message"], "Invalid request");
      EXPECT_FALSE(Parse(r).contains("signatures")) << r.body;
    }
  }

  // The receipt's own agent, and no agent at all, sign as before.
  for (const auto& [body, builder] :
       {std::pair{Json{{"agent", agent_}}, agent_},
        std::pair{Json::object(), "vellicor:" + org + ":control-plane"}}) {
    SCOPED_TRACE(builder);
    HttpAnswer att = DoJSON("POST", path, secret_, body);
    ASSERT_EQ(att.status, 200) << att.body;
    HttpAnswer ok = DoJSON("POST", "/v1/attestations/verify", secret_,
                           Json{{"envelope", Parse(att)}, {"public_key", *public_}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(Parse(ok)["verified"], true);
    EXPECT_EQ(Parse(ok)["statement"]["predicate"]["runDetails"]["builder"]["id"], builder);
  }
}

TEST_F(EndpointsE2E, CredentialsAreIssuedOnlyOnTheCallersLiveSession) {
  const std::string taskID = task_;
  // Every body uses the fixture's task; only the session changes.
  auto body = [&](const std::string& session) {
    return Json{{"session_id", session},
                {"task_id", taskID},
                {"provider", "internal_api"},
                {"scope", "repo:read"},
                {"ttl_seconds", 600}};
  };
  HttpAnswer issued = DoJSON("POST", "/v1/credentials/issue", secret_, body(session_));
  ASSERT_EQ(issued.status, 201) << issued.body;
  const Json grant = Parse(issued)["grant"];
  EXPECT_TRUE(Parse(issued)["secret"].get<std::string>().starts_with("rk_"));
  const std::string path = "/v1/credentials/" + grant["id"].get<std::string>();

  HttpAnswer read = Do("GET", path, secret_);
  ASSERT_EQ(read.status, 200);
  // Reading the grant returns exactly the object issued.
  EXPECT_EQ(Parse(read), grant);

  const auto [other, otherSecret] = NewAgent();
  const std::string othersSession = NewSession(otherSecret);
  struct Case {
    std::string name, method, path, secret, body;
    int status;
    std::string code, why;
  } cases[] = {
      {"another agent's session", "POST", "/v1/credentials/issue", secret_,
       protocol::Marshal(body(othersSession)), 403, "agent_mismatch",
       "Credential is bound to another agent."},
      {"no session", "POST", "/v1/credentials/issue", secret_,
       R"({"provider":"internal_api","scope":"s"})", 403, "REVOKED", "Session is not live."},
      {"not json", "POST", "/v1/credentials/issue", secret_, "[", 400, "INVALID", "Invalid JSON."},
      {"wrong method", "GET", "/v1/credentials/issue", secret_, "", 405, "INVALID",
       "Method not allowed."},
      {"agent revokes", "POST", path + "/revoke", secret_, "", 403, "operator_required",
       kOperatorRequired},
      {"empty id", "GET", "/v1/credentials/", secret_, "", 404, "NOT_FOUND", "Grant not found."},
      {"unknown id", "GET", "/v1/credentials/cred_nothing000001", secret_, "", 404, "NOT_FOUND",
       "Grant not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefusal(Do(c.method, c.path, c.secret, c.body), c.status, c.code, c.why);
  }
  // Revoking twice gives 200 both times, unlike operator keys, whose second revoke is 404.
  for (int i = 0; i < 2; ++i) {
    HttpAnswer rev = Do("POST", path + "/revoke", *op_);
    EXPECT_EQ(rev.status, 200);
    EXPECT_EQ(rev.body, R"({"revoked":true})");
  }
  EXPECT_EQ(Parse(Do("GET", path, secret_))["revoked"], true);
}

TEST_F(EndpointsE2E, DelegationChainIsIssuedWalkedAndRevoked) {
  const auto [child, childSecret] = NewAgent();
  // ttl is a raw fragment with its own leading comma, so an empty string leaves ttl_seconds out.
  // An empty parent marks a root delegation.
  auto body = [&](const std::string& to, const std::string& parent, const std::string& ttl) {
    return R"({"child_agent":")" + to +
           R"(","scopes":[{"resource":"mcp/demo/*","actions":["read_file"]}],"session_id":")" +
           session_ + R"(","parent_delegation_id":")" + parent + R"(")" + ttl + "}";
  };
  // Only an operator may issue a root. The agent it names then delegates on to the child, with the
  // root as parent.
  HttpAnswer root = Do("POST", "/v1/delegations", *op_, body(agent_, "", R"(,"ttl_seconds":600)"));
  ASSERT_EQ(root.status, 201) << root.body;
  const std::string rootID = Parse(root)["Delegation"]["id"];
  HttpAnswer leaf =
      Do("POST", "/v1/delegations", secret_, body(child, rootID, R"(,"ttl_seconds":300)"));
  ASSERT_EQ(leaf.status, 201) << leaf.body;
  const std::string leafID = Parse(leaf)["Delegation"]["id"];
  EXPECT_EQ(Parse(leaf)["ParentID"], rootID);

  EXPECT_EQ(Parse(Do("GET", "/v1/delegations/" + leafID, childSecret)), Parse(leaf));
  // The chain lists the root first and the leaf last.
  const std::string chain = R"({"chain":[")" + rootID + R"(",")" + leafID + R"("]})";
  EXPECT_EQ(Do("GET", "/v1/delegations/" + leafID + "/chain", childSecret).body, chain);

  // The delegating agent may revoke the link it issued.
  HttpAnswer revoked = Do("POST", "/v1/delegations/" + leafID + "/revoke", secret_);
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, R"({"revoked":true})");

  struct Case {
    std::string name, method, path, secret, body;
    int status;
    std::string code, why;
  } cases[] = {
      {"revoked", "GET", "/v1/delegations/" + leafID, childSecret, "", 403, "REVOKED",
       "Delegation revoked."},
      {"child may not revoke", "POST", "/v1/delegations/" + rootID + "/revoke", childSecret, "",
       403, "operator_required", "Only the delegator or an operator may revoke."},
      {"fractional ttl", "POST", "/v1/delegations", *op_,
       body(agent_, "", R"(,"ttl_seconds":3600.5)"), 400, "INVALID", "Invalid JSON."},
      {"no ttl", "POST", "/v1/delegations", *op_, body(agent_, "", ""), 400, "INVALID",
       "TTL must be positive."},
      {"agent roots", "POST", "/v1/delegations", secret_, body(child, "", R"(,"ttl_seconds":60)"),
       403, "operator_required", kOperatorRequired},
      {"empty id", "PUT", "/v1/delegations/", *op_, "", 404, "NOT_FOUND", "Delegation not found."},
      {"chain by POST", "POST", "/v1/delegations/" + rootID + "/chain", *op_, "", 405, "INVALID",
       "Method not allowed."},
      {"revoke by GET", "GET", "/v1/delegations/" + rootID + "/revoke", *op_, "", 405, "INVALID",
       "Method not allowed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefusal(Do(c.method, c.path, c.secret, c.body), c.status, c.code, c.why);
  }
  // A revoked link can still be walked.
  EXPECT_EQ(Do("GET", "/v1/delegations/" + leafID + "/chain", *op_).body, chain);
}

TEST_F(EndpointsE2E, StoredTextsAreCappedAndTheRefusalNamesTheField) {
  // Texts are capped at 4096 bytes, except a task description, which may hold 65536.
  constexpr size_t kCap = 4096, kDescription = 65536;
  const std::string approval = Escalate();
  // The counter is shared by every keyed call, so no two requests reuse an idempotency key.
  int seq = 0;
  // Sessions and tasks are made under an idempotency key, a fresh one for each request.
  auto keyed = [&](const std::string& path, const Json& body) {
    return DoOn(server_->port, "POST", path, secret_, protocol::Marshal(body),
                {{"Idempotency-Key", "cap-" + std::to_string(++seq)}});
  };
  // Each request puts text of a given length into one field; at the cap it is stored, one byte
  // more is refused 400 naming the field, and nothing is stored.
  struct Case {
    // Names nested in a tool are reported with the tool's name, as in "tool t: description".
    std::string field;  // as the refusal names it
    size_t cap;
    std::function<HttpAnswer(const std::string&)> send;
    // The status expected when the text at the cap is stored: 201 for creations, 200 for settling
    // the approval.
    int created;
  } cases[] = {
      {"implementation", kCap,
       [&](const std::string& v) {
         return DoJSON("POST", "/v1/agents", *op_, Json{{"implementation", v}});
       },
       201},
      {"model", kCap,
       [&](const std::string& v) {
         return DoJSON("POST", "/v1/agents", *op_, Json{{"implementation", "bot"}, {"model", v}});
       },
       201},
      {"machine", kCap,
       [&](const std::string& v) {
         return DoJSON("POST", "/v1/agents", *op_, Json{{"implementation", "bot"}, {"machine", v}});
       },
       201},
      {"name", kCap,
       [&](const std::string& v) { return DoJSON("POST", "/v1/tokens", *op_, Json{{"name", v}}); },
       201},
      {"environment", kCap,
       [&](const std::string& v) { return keyed("/v1/sessions", Json{{"environment", v}}); }, 201},
      {"repository", kCap,
       [&](const std::string& v) {
         return keyed("/v1/sessions", Json{{"environment", "dev"}, {"repository", v}});
       },
       201},
      {"branch", kCap,
       [&](const std::string& v) {
         return keyed("/v1/sessions", Json{{"environment", "dev"}, {"branch", v}});
       },
       201},
      {"title", kCap,
       [&](const std::string& v) {
         return keyed("/v1/tasks", Json{{"session_id", session_}, {"title", v}});
       },
       201},
      {"description", kDescription,
       [&](const std::string& v) {
         return keyed("/v1/tasks",
                      Json{{"session_id", session_}, {"title", "t"}, {"description", v}});
       },
       201},
      {"name", kCap,
       [&](const std::string& v) {
         return DoJSON("POST", "/v1/mcp/servers", *op_,
                       Json{{"name", v}, {"url", upstream_->URL()}, {"allow_loopback", true}});
       },
       201},
      {"tool name", kCap,
       [&](const std::string& v) {
         return DoJSON("POST", "/v1/mcp/servers", *op_,
                       Json{{"name", "capped"},
                            {"url", upstream_->URL()},
                            {"allow_loopback", true},
                            {"tools", Json::array({Json{{"name", v}}})}});
       },
       201},
      {"tool t: description", kCap,
       [&](const std::string& v) {
         return DoJSON("POST", "/v1/mcp/servers", *op_,
                       Json{{"name", "capped"},
                            {"url", upstream_->URL()},
                            {"allow_loopback", true},
                            {"tools", Json::array({Json{{"name", "t"}, {"description", v}}})}});
       },
       201},
      // Last: the refused comment leaves the approval pending, so the one at the cap settles it.
      {"comment", kCap,
       [&](const std::string& v) {
         return DoJSON("POST", "/v1/approvals/" + approval + "/grant", *op_, Json{{"comment", v}});
       },
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Oversized texts are of "y", texts at the cap of "x".
    ExpectRefusal(c.send(std::string(c.cap + 1, 'y')), 400, "INVALID",
                  c.field + " is too long (at most " + std::to_string(c.cap) + " bytes).");
    HttpAnswer stored = c.send(std::string(c.cap, 'x'));
    EXPECT_EQ(stored.status, c.created) << stored.body.substr(0, 300);
  }
  // Every text at the cap was stored whole; nothing of a refused one was.
  for (const char* list : {"/v1/agents", "/v1/tokens", "/v1/sessions", "/v1/tasks",
                           "/v1/mcp/servers", "/v1/approvals"}) {
    SCOPED_TRACE(list);
    HttpAnswer a = Do("GET", list, *op_);
    EXPECT_EQ(a.status, 200);
    // Each list must hold a full run of 4096 x. Since a refused text is 4097 bytes of y, any
    // stored part of it longer than 63 bytes would show.
    EXPECT_NE(a.body.find(std::string(kCap, 'x')), std::string::npos);
    EXPECT_EQ(a.body.find(std::string(64, 'y')), std::string::npos);
  }
}

TEST_F(EndpointsE2E, PolicyDocumentShowsTheLoadedBundle) {
  // An agent may read the policy document.
  HttpAnswer doc = Do("GET", "/v1/policy", secret_);
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.Header("Content-Type"), "application/json");
  EXPECT_EQ(doc.body, kPolicyDocument);
  ExpectRefusal(Do("POST", "/v1/policy", secret_), 405, "INVALID", "Method not allowed.");
}

// Without a keystore the attestation route answers 501 once the caller is authenticated.
TEST(EndpointsE2ENoKeys, AttestationNeedsAKeystore) {
  std::string op;
  auto server = Started({}, &op);
  ASSERT_NE(server, nullptr);
  // The server runs without -keys, so it has no signer. The authenticated call reaches the route
  // and gets 501 even for an unknown receipt.
  auto r = testsupport::HttpDo(server->port, "POST", "/v1/receipts/rcpt_nothing000001/attest",
                               {{"Authorization", "Bearer " + op}}, "{}");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 501);
  auto j = protocol::ParseJSON(r->body);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["code"], "INVALID");
  EXPECT_EQ((*j)["message"], "Not implemented");
  EXPECT_EQ((*j)["why"], "Signer not attached.");
  // Without credentials the same call is 401, so authentication is checked before the signer is.
  r = testsupport::HttpDo(server->port, "POST", "/v1/receipts/rcpt_nothing000001/attest", {}, "{}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);
}

}  // namespace
}  // namespace vellicor::e2e
