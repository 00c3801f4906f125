// The real binary on a real PostgreSQL: what serve stored survives a kill -9 and a restart,
// a restart of the database under a running server is survived by the next request, and two
// servers sharing one database settle each approval once. When storage fails (PostgreSQL
// refusing writes or stopped, the file store's directory gone) every change answers 500 and
// nothing answered 2xx is lost.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/hash.h"
#include "protocol/json.h"
#include "protocol/records.h"
#include "store/pg.h"
#include "support/http_conn.h"
#include "support/mcp_upstream.h"
#include "support/pg_fixture.h"
#include "support/serve_process.h"

namespace vellicor::store {
namespace {

using protocol::Json;
using testsupport::HttpAnswer;
using testsupport::HttpDo;
using testsupport::ServeProcess;

constexpr char kOrg[] = "org_acme000001";
// The exact prefix serve prints before the bootstrapped operator's secret; Secret matches it byte
// for byte, including the UTF-8 em dash, so any change to that printed wording must be made here
// too.
constexpr char kFirstOperator[] =
    "first operator for org_acme000001 \u2014 secret shown once, "
    "never stored:\n";

// Starts serve with the bootstrap organisation and the given environment. On failure it records a
// non-fatal failure with the reason and returns null, so every caller asserts the pointer before
// using it.
std::unique_ptr<ServeProcess> ServeWith(const testsupport::EnvChanges& env) {
  std::string why;
  auto sp = ServeProcess::Start({"-bootstrap-org", kOrg}, env, &why);
  EXPECT_NE(sp, nullptr) << why;
  return sp;
}

// PostgreSQL mode: the DSN is handed to serve through VELLICOR_DSN.
std::unique_ptr<ServeProcess> Serve(const std::string& dsn) {
  return ServeWith({{"VELLICOR_DSN", dsn}});
}

// Secret reads the bootstrapped operator's secret from serve's output, or "".
std::string Secret(ServeProcess& sp) {
  // Out() holds the child's stdout so far. Only a start that bootstrapped an operator begins with
  // the prefix, so a later start on the same organisation yields "".
  const std::string out = sp.child->Out();
  if (!out.starts_with(kFirstOperator)) return "";
  // sizeof counts the terminating NUL, so subtracting one gives the prefix length. The secret runs
  // from there to the next newline, or to the end of the output if no newline follows.
  const size_t from = sizeof(kFirstOperator) - 1;
  return out.substr(from, out.find('\n', from) - from);
}

// Header set for the raw HttpDo calls that do not go through Api.
testsupport::Headers Bearer(const std::string& secret) {
  return {{"Authorization", "Bearer " + secret}};
}

// Runs one query on a fresh connection and answers the first column of the first row as text, or
// "" when there are no rows. Connect and query errors come back as text, so an equality check
// against the expected value fails and shows the error.
std::string Field(const std::string& dsn, const std::string& sql) {
  auto c = Conn::Connect(dsn);
  if (!c) return "connect: " + c.error();
  auto r = (*c)->Exec(sql);
  if (!r) return r.error();
  return r->Rows() ? std::string(r->Value(0, 0)) : "";
}

// Api sends requests to one running server as the holder of a secret.
struct Api {
  // Listening port of the server this Api talks to; two Api values with different ports address
  // two servers on one database.
  int port;

  HttpAnswer Do(const std::string& method, const std::string& target, const std::string& secret,
                const std::string& body = "", testsupport::Headers headers = {}) const {
    // headers is taken by value, so appending Authorization leaves the caller's list untouched. A
    // transport failure becomes a test failure plus a default HttpAnswer, which later status
    // checks also reject.
    headers.emplace_back("Authorization", "Bearer " + secret);
    auto r = HttpDo(port, method, target, headers, body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : HttpAnswer{};
  }
  HttpAnswer DoJSON(const std::string& method, const std::string& target, const std::string& secret,
                    const Json& body, testsupport::Headers headers = {}) const {
    // Serialises the body with Marshal and sends it through Do, which adds the bearer secret.
    return Do(method, target, secret, protocol::Marshal(body), std::move(headers));
  }
  // Get answers the JSON body of a GET that must succeed, or null.
  Json Get(const std::string& target, const std::string& secret) const {
    HttpAnswer r = Do("GET", target, secret);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return Parse(r);
  }
  // An unparsable body records a failure and yields a null Json, so later lookups on it fail their
  // checks instead of throwing.
  static Json Parse(const HttpAnswer& r) {
    auto j = protocol::ParseJSON(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j ? *j : Json();
  }

  // RegisterDemo registers the MCP server "demo" at url; the registry lives in memory only,
  // so each server start registers it again.
  void RegisterDemo(const std::string& op, const std::string& url) const {
    // Two tools are registered. In these tests read_file calls come back with a receipt_id
    // straight away, while write_file calls come back with an approval_id and wait for a decision.
    HttpAnswer r = DoJSON(
        "POST", "/v1/mcp/servers", op,
        Json{{"name", "demo"},
             {"url", url},
             {"allow_loopback", true},
             {"tools", Json::array({Json{{"name", "read_file"}, {"risk_class", "read"}},
                                    Json{{"name", "write_file"}, {"risk_class", "write"}}})}});
    EXPECT_EQ(r.status, 201) << r.body;
  }
  // ReceiptIDs lists the organisation's receipt ids in issue order.
  std::vector<std::string> ReceiptIDs(const std::string& op) const {
    std::vector<std::string> ids;
    // A non-array value, such as the null Json from a failed Get, yields an empty list.
    const Json list = Get("/v1/receipts", op)["receipts"];
    if (list.is_array()) {
      for (const Json& r : list) ids.push_back(r["id"].get<std::string>());
    }
    return ids;
  }
};

class PgServeTest : public testsupport::PgTest {};

// Creates an agent and kills the server. A second start on the same DSN must then find the
// operator already there, list the agent, verify the receipt chain and log PostgreSQL as its
// storage. schema_migrations must hold one row per migration, so starting twice must not record a
// migration twice.
TEST_F(PgServeTest, RecordsSurviveAKilledServerAndMigrationsRunOnce) {
  auto first = Serve(dsn());
  ASSERT_NE(first, nullptr);
  const std::string op = Secret(*first);
  ASSERT_FALSE(op.empty()) << first->child->Out();

  // The principal id is given explicitly here, unlike the Api-based tests that send only an
  // implementation.
  auto created = HttpDo(first->port, "POST", "/v1/agents", Bearer(op),
                        R"({"principal_id":"prin_alice0001","implementation":"i","model":"m"})");
  ASSERT_TRUE(created.has_value()) << created.error();
  ASSERT_EQ(created->status, 201) << created->body;
  auto agent = protocol::ParseJSON(created->body);
  ASSERT_TRUE(agent.has_value());
  // The created agent's id sits under "agent" with the key "ID" in capitals.
  const std::string agent_id = (*agent)["agent"]["ID"].get<std::string>();
  // Killed without a shutdown, so the second server can only see what was stored before the 201
  // answer.
  first->child->Kill();

  auto second = Serve(dsn());
  ASSERT_NE(second, nullptr);
  // The organisation already has its operator: nothing new is minted.
  EXPECT_EQ(Secret(*second), "");
  auto listed = HttpDo(second->port, "GET", "/v1/agents", Bearer(op));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->status, 200) << listed->body;
  EXPECT_NE(listed->body.find(agent_id), std::string::npos) << listed->body;
  auto verified = HttpDo(second->port, "GET", "/v1/receipts/verify", Bearer(op));
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->status, 200) << verified->body;
  second->child->Kill();

  // The server's stderr must name the storage mode it chose.
  EXPECT_NE(second->child->Err().find("storage: postgres"), std::string::npos)
      << second->child->Err();
  // Twelve rows. Adding a migration changes this count, and a restart that re-ran migrations would
  // raise it.
  EXPECT_EQ(Field(dsn(), "SELECT count(*) FROM schema_migrations"), "12");
}

// Builds every kind of record (agent, session, task, receipts, approvals in two states, a
// credential grant, a delegation, an idempotency entry) and kills the server. A new server must
// read each record back unchanged, replay the stored idempotent answer and extend the same receipt
// chain.
TEST_F(PgServeTest, AgentWorkSurvivesAKilledServerAndTheChainGoesOn) {
  std::string why;
  // The MCP server that the registered demo tools forward to.
  auto upstream = testsupport::McpUpstream::Start(&why);
  ASSERT_NE(upstream, nullptr) << why;
  auto first = Serve(dsn());
  ASSERT_NE(first, nullptr);
  const std::string op = Secret(*first);
  ASSERT_FALSE(op.empty()) << first->child->Out();
  const Api api{first->port};
  api.RegisterDemo(op, upstream->URL());

  HttpAnswer created = api.DoJSON("POST", "/v1/agents", op, Json{{"implementation", "bot"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string agent = Api::Parse(created)["agent"]["ID"];
  const std::string secret = Api::Parse(created)["secret"];
  // The key is kept so the same session creation can be replayed against the restarted server.
  const testsupport::Headers sessionKey = {{"Idempotency-Key", "pg-session"}};
  HttpAnswer session =
      api.Do("POST", "/v1/sessions", secret, R"({"environment":"dev"})", sessionKey);
  ASSERT_EQ(session.status, 201) << session.body;
  const std::string sessionID = Api::Parse(session)["id"];
  HttpAnswer task =
      api.DoJSON("POST", "/v1/tasks", secret, Json{{"session_id", sessionID}, {"title", "t"}},
                 {{"Idempotency-Key", "pg-task"}});
  ASSERT_EQ(task.status, 201) << task.body;
  const std::string taskID = Api::Parse(task)["id"];

  // Takes the Api to use, so the same call works before and after the restart. A call waiting for
  // approval also answers 200, with approval_id in place of receipt_id.
  auto call = [&](const Api& on, const std::string& tool) {
    HttpAnswer r = on.DoJSON("POST", "/v1/mcp/call", secret,
                             Json{{"session_id", sessionID},
                                  {"task_id", taskID},
                                  {"server", "demo"},
                                  {"tool", tool},
                                  {"args", Json{{"path", "src/a.txt"}}}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Api::Parse(r);
  };
  // Receipts from upstream calls: one of them keeps an upstream result whose text escapes a
  // NUL character. The receipt holds the result as JSON text, so the escape stays text that
  // every store can keep.
  ASSERT_FALSE(call(api, "read_file")["receipt_id"].is_null());
  const std::string nulResult = R"({"content":[{"text":"a\u0000b","type":"text"}]})";
  upstream->SetResult(nulResult);
  const Json escaped = call(api, "read_file");
  // The result's detail repeats the upstream result text verbatim after its prefix.
  EXPECT_EQ(escaped["result"]["detail"], "upstream ok: " + nulResult);
  // Approvals: one granted and run, one left pending.
  const std::string granted = call(api, "write_file")["approval_id"];
  ASSERT_EQ(api.Do("POST", "/v1/approvals/" + granted + "/grant", op).status, 200);
  HttpAnswer ran = api.DoJSON("POST", "/v1/mcp/execute", secret, Json{{"approval_id", granted}});
  ASSERT_EQ(ran.status, 200) << ran.body;
  // A second parked write that is never decided, so its pending state must survive the kill.
  const std::string pending = call(api, "write_file")["approval_id"];
  ASSERT_FALSE(pending.empty());

  HttpAnswer issued = api.DoJSON("POST", "/v1/credentials/issue", secret,
                                 Json{{"session_id", sessionID},
                                      {"task_id", taskID},
                                      {"provider", "internal_api"},
                                      {"scope", "repo:read"},
                                      {"ttl_seconds", 600}});
  ASSERT_EQ(issued.status, 201) << issued.body;
  const Json grant = Api::Parse(issued)["grant"];
  HttpAnswer delegated =
      api.DoJSON("POST", "/v1/delegations", op,
                 Json{{"child_agent", agent},
                      {"session_id", sessionID},
                      {"ttl_seconds", 600},
                      {"scopes", Json::array({Json{{"resource", "mcp/demo/*"},
                                                   {"actions", Json::array({"read_file"})}}})}});
  ASSERT_EQ(delegated.status, 201) << delegated.body;
  const Json delegation = Api::Parse(delegated);

  // Text PostgreSQL cannot keep is refused before anything runs, as in every storage mode.
  HttpAnswer nul = api.Do("POST", "/v1/agents", op, R"({"implementation":"b\u0000t"})");
  EXPECT_EQ(nul.status, 400) << nul.body;
  EXPECT_EQ(Api::Parse(nul)["why"], "Text must not contain NUL characters.");

  const std::vector<std::string> receipts = api.ReceiptIDs(op);
  // Three receipts: two read_file calls plus the executed write. The pending approval, grant and
  // delegation add none.
  ASSERT_EQ(receipts.size(), 3u);
  first->child->Kill();

  // Same DSN, same organisation: no secret is printed, and the saved op and agent secret must
  // still authenticate.
  auto second = Serve(dsn());
  ASSERT_NE(second, nullptr);
  const Api again{second->port};
  EXPECT_EQ(again.Get("/v1/agents", op)["agents"].size(), 1u);
  const Json readSession = again.Get("/v1/sessions/" + sessionID, secret);
  EXPECT_EQ(readSession["id"], sessionID);
  EXPECT_EQ(readSession["revoked"], false);
  EXPECT_EQ(again.Get("/v1/tasks/" + taskID, secret)["id"], taskID);
  EXPECT_EQ(again.Get("/v1/approvals/" + granted, op)["Status"], "approved");
  EXPECT_EQ(again.Get("/v1/approvals/" + pending, op)["Status"], "pending");
  // The whole grant object must compare equal, so no field is lost or altered by the round trip
  // through storage.
  EXPECT_EQ(again.Get("/v1/credentials/" + grant["id"].get<std::string>(), secret), grant);
  EXPECT_EQ(again.Get("/v1/delegations/" + delegation["Delegation"]["id"].get<std::string>(), op),
            delegation);
  // Same key and body on a new process. A 200 with the replay header and the original body shows
  // the idempotency record was stored, not held in memory.
  HttpAnswer replay =
      again.Do("POST", "/v1/sessions", secret, R"({"environment":"dev"})", sessionKey);
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.Header("X-Idempotent-Replay"), "true");
  EXPECT_EQ(replay.body, session.body);
  EXPECT_EQ(again.ReceiptIDs(op), receipts);
  EXPECT_EQ(again.Do("GET", "/v1/receipts/verify", op).body, R"({"verified":true})");

  // The chain goes on from the stored head.
  again.RegisterDemo(op, upstream->URL());
  const std::string next = call(again, "read_file")["receipt_id"];
  const std::vector<std::string> after = again.ReceiptIDs(op);
  // Three receipts from before the kill plus the one just issued.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after.back(), next);
  auto last = protocol::Receipt::FromJSON(again.Get("/v1/receipts/" + receipts.back(), op));
  ASSERT_TRUE(last.has_value()) << last.error();
  // Recomputes the link hash of the last receipt issued before the kill. The new receipt must
  // point at exactly that hash, so the restarted server went on from the stored chain head rather
  // than starting a new chain.
  auto link = protocol::ChainHash(*last, last->PrevReceiptHash);
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_EQ(again.Get("/v1/receipts/" + next, op)["prev_receipt_hash"], *link);
  EXPECT_EQ(again.Do("GET", "/v1/receipts/verify", op).body, R"({"verified":true})");
}

// ToolCalls counts the tool calls an upstream has received.
size_t ToolCalls(const testsupport::McpUpstream& upstream) {
  size_t n = 0;
  // Only requests whose body names "tools/call" count, so other MCP requests are ignored; each
  // match adds 1.
  for (const auto& r : upstream.Requests()) n += r.body.find("\"tools/call\"") != std::string::npos;
  return n;
}

// Two servers on one database, operators deciding one approval through each at the same
// moment: each approval is settled once, both servers read the verdict that was acknowledged,
// and only an acknowledged grant runs the parked call.
TEST_F(PgServeTest, ServersSharingADatabaseSettleEachApprovalOnce) {
  std::string why;
  auto upstream = testsupport::McpUpstream::Start(&why);
  ASSERT_NE(upstream, nullptr) << why;
  auto first = Serve(dsn());
  ASSERT_NE(first, nullptr);
  const std::string op = Secret(*first);
  ASSERT_FALSE(op.empty()) << first->child->Out();
  // The second server starts on the database the first just bootstrapped, so the same op secret
  // works on both.
  auto second = Serve(dsn());
  ASSERT_NE(second, nullptr);
  const Api servers[2] = {Api{first->port}, Api{second->port}};
  // Registered MCP servers and parked calls live in one server's memory: the agent calls, and
  // executes, through the first.
  const Api& agent_side = servers[0];
  agent_side.RegisterDemo(op, upstream->URL());
  HttpAnswer created = agent_side.DoJSON("POST", "/v1/agents", op, Json{{"implementation", "bot"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string secret = Api::Parse(created)["secret"];
  HttpAnswer session = agent_side.Do("POST", "/v1/sessions", secret, R"({"environment":"dev"})",
                                     {{"Idempotency-Key", "race-session"}});
  ASSERT_EQ(session.status, 201) << session.body;
  const std::string sessionID = Api::Parse(session)["id"];
  HttpAnswer task = agent_side.DoJSON("POST", "/v1/tasks", secret,
                                      Json{{"session_id", sessionID}, {"title", "t"}},
                                      {{"Idempotency-Key", "race-task"}});
  ASSERT_EQ(task.status, 201) << task.body;
  const std::string taskID = Api::Parse(task)["id"];

  // All approvals are parked first; each is then decided by its own race of two operators.
  constexpr int kRaces = 50;
  std::vector<std::string> approvals;
  for (int i = 0; i < kRaces; ++i) {
    HttpAnswer parked = agent_side.DoJSON("POST", "/v1/mcp/call", secret,
                                          Json{{"session_id", sessionID},
                                               {"task_id", taskID},
                                               {"server", "demo"},
                                               {"tool", "write_file"},
                                               {"args", Json{{"path", "src/a.txt"}}}});
    ASSERT_EQ(parked.status, 200) << parked.body;
    approvals.push_back(Api::Parse(parked)["approval_id"]);
  }

  size_t granted = 0;
  for (int i = 0; i < kRaces; ++i) {
    SCOPED_TRACE("race " + std::to_string(i));
    const std::string& id = approvals[i];
    // The grant goes through either server; every third race it meets a second grant.
    const std::string verbs[2] = {"grant", i % 3 == 2 ? "grant" : "deny"};
    // Alternates which server gets verbs[0], the grant: even races send it to the first server,
    // odd races to the second.
    const Api* via[2] = {&servers[i % 2], &servers[(i + 1) % 2]};
    HttpAnswer answers[2];
    // Each thread bumps ready and spins until both have, so the two decisions leave almost
    // together.
    std::atomic<int> ready{0};
    std::vector<std::thread> operators;
    for (int k = 0; k < 2; ++k) {
      operators.emplace_back([&, k] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        answers[k] = via[k]->DoJSON("POST", "/v1/approvals/" + id + "/" + verbs[k], op,
                                    Json{{"comment", "operator " + std::to_string(k)}});
      });
    }
    for (auto& t : operators) t.join();

    // Takes answer 0 as the winner if it is 200, otherwise answer 1; the two assertions then
    // require exactly one 200 and one 409.
    const int won = answers[0].status == 200 ? 0 : 1;
    ASSERT_EQ(answers[won].status, 200) << answers[won].body;
    ASSERT_EQ(answers[1 - won].status, 409) << answers[1 - won].body;
    const Json decision = Api::Parse(answers[won]);
    const std::string verdict = decision["decision"];
    // The verdict follows the winner's verb, so grant-against-grant races always end "approved".
    EXPECT_EQ(verdict, verbs[won] == "grant" ? "approved" : "rejected");
    const Json refusal = Api::Parse(answers[1 - won]);
    EXPECT_EQ(refusal["code"], "CONFLICT");
    EXPECT_EQ(refusal["message"], "Conflict");
    EXPECT_EQ(refusal["why"], "Approval already settled: " + verdict + ".");
    // Both servers must report the same status and the winner's decision object, which shows the
    // settled verdict lives in the shared database.
    for (const Api& api : servers) {
      const Json stored = api.Get("/v1/approvals/" + id, op);
      EXPECT_EQ(stored["Status"], verdict);
      EXPECT_EQ(stored["Decision"], decision);
    }

    HttpAnswer ran =
        agent_side.DoJSON("POST", "/v1/mcp/execute", secret, Json{{"approval_id", id}});
    if (verdict == "approved") {
      ++granted;
      EXPECT_EQ(ran.status, 200) << ran.body;
      EXPECT_FALSE(Api::Parse(ran)["receipt_id"].is_null()) << ran.body;
    } else {
      EXPECT_EQ(ran.status, 403) << ran.body;
      EXPECT_EQ(Api::Parse(ran)["why"], "Approval is rejected.");
    }
    // Upstream tool calls must equal approvals granted so far: no rejected call ran and no
    // approved call ran twice.
    EXPECT_EQ(ToolCalls(*upstream), granted);
  }

  // At least the grant-against-grant races were won by a grant.
  EXPECT_GE(granted, static_cast<size_t>(kRaces / 3));
  for (const Api& api : servers) {
    // Receipts come only from executed grants, so each server lists exactly granted receipts and
    // the chain verifies.
    EXPECT_EQ(api.ReceiptIDs(op).size(), granted);
    EXPECT_EQ(api.Do("GET", "/v1/receipts/verify", op).body, R"({"verified":true})");
  }
}

// Restarts the database under a running server. The next request, with no retry by the test, must
// answer 200, and the server process must still be running.
TEST(PgServeRestartTest, ServerSurvivesADatabaseRestart) {
  // Ends the test without checks when RequireServer() answers false.
  if (!testsupport::RequireServer()) return;
  // A separate PostgreSQL instance that this test can restart, stop and resume.
  auto pg = testsupport::ScratchServer::Start();
  ASSERT_TRUE(pg.has_value()) << pg.error();
  auto sp = Serve((*pg)->dsn());
  ASSERT_NE(sp, nullptr);
  const std::string op = Secret(*sp);
  ASSERT_FALSE(op.empty()) << sp->child->Out();
  auto before = HttpDo(sp->port, "GET", "/v1/agents", Bearer(op));
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ(before->status, 200) << before->body;

  ASSERT_TRUE((*pg)->Restart().has_value());
  auto after = HttpDo(sp->port, "GET", "/v1/agents", Bearer(op));
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(after->status, 200) << after->body;
  EXPECT_TRUE(sp->child->Running());
}

// ---- storage failures ----

// World is what an organisation holds before storage fails: an agent with a session and task,
// a second operator token, a credential grant, a delegation and a pending approval.
struct World {
  // op and agentSecret are bearer secrets; token holds the second token's key_id; the other
  // members hold record ids.
  std::string op, agentSecret, agent, session, task, token, grant, delegation, approval;
};

// Shared by Populate and the failure cases, so the failing delegation request is the same one that
// succeeded before.
Json DelegationBody(const World& w) {
  return Json{
      {"child_agent", w.agent},
      {"session_id", w.session},
      {"ttl_seconds", 600},
      {"scopes",
       Json::array({Json{{"resource", "mcp/demo/*"}, {"actions", Json::array({"read_file"})}}})}};
}

// With write_file the call waits on an approval; with read_file it yields a receipt.
Json CallBody(const World& w, const std::string& tool) {
  return Json{{"session_id", w.session},
              {"task_id", w.task},
              {"server", "demo"},
              {"tool", tool},
              {"args", Json{{"path", "src/a.txt"}}}};
}

// Order matters: the agent's secret is needed for the session, the session for the task, and both
// for the grant and the call. The call comes last, leaving exactly one pending approval and no
// receipts. Failures are non-fatal, so callers check HasFailure() before going on.
World Populate(const Api& api, const std::string& op, const std::string& upstreamURL) {
  World w;
  w.op = op;
  api.RegisterDemo(op, upstreamURL);
  HttpAnswer created = api.DoJSON("POST", "/v1/agents", op, Json{{"implementation", "bot"}});
  EXPECT_EQ(created.status, 201) << created.body;
  w.agent = Api::Parse(created)["agent"]["ID"];
  w.agentSecret = Api::Parse(created)["secret"];
  HttpAnswer session = api.Do("POST", "/v1/sessions", w.agentSecret, R"({"environment":"dev"})",
                              {{"Idempotency-Key", "world-session"}});
  EXPECT_EQ(session.status, 201) << session.body;
  w.session = Api::Parse(session)["id"];
  HttpAnswer task = api.DoJSON("POST", "/v1/tasks", w.agentSecret,
                               Json{{"session_id", w.session}, {"title", "t"}},
                               {{"Idempotency-Key", "world-task"}});
  EXPECT_EQ(task.status, 201) << task.body;
  w.task = Api::Parse(task)["id"];
  // With this token the organisation holds two, which ExpectWorldIntact counts.
  HttpAnswer token = api.DoJSON("POST", "/v1/tokens", op, Json{{"name", "second"}});
  EXPECT_EQ(token.status, 201) << token.body;
  w.token = Api::Parse(token)["key_id"];
  HttpAnswer grant = api.DoJSON("POST", "/v1/credentials/issue", w.agentSecret,
                                Json{{"session_id", w.session},
                                     {"task_id", w.task},
                                     {"provider", "internal_api"},
                                     {"scope", "repo:read"}});
  EXPECT_EQ(grant.status, 201) << grant.body;
  w.grant = Api::Parse(grant)["grant"]["id"];
  HttpAnswer delegated = api.DoJSON("POST", "/v1/delegations", op, DelegationBody(w));
  EXPECT_EQ(delegated.status, 201) << delegated.body;
  w.delegation = Api::Parse(delegated)["Delegation"]["id"];
  HttpAnswer call = api.DoJSON("POST", "/v1/mcp/call", w.agentSecret, CallBody(w, "write_file"));
  EXPECT_EQ(call.status, 200) << call.body;
  w.approval = Api::Parse(call)["approval_id"];
  return w;
}

// While storage fails, every creation, revocation and decision answers the internal-error
// envelope naming the write that failed. With identityOnly only the identity store fails (the
// file store keeps nothing else): the first kIdentityCases cases.
void ExpectEveryChangeFails(const Api& api, const World& w, bool identityOnly = false) {
  // The first five cases: agent creation, token creation and revocation, session and task
  // creation.
  constexpr size_t kIdentityCases = 5;
  struct Case {
    const char* method;
    std::string target;
    // Holds a reference into w, so the cases must not outlive the World passed in.
    const std::string& secret;
    Json body;
    std::string why;
    testsupport::Headers headers = {};
  };
  // Both revocations of a grant and of a delegation expect the "put" wording. The two /v1/mcp/call
  // cases differ only by tool: write_file fails storing the approval, read_file fails appending
  // the receipt.
  const std::vector<Case> cases = {
      {"POST", "/v1/agents", w.op, Json{{"implementation", "bot"}}, "store: put agent failed"},
      {"POST", "/v1/tokens", w.op, Json{{"name", "third"}}, "store: put operator token failed"},
      {"POST", "/v1/tokens/" + w.token + "/revoke", w.op, nullptr,
       "store: revoke operator token failed"},
      {"POST",
       "/v1/sessions",
       w.agentSecret,
       Json{{"environment", "dev"}},
       "store: put session failed",
       {{"Idempotency-Key", "failed-session"}}},
      {"POST",
       "/v1/tasks",
       w.agentSecret,
       Json{{"session_id", w.session}, {"title", "t"}},
       "store: put task failed",
       {{"Idempotency-Key", "failed-task"}}},
      {"POST", "/v1/credentials/issue", w.agentSecret,
       Json{{"session_id", w.session},
            {"task_id", w.task},
            {"provider", "internal_api"},
            {"scope", "repo:read"}},
       "store: put grant failed"},
      {"POST", "/v1/credentials/" + w.grant + "/revoke", w.op, nullptr, "store: put grant failed"},
      {"POST", "/v1/delegations", w.op, DelegationBody(w), "store: put delegation failed"},
      {"POST", "/v1/delegations/" + w.delegation + "/revoke", w.op, nullptr,
       "store: put delegation failed"},
      {"POST", "/v1/mcp/call", w.agentSecret, CallBody(w, "write_file"),
       "store: put approval failed"},
      {"POST", "/v1/mcp/call", w.agentSecret, CallBody(w, "read_file"),
       "store: append receipt failed"},
      {"POST", "/v1/approvals/" + w.approval + "/grant", w.op, nullptr,
       "store: put approval failed"},
  };
  for (size_t i = 0; i < (identityOnly ? kIdentityCases : cases.size()); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Cases with a null body send an empty body through Do rather than a JSON null.
    HttpAnswer r = c.body.is_null() ? api.Do(c.method, c.target, c.secret, "", c.headers)
                                    : api.DoJSON(c.method, c.target, c.secret, c.body, c.headers);
    EXPECT_EQ(r.status, 500) << r.body;
    const Json j = Api::Parse(r);
    EXPECT_EQ(j["message"], "Internal error");
    EXPECT_EQ(j["why"], c.why);
  }
}

// ExpectWorldIntact checks that the organisation holds exactly what it held before storage
// failed: nothing created, revoked or decided since.
void ExpectWorldIntact(const Api& api, const World& w, bool identityOnly = false) {
  // Counts match Populate: one agent, two tokens, one session, one task.
  EXPECT_EQ(api.Get("/v1/agents", w.op)["agents"].size(), 1u);
  EXPECT_EQ(api.Get("/v1/tokens", w.op)["tokens"].size(), 2u);
  EXPECT_EQ(api.Get("/v1/sessions", w.op)["sessions"].size(), 1u);
  EXPECT_EQ(api.Get("/v1/tasks", w.op)["tasks"].size(), 1u);
  if (identityOnly) return;
  EXPECT_EQ(api.Get("/v1/credentials/" + w.grant, w.op)["revoked"], false);
  EXPECT_EQ(api.Get("/v1/delegations/" + w.delegation, w.op)["Delegation"]["revoked"], false);
  // Exactly the one pending approval; the failed write_file call must not have added a second.
  EXPECT_EQ(api.Get("/v1/approvals", w.op)["approvals"].size(), 1u);
  EXPECT_EQ(api.Get("/v1/approvals/" + w.approval, w.op)["Status"], "pending");
  // No receipts: the failed read_file call must not have appended one.
  EXPECT_EQ(api.ReceiptIDs(w.op).size(), 0u);
  EXPECT_EQ(api.Do("GET", "/v1/receipts/verify", w.op).body, R"({"verified":true})");
}

// ExpectWorking checks that changes are stored again, without a restart.
void ExpectWorking(const Api& api, const World& w, bool identityOnly = false) {
  // Same key as the failed creation. A 201 rather than a 200 replay shows the store accepts writes
  // again.
  HttpAnswer session = api.Do("POST", "/v1/sessions", w.agentSecret, R"({"environment":"dev"})",
                              {{"Idempotency-Key", "failed-session"}});
  EXPECT_EQ(session.status, 201) << session.body;
  if (identityOnly) return;
  EXPECT_EQ(api.Get("/v1/sessions/" + std::string(Api::Parse(session)["id"]),
                    w.agentSecret)["environment"],
            "dev");
  // Revoking the grant and deciding the approval now succeed, and the revocation reads back.
  EXPECT_EQ(api.Do("POST", "/v1/credentials/" + w.grant + "/revoke", w.op).status, 200);
  EXPECT_EQ(api.Get("/v1/credentials/" + w.grant, w.op)["revoked"], true);
  EXPECT_EQ(api.Do("POST", "/v1/approvals/" + w.approval + "/grant", w.op).status, 200);
}

// Installs a statement-level trigger raising on INSERT or UPDATE on every table in the current
// schema, so writes of those kinds fail while reads still work. Dropping the function with CASCADE
// removes all the triggers.
constexpr char kRefuseWrites[] = R"(
CREATE FUNCTION refuse_writes() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN RAISE EXCEPTION 'writes refused'; END $$;
DO $$ DECLARE t text; BEGIN
  FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = current_schema() LOOP
    EXECUTE format('CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON %I'
                   ' FOR EACH STATEMENT EXECUTE FUNCTION refuse_writes()', t);
  END LOOP;
END $$;
)";

// Answers "" on success, otherwise the connect or script error text.
std::string Script(const std::string& dsn, const std::string& sql) {
  auto c = Conn::Connect(dsn);
  if (!c) return "connect: " + c.error();
  auto r = (*c)->ExecScript(sql);
  return r ? "" : r.error();
}

TEST_F(PgServeTest, RefusedWritesAnswer500AndLoseNothing) {
  std::string why;
  auto upstream = testsupport::McpUpstream::Start(&why);
  ASSERT_NE(upstream, nullptr) << why;
  auto sp = Serve(dsn());
  ASSERT_NE(sp, nullptr);
  const Api api{sp->port};
  const World w = Populate(api, Secret(*sp), upstream->URL());
  ASSERT_FALSE(HasFailure());

  // From here on, writes fail inside PostgreSQL while the server keeps its connection.
  ASSERT_EQ(Script(dsn(), kRefuseWrites), "");
  // Authenticating still works: a last-use stamp that cannot be written is only logged.
  EXPECT_EQ(api.Do("GET", "/v1/agents", w.op).status, 200);
  ExpectEveryChangeFails(api, w);
  // CASCADE drops the triggers along with the function, restoring writes without touching the
  // server.
  ASSERT_EQ(Script(dsn(), "DROP FUNCTION refuse_writes() CASCADE"), "");
  ExpectWorldIntact(api, w);
  ExpectWorking(api, w);
  sp->child->Kill();
  // The unwritable last-use stamps must have been logged on stderr.
  EXPECT_NE(sp->child->Err().find("stamping last use failed"), std::string::npos);
}

TEST(PgServeRestartTest, StoppedDatabaseAnswers500NotUnauthorizedAndRecovers) {
  if (!testsupport::RequireServer()) return;
  auto pg = testsupport::ScratchServer::Start();
  ASSERT_TRUE(pg.has_value()) << pg.error();
  auto sp = Serve((*pg)->dsn());
  ASSERT_NE(sp, nullptr);
  const Api api{sp->port};
  const std::string op = Secret(*sp);
  HttpAnswer created = api.DoJSON("POST", "/v1/agents", op, Json{{"implementation", "bot"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string secret = Api::Parse(created)["secret"];

  ASSERT_TRUE((*pg)->Stop().has_value());
  // Both the operator's and the agent's secret: with the database stopped, authentication must
  // answer 500, not 401. The session id does not exist, and the check fails before any lookup.
  for (const std::string& who : {op, secret}) {
    HttpAnswer r = api.Do("GET", "/v1/sessions/sess_none", who);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(Api::Parse(r)["why"], "store: authenticate failed");
  }
  ASSERT_TRUE((*pg)->Resume().has_value());

  // Thirty session creations at once while the database is stopped at once and started again:
  // each answers 201 or 500, and every session answered 201 is there afterwards.
  constexpr int kCreations = 30;
  std::vector<HttpAnswer> answers(kCreations);
  std::atomic<int> ready{0};
  // Threads wait on go until all thirty are started. Then the main thread releases them and at
  // once stops and resumes the database, so requests land before, during and after the outage.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreations; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      auto r = HttpDo(sp->port, "POST", "/v1/sessions",
                      {{"Authorization", "Bearer " + secret},
                       {"Idempotency-Key", "burst-" + std::to_string(i)}},
                      R"({"environment":"dev"})");
      // Each thread writes only its own slot, so answers needs no lock.
      if (r) answers[i] = *r;
    });
  }
  while (ready < kCreations) std::this_thread::yield();
  go = true;
  ASSERT_TRUE((*pg)->Stop().has_value());
  ASSERT_TRUE((*pg)->Resume().has_value());
  for (auto& t : threads) t.join();

  int stored = 0;
  for (int i = 0; i < kCreations; ++i) {
    SCOPED_TRACE(i);
    const HttpAnswer& a = answers[i];
    ASSERT_TRUE(a.status == 201 || a.status == 500) << a.status << " " << a.body;
    // Only sessions answered 201 must exist afterwards; a 500 promises nothing either way.
    if (a.status != 201) continue;
    ++stored;
    const std::string id = Api::Parse(a)["id"];
    EXPECT_EQ(api.Get("/v1/sessions/" + id, secret)["id"], id);
  }
  // A creation cut off between its commit and its answer may exist without having been
  // answered 201; the other way round never.
  EXPECT_GE(api.Get("/v1/sessions", op)["sessions"].size(), static_cast<size_t>(stored));
  EXPECT_TRUE(sp->child->Running());
}

TEST(FileServeTest, LostDataDirectoryAnswers500AndLosesNothing) {
  namespace fs = std::filesystem;
  std::string why;
  auto upstream = testsupport::McpUpstream::Start(&why);
  ASSERT_NE(upstream, nullptr) << why;
  // mkdtemp replaces the XXXXXX suffix in place and creates the directory.
  std::string tmpl = (fs::temp_directory_path() / "vellicor-serve-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  // The data directory sits under root so it can be moved aside and back within root.
  const std::string dir = root + "/data";
  // File store mode: the store directory comes from VELLICOR_DATA_DIR.
  auto sp = ServeWith({{"VELLICOR_DATA_DIR", dir}});
  ASSERT_NE(sp, nullptr);
  const Api api{sp->port};
  const World w = Populate(api, Secret(*sp), upstream->URL());
  ASSERT_FALSE(HasFailure());

  // The directory is replaced by a regular file: nothing can be created in it, by root either.
  fs::rename(dir, root + "/moved");
  {
    // Creates an empty regular file at the data directory's path; the stream closes at the end of
    // the scope.
    std::ofstream(dir) << "";
  }
  // Only the first five cases, since the file store keeps identity records alone.
  ExpectEveryChangeFails(api, w, true);
  // Removes the blocking file and puts the original directory back in place.
  fs::remove(dir);
  fs::rename(root + "/moved", dir);
  ExpectWorldIntact(api, w, true);

  // What the server answered is what a new server reads from the file.
  sp->child->Kill();
  auto again = ServeWith({{"VELLICOR_DATA_DIR", dir}});
  ASSERT_NE(again, nullptr);
  const Api next{again->port};
  ExpectWorldIntact(next, w, true);
  ExpectWorking(next, w, true);
  std::vector<std::string> entries;
  // Only the store file and its lock may remain, so the failed writes left no other file behind.
  for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"store.json", "store.lock"}));
  again->child->Kill();
  fs::remove_all(root);
}

}  // namespace
}  // namespace vellicor::store
