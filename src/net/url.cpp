#include "net/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <string>

#include "base/encoding.h"
#include "base/strings.h"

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

// EscapedByte is the byte of the escape "%XX" at s[i], or -1 when there is no well-formed one.
int EscapedByte(std::string_view s, size_t i) {
  if (s[i] != '%' || i + 2 >= s.size()) return -1;
  const int hi = base::HexValue(s[i + 1]), lo = base::HexValue(s[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  return hi << 4 | lo;
}

// ValidEscapes reports whether every "%" of s begins an escape of two hex digits.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (EscapedByte(s, i) < 0) return false;
    i += 2;
  }
  return true;
}

// Decode decodes s; a malformed escape is kept as written when lenient, else refused.
base::Result<std::string> Decode(std::string_view s, Component c, bool lenient) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && c == Component::kQuery) {
      out.push_back(' ');
    } else if (s[i] == '%') {
      const int b = EscapedByte(s, i);
      if (b >= 0) {
        out.push_back(static_cast<char>(b));
        i += 2;
      } else if (lenient) {
        out.push_back(s[i]);
      } else {
        return std::unexpected("invalid URL escape");
      }
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

base::Result<URL> URL::FromHandle(std::shared_ptr<void> handle) {
  auto* u = static_cast<CURLU*>(handle.get());
  URL url;
  url.scheme_ = base::LowerASCII(GetPart(u, CURLUPART_SCHEME));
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

base::Result<URL> URL::Parse(void* handle, std::string_view text) {
  auto* u = static_cast<CURLU*>(handle);
  if (u == nullptr) return std::unexpected("out of memory");
  auto owned = Own(u);
  // The parser reads a C string; an embedded NUL would silently shorten the URL.
  if (text.find('\0') != std::string_view::npos) return std::unexpected("malformed input");
  std::string s(text);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  return FromHandle(std::move(owned));
}

base::Result<URL> URL::Resolve(std::string_view ref) const {
  return Parse(curl_url_dup(static_cast<CURLU*>(handle_.get())), ref);
}

base::Result<URL> ParseURL(std::string_view text) { return URL::Parse(curl_url(), text); }

base::Result<std::string> PercentDecode(std::string_view s, Component c) {
  return Decode(s, c, false);
}

std::string PercentDecodeLenient(std::string_view s, Component c) {
  // Lenient decoding cannot fail.
  return std::move(*Decode(s, c, true));
}

std::string PercentEncode(std::string_view s, Component c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ' && c == Component::kQuery) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xF]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::string_view part = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), part.size() + 1));
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    const size_t eq = part.find('=');
    auto name = PercentDecode(part.substr(0, eq), Component::kQuery);
    if (!name) continue;
    std::string value;
    if (eq != std::string_view::npos) {
      auto decoded = PercentDecode(part.substr(eq + 1), Component::kQuery);
      if (!decoded) continue;
      value = std::move(*decoded);
    }
    out.emplace_back(std::move(*name), std::move(value));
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
