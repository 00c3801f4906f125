#pragma once

// The operators' web console: server-rendered HTML pages, without scripts, through which an
// operator of one organisation looks at agents, sessions, the approval queue, the receipt chain,
// the loaded policy and the operator keys, settles pending approvals, revokes operator keys and
// mints new ones. It holds no data of its own; every page is computed from the identity store,
// the action gateway and the policy bundle on each request.

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/time.h"
#include "gateway/gateway.h"
#include "identity/identity.h"
#include "identity/store.h"
#include "net/http.h"
#include "policy/bundle.h"

namespace ctemplate {
class TemplateCache;
class TemplateDictionary;
}  // namespace ctemplate

namespace vellicor::console {

// CookieName is the cookie that carries the operator secret between console requests.
inline constexpr char CookieName[] = "vellicor_console";

// Console serves the console pages below a link base ("/console": every link, form target,
// redirect and the cookie path start with it).
//
// Authentication, the same for every page: the first of these that is present is the secret:
// "Authorization: Bearer <secret>", the X-Operator-Token header, the query parameter "token",
// the form field "token" of a POST (URL-encoded or multipart), the cookie vellicor_console. No
// secret answers 401 "operator credential required"; a secret that does not authenticate an
// operator answers 403 with the same text. A secret given by header, query or form field is
// kept in the cookie (HttpOnly, SameSite=Lax, Path = the base, Secure when the request came
// with "X-Forwarded-Proto: https"); a GET or HEAD authenticated by the query is answered 303 to
// the same address without "token", so the secret leaves the address bar. A POST authenticated
// by the cookie alone must carry the form field "csrf" that the console's own forms hold (an
// HMAC of the secret under a key drawn at construction), else 403. A request whose secret comes
// by query or form field and that a browser marks as sent from another site (Sec-Fetch-Site
// other than "none" or "same-origin") is refused 403 before authentication and sets no cookie,
// so no other site can sign a browser in with a secret of its choosing. Pages never write the
// secret.
//
// Every answer carries "Cache-Control: no-store", "Referrer-Policy: no-referrer" and
// "X-Content-Type-Options: nosniff"; HTML pages also a Content-Security-Policy that allows no
// scripts, no outside resources and no framing.
//
// A secret is checked as the API checks it: one verified before in this process costs no
// bcrypt comparison; any other shares the process's few comparison turns, and answers 429
// "Too many requests; slow down and retry." when none comes free in time.
//
// Thread safety: immutable after New; handlers run concurrently. The store and the gateway do
// their own locking.
class Console {
 public:
  // New parses the embedded page templates (a template that fails to parse ends the process)
  // and keeps the store and gateway (not owned; they must outlive the console), a copy of the
  // bundle, the base (no trailing slash) and the clock that dates minted operator keys and is the
  // present of the anomaly signals. Fails "no random source" only when no random key can be drawn.
  static base::Result<std::unique_ptr<Console>> New(identity::Store* store, gateway::Gateway* gw,
                                                    const policy::Bundle& bundle, std::string base,
                                                    base::Clock clock);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Handler returns a handler that routes paths below the base (with the base removed: "/",
  // "/agents", "/approvals/<id>/grant") to the pages, plus "/signout" (POST only, with the
  // csrf field of the cookie's secret, else 403: clears the cookie and answers 303 to the
  // overview). Paths that no page names answer 404 before any
  // authentication. The handler keeps its router alive and must not outlive the console.
  net::Handler Handler() const;

  // Csrf returns the form token that stands for secret in the console's forms.
  std::string Csrf(std::string_view secret) const;

 private:
  // Operator is an authenticated request: the caller, its secret and the Set-Cookie value that
  // keeps the secret for later requests (empty when it came from the cookie).
  struct Operator {
    identity::Identity id;
    std::string secret;
    std::string cookie;
  };
  using Page = std::unique_ptr<ctemplate::TemplateDictionary>;

  Console(identity::Store* store, gateway::Gateway* gw, policy::Bundle bundle, std::string base,
          base::Clock clock, std::string csrf_key);

  // Authenticate applies the ladder of the class comment: the operator, or the answer to give
  // instead (a refusal, or the redirect that takes the secret out of the address).
  base::Expected<Operator, net::Response> Authenticate(const net::Request& req) const;
  // CsrfHolds reports whether the request's form field "csrf" stands for secret.
  bool CsrfHolds(const net::Request& req, std::string_view secret) const;

  // NewPage starts the data of a page for op; Render puts the named page into the layout, or
  // answers 500 "render: ..." when a template fails.
  Page NewPage(const Operator& op) const;
  net::Response Render(std::string_view page, Page data) const;

  net::Response Overview(const net::Request& req, const Operator& op) const;
  net::Response Agents(const net::Request& req, const Operator& op) const;
  net::Response Sessions(const net::Request& req, const Operator& op) const;
  net::Response Approvals(const net::Request& req, const Operator& op) const;
  net::Response ApprovalOne(const net::Request& req, const Operator& op) const;
  net::Response Receipts(const net::Request& req, const Operator& op) const;
  net::Response ReceiptOne(const net::Request& req, const Operator& op) const;
  net::Response Policies(const net::Request& req, const Operator& op) const;
  net::Response Apikeys(const net::Request& req, const Operator& op) const;
  net::Response ApikeysMint(const net::Request& req, const Operator& op) const;

  identity::Store* const store_;
  gateway::Gateway* const gw_;
  const policy::Bundle bundle_;
  const std::string base_;
  const base::Clock clock_;
  const std::string csrf_key_;
  std::unique_ptr<ctemplate::TemplateCache> tmpl_;
};

}  // namespace vellicor::console
