// The JSON-RPC 2.0 client through which every upstream call passes.

#include <cstdio>
#include <optional>
#include <string>

#include "mcp/gateway.h"
#include "base/strings.h"
#include "policy/utf8.h"

namespace vellicor::mcp {

namespace {

using protocol::Json;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void SkipSpace(std::string_view s, size_t* i) {
  while (*i < s.size() && IsSpace(s[*i])) ++*i;
}

// SkipString moves *i (at an opening quote) past the closing quote.
void SkipString(std::string_view s, size_t* i) {
  for (++*i; *i < s.size(); ++*i) {
    if (s[*i] == '\\') {
      ++*i;
    } else if (s[*i] == '"') {
      ++*i;
      return;
    }
  }
}

// SkipValue moves *i past one JSON value. The text has already been read as valid JSON, so
// only strings and brackets need care.
void SkipValue(std::string_view s, size_t* i) {
  if (*i >= s.size()) return;
  const char c = s[*i];
  if (c == '"') {
    SkipString(s, i);
    return;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    while (*i < s.size()) {
      const char d = s[*i];
      if (d == '"') {
        SkipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        --depth;
        if (depth == 0) {
          ++*i;
          return;
        }
      }
      ++*i;
    }
    return;
  }
  while (*i < s.size() && s[*i] != ',' && s[*i] != '}' && s[*i] != ']' && !IsSpace(s[*i])) ++*i;
}


// RawMember returns the text of the member of a top-level object that protocol::Field would
// pick for name (the last key equal to it, or equal without regard to ASCII case), byte for
// byte as it stands in body. body must be valid JSON.
std::optional<std::string_view> RawMember(std::string_view body, std::string_view name) {
  size_t i = 0;
  SkipSpace(body, &i);
  if (i >= body.size() || body[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  while (true) {
    SkipSpace(body, &i);
    if (i >= body.size() || body[i] != '"') return found;
    const size_t keyStart = i;
    SkipString(body, &i);
    const std::string_view rawKey = body.substr(keyStart, i - keyStart);
    SkipSpace(body, &i);
    ++i;  // ':'
    SkipSpace(body, &i);
    const size_t valStart = i;
    SkipValue(body, &i);
    const std::string_view value = body.substr(valStart, i - valStart);
    // Keys with escapes are decoded before they are compared.
    std::string key;
    if (rawKey.find('\\') == std::string_view::npos) {
      key = rawKey.substr(1, rawKey.size() - 2);
    } else if (auto k = protocol::ParseJSON(rawKey); k && k->is_string()) {
      key = k->get<std::string>();
    }
    if (base::EqualFoldASCII(key, name)) found = value;
    SkipSpace(body, &i);
    if (i < body.size() && body[i] == ',') {
      ++i;
      continue;
    }
    return found;
  }
}

// ValidText replaces each byte that is not part of valid UTF-8 with U+FFFD, so that a detail
// built from upstream bytes reads back as the same text.
std::string ValidText(std::string_view s) {
  if (policy::internal::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    policy::internal::Rune r = policy::internal::DecodeRune(s);
    if (r.value == policy::internal::kRuneError && r.width == 1) {
      out += "\uFFFD";
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

const char* TypeName(const Json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "value";
}

}  // namespace

std::expected<std::string, std::string> Gateway::CallUpstream(
    const Server& s, std::string_view method, const std::optional<Json>& params) const {
  Json req = Json::object();
  req["jsonrpc"] = "2.0";
  req["id"] = 1;
  req["method"] = std::string(method);
  if (params) req["params"] = *params;
  auto body = protocol::TryMarshal(req);
  if (!body) return std::unexpected(body.error());

  net::HeaderList headers = {{"Content-Type", "application/json"}};
  if (!s.Token.empty()) headers.emplace_back("Authorization", "Bearer " + s.Token);
  const bool allowLoopback = s.AllowLoopback;
  auto resp = client_.Do("POST", s.URL, headers, *body, [allowLoopback](const net::URL& u) {
    return ValidateParsedURL(u, allowLoopback);
  });
  if (!resp) {
    return std::unexpected("upstream unreachable (uncertain, never blind-retry): " + resp.error());
  }
  if (resp->status >= 300) return std::unexpected("upstream status " + std::to_string(resp->status));

  const std::string& text = resp->body;
  auto malformed = [](const std::string& why) {
    return std::unexpected("upstream malformed (never success): " + why);
  };
  auto parsed = protocol::ParseJSON(text);
  if (!parsed) return malformed(parsed.error());
  if (parsed->is_null()) return std::unexpected(std::string("upstream empty result"));
  if (!parsed->is_object()) {
    return malformed(std::string("cannot read a JSON ") + TypeName(*parsed) +
                     " as a JSON-RPC response");
  }
  if (const Json* err = protocol::Field(*parsed, "error"); err && !err->is_null()) {
    if (!err->is_object()) return malformed("error is not an object");
    int64_t code = 0;
    std::string message;
    if (auto r = protocol::ReadInt64(*err, "code", &code); !r) return malformed(r.error());
    if (auto r = protocol::ReadString(*err, "message", &message); !r) return malformed(r.error());
    return std::unexpected("upstream error " + std::to_string(code) + ": " + message);
  }
  const Json* result = protocol::Field(*parsed, "result");
  if (result == nullptr || result->is_null()) {
    return std::unexpected(std::string("upstream empty result"));
  }
  auto raw = RawMember(text, "result");
  if (!raw) return std::unexpected(std::string("upstream empty result"));
  return ValidText(*raw);
}

}  // namespace vellicor::mcp
