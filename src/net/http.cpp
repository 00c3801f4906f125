/*
 * Implements the shared HTTP helpers: header lookup without regard to ASCII case, token checks,
 * cookie parsing and building, the forwarded-HTTPS check and status reason phrases. Headers are
 * kept as ordered name/value vectors, and every lookup returns the first name that matches without
 * regard to case. Response::Set erases every header of that name before appending one, while Add
 * only appends. CookieValues and FirstListValue both split header text and then use TrimOWS to
 * strip blanks and tabs from each piece.
 */
#include "net/http.h"

#include <algorithm>

#include "base/strings.h"

namespace vellicor::net {

bool EqualFold(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

bool IsToken(std::string_view s) {
  // The loop below would accept an empty string, so it is refused here first.
  if (s.empty()) return false;
  for (char c : s) {
    const bool tchar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // Only the first match counts: with "Accept: a" followed by "accept: b", the result is "a".
    if (EqualFold(k, name)) return v;
  }
  // An absent header and a header sent with an empty value both give "", so callers cannot tell
  // them apart.
  return "";
}

void Response::Set(std::string_view name, std::string_view value) {
  // The old headers are erased first and the new one is appended, so the header moves to the end
  // of the list wherever it stood before.
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::Add(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

Response PlainText(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  r.body.assign(message);
  // PlainText(404, "gone") gives the body "gone\n".
  r.body.push_back('\n');
  return r;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> CookieValues(const Request& req, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [h, value] : req.headers) {
    if (!EqualFold(h, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      const std::string_view c = TrimOWS(rest.substr(0, semi));
      // When no ';' remains, substr(0, npos) above has taken the whole rest, and emptying rest
      // ends the loop. For "a=1; b=2" the pieces are "a=1" and then "b=2".
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = c.find('=');
      // The name match is exact and case-sensitive. A piece with no '=' is skipped. The value is
      // everything after the first '=', so "a=x=y" gives "x=y".
      if (eq == std::string_view::npos || c.substr(0, eq) != name) continue;
      out.emplace_back(c.substr(eq + 1));
    }
  }
  return out;
}

std::string SetCookie(std::string_view name, std::string_view value, std::string_view path,
                      std::optional<long long> max_age, bool secure) {
  std::string c = std::string(name) + "=" + std::string(value) + "; Path=" + std::string(path);
  // Without max_age the attribute is left out. Any value given, including zero or a negative one,
  // is written as is.
  if (max_age) c += "; Max-Age=" + std::to_string(*max_age);
  c += "; HttpOnly; SameSite=Lax";
  if (secure) c += "; Secure";
  return c;
}

std::string_view FirstListValue(std::string_view value) {
  // With no comma, find returns npos and the whole value is used; an empty value gives "".
  return TrimOWS(value.substr(0, value.find(',')));
}

bool IsForwardedHTTPS(const Request& req) {
  // A request without the header yields "", which never matches, so the result is false.
  return EqualFold(FirstListValue(req.Header("X-Forwarded-Proto")), "https");
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace vellicor::net
