#include "mcp/args.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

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

// SecretFinder finds, at every position of a text, the longest of a set of secret values that
// begins there, in time linear in the text and the values together (Aho-Corasick over the
// reversed values, run over the reversed text). Testing each value against the text in turn
// would cost their product, and a caller chooses both the values and, through an upstream that
// repeats its input in an error, much of the text.
class SecretFinder {
 public:
  SecretFinder() : nodes_(1) {}

  // Add adds one value; empty values are ignored.
  void Add(std::string_view secret) {
    if (secret.empty()) return;
    uint32_t at = 0;
    for (size_t i = secret.size(); i-- > 0;) {
      const auto b = static_cast<unsigned char>(secret[i]);
      uint32_t next = Child(at, b);
      if (next == kNone) {
        next = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back(Node{.first_child = kNone,
                              .sibling = nodes_[at].first_child,
                              .byte = b,
                              .depth = nodes_[at].depth + 1});
        nodes_[at].first_child = next;
      }
      at = next;
    }
    nodes_[at].longest = nodes_[at].depth;
    linked_ = false;
  }

  bool Empty() const { return nodes_.size() == 1; }

  // LongestAt answers, for each byte position of text, the length of the longest value that
  // begins there, or 0.
  std::vector<uint32_t> LongestAt(std::string_view text) {
    Link();
    std::vector<uint32_t> out(text.size(), 0);
    uint32_t at = 0;
    for (size_t i = text.size(); i-- > 0;) {
      at = Step(at, static_cast<unsigned char>(text[i]));
      out[i] = nodes_[at].longest;
    }
    return out;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Node {
    uint32_t first_child = kNone;
    uint32_t sibling = kNone;
    unsigned char byte = 0;
    uint32_t depth = 0;
    uint32_t fail = 0;
    // The longest value that is a suffix of this node's (reversed) text: its own depth when a
    // value ends here, else that of its fail node.
    uint32_t longest = 0;
  };

  uint32_t Child(uint32_t at, unsigned char b) const {
    for (uint32_t c = nodes_[at].first_child; c != kNone; c = nodes_[c].sibling) {
      if (nodes_[c].byte == b) return c;
    }
    return kNone;
  }

  uint32_t Step(uint32_t at, unsigned char b) const {
    while (true) {
      if (const uint32_t next = Child(at, b); next != kNone) return next;
      if (at == 0) return 0;
      at = nodes_[at].fail;
    }
  }

  // Link sets every node's fail link and longest value, parents before children.
  void Link() {
    if (linked_) return;
    std::vector<uint32_t> queue;
    queue.reserve(nodes_.size());
    queue.push_back(0);
    for (size_t q = 0; q < queue.size(); ++q) {
      const uint32_t u = queue[q];
      for (uint32_t c = nodes_[u].first_child; c != kNone; c = nodes_[c].sibling) {
        nodes_[c].fail = u == 0 ? 0 : Step(nodes_[u].fail, nodes_[c].byte);
        if (nodes_[c].longest == 0) nodes_[c].longest = nodes_[nodes_[c].fail].longest;
        queue.push_back(c);
      }
    }
    linked_ = true;
  }

  std::vector<Node> nodes_;
  bool linked_ = true;
};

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
  SecretFinder finder;
  for (const auto& [key, value] : args.get_ref<const Json::object_t&>()) {
    if (!value.is_string() || !SecretKey(key)) continue;
    finder.Add(value.get_ref<const std::string&>());
  }
  if (finder.Empty()) return msg;
  const std::vector<uint32_t> longest = finder.LongestAt(msg);
  std::string out;
  out.reserve(msg.size());
  for (size_t i = 0; i < msg.size();) {
    if (longest[i] > 0) {
      out.append(kRedacted);
      i += longest[i];
    } else {
      out.push_back(msg[i]);
      ++i;
    }
  }
  return out;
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
