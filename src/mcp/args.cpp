#include "mcp/args.h"

#include <algorithm>
#include <array>
#include <optional>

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
    // The copy has the keys of v, each once and in the same order, so members are appended as
    // they come: the object's own insert would search every member already there for each one.
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(v.size());
    for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
      members.emplace_back(key, SecretKey(key) ? Json(kRedacted) : RedactValue(value));
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(v.size());
    for (const auto& e : v) elements.push_back(RedactValue(e));
    return out;
  }
  return v;
}

// PrependReversed puts a member name or list index before the path found inside its value. The
// path is kept reversed while the walk unwinds, so each level appends its own piece instead of
// copying the whole path below it again.
void PrependReversed(std::string_view head, std::string* rev) {
  if (!rev->empty() && rev->back() != '[') rev->push_back('.');
  rev->append(head.rbegin(), head.rend());
}

// WalkDeny reports whether some text value or member name under v matches a deny glob, and
// leaves in *rev the reversed path of the first one (empty for v itself). A member is named by
// its own path whether its name or a text inside its value matched.
bool WalkDeny(const policy::Bundle& b, const Json& v, std::string* rev) {
  if (v.is_string()) return b.DeniedByPaths(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
      // A tool that writes several files may take them as {"path": contents}.
      if (b.DeniedByPaths(key) || WalkDeny(b, value, rev)) {
        PrependReversed(key, rev);
        return true;
      }
    }
    return false;
  }
  if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (WalkDeny(b, v[i], rev)) {
        PrependReversed("[" + std::to_string(i) + "]", rev);
        return true;
      }
    }
  }
  return false;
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

std::optional<std::string> ArgHitsDeny(const policy::Bundle& b, const Json& args) {
  if (!args.is_object() || b.Deny.empty()) return std::nullopt;
  std::string rev;
  if (!WalkDeny(b, args, &rev)) return std::nullopt;
  std::reverse(rev.begin(), rev.end());
  return rev;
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
