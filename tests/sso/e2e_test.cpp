// Sign-in through the real `vellicor serve` and a loopback OpenID provider: the whole flow from
// login to a working operator secret in the console cookie, the client's credentials as the
// provider reads them, logins bound to the browser that started them, each verification
// refusal as the browser sees it and as the log records it, a store that refuses the new key,
// key withdrawal, and the start-up wiring.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "base/encoding.h"
#include "base/strings.h"
#include "protocol/json.h"
#include "sso/client.h"
#include "sso/handler.h"
#include "store/pg.h"
#include "support/child_process.h"
#include "support/http_conn.h"
#include "support/oidc_provider.h"
#include "support/pg_fixture.h"
#include "support/serve_process.h"

namespace vellicor::sso {
namespace {

using protocol::Json;
using testsupport::HttpAnswer;
using testsupport::OidcProvider;
using Endpoint = OidcProvider::Endpoint;

constexpr char kOrg[] = "org_acme000001";
constexpr char kRedirect[] = "https://vellicor.example/v1/sso/callback";

std::string QueryValue(std::string_view query, std::string_view name) {
  for (const auto& [k, v] : ParseQuery(query)) {
    if (k == name) return v;
  }
  return "";
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

class SignOn {
 public:
  SignOn(OidcProvider* provider, testsupport::EnvChanges env) : provider_(provider) {
    env["VELLICOR_OIDC_ISSUER"] = provider->Issuer();
    env["VELLICOR_ORG"] = kOrg;
    env["VELLICOR_OIDC_CLIENT_ID"] = "vellicor";
    env["VELLICOR_OIDC_REDIRECT"] = kRedirect;
    std::string why;
    serve_ = testsupport::ServeProcess::Start({}, env, &why);
    EXPECT_NE(serve_, nullptr) << why;
  }
  bool ok() const { return serve_ != nullptr; }
  int port() const { return serve_->port; }
  std::string Err() { return serve_->child->Err(); }
  // ErrWith returns the standard error once it holds needle (the log is read as the server
  // writes it, after the answer that the line is about may have arrived), or after 10 seconds.
  std::string ErrWith(std::string_view needle) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string err = Err();
    while (err.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      err = Err();
    }
    return err;
  }

  HttpAnswer Do(const std::string& target, testsupport::Headers headers = {}) {
    auto a = testsupport::HttpDo(serve_->port, "GET", target, headers);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error());
    return a ? *a : HttpAnswer{};
  }

  // Browser is what one browser keeps of a login: the query the provider redirects back with
  // and the login cookie the server set.
  struct Browser {
    std::string callback_query;
    std::string cookie;  // "vellicor_sso_login=..."

    testsupport::Headers Cookie() const { return {{"Cookie", cookie}}; }
  };

  // Login asks the server for the provider's address, keeping the login cookie as a browser
  // would, and lets the provider answer it.
  Browser Login() {
    HttpAnswer login = Do("/v1/sso/login");
    EXPECT_EQ(login.status, 302) << login.body;
    last_login_ = login.Header("Location");
    const std::string set = login.Header("Set-Cookie");
    EXPECT_TRUE(set.starts_with("vellicor_sso_login=")) << set;
    return {provider_->Authorize(last_login_), set.substr(0, set.find(';'))};
  }

  // Callback presents the provider's answer from browser b.
  HttpAnswer Callback(const Browser& b, testsupport::Headers headers = {}) {
    headers.emplace_back("Cookie", b.cookie);
    return Do("/v1/sso/callback?" + b.callback_query, std::move(headers));
  }

  HttpAnswer SignIn(testsupport::Headers headers = {}) {
    return Callback(Login(), std::move(headers));
  }

  const std::string& last_login() const { return last_login_; }

 private:
  OidcProvider* provider_;
  std::unique_ptr<testsupport::ServeProcess> serve_;
  std::string last_login_;
};

// ConsoleCookies returns the vellicor_console cookies an answer sets.
std::vector<std::string> ConsoleCookies(const HttpAnswer& a) {
  std::vector<std::string> out;
  for (const auto& [k, v] : a.headers) {
    if (base::EqualFoldASCII(k, "Set-Cookie") && v.starts_with("vellicor_console=")) {
      out.push_back(v);
    }
  }
  return out;
}

// Lines counts the log lines of err that contain text.
size_t Lines(const std::string& err, std::string_view text) {
  size_t n = 0;
  for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
  return n;
}

// SecretOf returns the operator secret of a vellicor_console cookie and checks its attributes.
std::string SecretOf(const HttpAnswer& a, bool secure) {
  const auto cookies = ConsoleCookies(a);
  EXPECT_EQ(cookies.size(), 1u);
  const std::string cookie = cookies.empty() ? "" : cookies[0];
  const std::string prefix = "vellicor_console=";
  EXPECT_TRUE(cookie.starts_with(prefix + "sto_")) << cookie;
  const size_t end = cookie.find(';');
  std::string attrs = cookie.substr(std::min(end, cookie.size()));
  EXPECT_EQ(attrs,
            std::string("; Path=/console; HttpOnly; SameSite=Lax") + (secure ? "; Secure" : ""));
  return cookie.substr(prefix.size(), end - prefix.size());
}

class SsoE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    provider_ = OidcProvider::Start(&why);
    ASSERT_NE(provider_, nullptr) << why;
  }
  std::unique_ptr<OidcProvider> provider_;
};

TEST_F(SsoE2E, SignInMintsAnOperatorKeyAndHandsItToTheConsole) {
  provider_->SetClient("vellicor", "s3cret:with colon");
  SignOn s(provider_.get(), {{"VELLICOR_OIDC_CLIENT_SECRET", "s3cret:with colon"}});
  ASSERT_TRUE(s.ok());

  HttpAnswer done = s.SignIn({{"X-Forwarded-Proto", "https"}});
  ASSERT_EQ(done.status, 302) << done.body;
  EXPECT_EQ(done.Header("Location"), "/console/");
  EXPECT_EQ(done.Header("Cache-Control"), "no-store");
  const std::string secret = SecretOf(done, /*secure=*/true);
  EXPECT_EQ(secret.size(), 65u);

  // The login address carries every parameter in order, and no URL carries the secret.
  const std::string& login = s.last_login();
  const std::string prefix = provider_->Base() + "/authorize?client_id=vellicor&code_challenge=";
  ASSERT_TRUE(login.starts_with(prefix)) << login;
  const std::string tail =
      "&code_challenge_method=S256&nonce=" + QueryValue(login, "nonce") +
      "&redirect_uri=https%3A%2F%2Fvellicor.example%2Fv1%2Fsso%2Fcallback&response_type=code"
      "&scope=openid+email+profile&state=" +
      QueryValue(login, "state");
  EXPECT_EQ(login.substr(prefix.size() + 43), tail);
  EXPECT_EQ(done.Header("Location").find("sto_"), std::string::npos);
  EXPECT_EQ(done.body.find("sto_"), std::string::npos);

  // The client authenticated with HTTP Basic and named itself in the form as well.
  auto token = provider_->Requests(Endpoint::kToken);
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].Header("Authorization"), "Basic dmVsbGljb3I6czNjcmV0JTNBd2l0aCtjb2xvbg==");
  EXPECT_TRUE(token[0].body.starts_with("client_id=vellicor&code=")) << token[0].body;

  // The secret is an operator key of the organisation named by the principal id; a second
  // sign-in of the same person adds a second key of the same name.
  HttpAnswer again = s.SignIn();
  ASSERT_EQ(again.status, 302) << again.body;
  EXPECT_NE(SecretOf(again, /*secure=*/false), secret);
  HttpAnswer keys = s.Do("/v1/tokens", {{"Authorization", "Bearer " + secret}});
  ASSERT_EQ(keys.status, 200) << keys.body;
  auto list = protocol::ParseJSON(keys.body);
  ASSERT_TRUE(list.has_value());
  const std::string principal = PrincipalID(provider_->Issuer(), "user-1");
  ASSERT_EQ((*list)["tokens"].size(), 2u) << keys.body;
  for (const auto& t : (*list)["tokens"]) EXPECT_EQ(t["Name"], principal);

  // The console opens with the cookie alone, as the browser sends it back.
  HttpAnswer console = s.Do("/console/", {{"Cookie", "vellicor_console=" + secret}});
  EXPECT_EQ(console.status, 200) << console.body;
  EXPECT_NE(console.body.find("<html"), std::string::npos);
  EXPECT_EQ(console.body.find(secret), std::string::npos);

  EXPECT_NE(s.Err().find("sso: oidc enabled\n"), std::string::npos) << s.Err();
  EXPECT_EQ(s.Err().find("s3cret"), std::string::npos);
}

TEST_F(SsoE2E, ClientSecretReachesTheProviderFormEncoded) {
  struct Row {
    std::string secret;
    std::string sent;  // the Basic credentials before base64
  };
  const std::vector<Row> rows = {
      {"q8Vw+Zr3/Lk0pT7x+YbN2uQ==", "vellicor:q8Vw%2BZr3%2FLk0pT7x%2BYbN2uQ%3D%3D"},
      {"Pct%zz-sec ret/=+", "vellicor:Pct%25zz-sec+ret%2F%3D%2B"},
      // Unreserved characters only: the same bytes as joining id and secret unencoded.
      {"Az09-._~unreserved", "vellicor:Az09-._~unreserved"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.secret);
    provider_ = nullptr;
    std::string why;
    provider_ = OidcProvider::Start(&why);
    ASSERT_NE(provider_, nullptr) << why;
    provider_->SetClient("vellicor", row.secret);
    SignOn s(provider_.get(), {{"VELLICOR_OIDC_CLIENT_SECRET", row.secret}});
    ASSERT_TRUE(s.ok());
    HttpAnswer done = s.SignIn();
    EXPECT_EQ(done.status, 302) << done.body;
    auto token = provider_->Requests(Endpoint::kToken);
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].Header("Authorization"), "Basic " + base::Base64Encode(row.sent));
  }
}

TEST_F(SsoE2E, ACallbackCompletesOnlyInTheBrowserThatStartedIt) {
  SignOn s(provider_.get(), {});
  ASSERT_TRUE(s.ok());
  const auto victim = s.Login();
  const auto attacker = s.Login();

  // Anyone may start logins; none of them pushes out one in progress.
  {
    auto conn = testsupport::HttpConn::Connect(s.port());
    ASSERT_TRUE(conn.has_value()) << conn.error();
    for (int i = 0; i < 20000; ++i) {
      auto a = (*conn)->Do("GET", "/v1/sso/login");
      ASSERT_TRUE(a.has_value() && a->status == 302) << i;
    }
  }

  // The attacker's provider answer presented by the victim's browser (with the victim's login
  // cookie, or with none), and the victim's presented without a login cookie, are refused and
  // mint nothing; the victim's login is still good afterwards.
  struct Row {
    const char* name;
    std::string query;
    testsupport::Headers headers;
  };
  const std::vector<Row> rows = {
      {"another browser's login cookie", attacker.callback_query, victim.Cookie()},
      {"no login cookie", attacker.callback_query, {}},
      {"own answer without the login cookie", victim.callback_query, {}},
      {"login cookie of another state", victim.callback_query, attacker.Cookie()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpAnswer a = s.Do("/v1/sso/callback?" + row.query, row.headers);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, "sso: unknown or reused state\n");
    EXPECT_EQ(ConsoleCookies(a), std::vector<std::string>{});
  }
  EXPECT_EQ(provider_->Count(Endpoint::kToken), 0u);

  HttpAnswer done = s.Callback(victim);
  ASSERT_EQ(done.status, 302) << done.body;
  const std::string secret = SecretOf(done, /*secure=*/false);
  // The callback clears the login cookie, and its state is spent.
  EXPECT_EQ(done.Count("Set-Cookie"), 2u);
  EXPECT_NE(std::find(done.headers.begin(), done.headers.end(),
                      std::pair<std::string, std::string>(
                          "Set-Cookie",
                          "vellicor_sso_login=; Path=/v1/sso/callback; Max-Age=0; HttpOnly; "
                          "SameSite=Lax")),
            done.headers.end());
  HttpAnswer replay = s.Callback(victim);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.body, "sso: unknown or reused state\n");
  EXPECT_EQ(ConsoleCookies(replay), std::vector<std::string>{});

  // One sign-in, one key.
  HttpAnswer keys = s.Do("/v1/tokens", {{"Authorization", "Bearer " + secret}});
  ASSERT_EQ(keys.status, 200) << keys.body;
  auto list = protocol::ParseJSON(keys.body);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)["tokens"].size(), 1u) << keys.body;
}

TEST_F(SsoE2E, RefusalsAreLoggedOnceWithoutSecrets) {
  provider_->SetClient("vellicor", "Sup3r-secret");
  SignOn s(provider_.get(), {{"VELLICOR_OIDC_CLIENT_SECRET", "Sup3r-secret"}});
  ASSERT_TRUE(s.ok());
  std::vector<std::string> secrets = {"Sup3r-secret"};
  auto keep = [&](const SignOn::Browser& b) {
    secrets.push_back(b.cookie.substr(b.cookie.find('=') + 1));
    secrets.push_back(QueryValue(b.callback_query, "code"));
    secrets.push_back(QueryValue(b.callback_query, "state"));
  };

  provider_->SetStatus(Endpoint::kToken, 401);
  provider_->SetBody(Endpoint::kToken, R"({"error":"invalid_client"})");
  const auto refused = s.Login();
  keep(refused);
  HttpAnswer a = s.Callback(refused);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "sso: token status 401\n");
  provider_->SetStatus(Endpoint::kToken, 0);
  provider_->SetBody(Endpoint::kToken, std::nullopt);

  const auto replayed = s.Login();
  keep(replayed);
  HttpAnswer ok = s.Callback(replayed);
  ASSERT_EQ(ok.status, 302) << ok.body;
  secrets.push_back(SecretOf(ok, /*secure=*/false));
  EXPECT_EQ(s.Callback(replayed).status, 401);
  EXPECT_EQ(s.Do("/v1/sso/callback?error=access_denied%0Aforged&state=x").status, 502);

  const std::string err = s.ErrWith("forged");
  EXPECT_EQ(
      Lines(err, "sso: callback refused: token status 401 (provider error \"invalid_client\")\n"),
      1u)
      << err;
  EXPECT_EQ(Lines(err, "sso: callback refused: unknown or reused state\n"), 1u) << err;
  EXPECT_EQ(Lines(err, "sso: callback refused: provider: \"access_denied\\nforged\"\n"), 1u) << err;
  EXPECT_EQ(Lines(err, "sso: callback refused: "), 3u) << err;
  for (const std::string& secret : secrets) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SsoE2E, CallbackRefusals) {
  provider_->AddKey("key-2");
  SignOn s(provider_.get(), {});
  ASSERT_TRUE(s.ok());

  using EditFn = OidcProvider::Edit;
  struct Row {
    const char* name;
    EditFn edit;
    std::string want;  // "" expects a sign-in
  };
  const std::vector<Row> rows = {
      {"wrong issuer", [](Json&, Json& c) { c["iss"] = "https://other.example"; },
       "sso: issuer mismatch"},
      {"audience of another client", [](Json&, Json& c) { c["aud"] = "other"; },
       "sso: audience mismatch"},
      {"audience list naming the client among others",
       [](Json&, Json& c) { c["aud"] = Json::array({"other", 7, "vellicor"}); }, ""},
      {"audience list without the client", [](Json&, Json& c) { c["aud"] = Json::array({"x"}); },
       "sso: audience mismatch"},
      {"audience as a number", [](Json&, Json& c) { c["aud"] = 42; }, "sso: audience mismatch"},
      {"another login's nonce", [](Json&, Json& c) { c["nonce"] = "replayed"; },
       "sso: nonce mismatch"},
      {"no nonce", [](Json&, Json& c) { c.erase("nonce"); }, "sso: nonce mismatch"},
      {"expired within the leeway", [](Json&, Json& c) { c["exp"] = Now() - 20; }, ""},
      {"expired beyond the leeway", [](Json&, Json& c) { c["exp"] = Now() - 40; },
       "sso: token expired"},
      {"alg none", [](Json& h, Json&) { h["alg"] = "none"; },
       "sso: unsupported alg \"none\" (RS256 only in v0)"},
      {"alg quoted with escapes", [](Json& h, Json&) { h["alg"] = "HS256\"\n"; },
       "sso: unsupported alg \"HS256\\\"\\n\" (RS256 only in v0)"},
      {"unknown key", [](Json& h, Json&) { h["kid"] = "ghost"; }, "sso: unknown key \"ghost\""},
      {"signed by another published key", [](Json& h, Json&) { h["kid"] = "key-2"; },
       "sso: signature invalid"},
      {"no subject", [](Json&, Json& c) { c["sub"] = ""; }, "sso: missing sub"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    provider_->SetTokenEdit(row.edit);
    HttpAnswer a = s.SignIn();
    if (row.want.empty()) {
      EXPECT_EQ(a.status, 302) << a.body;
      continue;
    }
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, row.want + "\n");
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(ConsoleCookies(a), std::vector<std::string>{});
  }
  provider_->SetTokenEdit(nullptr);

  // Only a state this process issued is good at all.
  HttpAnswer never = s.Do("/v1/sso/callback?state=never-issued&code=x");
  EXPECT_EQ(never.status, 401);
  EXPECT_EQ(never.body, "sso: unknown or reused state\n");
  HttpAnswer denied = s.Do("/v1/sso/callback?error=access_denied&state=x");
  EXPECT_EQ(denied.status, 502);
  EXPECT_EQ(denied.body, "provider: access_denied\n");

  // A key the provider withdraws is no longer trusted.
  provider_->Withdraw("key-1");
  HttpAnswer withdrawn = s.SignIn();
  EXPECT_EQ(withdrawn.status, 401);
  EXPECT_EQ(withdrawn.body, "sso: unknown key \"key-1\"\n");
  provider_->SetSigningKey("key-2");
  EXPECT_EQ(s.SignIn().status, 302);

  // A key set without RSA keys trusts nothing.
  provider_->SetBody(Endpoint::kJwks, R"({"keys":[{"kty":"EC","kid":"ec-1","crv":"P-256"}]})");
  HttpAnswer no_rsa = s.SignIn();
  EXPECT_EQ(no_rsa.status, 401);
  EXPECT_EQ(no_rsa.body, "sso: no RSA keys in JWKS\n");
}

TEST_F(SsoE2E, PublicClientIssuerWithSlashAndConsoleBaseWithQuery) {
  provider_->SetIssuer(provider_->Base() + "/");
  SignOn s(provider_.get(), {{"VELLICOR_CONSOLE_BASE", "/console/?view=keys&lang=en"}});
  ASSERT_TRUE(s.ok());
  HttpAnswer done = s.SignIn();
  ASSERT_EQ(done.status, 302) << done.body;
  EXPECT_EQ(done.Header("Location"), "/console/?lang=en&view=keys");
  SecretOf(done, /*secure=*/false);
  auto token = provider_->Requests(Endpoint::kToken);
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].Header("Authorization"), "");
  EXPECT_TRUE(token[0].body.starts_with("client_id=vellicor&")) << token[0].body;
  for (const auto& r : provider_->Requests(Endpoint::kDiscovery)) {
    EXPECT_EQ(r.path, "/.well-known/openid-configuration");
  }
}

TEST_F(SsoE2E, StartupWiring) {
  // Sign-on needs the organisation it mints operators for.
  auto r =
      testsupport::Run({VELLICOR_BINARY, "serve", "-addr", "127.0.0.1:0"},
                       testsupport::VellicorEnv({{"VELLICOR_OIDC_ISSUER", provider_->Issuer()}}),
                       VELLICOR_SOURCE_DIR);
  EXPECT_EQ(r.status, 1);
  auto lines = testsupport::StripLogPrefixes(r.err);
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_EQ(lines.back(), "VELLICOR_ORG is required with VELLICOR_OIDC_ISSUER (single-org v0)");

  // Without sign-on the paths are the API's own; a console base on another host is reported.
  std::string why;
  auto plain = testsupport::ServeProcess::Start({}, {}, &why);
  ASSERT_NE(plain, nullptr) << why;
  auto login = testsupport::HttpDo(plain->port, "GET", "/v1/sso/login");
  auto other = testsupport::HttpDo(plain->port, "GET", "/v1/sso/nothing");
  ASSERT_TRUE(login.has_value() && other.has_value());
  EXPECT_EQ(login->status, other->status);
  EXPECT_EQ(login->body, other->body);

  SignOn remote(provider_.get(), {{"VELLICOR_CONSOLE_BASE", "https://ops.example/console/"}});
  ASSERT_TRUE(remote.ok());
  HttpAnswer refused = remote.SignIn();
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "bad console base\n");
  EXPECT_NE(remote.Err().find("sso: console base \"https://ops.example/console/\" names a host"),
            std::string::npos)
      << remote.Err();
}

// A store that refuses the new key: the callback answers 500 naming the write and hands out no
// secret.
class SsoPgE2E : public testsupport::PgTest {};

TEST_F(SsoPgE2E, FailingStoreAnswers500WithoutACookie) {
  std::string why;
  auto provider = OidcProvider::Start(&why);
  ASSERT_NE(provider, nullptr) << why;
  SignOn s(provider.get(), {{"VELLICOR_DSN", dsn()}});
  ASSERT_TRUE(s.ok());
  auto conn = store::Conn::Connect(dsn());
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto refuse = (*conn)->ExecScript(R"(
CREATE FUNCTION refuse_writes() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN RAISE EXCEPTION 'writes refused'; END $$;
CREATE TRIGGER refuse BEFORE INSERT ON operator_tokens
  FOR EACH STATEMENT EXECUTE FUNCTION refuse_writes();
)");
  ASSERT_TRUE(refuse.has_value()) << refuse.error();

  HttpAnswer a = s.SignIn();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "store: put operator token failed\n");
  EXPECT_EQ(ConsoleCookies(a), std::vector<std::string>{});
  EXPECT_EQ(a.Header("Location"), "");
  const std::string err = s.ErrWith("sso: callback refused: store:");
  EXPECT_EQ(Lines(err, "sso: callback refused: store: put operator token failed\n"), 1u) << err;

  // Once the store takes writes again, sign-in works.
  auto restore = (*conn)->ExecScript("DROP FUNCTION refuse_writes() CASCADE");
  ASSERT_TRUE(restore.has_value()) << restore.error();
  EXPECT_EQ(s.SignIn().status, 302);
}

}  // namespace
}  // namespace vellicor::sso
