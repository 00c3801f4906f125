// The sign-in client against a loopback provider, with its clock injected: the login window,
// token expiry with its leeway, key quality, provider failures, logins sealed for the browser
// that started them and single redemption of a state under concurrency.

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

// Passed in every Config; it must appear percent-encoded in both the login address and the token
// form.
constexpr char kRedirect[] = "https://vellicor.example/v1/sso/callback";

// Returns the first value for name, or "" when it is absent, so a missing parameter compares as
// empty instead of failing.
std::string QueryValue(std::string_view query, std::string_view name) {
  for (const auto& [k, v] : ParseQuery(query)) {
    if (k == name) return v;
  }
  return "";
}

// Each test gets a fresh provider and a client whose clock reads now_, a shared atomic count of
// seconds that tests move to step across the login window and token expiry.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    provider_ = OidcProvider::Start(&why);
    ASSERT_NE(provider_, nullptr) << why;
    // The clock starts at the real current second, so tokens the provider dates by its own clock
    // are valid at first.
    now_ = std::make_shared<std::atomic<int64_t>>(base::NowUTC().sec);
    client_ = NewClient(provider_->Issuer());
  }

  // Every client built here reads the same now_, so moving it moves all of them; a null http
  // leaves the transport to the client.
  std::shared_ptr<Client> NewClient(const std::string& issuer,
                                    std::shared_ptr<const net::HttpClient> http = nullptr) {
    Config cfg;
    cfg.Issuer = issuer;
    cfg.ClientID = "vellicor";
    cfg.RedirectURL = kRedirect;
    cfg.HTTP = std::move(http);
    // The lambda keeps its own reference to the counter, so the clock stays valid for as long as
    // the client holds the function.
    auto now = now_;
    // Sub-second fields are zero, so the client sees whole seconds only.
    return Client::New(cfg, [now] { return base::Time{now->load(), 0, 0}; });
  }

  // Started is a login the provider has answered: its state, the code and the sealed login
  // the browser keeps.
  struct Started {
    std::string state, code, login;
  };

  // Login starts a login and lets the provider answer it.
  Started Login(Client& c) {
    auto start = c.LoginURL();
    EXPECT_TRUE(start.has_value()) << (start ? "" : start.error());
    // Returns an empty Started once the failure is recorded; the Exchange that follows is then
    // refused.
    if (!start) return {};
    const std::string q = provider_->Authorize(start->URL);
    EXPECT_EQ(QueryValue(q, "state"), start->State);
    return {start->State, QueryValue(q, "code"), start->Login};
  }

  // Runs one whole login: start it, let the provider answer, then exchange the code with the
  // sealed login.
  base::Expected<Claims, Refusal> SignIn(Client& c) {
    auto [state, code, login] = Login(c);
    return c.Exchange(login, state, code);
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
  // The parameters come out sorted by name.
  EXPECT_EQ(names,
            (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method",
                                      "nonce", "redirect_uri", "response_type", "scope", "state"}));
  // The redirect address is fully percent-encoded, and the spaces in scope become "+".
  EXPECT_NE(start->URL.find("&redirect_uri=https%3A%2F%2Fvellicor.example%2Fv1%2Fsso%2Fcallback&"
                            "response_type=code&scope=openid+email+profile&state="),
            std::string::npos)
      << start->URL;
  // 43 characters is the unpadded base64url length of a 32-byte digest: 32 bytes are 256 bits, and
  // 256/6 rounded up is 43.
  EXPECT_EQ(QueryValue(start->URL, "code_challenge").size(), 43u);
  EXPECT_EQ(QueryValue(start->URL, "nonce").size(), 32u);
  EXPECT_EQ(start->State.size(), 32u);
  EXPECT_EQ(QueryValue(start->URL, "state"), start->State);

  // The provider checks the PKCE verifier, the redirect address and the code before it answers.
  const std::string q = provider_->Authorize(start->URL);
  auto claims = client_->Exchange(start->Login, start->State, QueryValue(q, "code"));
  ASSERT_TRUE(claims.has_value()) << claims.error().Reason;
  EXPECT_EQ(claims->Subject, "user-1");
  EXPECT_EQ(claims->Email, "ada@example.com");
  EXPECT_EQ(claims->Groups, std::vector<std::string>{"ops"});

  // The token form is also sorted by name, and no Authorization header is sent, so client_id in
  // the form is the client's only credential.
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

// An exchange exactly 600 s after the start succeeds and one at 601 s is refused, so the window's
// end is inclusive.
TEST_F(ClientTest, LoginWindowEndsAfterExactlyTenMinutes) {
  const int64_t start = now_->load();
  for (int64_t after : {600, 601}) {
    SCOPED_TRACE(after);
    // Resetting the clock each pass makes both logins start at the same second.
    now_->store(start);
    auto [state, code, login] = Login(*client_);
    now_->store(start + after);
    // Tokens are dated by the provider's own clock; keep them valid at the moved clock.
    provider_->SetTokenEdit([&](Json&, Json& c) { c["exp"] = start + after + 60; });
    auto claims = client_->Exchange(login, state, code);
    if (after == 600) {
      EXPECT_TRUE(claims.has_value()) << claims.error().Reason;
    } else {
      ASSERT_FALSE(claims.has_value());
      EXPECT_EQ(claims.error().Reason, "login expired");
    }
  }
}

// exp 30 s in the past is accepted and 31 s is refused; a missing exp, zero and INT64_MIN are
// refused and INT64_MAX is accepted, so the leeway comparison must hold at both ends of the int64
// range.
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
    // The edit captures row by reference; it is replaced before every SignIn, so it always reads
    // the current row.
    provider_->SetTokenEdit([&](Json&, Json& c) {
      if (row.exp) {
        c["exp"] = *row.exp;
      } else {
        c.erase("exp");
      }
    });
    auto claims = SignIn(*client_);
    if (*row.want == '\0') {
      EXPECT_TRUE(claims.has_value()) << claims.error().Reason;
    } else {
      ASSERT_FALSE(claims.has_value());
      EXPECT_EQ(claims.error().Reason, row.want);
    }
  }
}

TEST_F(ClientTest, WeakOrMalformedKeysNeverVerify) {
  // A 512-bit key lets the provider sign with a modulus under the 1024-bit floor.
  provider_->AddKey("short", 512);
  Json good = provider_->PublicJWK("key-1");
  struct Row {
    const char* name;
    std::function<Json()> keys;
    const char* signer;
    const char* want;
  };
  // Returns a copy of the JWK with one field replaced, leaving good untouched for the other rows.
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
    // The crafted set replaces the served key set, and the signer picks which provider key signs
    // the id token.
    provider_->SetBody(Endpoint::kJwks, protocol::Marshal(set));
    provider_->SetSigningKey(row.signer);
    auto claims = SignIn(*client_);
    ASSERT_FALSE(claims.has_value());
    EXPECT_EQ(claims.error().Reason, row.want);
  }
}

TEST_F(ClientTest, ProviderFailures) {
  struct Row {
    const char* name;
    Endpoint endpoint;
    int status;
    std::optional<std::string> body;
    // provider_error is the error code from the token answer's JSON, cut to kMaxProviderErrorLog
    // characters, or empty when the body carries none.
    std::string want;  // prefix of the error
    std::string provider_error;
  };
  const std::string long_code(500, 'x');
  const std::vector<Row> rows = {
      {"token refused", Endpoint::kToken, 400, std::nullopt, "token status 400", ""},
      {"token refused with a code", Endpoint::kToken, 401,
       R"({"error":"invalid_client","error_description":"no"})", "token status 401",
       "invalid_client"},
      {"token refused with a long code", Endpoint::kToken, 400,
       R"({"error":")" + long_code + R"("})", "token status 400",
       long_code.substr(0, kMaxProviderErrorLog)},
      {"token refused in HTML", Endpoint::kToken, 502, "<html>", "token status 502", ""},
      {"no id_token", Endpoint::kToken, 200, R"({"access_token":"x"})", "no id_token in response",
       ""},
      {"id_token not text", Endpoint::kToken, 200, R"({"id_token":5})", "token decode: ", ""},
      {"token answer not JSON", Endpoint::kToken, 200, "<html>", "token decode: ", ""},
      {"key set refused", Endpoint::kJwks, 503, std::nullopt, "jwks status 503", ""},
      {"key set not JSON", Endpoint::kJwks, 200, "[1,2", "jwks decode: ", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    provider_->SetStatus(row.endpoint, row.status);
    provider_->SetBody(row.endpoint, row.body);
    auto claims = SignIn(*client_);
    ASSERT_FALSE(claims.has_value());
    EXPECT_TRUE(claims.error().Reason.starts_with(row.want)) << claims.error().Reason;
    EXPECT_EQ(claims.error().ProviderError, row.provider_error);
    // Status 0 and no body restore normal answers, so the next row fails only on its own endpoint.
    provider_->SetStatus(row.endpoint, 0);
    provider_->SetBody(row.endpoint, std::nullopt);
  }

  // A provider slower than the client's time-out is a transport failure. The time-out bounds
  // discovery too, so it leaves room for a loaded machine there.
  net::HttpClient::Options o;
  o.timeout = std::chrono::milliseconds(1500);
  auto impatient = NewClient(provider_->Issuer(), std::make_shared<net::HttpClient>(o));
  // The 6000 ms delay on the token endpoint is four times the 1500 ms time-out; discovery and the
  // key set are not delayed.
  provider_->SetDelay(Endpoint::kToken, std::chrono::milliseconds(6000));
  auto claims = SignIn(*impatient);
  ASSERT_FALSE(claims.has_value());
  EXPECT_TRUE(
      claims.error().Reason.starts_with("token: Post \"" + provider_->Base() + "/token\": "))
      << claims.error().Reason;
}

// After a failed discovery the next attempt fetches the document again, giving a count of 2, so
// the failure is not kept.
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

  // With the provider's issuer also ending in "/", the configured and published issuers match
  // exactly and sign-in succeeds.
  provider_->SetIssuer(provider_->Base() + "/");
  slashed = NewClient(provider_->Issuer());
  auto claims = SignIn(*slashed);
  EXPECT_TRUE(claims.has_value()) << claims.error().Reason;
  for (const auto& r : provider_->Requests(Endpoint::kDiscovery)) {
    EXPECT_EQ(r.path, "/.well-known/openid-configuration");
  }
}

// The client keeps no pending logins; each login travels sealed in the browser's value, and the
// client remembers only redeemed states.
TEST_F(ClientTest, LoginsAreHeldByTheBrowserAndRedeemedOnce) {
  const int64_t start = now_->load();
  const Started first = Login(*client_);
  // Logins started by anyone else hold nothing here, so none of them can push this one out.
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(client_->LoginURL().has_value());
  EXPECT_EQ(client_->RedeemedCount(), 0u);

  // Only the login this client sealed for the callback's state completes it.
  const Started second = Login(*client_);
  auto other_process = NewClient(provider_->Issuer());
  auto foreign = other_process->LoginURL();
  ASSERT_TRUE(foreign.has_value());
  std::string tampered = first.login;
  // The login starts with the state and one separator, so this index is the nonce's first
  // character; XOR 1 flips its low bit.
  tampered[first.state.size() + 1] ^= 1;  // the nonce
  // Rewrites the ten characters before the last '.', where the start time's seconds sit, with a
  // time 600 s later, while the seal after the dot stays the same.
  const std::string later = first.login.substr(0, first.login.rfind('.') - 10) +
                            std::to_string(start + 600) +
                            first.login.substr(first.login.rfind('.'));
  struct Row {
    const char* name;
    std::string login;
  };
  for (const Row& row :
       {Row{"no login", ""}, Row{"another login's", second.login},
        Row{"sealed by another process", foreign->Login}, Row{"nonce changed", tampered},
        Row{"start time moved", later}, Row{"not sealed at all", first.state}}) {
    SCOPED_TRACE(row.name);
    auto refused = client_->Exchange(row.login, first.state, first.code);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Reason, "unknown or reused state");
  }
  // No token request was made, so the sealed login is checked before any code is sent to the
  // provider.
  EXPECT_EQ(provider_->Count(Endpoint::kToken), 0u);
  auto done = client_->Exchange(first.login, first.state, first.code);
  EXPECT_TRUE(done.has_value()) << done.error().Reason;
  EXPECT_EQ(client_->RedeemedCount(), 1u);

  // A redeemed state is remembered until its login window closes, and no longer.
  auto again = client_->Exchange(first.login, first.state, first.code);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Reason, "unknown or reused state");
  // At 601 s the first login's window has closed; after a fresh login succeeds the count is still
  // 1, so the first state was dropped as the new one was added.
  now_->store(start + 601);
  // Keeps the fresh login's token valid at the moved clock.
  provider_->SetTokenEdit([&](Json&, Json& c) { c["exp"] = start + 700; });
  const Started fresh = Login(*client_);
  EXPECT_TRUE(client_->Exchange(fresh.login, fresh.state, fresh.code).has_value());
  EXPECT_EQ(client_->RedeemedCount(), 1u);
}

// Eight threads race to redeem one state; exactly one succeeds and the other seven get the reuse
// reason, so checking and marking a state happen as one step.
TEST_F(ClientTest, StateIsRedeemedOnce) {
  auto [state, code, login] = Login(*client_);
  std::atomic<int> ok{0}, reused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread captures its own copies of the strings, and shares client_ and the counters by
    // reference.
    threads.emplace_back([&, state = state, code = code, login = login] {
      auto claims = client_->Exchange(login, state, code);
      if (claims) {
        ++ok;
      } else if (claims.error().Reason == "unknown or reused state") {
        ++reused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(reused.load(), 7);
}

// The fixed expected ID pins how it is derived from issuer and subject, and OperatorFor puts that
// same ID into the identity next to the organization it is given.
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
