#pragma once

// The sign-on routes: "/v1/sso/login" sends the browser to the provider, "/v1/sso/callback"
// turns the provider's answer into a fresh operator secret handed to the console by cookie.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "identity/store.h"
#include "net/http.h"
#include "net/router.h"
#include "sso/client.h"

namespace vellicor::sso {

// Name of the cookie that carries the operator secret to the console.
inline constexpr std::string_view kConsoleCookie = "vellicor_console";
// Name of the cookie that ties a login to the browser that started it.
inline constexpr std::string_view kLoginCookie = "vellicor_sso_login";
// The routes' paths.
inline constexpr std::string_view kLoginPath = "/v1/sso/login";
inline constexpr std::string_view kCallbackPath = "/v1/sso/callback";
// Console address used when none is configured.
inline constexpr std::string_view kDefaultConsoleBase = "/console/";

// Handler answers the sign-on routes for one organisation. Every method is accepted on both.
//
// login: 501 "sso not configured" without a client; 502 "sso: ERROR" when discovery or the
// random source fails; else 302 to the provider's authorization address, setting the login
// cookie vellicor_sso_login to the sealed login (HttpOnly, SameSite=Lax, Max-Age = the login
// window, Path = the path of the registered callback address, Secure behind https as below).
//
// callback: 501 "sso not configured" without a client; 502 "provider: VALUE" when the query
// carries "error"; 401 "sso: ERROR" when the exchange or the token fails, and "sso: unknown or
// reused state" when the browser presents no login cookie sealed for the query's state (a
// login started in another browser, or none); 500 "mint failed"; 500 "store: put operator
// token failed" when the new token cannot be stored; 500 "bad console base" when the console
// address does not parse or names a host other than the one the request came to (the cookie
// could not reach it). Every answer clears the login cookie; every refusal is logged once as
// "sso: callback refused: " and its answer, plus the provider's "error" code for a token
// answer other than 200, never a code, state, login or secret. On success one new operator
// token (name: the principal id of the configured issuer and the subject; dated by the
// client's clock) is stored for OrgID
// and the answer is 302 to the console address, without any "token" query parameter, setting
// the cookie vellicor_console to the new secret (HttpOnly, SameSite=Lax, Path = the console's
// path, Secure when the request arrived with X-Forwarded-Proto: https). Earlier tokens of the
// same person stay valid.
//
// Answers other than redirects are plain text; every answer is marked not to be cached or
// sent on as a referrer.
//
// Thread safety: the routes may run concurrently; the client and store do their own locking.
struct Handler {
  std::shared_ptr<sso::Client> Client;  // absent: sign-in is off
  identity::Store* Store = nullptr;
  std::string OrgID;
  std::string ConsoleBase;  // empty: "/console/"

  // Routes registers "/v1/sso/login" and "/v1/sso/callback" on r. The routes hold a copy of
  // this handler.
  base::Status Routes(net::Router& r) const;

  net::Response Login(const net::Request& req) const;
  net::Response Callback(const net::Request& req) const;

 private:
  // Finish is the callback's answer before the login cookie is cleared.
  net::Response Finish(const net::Request& req) const;
};

// ConsoleBaseWarning returns the start-up warning for a console address that sign-on cannot
// always hand a secret to (one that does not parse, or that names a host), or nothing.
std::optional<std::string> ConsoleBaseWarning(std::string_view base);

}  // namespace vellicor::sso
