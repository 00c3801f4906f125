// The real `vellicor serve` under hostile clients, over loopback: the connection cap, the head
// size cap, transfer codings, redirects that stay on this host, and the limits on failed
// authentication.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/child_process.h"
#include "support/http_conn.h"
#include "support/serve_process.h"

namespace vellicor::e2e {
namespace {

using testsupport::HttpConn;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vellicor-limits-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<testsupport::ServeProcess> Serve(const std::vector<std::string>& args) {
  std::string why;
  auto sp = testsupport::ServeProcess::Start(args, {}, &why);
  EXPECT_NE(sp, nullptr) << why;
  return sp;
}

std::unique_ptr<HttpConn> Connect(int port) {
  auto c = HttpConn::Connect(port);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return c ? std::move(*c) : nullptr;
}

int Health(HttpConn& c) {
  auto a = c.Do("GET", "/health");
  return a ? a->status : 0;
}

// Served connects until a connection is served: a connection that just closed (the start-up
// probe's, say) holds its place under the cap until its thread has ended.
std::unique_ptr<HttpConn> Served(int port) {
  for (int i = 0; i < 100; ++i) {
    auto c = Connect(port);
    if (c && Health(*c) == 200) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

TEST(LimitsE2E, ConnectionCapRefusesTheNextAndServesAgainAfterOneCloses) {
  auto sp = Serve({"-max-connections", "2"});
  ASSERT_NE(sp, nullptr);
  auto a = Served(sp->port);
  auto b = Served(sp->port);
  ASSERT_TRUE(a && b);

  // The third is closed at once, and the two being served are unaffected.
  auto c = Connect(sp->port);
  ASSERT_TRUE(c);
  EXPECT_EQ(Health(*c), 0);
  EXPECT_EQ(Health(*a), 200);

  // Once one closes, a new connection is served (its thread may take a moment to end).
  a.reset();
  EXPECT_NE(Served(sp->port), nullptr);
  EXPECT_EQ(Health(*b), 200);
}

TEST(LimitsE2E, HeadsTransferCodingsAndRedirects) {
  auto sp = Serve({});
  ASSERT_NE(sp, nullptr);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string location;  // checked for 301
  } cases[] = {
      {"60 KiB field",
       "GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(60 << 10, 'a') + "\r\n\r\n", 200,
       ""},
      {"65 KiB field",
       "GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(65 << 10, 'a') + "\r\n\r\n", 431,
       ""},
      {"65 KiB in small fields",
       [] {
         std::string r = "GET /health HTTP/1.1\r\nHost: t\r\n";
         for (int i = 0; i < 65; ++i)
           r += "X-F" + std::to_string(i) + ": " + std::string(1024, 'a') + "\r\n";
         return r + "\r\n";
       }(),
       431, ""},
      {"gzip",
       "POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET /health "
       "HTTP/1.1\r\nHost: t\r\n\r\n",
       501, ""},
      {"gzip then chunked",
       "POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       ""},
      {"chunked twice",
       "POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400, ""},
      {"malformed chunk size",
       "POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       400, ""},
      {"chunked",
       "POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       200, ""},
      {"backslash host", "GET /./\\evil.example/ HTTP/1.1\r\nHost: t\r\n\r\n", 301,
       "/%5Cevil.example/"},
      {"doubled slash host", "GET /.//evil.example/ HTTP/1.1\r\nHost: t\r\n\r\n", 301,
       "/evil.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connect(sp->port);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->SendRaw(c.request).has_value());
    auto a = conn->ReadAnswer();
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->status, c.status);
    if (c.status == 301) EXPECT_EQ(a->Header("Location"), c.location);
    if (c.status >= 400) {
      // Refused requests end the connection: nothing after them is served.
      EXPECT_FALSE(conn->ReadAnswer().has_value());
    }
  }
}

TEST(LimitsE2E, FailedAuthenticationIsLimitedPerKeyIDAndPerLegacyOrganisation) {
  TempDir dir;
  auto r = testsupport::Run(
      {VELLICOR_BINARY, "bootstrap", "-org", "org_limits0001", "-data-dir", dir.path()},
      testsupport::VellicorEnv());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string op = r.out.substr(r.out.find('\n') + 1, 65);
  ASSERT_TRUE(op.starts_with("sto_")) << r.out;
  auto sp = Serve({"-data-dir", dir.path()});
  ASSERT_NE(sp, nullptr);
  auto conn = Connect(sp->port);
  ASSERT_TRUE(conn);
  auto call = [&](const std::string& secret, const std::string& org = "") {
    testsupport::Headers h{{"Authorization", "Bearer " + secret}};
    if (!org.empty()) h.emplace_back("X-Org-ID", org);
    auto a = conn->Do("GET", "/v1/agents", h);
    EXPECT_TRUE(a.has_value());
    return a ? *a : testsupport::HttpAnswer{};
  };
  const std::string why = "Too many failed authentication attempts for this key; retry later.";

  struct Case {
    const char* name;
    int failures;
    std::function<std::string(int)> secret;
    std::string org;
  } cases[] = {
      {"operator key id", 10, [&](int i) { return op.substr(0, 60) + std::to_string(10000 + i); },
       ""},
      {"legacy organisation", 20, [](int i) { return "st_made" + std::to_string(i); },
       "org_limits0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.failures; ++i) {
      ASSERT_EQ(call(c.secret(i), c.org).status, 401) << "attempt " << i + 1;
    }
    auto refused = call(c.secret(c.failures), c.org);
    EXPECT_EQ(refused.status, 429);
    EXPECT_NE(refused.body.find(why), std::string::npos) << refused.body;
  }
  // Other organisations' legacy secrets are not held back by this one's failures.
  EXPECT_EQ(call("st_made", "org_other00001").status, 401);
}

}  // namespace
}  // namespace vellicor::e2e
