// The MCP lifecycle of registered servers: the lazy initialize and its notification, the session
// id and protocol version on later requests, a new session after the server ended the old one,
// plain JSON-RPC servers that refuse initialize, and event-stream answers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcp/fixture.h"
#include "protocol/json.h"

namespace vellicor::mcp::testing {
namespace {

using protocol::Json;

net::Response JsonAnswer(int status, std::string body) {
  net::Response resp;
  resp.status = status;
  resp.Set("Content-Type", "application/json");
  resp.body = std::move(body);
  return resp;
}

net::Response EventAnswer(std::string stream) {
  net::Response resp;
  resp.status = 200;
  resp.Set("Content-Type", "text/event-stream");
  resp.body = std::move(stream);
  return resp;
}

std::string Method(const std::string& body) {
  auto j = protocol::ParseJSON(body);
  return j && j->is_object() && (*j)["method"].is_string() ? (*j)["method"].get<std::string>() : "";
}

std::string MethodOf(const testsupport::McpUpstream::Received& r) { return Method(r.body); }

// StatefulServer answers like an MCP server with sessions: initialize opens session "sid-<n>"
// (as an event stream), the notification is accepted with 202, and any other request is
// answered with its own id when it carries the current session id, 404 when it carries another
// and 400 without one.
class StatefulServer {
 public:
  net::Response operator()(const net::Request& req) {
    auto body = protocol::ParseJSON(req.body);
    if (!body || !body->is_object()) return JsonAnswer(400, "{}");
    const Json& msg = *body;
    const std::string method = msg.value("method", "");
    if (method == "initialize") {
      if (init_delay.count() > 0) std::this_thread::sleep_for(init_delay);
      const std::string id = "sid-" + std::to_string(++sessions);
      SetCurrent(id);
      net::Response resp =
          EventAnswer("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + msg["id"].dump() +
                      ",\"result\":{\"protocolVersion\":\"2025-03-26\",\"capabilities\":{}}}\n\n");
      resp.Set("Mcp-Session-Id", id);
      return resp;
    }
    const std::string sid = net::HeaderValue(req.headers, "Mcp-Session-Id");
    if (sid.empty()) return JsonAnswer(400, R"({"error":"no session"})");
    if (sid != Current()) return JsonAnswer(404, R"({"error":"Session not found"})");
    if (method == "notifications/initialized") return JsonAnswer(202, "");
    return EventAnswer("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + msg["id"].dump() +
                       ",\"result\":{\"tools\":[]}}\n\n");
  }

  // SetCurrent replaces the session the server holds, ending the one a client holds.
  void SetCurrent(std::string id) {
    base::MutexLock l(&mu_);
    current_ = std::move(id);
  }
  std::string Current() {
    base::MutexLock l(&mu_);
    return current_;
  }

  std::atomic<int> sessions{0};
  std::chrono::milliseconds init_delay{0};

 private:
  base::Mutex mu_;
  std::string current_ GUARDED_BY(mu_);
};

class SessionTest : public McpTest {
 protected:
  base::Result<Refreshed> Refresh() {
    auto r = mcp_->Refresh(Operator(), "fs");
    if (!r) return std::unexpected(r.error().Text());
    return *r;
  }
};

TEST_F(SessionTest, InitializesOnceThenSendsSessionAndVersion) {
  auto server = std::make_shared<StatefulServer>();
  upstream_->SetReply([server](const net::Request& r) { return (*server)(r); });
  ASSERT_TRUE(Refresh());
  ASSERT_TRUE(Refresh());

  auto reqs = upstream_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(
      reqs[0].body,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
      R"("clientInfo":{"name":"vellicor","version":"0.2.1"},"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(reqs[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // One session takes one id per request in flight.
  EXPECT_EQ(reqs[2].body, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(reqs[3].body, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  EXPECT_EQ(reqs[0].Header("Mcp-Session-Id"), "");
  EXPECT_EQ(reqs[0].Header("MCP-Protocol-Version"), "");
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].Header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(reqs[i].Header("Authorization"), "Bearer up-token");
    if (i > 0) {
      EXPECT_EQ(reqs[i].Header("Mcp-Session-Id"), "sid-1");
      EXPECT_EQ(reqs[i].Header("MCP-Protocol-Version"), "2025-03-26");
    }
  }
  // The session id is the upstream's business only.
  auto list = mcp_->List(Operator());
  ASSERT_TRUE(list);
  EXPECT_EQ(Json((*list)[0].ToJSON()).dump().find("sid-"), std::string::npos);
}

TEST_F(SessionTest, ConcurrentFirstCallsInitializeOnce) {
  auto server = std::make_shared<StatefulServer>();
  // The first initialization stays open long enough for the other callers to queue behind it.
  server->init_delay = std::chrono::milliseconds(200);
  upstream_->SetReply([server](const net::Request& r) { return (*server)(r); });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { ok += Refresh().has_value() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(server->sessions.load(), 1);
  // Requests in flight together each carry an id of their own.
  std::set<std::string> ids;
  for (const auto& r : upstream_->Requests()) {
    if (MethodOf(r) == "tools/list") ids.insert(protocol::ParseJSON(r.body)->at("id").dump());
  }
  EXPECT_EQ(ids.size(), 8u);
}

TEST_F(SessionTest, EndedSessionIsOpenedAgainOnce) {
  auto server = std::make_shared<StatefulServer>();
  upstream_->SetReply([server](const net::Request& r) { return (*server)(r); });
  ASSERT_TRUE(Refresh());
  // The server forgets the session (a restart): the next call gets 404, initializes again and
  // is sent once more under the new session.
  server->SetCurrent("gone");
  upstream_->ClearRequests();
  auto again = Refresh();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(server->sessions.load(), 2);
  auto reqs = upstream_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(MethodOf(reqs[0]), "tools/list");
  EXPECT_EQ(reqs[0].Header("Mcp-Session-Id"), "sid-1");
  EXPECT_EQ(MethodOf(reqs[1]), "initialize");
  EXPECT_EQ(MethodOf(reqs[2]), "notifications/initialized");
  EXPECT_EQ(MethodOf(reqs[3]), "tools/list");
  EXPECT_EQ(reqs[3].Header("Mcp-Session-Id"), "sid-2");

  // A server that answers 404 to the retried request as well: the call fails, no third session.
  upstream_->SetReply([server](const net::Request& r) {
    auto resp = (*server)(r);
    if (Method(r.body) == "tools/list") {
      return JsonAnswer(404, "{}");
    }
    return resp;
  });
  auto failed = Refresh();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "upstream status 404");
  EXPECT_EQ(server->sessions.load(), 3);
}

TEST_F(SessionTest, ServersThatRefuseInitializeAreCalledPlain) {
  struct Case {
    const char* name;
    int status;
    const char* body;
  } cases[] = {
      {"JSON-RPC error", 200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"x"}})"},
      {"HTTP 400", 400, "{}"},
      {"HTTP 405", 405, ""},
      {"no MCP result", 200, R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mcp_->Register(FsServer()));  // a fresh record, lifecycle unknown
    upstream_->ClearRequests();
    upstream_->SetReply([&c](const net::Request& r) {
      if (r.body.find("\"initialize\"") != std::string::npos) return JsonAnswer(c.status, c.body);
      return testsupport::McpUpstream::DefaultReply(r);
    });
    ASSERT_TRUE(Refresh());
    ASSERT_TRUE(Refresh());
    auto reqs = upstream_->Requests();
    ASSERT_EQ(reqs.size(), 3u);  // one probe, then the two calls exactly as before
    EXPECT_EQ(MethodOf(reqs[0]), "initialize");
    for (size_t i = 1; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].body, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
      EXPECT_EQ(reqs[i].Header("Mcp-Session-Id"), "");
      EXPECT_EQ(reqs[i].Header("MCP-Protocol-Version"), "");
    }
  }
}

TEST_F(SessionTest, FailedInitializationFailsTheCallAndIsTriedAgain) {
  auto server = std::make_shared<StatefulServer>();
  std::atomic<bool> down{true};
  upstream_->SetReply([server, &down](const net::Request& r) {
    if (down) return JsonAnswer(503, "{}");
    return (*server)(r);
  });
  auto failed = Refresh();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "upstream status 503");
  EXPECT_EQ(upstream_->Count(), 1u);  // the call itself was never sent
  down = false;
  ASSERT_TRUE(Refresh());
  EXPECT_EQ(server->sessions.load(), 1);

  // Initialize answers the server gives that cannot be used fail the call as well.
  struct Case {
    const char* name;
    net::Response answer;
    const char* want;
  } cases[] = {
      {"bad session id",
       [] {
         auto r = JsonAnswer(200, R"({"id":1,"result":{"protocolVersion":"2025-06-18"}})");
         r.Set("Mcp-Session-Id", "two words");
         return r;
       }(),
       "upstream malformed (never success): initialize answer has an invalid Mcp-Session-Id"},
      {"not JSON", JsonAnswer(200, "<html>"), "upstream malformed (never success): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mcp_->Register(FsServer()));
    upstream_->SetReply([&c](const net::Request&) { return c.answer; });
    auto got = Refresh();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
    EXPECT_EQ(got.error().find("two words"), std::string::npos);
  }
}

TEST_F(SessionTest, EventStreamAnswers) {
  struct Case {
    const char* name;
    const char* stream;
    const char* want;  // the raw result, or the error text (prefix when it ends with ": ")
    bool ok;
  } cases[] = {
      {"one event", "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":1}}\n\n",
       R"({"a":1})", true},
      {"CRLF, comments, a notification first, split data",
       ": keep-alive\r\n\r\nevent: message\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\r\n\r\n"
       "data:{\"jsonrpc\":\"2.0\",\r\ndata: \"id\":1,\"result\":[1]}\r\n\r\n",
       "[1]", true},
      {"CR line ends", "data: {\"id\":1,\"result\":true}\r\r", "true", true},
      {"another id, other event types skipped",
       "data: {\"id\":2,\"result\":2}\n\nevent: ping\ndata: {\"id\":1,\"result\":3}\n\n"
       "data: {\"id\":1,\"result\":1}\n\n",
       "1", true},
      {"error response", "data: {\"id\":1,\"error\":{\"code\":-3,\"message\":\"nope\"}}\n\n",
       "upstream error -3: nope", false},
      {"null result", "data: {\"id\":1,\"result\":null}\n\n", "upstream empty result", false},
      {"stream ends mid-event", "data: {\"id\":1,\"result\":1}\n",
       "upstream malformed (never success): event stream ended without a JSON-RPC response", false},
      {"empty stream", "",
       "upstream malformed (never success): event stream ended without a JSON-RPC response", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_->SetReply([&c](const net::Request&) {
      net::Response r = EventAnswer(c.stream);
      r.Set("Content-Type", "Text/Event-Stream; charset=utf-8");
      return r;
    });
    auto got = mcp_->CallUpstream(FsServer(), "tools/call", Json::object());
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
    EXPECT_EQ(got ? *got : got.error(), c.want);
  }
}

}  // namespace
}  // namespace vellicor::mcp::testing
