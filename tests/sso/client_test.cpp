// The sign-in client against a loopback provider, with its clock injected: the login window,
// token expiry with its leeway, key quality, provider failures, the bound on pending logins and
// single redemption of a state under concurrency.

#include "sso/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/time.h"
#include "support/oidc_provider.h"

namespace vellicor::sso {
namespace {

using protocol::Json;
using testsupport::OidcProvider;
using Endpoint = OidcProvider::Endpoint;

constexpr char kRedirect[] = "https://vellicor.example/v1/sso/callback";

std::string QueryValue(std::string_view query, std::string_view name) {
  for (const auto& [k, v] : ParseQuery(query)) {
    if (k == name) return v;
  }
  return "";
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    provider_ = OidcProvider::Start(&why);
    ASSERT_NE(provider_, nullptr) << why;
    now_ = std::make_shared<std::atomic<int64_t>>(base::NowUTC().sec);
    client_ = NewClient(provider_->Issuer());
  }

  std::shared_ptr<Client> NewClient(const std::string& issuer,
                                    std::shared_ptr<const net::HttpClient> http = nullptr) {
    Config cfg;
    cfg.Issuer = issuer;
    cfg.ClientID = "vellicor";
    cfg.RedirectURL = kRedirect;
    cfg.HTTP = std::move(http);
    auto c = Client::New(cfg);
    auto now = now_;
    c->SetClock([now] { return base::Time{now->load(), 0, 0}; });
    return c;
  }

  // Login starts a login and lets the provider answer it; returns {state, code}.
  std::pair<std::string, std::string> Login(Client& c) {
    auto start = c.LoginURL();
    EXPECT_TRUE(start.has_value()) << (start ? "" : start.error());
    if (!start) return {};
    const std::string q = provider_->Authorize(start->URL);
    EXPECT_EQ(QueryValue(q, "state"), start->State);
    return {start->State, QueryValue(q, "code")};
  }

  std::expected<Claims, std::string> SignIn(Client& c) {
    auto [state, code] = Login(c);
    return c.Exchange(state, code);
  }

  std::unique_ptr<OidcProvider> provider_;
  std::shared_ptr<std::atomic<int64_t>> now_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, LoginAddressAndTokenRequest) {
  auto start = client_->LoginURL();
  ASSERT_TRUE(start.has_value()) << start.error();
  const std::string prefix = provider_->Base() + "/authorize?";
  ASSERT_TRUE(start->URL.starts_with(prefix)) << start->URL;
  auto params = ParseQuery(start->URL.substr(prefix.size()));
  std::vector<std::string> names;
  for (const auto& p : params) names.push_back(p.first);
  EXPECT_EQ(names,
            (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method",
                                      "nonce", "redirect_uri", "response_type", "scope", "state"}));
  EXPECT_NE(start->URL.find("&redirect_uri=https%3A%2F%2Fvellicor.example%2Fv1%2Fsso%2Fcallback&"
                            "response_type=code&scope=openid+email+profile&state="),
            std::string::npos)
      << start->URL;
  EXPECT_EQ(QueryValue(start->URL, "code_challenge").size(), 43u);
  EXPECT_EQ(QueryValue(start->URL, "nonce").size(), 32u);
  EXPECT_EQ(start->State.size(), 32u);
  EXPECT_EQ(QueryValue(start->URL, "state"), start->State);

  // The provider checks the PKCE verifier, the redirect address and the code before it answers.
  const std::string q = provider_->Authorize(start->URL);
  auto claims = client_->Exchange(start->State, QueryValue(q, "code"));
  ASSERT_TRUE(claims.has_value()) << claims.error();
  EXPECT_EQ(claims->Subject, "user-1");
  EXPECT_EQ(claims->Email, "ada@example.com");
  EXPECT_EQ(claims->Groups, std::vector<std::string>{"ops"});

  auto token = provider_->Requests(Endpoint::kToken);
  ASSERT_EQ(token.size(), 1u);
  const std::string& form = token[0].body;
  EXPECT_TRUE(
      form.starts_with("client_id=vellicor&code=" + QueryValue(q, "code") + "&code_verifier="))
      << form;
  EXPECT_TRUE(
      form.ends_with("&grant_type=authorization_code&redirect_uri=https%3A%2F%2F"
                     "vellicor.example%2Fv1%2Fsso%2Fcallback"))
      << form;
  EXPECT_EQ(token[0].Header("Authorization"), "");

  // The discovery document is fetched once; the key set on every exchange.
  ASSERT_TRUE(SignIn(*client_).has_value());
  EXPECT_EQ(provider_->Count(Endpoint::kDiscovery), 1u);
  EXPECT_EQ(provider_->Count(Endpoint::kJwks), 2u);
}

TEST_F(ClientTest, LoginWindowEndsAfterExactlyTenMinutes) {
  const int64_t start = now_->load();
  for (int64_t after : {600, 601}) {
    SCOPED_TRACE(after);
    now_->store(start);
    auto [state, code] = Login(*client_);
    now_->store(start + after);
    // Tokens are dated by the provider's own clock; keep them valid at the moved clock.
    provider_->SetTokenEdit([&](Json&, Json& c) { c["exp"] = start + after + 60; });
    auto claims = client_->Exchange(state, code);
    if (after == 600) {
      EXPECT_TRUE(claims.has_value()) << claims.error();
    } else {
      ASSERT_FALSE(claims.has_value());
      EXPECT_EQ(claims.error(), "login expired");
    }
  }
}

TEST_F(ClientTest, ExpiryLeewayIsThirtySeconds) {
  const int64_t now = now_->load();
  struct Row {
    std::optional<int64_t> exp;
    const char* want;  // "" accepts
  };
  for (const Row& row :
       {Row{now - 30, ""}, Row{now - 31, "token expired"}, Row{std::nullopt, "token expired"},
        Row{0, "token expired"}, Row{INT64_MAX, ""}, Row{INT64_MIN, "token expired"}}) {
    SCOPED_TRACE(row.exp ? std::to_string(*row.exp) : "absent");
    provider_->SetTokenEdit([&](Json&, Json& c) {
      if (row.exp) {
        c["exp"] = *row.exp;
      } else {
        c.erase("exp");
      }
    });
    auto claims = SignIn(*client_);
    if (*row.want == '\0') {
      EXPECT_TRUE(claims.has_value()) << claims.error();
    } else {
      ASSERT_FALSE(claims.has_value());
      EXPECT_EQ(claims.error(), row.want);
    }
  }
}

TEST_F(ClientTest, WeakOrMalformedKeysNeverVerify) {
  provider_->AddKey("short", 512);
  Json good = provider_->PublicJWK("key-1");
  struct Row {
    const char* name;
    std::function<Json()> keys;
    const char* signer;
    const char* want;
  };
  auto with = [](Json k, const char* field, Json v) {
    k[field] = std::move(v);
    return k;
  };
  const std::vector<Row> rows = {
      {"modulus under 1024 bits", [&] { return Json::array({provider_->PublicJWK("short")}); },
       "short", "signature invalid"},
      {"exponent 1", [&] { return Json::array({with(good, "e", "AQ")}); }, "key-1",
       "signature invalid"},
      {"exponent above 2^31-1", [&] { return Json::array({with(good, "e", "gAAAAA")}); }, "key-1",
       "signature invalid"},
      {"n not base64url: key skipped",
       [&] { return Json::array({with(good, "n", "a+b/"), provider_->PublicJWK("short")}); },
       "key-1", "unknown key \"key-1\""},
      {"only non-RSA keys",
       [&] { return Json::array({with(good, "kty", "EC"), with(good, "kid", "")}); }, "key-1",
       "no RSA keys in JWKS"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json set = Json::object();
    set["keys"] = row.keys();
    provider_->SetBody(Endpoint::kJwks, protocol::Marshal(set));
    provider_->SetSigningKey(row.signer);
    auto claims = SignIn(*client_);
    ASSERT_FALSE(claims.has_value());
    EXPECT_EQ(claims.error(), row.want);
  }
}

TEST_F(ClientTest, ProviderFailures) {
  struct Row {
    const char* name;
    Endpoint endpoint;
    int status;
    std::optional<std::string> body;
    std::string want;  // prefix of the error
  };
  const std::vector<Row> rows = {
      {"token refused", Endpoint::kToken, 400, std::nullopt, "token status 400"},
      {"no id_token", Endpoint::kToken, 200, R"({"access_token":"x"})", "no id_token in response"},
      {"id_token not text", Endpoint::kToken, 200, R"({"id_token":5})", "token decode: "},
      {"token answer not JSON", Endpoint::kToken, 200, "<html>", "token decode: "},
      {"key set refused", Endpoint::kJwks, 503, std::nullopt, "jwks status 503"},
      {"key set not JSON", Endpoint::kJwks, 200, "[1,2", "jwks decode: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    provider_->SetStatus(row.endpoint, row.status);
    provider_->SetBody(row.endpoint, row.body);
    auto claims = SignIn(*client_);
    ASSERT_FALSE(claims.has_value());
    EXPECT_TRUE(claims.error().starts_with(row.want)) << claims.error();
    provider_->SetStatus(row.endpoint, 0);
    provider_->SetBody(row.endpoint, std::nullopt);
  }

  // A provider slower than the client's time-out is a transport failure. The time-out bounds
  // discovery too, so it leaves room for a loaded machine there.
  net::HttpClient::Options o;
  o.timeout = std::chrono::milliseconds(1500);
  auto impatient = NewClient(provider_->Issuer(), std::make_shared<net::HttpClient>(o));
  provider_->SetDelay(Endpoint::kToken, std::chrono::milliseconds(6000));
  auto claims = SignIn(*impatient);
  ASSERT_FALSE(claims.has_value());
  EXPECT_TRUE(claims.error().starts_with("token: Post \"" + provider_->Base() + "/token\": "))
      << claims.error();
}

TEST_F(ClientTest, FailedDiscoveryIsNotKept) {
  provider_->SetStatus(Endpoint::kDiscovery, 500);
  auto start = client_->LoginURL();
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error(), "discovery status 500");
  provider_->SetStatus(Endpoint::kDiscovery, 0);
  EXPECT_TRUE(SignIn(*client_).has_value());
  EXPECT_EQ(provider_->Count(Endpoint::kDiscovery), 2u);
}

TEST_F(ClientTest, IssuerWithTrailingSlash) {
  // The discovery address has one slash before ".well-known", and the document must name the
  // issuer exactly as configured.
  auto slashed = NewClient(provider_->Issuer() + "/");
  auto start = slashed->LoginURL();
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error(), "discovery document incomplete or issuer mismatch");

  provider_->SetIssuer(provider_->Base() + "/");
  slashed = NewClient(provider_->Issuer());
  auto claims = SignIn(*slashed);
  EXPECT_TRUE(claims.has_value()) << claims.error();
  for (const auto& r : provider_->Requests(Endpoint::kDiscovery)) {
    EXPECT_EQ(r.path, "/.well-known/openid-configuration");
  }
}

TEST_F(ClientTest, PendingLoginsStayBounded) {
  const int64_t start = now_->load();
  auto first = client_->LoginURL();
  ASSERT_TRUE(first.has_value());
  for (int i = 1; i < 20000; ++i) ASSERT_TRUE(client_->LoginURL().has_value());
  EXPECT_EQ(client_->PendingCount(), kMaxPending);
  // The oldest logins were dropped and answer like a restart would.
  auto dropped = client_->Exchange(first->State, "code");
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(), "unknown or reused state");

  // Logins past the window go as soon as another login is stored.
  now_->store(start + 601);
  ASSERT_TRUE(client_->LoginURL().has_value());
  EXPECT_EQ(client_->PendingCount(), 1u);
}

TEST_F(ClientTest, StateIsRedeemedOnce) {
  auto [state, code] = Login(*client_);
  std::atomic<int> ok{0}, reused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, state = state, code = code] {
      auto claims = client_->Exchange(state, code);
      if (claims) {
        ++ok;
      } else if (claims.error() == "unknown or reused state") {
        ++reused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(reused.load(), 7);
  auto never = client_->Exchange("never-issued", code);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error(), "unknown or reused state");
}

TEST(PrincipalIDTest, DerivedFromIssuerAndSubject) {
  EXPECT_EQ(PrincipalID("https://id.example.com", "user-1"),
            "prin_ed0ba6dcd5de257a787a0c626051497a");
  Claims c;
  c.Subject = "user-1";
  identity::Identity id = OperatorFor("https://id.example.com", "org_acme000001", c);
  EXPECT_EQ(id, (identity::Identity{"org_acme000001", "", true,
                                    "prin_ed0ba6dcd5de257a787a0c626051497a", ""}));
}

}  // namespace
}  // namespace vellicor::sso
