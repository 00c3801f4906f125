#include "net/router.h"

#include <vector>

namespace vellicor::net {

namespace {

// HtmlEscape escapes the characters that matter inside an HTML attribute or text.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// HexEscapeNonASCII percent-encodes bytes outside printable ASCII so a Location header stays
// ASCII, and the backslash, which browsers read as a slash in a path ("/\\host" as "//host").
std::string HexEscapeNonASCII(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x7f || c < 0x20 || c == '\\') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string WithQuery(std::string path, std::string_view query) {
  if (!query.empty()) {
    path.push_back('?');
    path.append(query);
  }
  return path;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Split into segments and resolve "." and ".." against a stack; empty segments are the
  // doubled slashes.
  std::vector<std::string_view> stack;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!stack.empty()) stack.pop_back();
    } else {
      stack.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : stack) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  // A final "/" (but not a final "/." or "/..", which name a directory without one) is kept,
  // because subtree routes depend on it.
  if (p.back() == '/') out.push_back('/');
  return out;
}

Response NotFound() { return PlainText(404, "404 page not found"); }

Response Redirect(const Request& req, std::string_view location, int status) {
  Response r;
  r.status = status;
  std::string loc = HexEscapeNonASCII(location);
  // "//host/..." would send a browser to another host: a path keeps one leading slash.
  if (loc.starts_with("//")) {
    const size_t first = loc.find_first_not_of('/');
    loc.erase(0, (first == std::string::npos ? loc.size() : first) - 1);
  }
  r.Set("Location", loc);
  if (req.method == "GET" || req.method == "HEAD") {
    r.Set("Content-Type", "text/html; charset=utf-8");
  }
  if (req.method == "GET") {
    r.body = "<a href=\"" + HtmlEscape(loc) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
  }
  return r;
}

base::Status Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    return std::unexpected("invalid pattern " + pattern);
  }
  if (!handler) return std::unexpected("nil handler for " + pattern);
  base::WriterLock lock(&mu_);
  auto [it, inserted] =
      routes_.try_emplace(pattern, std::make_shared<const Handler>(std::move(handler)));
  if (!inserted) return std::unexpected("multiple registrations for " + pattern);
  return {};
}

Router::HandlerPtr Router::Match(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return it->second;
  // The longest subtree pattern that prefixes path. Every such pattern is a prefix of path, so
  // walking the prefixes of path from longest to shortest finds it first.
  for (size_t n = path.size(); n > 0; --n) {
    if (path[n - 1] != '/') continue;
    if (auto it = routes_.find(path.substr(0, n)); it != routes_.end()) return it->second;
  }
  return nullptr;
}

Response Router::Serve(const Request& req) const {
  if (req.target == "*") return PlainText(400, "400 Bad Request");
  HandlerPtr h;
  {
    base::ReaderLock lock(&mu_);
    // A tunnel request names no path; it is matched as sent.
    if (req.method == "CONNECT") {
      h = Match(req.path);
    } else {
      std::string clean = CleanPath(req.path);
      // "/x" when only the subtree "/x/" exists goes to the subtree.
      if (clean.back() != '/' && !routes_.contains(std::string_view(clean)) &&
          routes_.contains(clean + "/")) {
        return Redirect(req, WithQuery(clean + "/", req.query), 301);
      }
      if (clean != req.path) return Redirect(req, WithQuery(clean, req.query), 301);
      h = Match(req.path);
    }
  }
  if (!h) return NotFound();
  return (*h)(req);
}

}  // namespace vellicor::net
