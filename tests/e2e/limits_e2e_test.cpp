// The real `vellicor serve` under hostile clients, over loopback: the connection cap, the head
// size cap, transfer codings, redirects that stay on this host, and floods of wrong secrets,
// which must never lock out the holder of a right one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/random.h"
#include "base/time.h"
#include "identity/file_store.h"
#include "identity/mem_store.h"
#include "identity/secrets.h"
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

TEST(LimitsE2E, AtTheConnectionCapTheLongestWaitingForAHeadMakesRoom) {
  auto sp = Serve({"-max-connections", "2"});
  ASSERT_NE(sp, nullptr);
  // One connection whose head is complete and whose body is still to come.
  auto body = Served(sp->port);
  ASSERT_TRUE(body);
  ASSERT_TRUE(body->SendRaw("POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n"
                            "Expect: 100-continue\r\n\r\n")
                  .has_value());
  auto interim = body->ReadAnswer();
  ASSERT_TRUE(interim.has_value()) << interim.error();
  ASSERT_EQ(interim->status, 100);
  auto idle = Served(sp->port);
  ASSERT_TRUE(idle);

  // A newcomer at the cap is served; the idle connection made room for it. The idle connection
  // waits for a head only once its thread is back at reading, a moment after its answer went
  // out; a newcomer arriving before that finds every head complete and is closed, so connect
  // until one is served.
  auto c = Served(sp->port);
  ASSERT_TRUE(c);
  EXPECT_EQ(Health(*idle), 0);

  // The connection with a complete head was left alone.
  ASSERT_TRUE(body->SendRaw("abcd").has_value());
  auto answered = body->ReadAnswer();
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(answered->status, 200);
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

// Secrets is an organisation written straight into a data directory: an operator, an agent
// with a key id and an agent with a legacy secret (none).
struct Secrets {
  std::string op;
  std::string agent;
  std::string legacy;
};

constexpr char kOrg[] = "org_limits0001";

Secrets WriteStore(const std::string& dir) {
  auto op = identity::MintOperatorSecret();
  auto agent = identity::MintAgentSecret();
  auto tail = base::RandomHex(24);
  EXPECT_TRUE(op && agent && tail);
  if (!op || !agent || !tail) return {};
  const std::string legacy = "st_" + *tail;
  auto legacy_hash = identity::HashSecret(legacy);
  EXPECT_TRUE(legacy_hash.has_value());
  const base::Time now = base::Now();
  identity::MemSnapshot snap;
  snap.Operators[op->KeyID] = {op->KeyID, kOrg, "limits", op->Hash, now, {}, false};
  snap.Creds[agent->KeyID] = {agent->KeyID, kOrg, "agent_limits0001", agent->Hash, now, {}, false};
  snap.Creds["aaaaaaaaaaaa"] = {"aaaaaaaaaaaa", kOrg, "agent_limits0002", *legacy_hash, now, {},
                                false};
  std::ofstream(dir + "/store.json") << identity::EncodeStoreFile(snap);
  return {op->Secret, agent->Secret, legacy};
}

int Status(HttpConn& conn, const std::string& target, const testsupport::Headers& h) {
  auto a = conn.Do("GET", target, h);
  return a ? a->status : 0;
}

testsupport::Headers Bearer(const std::string& secret, const std::string& org = "") {
  testsupport::Headers h{{"Authorization", "Bearer " + secret}};
  if (!org.empty()) h.emplace_back("X-Org-ID", org);
  return h;
}

// Flood sends wrong secrets from threads, one connection each, until stopped, and tallies
// the answers by status.
class Flood {
 public:
  Flood(int port, int threads, std::function<testsupport::Headers(int, int)> headers,
        std::string target) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([=, this] {
        auto conn = HttpConn::Connect(port);
        if (!conn) return;
        for (int i = 0; !stop_ || i < 2; ++i) {
          auto a = (*conn)->Do("GET", target, headers(t, i));
          std::lock_guard lock(mu_);
          ++answers_[a ? a->status : 0];
          if (!a) return;
        }
      });
    }
  }
  ~Flood() { Stop(); }
  std::map<int, int> Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard lock(mu_);
    return answers_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::map<int, int> answers_;
};

class LimitsAuthE2E : public testing::Test {
 protected:
  void SetUp() override {
    secrets_ = WriteStore(dir_.path());
    sp_ = Serve({"-data-dir", dir_.path()});
    ASSERT_NE(sp_, nullptr);
    conn_ = Connect(sp_->port);
    ASSERT_TRUE(conn_);
  }

  TempDir dir_;
  Secrets secrets_;
  std::unique_ptr<testsupport::ServeProcess> sp_;
  std::unique_ptr<HttpConn> conn_;
};

TEST_F(LimitsAuthE2E, WrongSecretsUnderAKeyIDNeverLockOutItsHolder) {
  for (const std::string& secret : {secrets_.op, secrets_.agent}) {
    SCOPED_TRACE(secret.substr(0, 4));
    // Wrong secrets share the key id and the limiter's 32 bytes with the right one.
    auto wrong = [&](int i) { return secret.substr(0, 50) + std::to_string(100000 + i); };
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "before first use" : "after first use");
      for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(Status(*conn_, "/v1/policy", Bearer(wrong(i))), 401) << "attempt " << i + 1;
      }
      EXPECT_EQ(Status(*conn_, "/v1/policy", Bearer(secret)), 200);
    }
  }
}

TEST_F(LimitsAuthE2E, AttemptsPerSecretPrefixAreLimitedAt120) {
  // Unknown key ids cost no comparison: only the per-prefix limit answers them.
  const std::string prefix = "sto_000000000000_aaaaaaaaaaaaaaa";
  ASSERT_EQ(prefix.size(), 32u);
  for (int i = 0; i < 120; ++i) {
    ASSERT_EQ(Status(*conn_, "/v1/agents", Bearer(prefix + std::to_string(i))), 401)
        << "attempt " << i + 1;
  }
  auto refused = conn_->Do("GET", "/v1/agents", Bearer(prefix + "x"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 429);
  EXPECT_NE(refused->body.find(R"("code":"rate_limited","message":"Too many requests",)"
                               R"("why":"Too many requests; slow down and retry.")"),
            std::string::npos)
      << refused->body;
  // Another prefix has a count of its own.
  EXPECT_EQ(Status(*conn_, "/v1/agents", Bearer(secrets_.op)), 200);
}

TEST_F(LimitsAuthE2E, ConsoleFloodIsBoundedAndTheOperatorStillGetsIn) {
  const std::string op = secrets_.op;
  ASSERT_EQ(Status(*conn_, "/console/", {{"X-Operator-Token", op}}), 200);
  // Each wrong secret under the operator's key id needs a bcrypt comparison.
  Flood flood(
      sp_->port, 48,
      [&](int t, int i) {
        return Bearer(op.substr(0, 40) + "w" + std::to_string(t * 1000000 + i));
      },
      "/console/");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Status(*conn_, "/console/", {{"X-Operator-Token", op}}), 200) << "try " << i + 1;
    EXPECT_EQ(Status(*conn_, "/console/agents", Bearer(op)), 200) << "try " << i + 1;
  }
  auto answers = flood.Stop();
  int total = 0;
  for (const auto& [status, n] : answers) {
    EXPECT_TRUE(status == 403 || status == 429) << status;
    total += n;
  }
  // More wrong secrets arrived at once than the comparison turns take: some were turned away
  // without any comparison.
  EXPECT_GT(answers[429], 0) << "of " << total;
  // Once the flood is over, a wrong secret is compared and refused as ever.
  auto after = testsupport::HttpDo(sp_->port, "GET", "/console/", Bearer(op + "x"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 403);
}

TEST_F(LimitsAuthE2E, CachedAgentsGetInDuringAFloodUnderTheirOrganisation) {
  ASSERT_EQ(Status(*conn_, "/v1/policy", Bearer(secrets_.legacy, kOrg)), 200);
  ASSERT_EQ(Status(*conn_, "/v1/policy", Bearer(secrets_.agent)), 200);
  // Made-up legacy secrets naming the organisation, each compared with every agent's hash.
  Flood flood(
      sp_->port, 32,
      [](int t, int i) {
        return Bearer("st_made" + std::to_string(t) + "x" + std::to_string(i), kOrg);
      },
      "/v1/agents");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Status(*conn_, "/v1/policy", Bearer(secrets_.legacy, kOrg)), 200) << "try " << i + 1;
    EXPECT_EQ(Status(*conn_, "/v1/policy", Bearer(secrets_.agent)), 200) << "try " << i + 1;
  }
  for (const auto& [status, n] : flood.Stop()) {
    EXPECT_TRUE(status == 401 || status == 429) << status;
  }
}

}  // namespace
}  // namespace vellicor::e2e
