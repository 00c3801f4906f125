// The sign-on routes in process: answers without a client, the provider's error, and how the
// callback hands the new secret to the console for each form of console address.

#include "sso/handler.h"

#include <gtest/gtest.h>

#include "identity/mem_store.h"
#include "identity/secrets.h"
#include "support/oidc_provider.h"

namespace vellicor::sso {
namespace {

using testsupport::OidcProvider;

// Cookies returns the Set-Cookie values of an answer that set the cookie name.
std::vector<std::string> Cookies(const net::Response& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (k == "Set-Cookie" && v.starts_with(std::string(name) + "=")) out.push_back(v);
  }
  return out;
}

net::Request Get(std::string target, net::HeaderList headers = {}) {
  net::Request r;
  r.method = "GET";
  r.target = std::move(target);
  const size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
  r.headers = std::move(headers);
  if (r.Header("Host").empty()) r.headers.emplace_back("Host", "vellicor.example:8080");
  return r;
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    provider_ = OidcProvider::Start(&why);
    ASSERT_NE(provider_, nullptr) << why;
    Config cfg;
    cfg.Issuer = provider_->Issuer();
    cfg.ClientID = "vellicor";
    cfg.RedirectURL = "http://vellicor.example:8080/v1/sso/callback";
    h_.Client = Client::New(cfg, base::SystemClock());
    h_.Store = &store_;
    h_.OrgID = "org_acme000001";
  }

  // SignIn signs in through the routes, the browser returning the login cookie, and returns
  // the callback's answer.
  net::Response SignIn(net::HeaderList headers = {}) {
    net::Router router;
    EXPECT_TRUE(h_.Routes(router).has_value());
    net::Response login = router.Serve(Get("/v1/sso/login", headers));
    EXPECT_EQ(login.status, 302);
    const std::string cookie = login.Header("Set-Cookie");
    headers.emplace_back("Cookie", cookie.substr(0, cookie.find(';')));
    const std::string q = provider_->Authorize(login.Header("Location"));
    return router.Serve(Get("/v1/sso/callback?" + q, std::move(headers)));
  }

  std::unique_ptr<OidcProvider> provider_;
  identity::MemStore store_;
  Handler h_;
};

TEST_F(HandlerTest, HandsTheSecretToTheConsoleByCookie) {
  struct Row {
    std::string base;
    net::HeaderList headers;
    std::string location;  // "" expects 500 "bad console base"
    std::string cookie_attrs;
  };
  const std::vector<Row> rows = {
      {"/console/", {}, "/console/", "; Path=/console; HttpOnly; SameSite=Lax"},
      {"",
       {{"X-Forwarded-Proto", "https"}},
       "/console/",
       "; Path=/console; HttpOnly; SameSite=Lax; Secure"},
      {"/console/?tab=keys&a=b+c&token=old",
       {},
       "/console/?a=b+c&tab=keys",
       "; Path=/console; HttpOnly; SameSite=Lax"},
      {"http://Vellicor.example:8080/console/#top",
       {},
       "http://Vellicor.example:8080/console/#top",
       "; Path=/console; HttpOnly; SameSite=Lax"},
      {"https://console.example/console/",
       {{"X-Forwarded-Host", "console.example"}},
       "https://console.example/console/",
       "; Path=/console; HttpOnly; SameSite=Lax"},
      {"https://console.example/console/", {}, "", ""},
      {"//elsewhere.example/console/", {}, "", ""},
      {"/con%zzsole/", {}, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base);
    h_.ConsoleBase = row.base;
    net::Response r = SignIn(row.headers);
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    // Whatever the outcome, the login cookie is cleared.
    const bool https = !row.headers.empty() && row.headers[0].first == "X-Forwarded-Proto";
    EXPECT_EQ(Cookies(r, kLoginCookie),
              std::vector<std::string>{
                  std::string("vellicor_sso_login=; Path=/v1/sso/callback; Max-Age=0; HttpOnly; "
                              "SameSite=Lax") +
                  (https ? "; Secure" : "")});
    if (row.location.empty()) {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, "bad console base\n");
      EXPECT_EQ(Cookies(r, kConsoleCookie), std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.Header("Location"), row.location);
    ASSERT_EQ(Cookies(r, kConsoleCookie).size(), 1u);
    const std::string cookie = Cookies(r, kConsoleCookie)[0];
    const std::string prefix = "vellicor_console=";
    ASSERT_TRUE(cookie.starts_with(prefix)) << cookie;
    const std::string secret = cookie.substr(prefix.size(), 65);
    EXPECT_EQ(cookie.substr(prefix.size() + secret.size()), row.cookie_attrs);
    auto found = identity::Authenticate(store_, secret, "");
    ASSERT_TRUE(found.has_value()) << found.error();
    const std::optional<identity::Identity>& who = *found;
    ASSERT_TRUE(who.has_value());
    EXPECT_TRUE(who->Operator);
    EXPECT_EQ(who->OrgID, "org_acme000001");
    EXPECT_EQ(who->Name, PrincipalID(provider_->Issuer(), "user-1"));
  }
}

TEST_F(HandlerTest, LoginCookieIsScopedToTheCallbackAddress) {
  struct Row {
    std::string redirect;
    net::HeaderList headers;
    std::string attrs;
  };
  const std::vector<Row> rows = {
      {"http://vellicor.example:8080/v1/sso/callback",
       {},
       "; Path=/v1/sso/callback; Max-Age=600; HttpOnly; SameSite=Lax"},
      {"https://vellicor.example/auth/cb?x=1",
       {{"X-Forwarded-Proto", "https"}},
       "; Path=/auth/cb; Max-Age=600; HttpOnly; SameSite=Lax; Secure"},
      {"", {}, "; Path=/v1/sso/callback; Max-Age=600; HttpOnly; SameSite=Lax"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.redirect);
    Config cfg = h_.Client->config();
    cfg.RedirectURL = row.redirect;
    Handler h = h_;
    h.Client = Client::New(cfg, base::SystemClock());
    net::Response r = h.Login(Get("/v1/sso/login", row.headers));
    ASSERT_EQ(r.status, 302) << r.body;
    auto cookies = Cookies(r, kLoginCookie);
    ASSERT_EQ(cookies.size(), 1u);
    const std::string& c = cookies[0];
    const size_t semi = c.find(';');
    // The sealed login starts with the state the provider is sent.
    const std::string login = c.substr(kLoginCookie.size() + 1, semi - kLoginCookie.size() - 1);
    for (const auto& [k, v] :
         ParseQuery(r.Header("Location").substr(r.Header("Location").find('?') + 1))) {
      if (k == "state") {
        EXPECT_TRUE(login.starts_with(v + ".")) << login;
      }
    }
    EXPECT_EQ(c.substr(semi), row.attrs);
  }
}

TEST_F(HandlerTest, RefusalsAreAnsweredAsPlainText) {
  net::Router router;
  ASSERT_TRUE(h_.Routes(router).has_value());
  Handler off;
  off.Store = &store_;
  net::Router off_router;
  ASSERT_TRUE(off.Routes(off_router).has_value());

  struct Row {
    net::Router* router;
    std::string target;
    int status;
    std::string body;
  };
  provider_->SetStatus(OidcProvider::Endpoint::kDiscovery, 500);
  const std::vector<Row> rows = {
      {&off_router, "/v1/sso/login", 501, "sso not configured\n"},
      {&off_router, "/v1/sso/callback?code=c&state=s", 501, "sso not configured\n"},
      {&router, "/v1/sso/login", 502, "sso: discovery status 500\n"},
      {&router, "/v1/sso/callback?error=access_denied&state=s", 502, "provider: access_denied\n"},
      {&router, "/v1/sso/callback?code=c&state=s", 401, "sso: unknown or reused state\n"},
      {&router, "/v1/sso/callback", 401, "sso: unknown or reused state\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    net::Response r = row.router->Serve(Get(row.target));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST(ConsoleBaseWarningTest, OnlyForBasesThatNameAHostOrDoNotParse) {
  EXPECT_EQ(ConsoleBaseWarning("/console/"), std::nullopt);
  EXPECT_EQ(ConsoleBaseWarning(""), std::nullopt);
  EXPECT_NE(ConsoleBaseWarning("https://ops.example/console/"), std::nullopt);
  EXPECT_NE(ConsoleBaseWarning("/console/%"), std::nullopt);
}

}  // namespace
}  // namespace vellicor::sso
