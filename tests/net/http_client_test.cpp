/*
 * Tests HttpClient against loopback servers that record what reaches them. Upstream answers by
 * path (echo, redirects, a self-redirect, a large body, a 500 and a handler that stalls), and each
 * test calls client.Do and checks both the returned answer or error text and the requests the
 * server saw. The cases cover redirect method and body rules, URL and address checks on every hop,
 * dropping credentials across hosts, redirect limits, body caps, timeouts, refused requests, proxy
 * choice from environment variables, and stopping early on an event stream. ScopedEnv sets and
 * restores the environment the proxy tests depend on.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/router.h"
#include "net/test_server.h"

namespace vellicor::net {
namespace {

// Upstream is a loopback server that records what reached it and answers by path.
class Upstream {
 public:
  // Every request the loopback server takes is routed to Serve on this object.
  Upstream() : server_([this](const Request& req) { return Serve(req); }) {}

  std::string url(std::string_view path) const { return server_.base() + std::string(path); }
  int port() const { return server_.port(); }
  // Returns a copy taken under the lock, so a test can inspect it while the server may still be
  // appending.
  std::vector<Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Release lets a handler stalled on "/stall" return.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // The request is recorded before any routing, so redirects, unknown paths and the stalled call
  // all show up in seen().
  Response Serve(const Request& req) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    const std::string& p = req.path;
    if (p == "/echo") {
      Response r;
      r.status = 201;
      r.Set("Content-Type", "application/json");
      r.Set("X-Method", req.method);
      r.Add("X-Multi", "1");
      r.Add("X-Multi", "2");
      r.body = req.body;
      return r;
    }
    if (p.starts_with("/redirect/")) {
      // /redirect/<status>/<rest of target>
      int status = std::stoi(p.substr(10, 3));
      // For "/redirect/302/echo", the three characters from index 10 give status 302 and the rest,
      // from index 13, is "/echo".
      std::string to = p.substr(13);
      if (to.starts_with("/http")) to.erase(0, 1);  // an absolute target
      if (!req.query.empty()) to += "?" + req.query;
      Response r;
      r.status = status;
      r.Set("Location", to);
      return r;
    }
    // Redirects to itself without end; the redirect-limit test counts how many times it is
    // reached.
    if (p == "/loop") {
      Response r;
      r.status = 302;
      r.Set("Location", "/loop");
      return r;
    }
    if (p == "/big") return PlainText(200, std::string(100, 'x'));
    if (p == "/status/500") return PlainText(500, "nope");
    // Waits on cv_ under mu_ until Release sets released_; Serve already dropped the lock it took
    // for recording.
    if (p == "/stall") {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
      return PlainText(200, "late");
    }
    return NotFound();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> seen_;
  bool released_ = false;
  LoopbackServer server_;  // last: stopped before the state above goes away
};

// A ten-second timeout bounds each call, so a hung case fails instead of blocking the run.
HttpClient::Options Fast() {
  HttpClient::Options o;
  o.timeout = std::chrono::seconds(10);
  return o;
}

TEST(HttpClientTest, PostsBodyAndHeadersAndReadsAnswer) {
  Upstream up;
  HttpClient client(Fast());
  auto res = client.Do("POST", up.url("/echo"),
                       {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}},
                       R"({"jsonrpc":"2.0"})");
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"jsonrpc":"2.0"})");
  EXPECT_EQ(res->Header("x-method"), "POST");
  EXPECT_EQ(res->Header("Content-Type"), "application/json");
  EXPECT_FALSE(res->truncated);
  int multi = 0;
  // EqualFold matches names case-insensitively; the two Add calls must arrive as two separate
  // header entries.
  for (const auto& [k, v] : res->headers) multi += EqualFold(k, "X-Multi");
  EXPECT_EQ(multi, 2);

  auto seen = up.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Expect"), "");

  // A status of 300 or more is an answer, not an error; the connection is reused.
  auto err = client.Do("GET", up.url("/status/500"), {}, "");
  ASSERT_TRUE(err.has_value()) << err.error();
  EXPECT_EQ(err->status, 500);
  // The same remote address on the server side shows the second request reused the first call's
  // connection.
  EXPECT_EQ(up.seen().back().remote, seen[0].remote);
}

TEST(HttpClientTest, RedirectMethodAndBodyRules) {
  Upstream up;
  HttpClient client(Fast());
  // 301, 302 and 303 turn POST into GET and drop the body, 303 does so for PUT as well, HEAD stays
  // HEAD, and 307 and 308 keep both method and body.
  struct Case {
    int status;
    const char* method;
    const char* want_method;
    const char* want_body;
  } cases[] = {
      {301, "POST", "GET", ""},       {302, "POST", "GET", ""},  {303, "POST", "GET", ""},
      {303, "PUT", "GET", ""},        {302, "HEAD", "HEAD", ""}, {307, "POST", "POST", "payload"},
      {308, "PUT", "PUT", "payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    std::string from = "/redirect/" + std::to_string(c.status) + "/echo";
    auto res = client.Do(c.method, up.url(from), {{"X-Keep", "k"}}, "payload");
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(res->status, 201);
    // res->url reports where the call ended up after following the redirect, not the URL it was
    // given.
    EXPECT_EQ(res->url, up.url("/echo"));
    auto last = up.seen().back();
    EXPECT_EQ(last.path, "/echo");
    EXPECT_EQ(last.method, c.want_method);
    EXPECT_EQ(last.body, c.want_body);
    EXPECT_EQ(last.Header("X-Keep"), "k");
  }
}

TEST(HttpClientTest, EveryTargetPassesTheCheck) {
  Upstream up;
  std::vector<std::string> checked;
  HttpClient::Options o = Fast();
  // Records every target path; only "/echo" is refused, so the first hop passes and the redirect
  // target fails.
  o.check_url = [&](const URL& u) -> std::expected<void, std::string> {
    checked.push_back(u.path());
    if (u.path() == "/echo") return std::unexpected("upstream resolves to a private address");
    return {};
  };
  HttpClient client(o);
  auto res = client.Do("POST", up.url("/redirect/302/echo"), {}, "x");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(),
            "Post \"" + up.url("/echo") + "\": upstream resolves to a private address");
  // Both hops were checked, in order, and only the first one was sent.
  EXPECT_EQ(checked, (std::vector<std::string>{"/redirect/302/echo", "/echo"}));
  // The refused target was never contacted.
  ASSERT_EQ(up.seen().size(), 1u);

  // A per-call check replaces the client's own; the first URL is checked too.
  auto refused = client.Do("GET", up.url("/echo"), {}, "",
                           [](const URL& u) -> std::expected<void, std::string> {
                             return std::unexpected("refused " + u.host());
                           });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().ends_with(": refused 127.0.0.1")) << refused.error();
  EXPECT_EQ(up.seen().size(), 1u);
}

TEST(HttpClientTest, CredentialsStayOnTheFirstHost) {
  Upstream up;
  HttpClient client(Fast());
  // Same host and port: the Authorization header follows the redirect.
  auto same = client.Do("GET", up.url("/redirect/302/echo"), {{"Authorization", "Bearer s"}}, "");
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(up.seen().back().Header("Authorization"), "Bearer s");
  // Another host: it does not.
  std::string elsewhere = "/redirect/302/http://localhost:" + std::to_string(up.port()) + "/echo";
  auto other =
      client.Do("GET", up.url(elsewhere),
                {{"Authorization", "Bearer s"}, {"Mcp-Session-Id", "sess-1"}, {"X-Keep", "k"}}, "");
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(up.seen().back().Header("Authorization"), "");
  EXPECT_EQ(up.seen().back().Header("Mcp-Session-Id"), "");
  EXPECT_EQ(up.seen().back().Header("X-Keep"), "k");
}

TEST(HttpClientTest, StopsAfterTooManyRedirects) {
  Upstream up;
  HttpClient client(Fast());
  auto res = client.Do("GET", up.url("/loop"), {}, "");
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().ends_with(": stopped after 10 redirects")) << res.error();
  // Eleven requests: the first plus ten followed redirects, after which the eleventh 302 ends the
  // call.
  EXPECT_EQ(up.seen().size(), 11u);

  HttpClient::Options none = Fast();
  // With no redirects allowed, the single request is sent and its 302 fails the call, so the count
  // moves from 11 to 12.
  none.max_redirects = 0;
  HttpClient strict(none);
  EXPECT_FALSE(strict.Do("GET", up.url("/loop"), {}, "").has_value());
  EXPECT_EQ(up.seen().size(), 12u);
}

TEST(HttpClientTest, ResponseBodyCappedNotAnError) {
  Upstream up;
  HttpClient::Options o = Fast();
  struct Case {
    size_t cap;
    size_t want;
    bool truncated;
  } cases[] = {{10, 10, true}, {101, 101, false}, {100, 100, true}, {1000, 101, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    o.max_response_bytes = c.cap;
    HttpClient client(o);
    auto res = client.Do("GET", up.url("/big"), {}, "");
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), c.want);
    EXPECT_EQ(res->truncated, c.truncated);
  }
}

TEST(HttpClientTest, TimeoutAndUnreachable) {
  Upstream up;
  HttpClient::Options o;
  o.timeout = std::chrono::milliseconds(200);
  HttpClient client(o);
  // The 200 ms timeout fires while the handler is stalled; Release afterwards lets that handler
  // return so the server can stop.
  auto slow = client.Do("POST", up.url("/stall"), {}, "{}");
  up.Release();
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().starts_with("Post \"" + up.url("/stall") + "\": ")) << slow.error();
  // "imed out" matches the message whether or not "Timed" is capitalised.
  EXPECT_NE(slow.error().find("imed out"), std::string::npos) << slow.error();

  // A port nobody listens on: take a free one and give it back.
  int port;
  {
    // Binding port 0 takes a free port; the acceptor closes at the end of the block, so nothing
    // listens there and the connection is refused.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto refused = client.Do("GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Get \"http://127.0.0.1:")) << refused.error();
}

TEST(HttpClientTest, RefusesBadRequestsBeforeConnecting) {
  Upstream up;
  HttpClient client(Fast());
  struct Case {
    const char* name;
    std::string method, url;
    HeaderList headers;
    const char* want;
  } cases[] = {
      {"scheme", "GET", "ftp://127.0.0.1/", {}, "unsupported protocol scheme \"ftp\""},
      {"no host", "GET", "http://", {}, "no Host in request URL"},
      {"unparsable", "GET", "not a url", {}, ""},
      {"header break",
       "GET",
       up.url("/echo"),
       {{"X-A", "v\r\nX-B: w"}},
       "invalid header field X-A"},
      {"method", "GE T", up.url("/echo"), {}, "invalid method GE T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Do(c.method, c.url, c.headers, "");
    ASSERT_FALSE(res.has_value());
    // An empty want is always found, so the "unparsable" case checks only that the call fails.
    EXPECT_NE(res.error().find(c.want), std::string::npos) << res.error();
  }
  // Each bad request was refused before any connection reached the server.
  EXPECT_TRUE(up.seen().empty());
}

// ScopedEnv sets environment variables for one test and restores them after.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      // The earlier value, or its absence, is saved before each set or unset so the destructor can
      // put it back.
      const char* old = std::getenv(k);
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v)
        setenv(k, v, 1);
      else
        unsetenv(k);
    }
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClientTest, ProxyFromEnvironmentButNeverForLoopback) {
  Upstream proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The lowercase variables and REQUEST_METHOD are cleared so that values already in the
  // environment do not change the outcome.
  ScopedEnv env({{"HTTP_PROXY", proxy_url.c_str()},
                 {"http_proxy", nullptr},
                 {"NO_PROXY", "direct.invalid"},
                 {"no_proxy", nullptr},
                 {"REQUEST_METHOD", nullptr}});
  HttpClient client(Fast());

  // A remote host goes through the proxy, which sees the absolute target.
  auto via = client.Do("POST", "http://upstream.invalid/echo", {}, "hi");
  ASSERT_TRUE(via.has_value()) << via.error();
  EXPECT_EQ(via->body, "hi");
  // The proxy's Upstream routes on the path "/echo" taken from the absolute target and echoes the
  // body back.
  EXPECT_EQ(proxy.seen().back().target, "http://upstream.invalid/echo");

  // Exempted hosts and loopback addresses are reached directly.
  EXPECT_FALSE(client.Do("GET", "http://direct.invalid/echo", {}, "").has_value());
  Upstream direct;
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto res =
        client.Do("GET", "http://" + host + ":" + std::to_string(direct.port()) + "/echo", {}, "");
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(direct.seen().back().target, "/echo");
  }
  // Only the upstream.invalid call went through the proxy.
  EXPECT_EQ(proxy.seen().size(), 1u);
}

// RefuseLoopback refuses 127.0.0.0/8 and ::1 as an address check, and records what it saw.
CheckAddress RefuseLoopback(std::vector<std::string>* seen) {
  // Every address passed to the check is recorded before the loopback test.
  return [seen](std::string_view ip) -> std::expected<void, std::string> {
    seen->emplace_back(ip);
    if (ip.starts_with("127.") || ip == "::1") return std::unexpected("private address");
    return {};
  };
}

TEST(HttpClientTest, AddressCheckAppliesToWhatANameResolvesTo) {
  Upstream up;
  std::vector<std::string> seen;
  HttpClient::Options o = Fast();
  o.check_address = RefuseLoopback(&seen);
  HttpClient client(o);
  // The name passes every URL check; the address it resolves to does not, and nothing is sent.
  const std::string port = std::to_string(up.port());
  auto refused = client.Do("POST", "http://localhost:" + port + "/echo", {}, "args");
  ASSERT_FALSE(refused.has_value());
  // No URL check is set, so localhost passes; it resolves to a loopback address, and the error
  // still names the URL.
  EXPECT_EQ(refused.error(), "Post \"http://localhost:" + port + "/echo\": private address");
  EXPECT_FALSE(seen.empty());
  EXPECT_TRUE(up.seen().empty());

  // A redirect to such a name is refused in the same way. The per-call check lets the first
  // hop through (its address is checked twice: before its socket opens and before its request
  // goes out) and refuses every address after it.
  int checks = 0;
  auto first_only = [&checks](std::string_view) -> std::expected<void, std::string> {
    if (++checks <= 2) return {};
    return std::unexpected("private address");
  };
  // The two nullptr arguments leave the per-call URL check and stop predicate unset; the seventh
  // argument is the per-call address check.
  auto detour = client.Do("POST", up.url("/redirect/307/http://localhost:" + port + "/echo"), {},
                          "args", nullptr, nullptr, first_only);
  ASSERT_FALSE(detour.has_value());
  EXPECT_EQ(detour.error(), "Post \"http://localhost:" + port + "/echo\": private address");
  // Only the redirect reached the server; its localhost target was refused before sending.
  ASSERT_EQ(up.seen().size(), 1u);
  EXPECT_EQ(up.seen()[0].path, "/redirect/307/http://localhost:" + port + "/echo");

  // A connection opened for a call without the check is checked again before it is reused.
  HttpClient shared(Fast());
  ASSERT_TRUE(shared.Do("GET", up.url("/echo"), {}, "").has_value());
  std::vector<std::string> reused;
  auto again = shared.Do("GET", up.url("/echo"), {}, "", nullptr, nullptr, RefuseLoopback(&reused));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().ends_with(": private address")) << again.error();
  // One request from the first test step plus this client's first call make two; the refused reuse
  // adds none.
  EXPECT_EQ(up.seen().size(), 2u);
}

TEST(HttpClientTest, AddressCheckLeavesProxiedCallsToTheProxy) {
  Upstream proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv env({{"HTTP_PROXY", proxy_url.c_str()},
                 {"http_proxy", nullptr},
                 {"NO_PROXY", "direct.invalid, .corp.example,10.0.0.0/8 [::2]"},
                 {"no_proxy", nullptr},
                 {"REQUEST_METHOD", nullptr}});
  std::vector<std::string> seen;
  HttpClient::Options o;
  o.timeout = std::chrono::seconds(1);  // exempted hosts are connected to directly, and fail
  o.check_address = RefuseLoopback(&seen);
  HttpClient client(o);
  // The proxy's own address is the operator's choice: not checked.
  auto via = client.Do("POST", "http://upstream.invalid/echo", {}, "hi");
  ASSERT_TRUE(via.has_value()) << via.error();
  EXPECT_TRUE(seen.empty());
  // Exempted hosts are reached directly (and fail to resolve here); others take the proxy.
  for (const char* host : {"direct.invalid", "a.corp.example", "corp.example", "10.1.2.3", "[::2]",
                           "other.invalid", "xcorp.example", "11.1.2.3"}) {
    SCOPED_TRACE(host);
    const size_t before = proxy.seen().size();
    (void)client.Do("GET", std::string("http://") + host + ":1/echo", {}, "");
    const bool exempt = std::string_view(host) != "other.invalid" &&
                        std::string_view(host) != "xcorp.example" &&
                        std::string_view(host) != "11.1.2.3";
    // Each call's result is ignored; only whether it added a request at the proxy matters.
    EXPECT_EQ(proxy.seen().size(), before + (exempt ? 0 : 1));
  }
}

// The sixth argument of Do is called with the headers and body read so far; returning true ends
// the read while the server still holds the connection open.
TEST(HttpClientTest, StopLeavesAStreamTheServerKeepsOpen) {
  // A server that answers with an event stream and then keeps the connection open.
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread server([&] {
    asio::ip::tcp::socket sock(ioc);
    acceptor.accept(sock);
    std::string request;
    char buf[4096];
    // Reads only up to the end of the request headers; the body "{}" is left unread.
    while (request.find("\r\n\r\n") == std::string::npos) {
      boost::system::error_code ec;
      const size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec) return;
      request.append(buf, n);
    }
    const std::string event = "data: first\n\ndata: second\n\n";
    char size[16];
    // The chunk size is written in hex, and no final zero-size chunk follows, so the body never
    // ends on its own.
    std::snprintf(size, sizeof size, "%zx", event.size());
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
        std::string(size) + "\r\n" + event + "\r\n";
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(answer), ec);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  });

  HttpClient::Options o;
  o.timeout = std::chrono::seconds(5);
  HttpClient client(o);
  auto res = client.Do("POST", "http://127.0.0.1:" + std::to_string(port) + "/", {}, "{}", nullptr,
                       [](const HeaderList&, std::string_view body) {
                         return body.find("first\n\n") != std::string_view::npos;
                       });
  {
    // done is set only after Do has returned, so the server keeps the connection open for the
    // whole call and then exits to be joined.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  server.join();
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->status, 200);
  // The stream must start with the first event; the stop check may already have returned true
  // before "second" arrived.
  EXPECT_TRUE(res->body.starts_with("data: first\n\n")) << res->body;
}

}  // namespace
}  // namespace vellicor::net
