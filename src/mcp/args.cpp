#include "mcp/args.h"

#include <array>
#include <optional>
#include <utility>

namespace vellicor::mcp {

namespace {

using protocol::Json;

constexpr std::array<std::string_view, 8> kSecretWords = {
    "token",  "secret",        "password",    "api_key",
    "apikey", "authorization", "private_key", "credential"};

// LowerForMatch lower-cases name for the secret-word test. The words are ASCII, so only the
// characters whose lower-case form is an ASCII letter matter: A-Z, U+0130 (capital I with dot,
// lower-cased to "i") and U+212A (Kelvin sign, lower-cased to "k"). Every other byte is kept.
std::string LowerForMatch(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xC4 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) == 0xB0) {
      out.push_back('i');
      ++i;
    } else if (c == 0xE2 && i + 2 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) == 0x84 &&
               static_cast<unsigned char>(name[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Json RedactValue(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      out[it.key()] = SecretKey(it.key()) ? Json(kRedacted) : RedactValue(it.value());
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(RedactValue(e));
    return out;
  }
  return v;
}

// Join puts a member name or list index before the path found inside its value.
std::string Join(std::string head, const std::string& inner) {
  if (!inner.empty()) head += (inner.front() == '[' ? "" : ".") + inner;
  return head;
}

// WalkDeny answers the path of the first text value or member name under v that a deny glob
// matches (empty for v itself), or nothing when none does. A member is named by its own path
// whether its name or a text inside its value matched.
std::optional<std::string> WalkDeny(const policy::Bundle& b, const Json& v) {
  if (v.is_string()) {
    if (b.DeniedByPaths(v.get_ref<const std::string&>())) return std::string();
    return std::nullopt;
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // A tool that writes several files may take them as {"path": contents}.
      if (b.DeniedByPaths(it.key())) return it.key();
      if (auto inner = WalkDeny(b, it.value())) return Join(it.key(), *inner);
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto inner = WalkDeny(b, v[i])) return Join("[" + std::to_string(i) + "]", *inner);
    }
  }
  return std::nullopt;
}

}  // namespace

bool SecretKey(std::string_view name) {
  const std::string lower = LowerForMatch(name);
  for (std::string_view w : kSecretWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

Json RedactArgs(const Json& args) {
  if (!args.is_object()) return Json::object();
  return RedactValue(args);
}

std::string RedactErr(std::string msg, const Json& args) {
  if (!args.is_object()) return msg;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (!SecretKey(it.key()) || !it.value().is_string()) continue;
    const std::string& secret = it.value().get_ref<const std::string&>();
    if (secret.empty()) continue;
    std::string out;
    size_t from = 0;
    for (size_t at; (at = msg.find(secret, from)) != std::string::npos; from = at + secret.size()) {
      out.append(msg, from, at - from);
      out.append(kRedacted);
    }
    out.append(msg, from);
    msg = std::move(out);
  }
  return msg;
}

std::optional<std::string> ArgHitsDeny(const policy::Bundle& b, const Json& args) {
  if (!args.is_object() || b.Deny.empty()) return std::nullopt;
  return WalkDeny(b, args);
}

std::string Truncate(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t cut = n;
  // Step back over at most three continuation bytes to the start of the character that the
  // limit falls into.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  std::string out(s.substr(0, cut));
  out += "\u2026";
  return out;
}

}  // namespace vellicor::mcp
