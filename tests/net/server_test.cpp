#include "net/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/router.h"
#include "net/test_server.h"

namespace vellicor::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Conn is one client connection to the test server, speaking raw bytes out and parsed
// answers in.
class Conn {
 public:
  explicit Conn(int port) : sock_(ioc_) {
    sock_.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  void Send(std::string_view bytes) {
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()));
  }
  // TrySend is Send that reports a failed write (the server closed) instead of throwing.
  bool TrySend(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  // Read parses one answer; a HEAD answer has no body to wait for.
  http::response<http::string_body> Read(bool head = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.skip(head);
    http::read(sock_, buf_, p);
    return p.release();
  }
  // Closed reports whether the server has closed the connection (reads end of stream).
  bool Closed() {
    char c;
    boost::system::error_code ec;
    if (buf_.size() > 0) return false;
    sock_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof;
  }

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

std::string Get(std::string_view method, std::string_view target, std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
         std::string(extra) + "\r\n";
}

Response Echo(const Request& req) {
  Response r;
  r.Set("Content-Type", "text/plain");
  r.Set("X-Method", req.method);
  r.Set("X-Path", req.path);
  r.Set("X-Query", req.query);
  r.Set("X-Cut", req.body_cut ? "yes" : "no");
  r.Set("X-Remote-Set", req.remote.starts_with("127.0.0.1:") ? "yes" : "no");
  r.Set("X-Agent", req.Header("user-agent"));
  r.body = req.body;
  return r;
}

// Hold answers "/hold" only once released, so its connection stays under way with a complete
// head; every other path is echoed.
class Hold {
 public:
  net::Handler Serve() {
    return [this](const Request& req) {
      if (req.path == "/hold") {
        std::unique_lock lock(mu_);
        entered_ = true;
        cv_.notify_all();
        // Bounded, so a failed test still ends (the server stops before the Hold is gone).
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
      }
      return Echo(req);
    };
  }
  void AwaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(ServerTest, RequestFieldsAndStandardHeaders) {
  LoopbackServer srv(Echo);
  Conn c(srv.port());
  c.Send(Get("GET", "/p/a?x=1&y", "User-Agent: ua\r\n"));
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res["X-Method"], "GET");
  EXPECT_EQ(res["X-Path"], "/p/a");
  EXPECT_EQ(res["X-Query"], "x=1&y");
  EXPECT_EQ(res["X-Remote-Set"], "yes");
  EXPECT_EQ(res["X-Agent"], "ua");
  EXPECT_EQ(res["Content-Length"], "0");
  EXPECT_TRUE(res["Date"].ends_with(" GMT")) << res["Date"];

  // HEAD: headers with the length of the body, and no body on the wire.
  c.Send("HEAD /p HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  auto head = c.Read(/*head=*/true);
  EXPECT_EQ(head["Content-Length"], "3");
  c.Send(Get("GET", "/after-head"));
  EXPECT_EQ(c.Read()["X-Path"], "/after-head");
}

TEST(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  LoopbackServer srv(Echo);
  Conn c(srv.port());
  c.Send("PUT /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 100);
  c.Send("data");
  EXPECT_EQ(c.Read().body(), "data");
}

TEST(ServerTest, AnyMethodTokenReachesHandler) {
  LoopbackServer srv(Echo);
  Conn c(srv.port());
  for (const char* m : {"BREW", "PROPFIND", "get", "M-SEARCH"}) {
    SCOPED_TRACE(m);
    c.Send(Get(m, "/"));
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res["X-Method"], m);
  }
}

TEST(ServerTest, RouterThroughSocket) {
  Router router;
  ASSERT_TRUE(router.Handle("/v1/things/", Echo).has_value());
  LoopbackServer srv(router.AsHandler());
  Conn c(srv.port());
  c.Send(Get("GET", "/v1/nothing"));
  auto nf = c.Read();
  EXPECT_EQ(nf.result_int(), 404);
  EXPECT_EQ(nf.body(), "404 page not found\n");
  EXPECT_EQ(nf["X-Content-Type-Options"], "nosniff");
  c.Send(Get("GET", "/v1/things?q=2"));
  auto moved = c.Read();
  EXPECT_EQ(moved.result_int(), 301);
  EXPECT_EQ(moved["Location"], "/v1/things/?q=2");
}

TEST(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  std::mutex mu;
  std::set<std::string> remotes;
  int calls = 0;
  LoopbackServer srv([&](const Request& req) {
    std::lock_guard lock(mu);
    remotes.insert(req.remote);
    ++calls;
    return Echo(req);
  });
  Conn c(srv.port());
  for (int i = 0; i < 200; ++i) {
    std::string body = "n" + std::to_string(i);
    c.Send("POST /k HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    ASSERT_EQ(c.Read().body(), body);
  }
  // Pipelined requests are answered in order.
  c.Send(Get("GET", "/one") + Get("GET", "/two"));
  EXPECT_EQ(c.Read()["X-Path"], "/one");
  EXPECT_EQ(c.Read()["X-Path"], "/two");
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, 202);
  EXPECT_EQ(remotes.size(), 1u);
}

TEST(ServerTest, ConnectionsAreServedConcurrently) {
  // Each handler waits until all of them have started: only concurrent serving lets the
  // requests finish. The wait is bounded so a regression fails instead of hanging.
  constexpr int kConns = 6;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  LoopbackServer srv([&](const Request& req) {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    bool all = cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kConns; });
    return PlainText(all ? 200 : 503, "done");
  });
  std::vector<std::thread> clients;
  std::vector<int> status(kConns);
  for (int i = 0; i < kConns; ++i) {
    clients.emplace_back([&, i] {
      Conn c(srv.port());
      c.Send(Get("GET", "/wait"));
      status[i] = c.Read().result_int();
    });
  }
  for (auto& t : clients) t.join();
  for (int s : status) EXPECT_EQ(s, 200);
}

TEST(ServerTest, BodyIsCutAtCapAndClientStillGetsAnswer) {
  constexpr size_t kCap = 1024;
  Server::Options opt;
  opt.max_body = kCap;
  LoopbackServer srv(
      [](const Request& req) {
        Response r = PlainText(200, std::to_string(req.body.size()));
        r.Set("X-Cut", req.body_cut ? "yes" : "no");
        r.Set("X-Intact", req.body == std::string(req.body.size(), 'b') ? "yes" : "no");
        return r;
      },
      opt);

  auto chunked = [](size_t n) {
    std::string out = "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Several chunks so the cap falls inside one.
    while (n > 0) {
      size_t k = std::min<size_t>(n, 300);
      char size[16];
      snprintf(size, sizeof size, "%zx", k);
      out += std::string(size) + "\r\n" + std::string(k, 'b') + "\r\n";
      n -= k;
    }
    return out + "0\r\n\r\n";
  };
  auto sized = [](size_t n) {
    return "POST /c HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'b');
  };
  struct Case {
    const char* name;
    std::string request;
    const char* seen;
    const char* cut;
  } cases[] = {
      {"empty", sized(0), "0", "no"},
      {"below cap", sized(kCap - 1), "1023", "no"},
      {"exactly cap", sized(kCap), "1024", "no"},
      {"cap plus one", sized(kCap + 1), "1024", "yes"},
      {"far over cap", sized(kCap + 300000), "1024", "yes"},
      {"chunked exactly cap", chunked(kCap), "1024", "no"},
      {"chunked cap plus one", chunked(kCap + 1), "1024", "yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.port());
    conn.Send(c.request);
    auto res = conn.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), std::string(c.seen) + "\n");
    EXPECT_EQ(res["X-Cut"], c.cut);
    EXPECT_EQ(res["X-Intact"], "yes");
    // The rest of a cut body was drained, so the connection goes on serving.
    conn.Send(sized(3));
    EXPECT_EQ(conn.Read().body(), "3\n");
  }
}

TEST(ServerTest, CutBodyBeyondDiscardBoundClosesAfterAnswer) {
  Server::Options opt;
  opt.max_body = 16;
  opt.max_discard = 64;
  LoopbackServer srv(
      [](const Request& req) { return PlainText(200, req.body_cut ? "cut" : "whole"); }, opt);
  Conn conn(srv.port());
  conn.Send("POST /c HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'z'));
  auto res = conn.Read();
  EXPECT_EQ(res.body(), "cut\n");
  EXPECT_FALSE(res.keep_alive());
}

TEST(ServerTest, HandlerFailureAnswers500AndConnectionSurvives) {
  LoopbackServer srv([](const Request& req) -> Response {
    if (req.path == "/throw") throw std::runtime_error("boom");
    if (req.path == "/throw-int") throw 42;
    if (req.path == "/bad-status") return Response{.status = 7000};
    return PlainText(200, "fine");
  });
  Conn c(srv.port());
  for (const char* path : {"/throw", "/throw-int", "/bad-status"}) {
    SCOPED_TRACE(path);
    c.Send(Get("GET", path));
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res.body(), "Internal Server Error\n");
  }
  c.Send(Get("GET", "/ok"));
  EXPECT_EQ(c.Read().body(), "fine\n");
}

TEST(ServerTest, MalformedRequestAnswered400AndHeaderInjectionNeutralised) {
  LoopbackServer srv([](const Request& req) {
    Response r = PlainText(200, "x");
    r.Set("X-Evil", "a\r\nSet-Cookie: injected");
    return r;
  });
  {
    Conn c(srv.port());
    c.Send("GET /x HTTP/1.1\r\nHost t\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_TRUE(c.Closed());
  }
  Conn c(srv.port());
  c.Send(Get("GET", "/x"));
  auto res = c.Read();
  EXPECT_EQ(res["Set-Cookie"], "");
  EXPECT_EQ(res["X-Evil"], "a  Set-Cookie: injected");
}

TEST(ServerTest, SlowAndIdleConnectionsCloseAtTheirTimeLimits) {
  using namespace std::chrono_literals;
  Server::Options opt;
  // Limits short enough for a quick test, long enough that a loaded machine still gets a
  // request that is sent at once answered within them.
  opt.head_time_limit = 1s;
  opt.body_time_limit = 1s;
  LoopbackServer srv(Echo, opt);
  struct Case {
    const char* name;
    std::string start;  // sent first; a whole request is answered before trickling
    std::string trickle;
  } cases[] = {
      {"idle after an answer", Get("GET", "/a"), ""},
      {"head trickled", "GET /a HTTP/1.1\r\n", "X-A: b\r\n"},
      {"body trickled", "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.port());
    conn.Send(c.start);
    if (c.start.ends_with("\r\n\r\n") && c.start.starts_with("GET")) {
      EXPECT_EQ(conn.Read().result_int(), 200);
    }
    // Keep sending (a byte of progress at a time) until the server has closed; a connection
    // that is never closed fails here rather than hanging.
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
      closed = !conn.TrySend(c.trickle.empty() ? "G" : c.trickle);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(closed);
  }
  // A body that arrives in full within its limit is served, however it was paced.
  Conn conn(srv.port());
  conn.Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab");
  std::this_thread::sleep_for(100ms);
  conn.Send("cd");
  auto res = conn.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "abcd");
}

TEST(ServerTest, AtTheCapTheConnectionWaitingLongestForAHeadMakesRoom) {
  using namespace std::chrono_literals;
  // "/hold" is answered only once released, so its connection stays under way with a
  // complete head.
  Hold hold;
  Server::Options opt;
  opt.max_connections = 4;
  opt.head_time_limit_under_pressure = 60s;
  LoopbackServer srv(hold.Serve(), opt);

  Conn handled(srv.port());
  handled.Send(Get("GET", "/hold"));
  hold.AwaitEntered();
  // The interim answer shows that the head has been read.
  Conn body(srv.port());
  body.Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_EQ(body.Read().result_int(), 100);
  body.Send("ab");
  // Two that wait for a head (one sent nothing, one part of a head), older first.
  Conn idle(srv.port());
  Conn partial(srv.port());
  partial.Send("GET /a HTTP/1.1\r\n");

  // Each newcomer closes the oldest waiter and is served.
  Conn third(srv.port());
  EXPECT_TRUE(idle.Closed());
  Conn fourth(srv.port());
  EXPECT_TRUE(partial.Closed());
  fourth.Send(Get("GET", "/b"));
  EXPECT_EQ(fourth.Read()["X-Path"], "/b");
  // The third now waits longest (the fourth is idle since its answer, which came later).
  Conn fifth(srv.port());
  EXPECT_TRUE(third.Closed());

  // Those whose heads were complete were never chosen.
  body.Send("cd");
  auto res = body.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "abcd");
  hold.Release();
  EXPECT_EQ(handled.Read()["X-Path"], "/hold");
}

TEST(ServerTest, AtTheCapWithEveryHeadCompleteTheNewcomerIsClosed) {
  Hold hold;
  Server::Options opt;
  opt.max_connections = 1;
  LoopbackServer srv(hold.Serve(), opt);
  Conn handled(srv.port());
  handled.Send(Get("GET", "/hold"));
  hold.AwaitEntered();
  Conn late(srv.port());
  EXPECT_TRUE(late.Closed());
  hold.Release();
  EXPECT_EQ(handled.Read()["X-Path"], "/hold");
}

TEST(ServerTest, UnderPressureHeadsMustArriveWithinTheShorterLimit) {
  using namespace std::chrono_literals;
  Server::Options opt;
  opt.max_connections = 8;
  opt.head_time_limit_under_pressure = 200ms;
  LoopbackServer srv(Echo, opt);
  // Below three quarters of the cap, an idle connection keeps the full head time limit.
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 5; ++i) conns.push_back(std::make_unique<Conn>(srv.port()));
  std::this_thread::sleep_for(600ms);
  for (auto& c : conns) EXPECT_TRUE(c->TrySend("G"));
  // The sixth brings the server to three quarters: every waiting head is then held to the
  // shorter limit, those that began waiting before included.
  Conn sixth(srv.port());
  for (auto& c : conns) EXPECT_TRUE(c->Closed());
  // With them gone the pressure is off, and the newest is served as ever.
  sixth.Send(Get("GET", "/a"));
  EXPECT_EQ(sixth.Read().result_int(), 200);
}

TEST(ServerTest, BodiesBeyondTheBufferedBoundWaitForEarlierOnes) {
  using namespace std::chrono_literals;
  Server::Options opt;
  opt.max_buffered_body = 64;
  std::mutex mu;
  std::vector<std::string> order;
  LoopbackServer srv(
      [&](const Request& req) {
        std::lock_guard lock(mu);
        order.push_back(req.path);
        return Echo(req);
      },
      opt);
  Conn first(srv.port());
  first.Send("POST /first HTTP/1.1\r\nHost: t\r\nContent-Length: 64\r\n\r\n" +
             std::string(10, 'a'));
  std::this_thread::sleep_for(100ms);
  // The budget is taken by the unfinished body: this one waits, even though it is complete.
  Conn second(srv.port());
  second.Send("POST /second HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n" +
              std::string(10, 'b'));
  std::this_thread::sleep_for(300ms);
  first.Send(std::string(54, 'a'));
  EXPECT_EQ(first.Read().body(), std::string(64, 'a'));
  EXPECT_EQ(second.Read().body(), std::string(10, 'b'));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"/first", "/second"}));
}

TEST(ServerTest, ListenAndStop) {
  Server s(Echo);
  EXPECT_FALSE(s.Listen("127.0.0.1").has_value());
  EXPECT_FALSE(s.Listen("127.0.0.1:99999").has_value());
  ASSERT_TRUE(s.Listen("127.0.0.1:0").has_value());
  EXPECT_GT(s.Port(), 0);
  EXPECT_FALSE(s.Listen("127.0.0.1:0").has_value());

  // A second server cannot take the same port.
  Server other(Echo);
  EXPECT_FALSE(other.Listen("127.0.0.1:" + std::to_string(s.Port())).has_value());

  // Stop ends Serve and open idle connections.
  std::thread t([&] { EXPECT_TRUE(s.Serve().has_value()); });
  Conn c(s.Port());
  c.Send(Get("GET", "/"));
  EXPECT_EQ(c.Read().result_int(), 200);
  s.Stop();
  t.join();
  EXPECT_TRUE(c.Closed());
}

}  // namespace
}  // namespace vellicor::net
