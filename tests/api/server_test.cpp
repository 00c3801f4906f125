/*
 * Tests the request pipeline of the API server and its Core: parsing of the Bearer credential, the
 * refusal envelope and correlation id, the rate limit keyed by a secret's first 32 bytes, routing
 * outside the route table, and idempotent creation scoped by organisation, route and caller. It
 * also covers the body size cap over a real loopback socket and the answers given when stores
 * fail. Fixture tests go through ApiFixture's Call and advance the fixture clock mono_. Other
 * tests build a Core over a memory or failing store and call Auth or Idempotent directly. The
 * refusal bodies pinned here carry code, message, why, correlation_id and details in that order.
 */
#include "api/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.h"
#include "api/internal.h"
#include "net/http_client.h"
#include "net/test_server.h"
#include "re2/re2.h"
#include "support/failing_stores.h"
#include "support/must.h"

namespace vellicor::api {

using ::vellicor::testsupport::Must;
namespace {

using protocol::Json;

class ServerTest : public ApiFixture {};

TEST_F(ServerTest, PipelineRefusalsCarryTheEnvelopeAndCorrelationId) {
  // A secret with the sto_ prefix that no store issued.
  const std::string unknown = "sto_000000000000_" + std::string(48, '0');
  struct Case {
    const char* name;
    net::HeaderList headers;
    int status;
    const char* code;
    const char* message;
    const char* why;
  };
  const char* kMissing = "Pass Authorization: Bearer \\u003cagent or operator secret\\u003e.";
  const char* kInvalid = "Unknown, revoked, or mismatched credential.";
  // Only an exact "Bearer " prefix reaches credential lookup; a Basic scheme, lower-case bearer or
  // a bare "Bearer" count as missing credentials. After the prefix nothing is trimmed, so an empty
  // secret or one with a trailing blank fails as invalid. The lower-case "authorization" header
  // name is still found.
  const Case cases[] = {
      {"no header", {}, 401, "missing_credentials", "Unauthorized", kMissing},
      {"basic",
       {{"Authorization", "Basic dXNlcjpwdw=="}},
       401,
       "missing_credentials",
       "Unauthorized",
       kMissing},
      {"lower-case bearer",
       {{"Authorization", "bearer " + op_}},
       401,
       "missing_credentials",
       "Unauthorized",
       kMissing},
      {"bearer without blank",
       {{"Authorization", "Bearer"}},
       401,
       "missing_credentials",
       "Unauthorized",
       kMissing},
      {"empty secret",
       {{"Authorization", "Bearer "}},
       401,
       "invalid_credentials",
       "Unauthorized",
       kInvalid},
      {"unknown key",
       {{"authorization", "Bearer " + unknown}},
       401,
       "invalid_credentials",
       "Unauthorized",
       kInvalid},
      {"secret with trailing blank",
       {{"Authorization", "Bearer " + op_ + " "}},
       401,
       "invalid_credentials",
       "Unauthorized",
       kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::HeaderList h = c.headers;
    // The correlation id is sent under a lower-case header name and must come back as
    // X-Correlation-Id with the same value.
    h.emplace_back("x-correlation-id", "abc");
    auto r = Call("GET", "/v1/agents", "", "", h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("X-Correlation-Id"), "abc");
    EXPECT_EQ(r.body, std::string("{\"code\":\"") + c.code + "\",\"message\":\"" + c.message +
                          "\",\"why\":\"" + c.why +
                          "\",\"correlation_id\":\"abc\",\"details\":{}}");
  }
}

TEST_F(ServerTest, MintedCorrelationIdIsEchoedOnRefusalsAndSuccesses) {
  auto refused = Call("GET", "/v1/agents", "");
  const std::string corr = refused.Header("X-Correlation-Id");
  // Without a supplied id, one is minted in version 4 UUID form, with 4 starting the third group
  // and one of 8, 9, a or b starting the fourth. Even a 401 carries it.
  EXPECT_TRUE(
      RE2::FullMatch(corr, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << corr;
  EXPECT_EQ(Body(refused)["correlation_id"], corr);

  // A supplied id is echoed verbatim, blank included, on a 200. A later call without one gets a
  // fresh id unlike the first.
  auto ok = Call("GET", "/v1/agents", op_, "", {{"X-Correlation-Id", "given id"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("X-Correlation-Id"), "given id");
  auto other = Call("GET", "/v1/agents", op_);
  EXPECT_FALSE(other.Header("X-Correlation-Id").empty());
  EXPECT_NE(other.Header("X-Correlation-Id"), corr);
}

TEST_F(ServerTest, RateLimitCountsByFirst32BytesBeforeAuthentication) {
  // Secrets sharing their first 32 bytes share a bucket, valid or not. They carry no key id,
  // so no failure counter of a key id refuses them first.
  const std::string prefix = "sto_" + std::string(28, 'a');
  // Each secret is the same 32-byte prefix plus a varying suffix. The 120 calls all fail
  // authentication, yet each one counts against the shared bucket, so the 121st call gets 429
  // instead of 401.
  ASSERT_EQ(prefix.size(), 32u);
  for (int i = 0; i < 120; ++i) {
    auto r = Call("GET", "/v1/agents", prefix + std::to_string(i));
    ASSERT_EQ(r.status, 401) << i;
  }
  auto limited = Call("GET", "/v1/agents", prefix + "other");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(Body(limited)["code"], "rate_limited");
  EXPECT_EQ(Body(limited)["why"], "Too many requests; slow down and retry.");
  // The operator secret has different first 32 bytes, so its bucket is untouched.
  EXPECT_EQ(Call("GET", "/v1/agents", op_).status, 200) << "another key has its own bucket";

  // The bucket clears 60 seconds after the calls above. At 59 seconds the bare prefix is still
  // limited; one second later it reaches authentication again and gets 401.
  mono_ += std::chrono::seconds(59);
  EXPECT_EQ(Call("GET", "/v1/agents", prefix).status, 429);
  mono_ += std::chrono::seconds(1);
  EXPECT_EQ(Call("GET", "/v1/agents", prefix).status, 401);
}

TEST_F(ServerTest, RoutingOutsideTheTable) {
  // /health answers every method, even the unknown BREW, with 200 and no correlation id, so it is
  // answered outside the pipeline that mints ids.
  for (const char* method : {"GET", "POST", "DELETE", "BREW"}) {
    SCOPED_TRACE(method);
    auto r = Call(method, "/health", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("X-Correlation-Id"), "");
  }
  // An unknown path gets a plain-text 404 body with no correlation id.
  auto missing = Call("GET", "/v1/nothing", op_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Header("X-Correlation-Id"), "");

  // A doubled slash is answered with a 301 to the cleaned path, keeping the query string.
  auto unclean = Call("GET", "/v1//agents?x=1", op_);
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.Header("Location"), "/v1/agents?x=1");
}

TEST_F(ServerTest, IdempotentCreationReplaysPerOrganisationRouteAndCaller) {
  auto [agentID, agent] = NewAgent(op_);
  auto [otherID, other] = NewAgent(op_);
  const std::string body = R"({"environment":"dev"})";
  const net::HeaderList key = {{"Idempotency-Key", "k1"}};

  // The first use of a key answers 201 without the replay header.
  auto first = Call("POST", "/v1/sessions", agent, body, key);
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.Header("X-Idempotent-Replay"), "");
  // A replay with the same key answers 200 with the first body, even though this request's body
  // differs, and marks the answer as a replay. Only one session is stored.
  auto replay = Call("POST", "/v1/sessions", agent, R"({"environment":"other"})", key);
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, first.body);
  EXPECT_EQ(replay.Header("X-Idempotent-Replay"), "true");
  EXPECT_EQ(replay.Header("Content-Type"), "application/json");
  EXPECT_EQ(Must(store_.ListSessions(kOrg))->size(), 1u);

  // The same key from another caller, to another route, or in another organisation creates
  // anew rather than handing out the first record.
  auto byOther = Call("POST", "/v1/sessions", other, body, key);
  EXPECT_EQ(byOther.status, 201) << byOther.body;
  EXPECT_EQ(Body(byOther)["agent_id"], otherID);
  const std::string sid = Body(first)["id"].get<std::string>();
  auto task =
      Call("POST", "/v1/tasks", agent, R"({"session_id":")" + sid + R"(","title":"t"})", key);
  EXPECT_EQ(task.status, 201) << task.body;
  EXPECT_EQ(Body(task)["session_id"], sid);

  const std::string org2 = "org_bbbbbbbb";
  auto [agent2ID, agent2] = NewAgent(NewOperator(org2));
  // Another organisation's agent also creates anew. That leaves two sessions in kOrg (first and
  // byOther) and one in org2.
  EXPECT_EQ(Call("POST", "/v1/sessions", agent2, body, key).status, 201);
  EXPECT_EQ(Must(store_.ListSessions(kOrg))->size(), 2u);
  EXPECT_EQ(Must(store_.ListSessions(org2))->size(), 1u);
}

TEST_F(ServerTest, IdempotencyKeyIsTestedAfterTheBodyAndRefusalsStoreNothing) {
  auto [agentID, agent] = NewAgent(op_);
  // A malformed body is refused as "Invalid JSON." even without an Idempotency-Key, so the body is
  // parsed before the key is checked.
  auto malformed = Call("POST", "/v1/sessions", agent, "{", {});
  EXPECT_EQ(Body(malformed)["why"], "Invalid JSON.");
  // An empty header value and an absent header get the same refusal.
  const char* const keys[] = {"", nullptr};
  for (const char* k : keys) {
    net::HeaderList h;
    if (k) h.emplace_back("Idempotency-Key", k);
    auto r = Call("POST", "/v1/sessions", agent, R"({"environment":"dev"})", h);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Body(r)["why"], "Idempotency-Key header is required.");
  }

  // A refused creation leaves no record: the same key succeeds once the cause is gone.
  const net::HeaderList key = {{"Idempotency-Key", "retry"}};
  // The failed validation stores no replay record, so the same key "retry" later gives 201 instead
  // of replaying the 400. The refusal's correlation id matches its header.
  auto refused = Call("POST", "/v1/sessions", agent, R"({"environment":""})", key);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Body(refused)["why"], "environment is required.");
  EXPECT_EQ(Body(refused)["correlation_id"], refused.Header("X-Correlation-Id"));
  auto ok = Call("POST", "/v1/sessions", agent, R"({"environment":"dev"})", key);
  EXPECT_EQ(ok.status, 201) << ok.body;
}

TEST(IdempotentCreation, ConcurrentFirstUsesOfOneKeyCreateOnce) {
  identity::MemStore store;
  identity::Service svc(store);
  // This Core has no limiter and no HTTP layer; Idempotent is called directly with a hand-built
  // caller and request.
  Core core(&svc, &store, nullptr);
  const Caller caller{identity::Identity{"org_aaaaaaaa", "agent_x", false, "", "k1"}, "c"};
  net::Request req;
  req.headers = {{"Idempotency-Key", "race"}};

  // The first creation holds on until a second one starts or a bound passes; serialised
  // creations never start a second one, so the bound passes and the rest replay.
  constexpr int kThreads = 4;
  // started counts runs of create and is guarded by mu. Because the first run waits for a second
  // one, any overlap would push started above 1.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  auto create = [&]() -> std::expected<Json, base::Error> {
    std::unique_lock<std::mutex> lock(mu);
    const int n = ++started;
    cv.notify_all();
    // The first run waits at most 300 ms for another run to begin. When none begins, the wait
    // times out and it returns n = 1.
    if (n == 1) cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return started > 1; });
    return Json{{"n", n}};
  };
  std::vector<net::Response> answers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { answers[i] = core.Idempotent(req, caller, "/v1/sessions", create); });
  }
  for (auto& t : threads) t.join();

  // create ran exactly once. One answer is 201, the other three are 200 replays, and all four
  // carry {"n":1}.
  EXPECT_EQ(started, 1);
  int created = 0;
  for (const auto& a : answers) {
    SCOPED_TRACE(a.body);
    created += a.status == 201;
    EXPECT_TRUE(a.status == 201 || (a.status == 200 && a.Header("X-Idempotent-Replay") == "true"));
    EXPECT_EQ(a.body, R"({"n":1})");
  }
  EXPECT_EQ(created, 1);
}

// A store that cannot be read is never taken for a wrong secret; a last-use stamp that cannot
// be written lets the caller in.
TEST(StoreFailures, AuthenticationAnswers500AndIgnoresFailedStamps) {
  // FailingStores lets the test switch read, touch and idempotent-record faults on and off between
  // calls.
  testsupport::FailingStores store;
  identity::Service svc(store);
  Core core(&svc, &store, nullptr);
  auto op = identity::EnsureOperator(store, "org_aaaaaaaa", "prin_aaaaaaaa");
  ASSERT_TRUE(op.has_value());
  net::Request req;
  req.headers = {{"Authorization", "Bearer " + op->Secret}};

  // With reads failing, Auth refuses with 500 rather than 401, names the failing step in why, and
  // still mints a correlation id.
  store.faults.reads = true;
  auto refused = core.Auth(req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 500);
  auto body = protocol::ParseJSON(refused.error().body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["message"], "Internal error");
  EXPECT_EQ((*body)["why"], "store: authenticate failed");
  EXPECT_FALSE(refused.error().Header("X-Correlation-Id").empty());
  store.faults.reads = false;

  // With last-use writes failing, the operator is still let in.
  store.faults.touches = true;
  auto in = core.Auth(req);
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(in->id.Operator);
}

// A creation that was stored is answered created even when its replay record is not; a
// lookup of the records that fails creates nothing.
TEST(StoreFailures, IdempotentCreationsNeverAnswerCreatedForWhatWasNotStored) {
  testsupport::FailingStores store;
  identity::Service svc(store);
  Core core(&svc, &store, nullptr);
  const Caller caller{identity::Identity{"org_aaaaaaaa", "agent_x", false, "", "k1"}, "c"};
  net::Request req;
  req.headers = {{"Idempotency-Key", "k"}};
  int runs = 0;
  // runs counts the creations, so the test can show when create was skipped.
  auto create = [&]() -> std::expected<Json, base::Error> { return Json{{"n", ++runs}}; };

  store.faults.idempotent = true;
  // The creation runs and answers 201 although storing its replay record fails.
  EXPECT_EQ(core.Idempotent(req, caller, "/v1/sessions", create).status, 201);
  store.faults.idempotent = false;
  // Nothing recorded the first creation, so the retry creates again (and is recorded).
  net::Response again = core.Idempotent(req, caller, "/v1/sessions", create);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, R"({"n":2})");
  // The second creation was recorded, so a third call replays it with 200 and does not run create.
  EXPECT_EQ(core.Idempotent(req, caller, "/v1/sessions", create).status, 200);

  store.faults.reads = true;
  req.headers = {{"Idempotency-Key", "k2"}};
  // With reads failing, the record lookup for a new key fails with 500 before create is called, so
  // runs stays 2.
  net::Response failed = core.Idempotent(req, caller, "/v1/sessions", create);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(runs, 2);
}

TEST_F(ServerTest, BodyIsReadUpToTheCapOverTheWire) {
  // LoopbackServer serves the fixture server's handler over a socket, so the real body reader and
  // its cap are exercised.
  net::LoopbackServer http(server_.AsHandler());
  net::HttpClient client;
  const net::HeaderList auth = {{"Authorization", "Bearer " + op_}};
  // A body of exactly the cap decodes (the padding is a key the route ignores, as a key name
  // has a cap of its own); one more byte inside the text is cut off.
  const std::string frame = R"({"name":"ci","pad":""})";
  // frame is 22 bytes, so padding with kMaxBody - 22 letters makes a body of exactly kMaxBody that
  // still parses.
  const std::string exact =
      R"({"name":"ci","pad":")" + std::string(kMaxBody - frame.size(), 'a') + R"("})";
  ASSERT_EQ(exact.size(), kMaxBody);
  auto ok = client.Do("POST", http.base() + "/v1/tokens", auth, exact);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->status, 201);

  const std::string over =
      R"({"name":"ci","pad":")" + std::string(kMaxBody - frame.size() + 1, 'a') + R"("})";
  auto cut = client.Do("POST", http.base() + "/v1/tokens", auth, over);
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ(cut->status, 400);
  EXPECT_EQ(protocol::ParseJSON(cut->body).value()["why"], "Invalid JSON.");
  EXPECT_FALSE(cut->Header("X-Correlation-Id").empty());
}

TEST(ApiHelpers, WriteJSONRefusesUnencodableValues) {
  // NaN has no JSON form, so WriteJSON answers 500 with an empty body and no Content-Type.
  auto r = WriteJSON(200, Json{{"x", std::nan("")}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Type"), "");
}

TEST(ApiHelpers, AsIderrKeepsRecordsAndWrapsText) {
  // A structured error keeps its status, code, message and why and only gains the correlation id.
  // Plain text becomes a 500 "Internal error" with the text as its why.
  auto rec = AsIderr(base::Failure(base::NewError(409, "CONFLICT", "Conflict", "why", "")), "c1");
  EXPECT_EQ(rec, base::NewError(409, "CONFLICT", "Conflict", "why", "c1"));
  auto text = AsIderr(base::Failure(std::string("disk full")), "c2");
  EXPECT_EQ(text, base::NewError(500, "INVALID", "Internal error", "disk full", "c2"));
}

TEST(ApiHelpers, GuardsAnswer501UntilAttached) {
  identity::MemStore store;
  identity::Service svc(store);
  Core core(&svc, &store, nullptr);
  struct Case {
    // Each guard is a const member of Core taking the correlation id. It returns nothing on
    // success or a ready 501 response.
    base::Expected<void, net::Response> (Core::*guard)(std::string_view) const;
    const char* why;
  };
  const Case cases[] = {
      {&Core::NeedGateway, "Gateway not attached."},
      {&Core::NeedBroker, "Broker not attached."},
      {&Core::NeedMCP, "MCP gateway not attached."},
      {&Core::NeedDelegations, "Delegations not attached."},
      {&Core::NeedSigner, "Signer not attached."},
      {&Core::RequireBundle, "Policy bundle not attached."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A Core with nothing attached fails every listed guard. The "c" passed in appears as
    // correlation_id in the body.
    auto r = (core.*c.guard)("c");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 501);
    EXPECT_EQ(r.error().body,
              std::string(R"({"code":"INVALID","message":"Not implemented","why":")") + c.why +
                  R"(","correlation_id":"c","details":{}})");
  }
}

}  // namespace
}  // namespace vellicor::api
