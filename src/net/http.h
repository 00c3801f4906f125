#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellicor::net {

// HeaderList is an ordered list of (name, value) pairs as they appear on the wire. Names keep
// the letter case they were given; every lookup compares them without regard to ASCII case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// EqualFold compares two header names without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// IsToken reports whether s is an HTTP token, as a method or a header name must be: one or more
// of the letters, digits and !#$%&'*+-.^_`|~.
bool IsToken(std::string_view s);

// HeaderValue returns the value of the first header named `name` in `headers`, or the empty
// text when there is none.
std::string HeaderValue(const HeaderList& headers, std::string_view name);

// Request is one request as the server received it.
struct Request {
  // The method token exactly as sent; tokens the server does not know are kept as text.
  std::string method;
  // The request target exactly as sent ("/v1/x?y=1").
  std::string target;
  // The path part of the target, not percent-decoded; for an absolute-form target
  // ("http://host/p") the path of that URL. Routing works on this text.
  std::string path;
  // The text after the first "?" of the target (without it); empty when there is none.
  std::string query;
  HeaderList headers;
  // The body, at most the server's body cap long.
  std::string body;
  // True when the client sent more than the body cap: `body` holds only the first cap bytes.
  bool body_cut = false;
  // The peer's address as "ip:port" ("[ip]:port" for IPv6).
  std::string remote;
  // The connection's socket while the handler runs, so a long-running handler can notice that
  // its client has gone (poll it for POLLRDHUP). Only ever polled: never read, written or
  // closed. -1 for a request that did not come from a connection.
  int conn_fd = -1;

  // Header returns the first value of the named header (any letter case), or "".
  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

// TrimOWS drops the blanks and tabs around s (HTTP's optional white space).
std::string_view TrimOWS(std::string_view s);

// CookieValues returns the values of every cookie named name in the request's Cookie headers,
// in the order sent (a browser may hold one per path), exactly as sent.
std::vector<std::string> CookieValues(const Request& req, std::string_view name);

// SetCookie builds a Set-Cookie value for a cookie scripts cannot read and that cross-site
// requests other than top-level navigations do not carry:
// "name=value; Path=path[; Max-Age=max_age]; HttpOnly; SameSite=Lax[; Secure]".
std::string SetCookie(std::string_view name, std::string_view value, std::string_view path,
                      std::optional<long long> max_age, bool secure);

// FirstListValue returns the first element of a comma-separated header value, without the
// blanks and tabs around it ("https, http" gives "https").
std::string_view FirstListValue(std::string_view value);

// IsForwardedHTTPS reports whether a proxy in front says the request arrived over HTTPS: the
// first element of "X-Forwarded-Proto" is "https" (any letter case).
bool IsForwardedHTTPS(const Request& req);

// Response is what a handler answers. The server adds "Date" and "Content-Length" itself
// unless the handler set them; the handler sets "Content-Type".
struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;

  // Set replaces every header of that name (any letter case) with one header.
  void Set(std::string_view name, std::string_view value);
  // Add appends a header, keeping earlier ones of the same name.
  void Add(std::string_view name, std::string_view value);
  // Header returns the first value of the named header (any letter case), or "".
  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

// Handler answers one request. It runs on the connection's own thread, concurrently with
// handlers of other connections. An exception that escapes it is answered 500 by the server.
using Handler = std::function<Response(const Request&)>;

// PlainText builds a plain-text answer: content type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the message followed by one line feed.
Response PlainText(int status, std::string_view message);

// StatusText returns the standard reason phrase of an HTTP status ("Not Found"), or "" for a
// status without one.
std::string_view StatusText(int status);

}  // namespace vellicor::net
