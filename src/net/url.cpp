#include "net/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <string>

#include "base/encoding.h"

namespace vellicor::net {

namespace {

// Schemes other than http(s) parse too, so callers can name the fault; an empty authority
// parses as an empty host for the same reason.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY;

std::string GetPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

std::shared_ptr<void> Own(CURLU* u) {
  return std::shared_ptr<void>(u, [](void* p) { curl_url_cleanup(static_cast<CURLU*>(p)); });
}

// ValidEscapes reports whether every "%" of s begins an escape of two hex digits.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (base::HexValue(s[i + 1]) < 0 || base::HexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

}  // namespace

std::expected<URL, std::string> URL::FromHandle(std::shared_ptr<void> handle) {
  auto* u = static_cast<CURLU*>(handle.get());
  URL url;
  url.scheme_ = GetPart(u, CURLUPART_SCHEME);
  for (char& c : url.scheme_) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  url.host_ = GetPart(u, CURLUPART_HOST);
  if (url.host_.size() >= 2 && url.host_.front() == '[' && url.host_.back() == ']') {
    url.host_ = url.host_.substr(1, url.host_.size() - 2);
  }
  url.zone_id_ = GetPart(u, CURLUPART_ZONEID);
  url.port_ = GetPart(u, CURLUPART_PORT);
  url.path_ = GetPart(u, CURLUPART_PATH);
  if (url.path_.empty()) url.path_ = "/";
  url.query_ = GetPart(u, CURLUPART_QUERY);
  url.text_ = GetPart(u, CURLUPART_URL);
  if (url.scheme_.empty() || url.text_.empty()) return std::unexpected("malformed URL");
  // libcurl passes a stray "%" through; a path, user information or fragment with one is no
  // URL, and the text names the fault without repeating any of the address.
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_FRAGMENT}) {
    if (!ValidEscapes(GetPart(u, part))) return std::unexpected("invalid URL escape");
  }
  if (!ValidEscapes(url.path_)) return std::unexpected("invalid URL escape");
  url.handle_ = std::move(handle);
  return url;
}

int URL::EffectivePort() const {
  if (!port_.empty()) {
    int p = 0;
    for (char c : port_) p = p * 10 + (c - '0');  // the parser allows digits up to 65535 only
    return p;
  }
  if (scheme_ == "http") return 80;
  if (scheme_ == "https") return 443;
  return 0;
}

std::expected<URL, std::string> URL::Resolve(std::string_view ref) const {
  CURLU* dup = curl_url_dup(static_cast<CURLU*>(handle_.get()));
  if (dup == nullptr) return std::unexpected("out of memory");
  auto owned = Own(dup);
  if (ref.find('\0') != std::string_view::npos) return std::unexpected("malformed input");
  std::string text(ref);
  CURLUcode rc = curl_url_set(dup, CURLUPART_URL, text.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  return FromHandle(std::move(owned));
}

std::expected<URL, std::string> ParseURL(std::string_view text) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::unexpected("out of memory");
  auto owned = Own(u);
  // The parser reads a C string; an embedded NUL would silently shorten the URL.
  if (text.find('\0') != std::string_view::npos) return std::unexpected("malformed input");
  std::string s(text);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  return URL::FromHandle(std::move(owned));
}

namespace {

// QueryUnescape decodes one query component: "%XX" escapes and "+" as a blank. A malformed
// escape fails.
bool QueryUnescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out->push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = base::HexValue(s[i + 1]), lo = base::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out->push_back(s[i]);
    }
  }
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::string_view part = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), part.size() + 1));
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    const size_t eq = part.find('=');
    std::string name, value;
    if (!QueryUnescape(part.substr(0, eq), &name)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(part.substr(eq + 1), &value)) continue;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::string QueryValue(std::string_view query, std::string_view name) {
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == name) return std::move(v);
  }
  return "";
}

}  // namespace vellicor::net
