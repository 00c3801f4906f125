#include "sso/handler.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/status.h"
#include "base/strings.h"
#include "base/time.h"
#include "identity/secrets.h"
#include "net/http.h"

namespace vellicor::sso {

namespace {

// Reference is a URL reference split into its parts (scheme, authority, path, query, fragment),
// each as written.
struct Reference {
  std::string scheme;
  bool has_authority = false;
  std::string authority;
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  // NamesHost is true when the reference leaves the host it was followed from.
  bool NamesHost() const { return !scheme.empty() || has_authority; }
};

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ValidEscapes is false when a "%" is not followed by two hexadecimal digits.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// SplitHost returns the host of an authority ("user@host:port") in lower case, without the
// brackets of an IPv6 literal; nothing when the authority is malformed.
std::optional<std::string> SplitHost(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host, port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return base::LowerASCII(host);
}

// ParseReference splits a URL reference; refused: control characters, a bad escape, an empty
// scheme, a colon in the first segment of a relative path, a malformed authority.
std::optional<Reference> ParseReference(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  Reference r;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    r.has_fragment = true;
    r.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    r.has_query = true;
    r.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos || colon < slash) {
      if (colon == 0) return std::nullopt;
      bool scheme = true;
      for (size_t i = 0; i < colon; ++i) scheme = scheme && IsSchemeChar(rest[i], i == 0);
      if (!scheme) return std::nullopt;
      r.scheme = std::string(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    r.has_authority = true;
    r.authority = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!SplitHost(r.authority)) return std::nullopt;
  }
  r.path = std::string(rest);
  if (!ValidEscapes(r.path) || !ValidEscapes(r.authority) || !ValidEscapes(r.fragment)) {
    return std::nullopt;
  }
  return r;
}

// EscapeForHeader percent-encodes the bytes that may not stand in a Location or cookie
// attribute as written.
std::string EscapeForHeader(std::string_view s, bool cookie) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool bad =
        c <= 0x20 || c >= 0x7f || c == '"' || c == '\\' || (cookie && (c == ';' || c == ','));
    if (bad) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// RequestHost is the host the browser addressed, as a proxy reports it or from Host.
std::optional<std::string> RequestHost(const net::Request& req) {
  std::string host(net::FirstListValue(req.Header("X-Forwarded-Host")));
  if (host.empty()) host = req.Header("Host");
  if (host.empty()) return std::nullopt;
  return SplitHost(host);
}

// Protect marks an answer as not to be stored, framed, sniffed or named as a referrer: sign-on
// answers carry codes, states and cookies with secrets.
net::Response Protect(net::Response r) {
  r.Set("Cache-Control", "no-store");
  r.Set("Referrer-Policy", "no-referrer");
  r.Set("X-Content-Type-Options", "nosniff");
  r.Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  return r;
}

net::Response Text(int status, std::string_view message) {
  return Protect(net::PlainText(status, message));
}

std::string QueryValue(const std::vector<std::pair<std::string, std::string>>& q,
                       std::string_view name) {
  for (const auto& [k, v] : q) {
    if (k == name) return v;
  }
  return "";
}

// Destination is where a signed-in browser goes and the path its cookie is scoped to.
struct Destination {
  std::string location;
  std::string cookie_path;
};

std::optional<Destination> ConsoleDestination(std::string_view base, const net::Request& req) {
  auto ref = ParseReference(base);
  if (!ref) return std::nullopt;
  if (ref->NamesHost()) {
    // The secret travels by cookie, which the browser returns only to the host that set it.
    auto want = RequestHost(req);
    auto host = ref->has_authority ? SplitHost(ref->authority) : std::optional<std::string>();
    if (!want || !host || host->empty() || *host != *want) return std::nullopt;
  }

  // The directory the browser resolves a relative path against is the callback's.
  std::string path = ref->path;
  if (!ref->NamesHost() && !path.starts_with('/')) {
    const size_t slash = req.path.rfind('/');
    path = (slash == std::string::npos ? std::string("/") : req.path.substr(0, slash + 1)) + path;
  }
  std::string cookie_path = path;
  while (cookie_path.size() > 1 && cookie_path.ends_with('/')) cookie_path.pop_back();
  if (cookie_path.empty()) cookie_path = "/";

  auto params = ParseQuery(ref->query);
  std::erase_if(params, [](const auto& p) { return p.first == "token"; });
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  Destination d;
  if (!ref->scheme.empty()) d.location = ref->scheme + ":";
  if (ref->has_authority) d.location += "//" + ref->authority;
  d.location += EscapeForHeader(ref->path, false);
  if (!params.empty()) d.location += "?" + FormEncode(params);
  if (ref->has_fragment) d.location += "#" + EscapeForHeader(ref->fragment, false);
  d.cookie_path = EscapeForHeader(cookie_path, true);
  return d;
}

// LoginFor picks, of the login cookies the browser sent, the one sealed for state (a sealed
// login starts with its state and "."); the first when none is, so that the client refuses it.
std::string LoginFor(const std::vector<std::string>& logins, std::string_view state) {
  for (const std::string& l : logins) {
    const size_t dot = l.find('.');
    if (dot != std::string::npos &&
        base::ConstantTimeEqual(std::string_view(l).substr(0, dot), state)) {
      return l;
    }
  }
  return logins.empty() ? "" : logins.front();
}

// LoginCookiePath is the path the login cookie is scoped to: that of the registered callback
// address, as the browser will request it.
std::string LoginCookiePath(std::string_view redirect) {
  auto ref = ParseReference(redirect);
  std::string path = ref && ref->path.starts_with('/') ? ref->path : std::string(kCallbackPath);
  return EscapeForHeader(path, true);
}

std::string LoginCookie(std::string_view value, std::string_view path, bool secure, bool clear) {
  const long long max_age =
      clear ? 0 : std::chrono::duration_cast<std::chrono::seconds>(kLoginWindow).count();
  return net::SetCookie(kLoginCookie, value, path, max_age, secure);
}

// Refused answers a refused callback with status and answer, and logs it once as
// "sso: callback refused: " and the reason (the answer without its "sso: "), with the
// provider's error code when there is one. Provider texts are quoted so that none can forge a
// log line; no code, state, login or secret is ever part of a reason.
net::Response Refused(int status, std::string answer, std::string_view provider_error = "") {
  std::string_view reason = answer;
  if (reason.starts_with("sso: ")) reason.remove_prefix(5);
  std::string line = "sso: callback refused: " + std::string(reason);
  if (!provider_error.empty()) line += " (provider error " + base::Quote(provider_error) + ")";
  base::Log(line);
  return Text(status, answer);
}

}  // namespace

base::Status Handler::Routes(net::Router& r) const {
  auto self = std::make_shared<const Handler>(*this);
  if (auto ok = r.Handle(std::string(kLoginPath),
                         [self](const net::Request& q) { return self->Login(q); });
      !ok) {
    return ok;
  }
  return r.Handle(std::string(kCallbackPath),
                  [self](const net::Request& q) { return self->Callback(q); });
}

net::Response Handler::Login(const net::Request& req) const {
  if (!Client) return Text(501, "sso not configured");
  auto start = Client->LoginURL();
  if (!start) return Text(502, "sso: " + start.error());
  net::Response r = Protect(net::Redirect(req, start->URL, 302));
  r.Add("Set-Cookie", LoginCookie(start->Login, LoginCookiePath(Client->config().RedirectURL),
                                  net::IsForwardedHTTPS(req), false));
  return r;
}

net::Response Handler::Callback(const net::Request& req) const {
  if (!Client) return Text(501, "sso not configured");
  // Whatever the outcome, the login this browser started is over.
  const std::string clear = LoginCookie("", LoginCookiePath(Client->config().RedirectURL),
                                        net::IsForwardedHTTPS(req), true);
  net::Response r = Finish(req);
  r.Add("Set-Cookie", clear);
  return r;
}

net::Response Handler::Finish(const net::Request& req) const {
  const auto query = ParseQuery(req.query);
  if (std::string err = QueryValue(query, "error"); !err.empty()) {
    base::Log("sso: callback refused: provider: " + base::Quote(err));
    return Text(502, "provider: " + err);
  }
  const std::string state = QueryValue(query, "state");
  auto claims = Client->Exchange(LoginFor(net::CookieValues(req, kLoginCookie), state), state,
                                 QueryValue(query, "code"));
  if (!claims) return Refused(401, "sso: " + claims.error().Reason, claims.error().ProviderError);

  const identity::Identity who = OperatorFor(Client->config().Issuer, OrgID, *claims);
  // A secret is handed out only once it is stored: the console would refuse one that was not.
  auto minted =
      identity::MintOperatorToken(*Store, who.OrgID, who.Name, [this] { return Client->Now(); });
  if (!minted && minted.error().step == identity::MintStep::kSecret) {
    return Refused(500, "mint failed");
  }
  if (!minted) {
    const base::Error e = base::StoreFailure("put operator token", minted.error().text);
    return Refused(e.HTTPStatus, e.Why);
  }

  auto dest = ConsoleDestination(ConsoleBase.empty() ? kDefaultConsoleBase : ConsoleBase, req);
  if (!dest) return Refused(500, "bad console base");

  net::Response r = Protect(net::Redirect(req, dest->location, 302));
  r.Add("Set-Cookie", net::SetCookie(kConsoleCookie, minted->Secret, dest->cookie_path,
                                     std::nullopt, net::IsForwardedHTTPS(req)));
  return r;
}

std::optional<std::string> ConsoleBaseWarning(std::string_view base) {
  if (base.empty()) base = kDefaultConsoleBase;
  auto ref = ParseReference(base);
  if (!ref) {
    return "sso: console base " + base::Quote(base) +
           " does not parse: sign-in will answer \"bad console base\"";
  }
  if (ref->NamesHost()) {
    return "sso: console base " + base::Quote(base) +
           " names a host: sign-in hands the operator secret to the console by cookie, so it "
           "needs that host to be the one serving /v1/sso/callback (a relative base such as "
           "\"/console/\" always works)";
  }
  return std::nullopt;
}

}  // namespace vellicor::sso
