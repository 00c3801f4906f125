#include "mcp/args.h"

#include <algorithm>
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

// SecretFinder finds, at every position of a text, the longest of a set of secret values that
// begins there, in time linear in the text and the values together (Aho-Corasick over the
// reversed values, run over the reversed text). Testing each value against the text in turn
// would cost their product, and a caller chooses both the values and, through an upstream that
// repeats its input in an error, much of the text.
class SecretFinder {
 public:
  // The trie is built from the reversed values in sorted order, so each node's children are
  // made in ascending byte order and can be looked up by binary search.
  explicit SecretFinder(std::vector<std::string> secrets) {
    for (std::string& s : secrets) std::reverse(s.begin(), s.end());
    std::sort(secrets.begin(), secrets.end());
    secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
    nodes_.push_back(Node{});
    std::vector<uint32_t> path = {0};  // the nodes along the previous value
    std::string_view prev;
    for (const std::string& s : secrets) {
      if (s.empty()) continue;
      size_t common = 0;
      while (common < prev.size() && common < s.size() && prev[common] == s[common]) ++common;
      path.resize(common + 1);
      for (size_t k = common; k < s.size(); ++k) {
        nodes_.push_back(Node{.parent = path.back(), .byte = static_cast<unsigned char>(s[k])});
        path.push_back(static_cast<uint32_t>(nodes_.size() - 1));
      }
      nodes_[path.back()].longest = static_cast<uint32_t>(s.size());
      prev = s;
    }
    // Each node's children as one run of edges, in the order they were made.
    for (size_t n = 1; n < nodes_.size(); ++n) ++nodes_[nodes_[n].parent].child_count;
    uint32_t next = 0;
    for (Node& n : nodes_) {
      n.first_edge = next;
      next += n.child_count;
      n.child_count = 0;
    }
    edges_.resize(nodes_.size() - 1);
    for (size_t n = 1; n < nodes_.size(); ++n) {
      Node& parent = nodes_[nodes_[n].parent];
      edges_[parent.first_edge + parent.child_count++] = static_cast<uint32_t>(n);
    }
    Link();
  }

  bool Empty() const { return nodes_.size() == 1; }

  // Starts answers, in ascending order of position, each byte position of text where a value
  // begins, with the length of the longest value that begins there.
  std::vector<std::pair<size_t, size_t>> Starts(std::string_view text) const {
    std::vector<std::pair<size_t, size_t>> out;
    uint32_t at = 0;
    for (size_t i = text.size(); i-- > 0;) {
      at = Step(at, static_cast<unsigned char>(text[i]));
      if (nodes_[at].longest > 0) out.emplace_back(i, nodes_[at].longest);
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Node {
    uint32_t parent = 0;
    unsigned char byte = 0;  // the byte on the edge from the parent
    uint32_t first_edge = 0;
    uint32_t child_count = 0;
    uint32_t fail = 0;
    // The longest value that is a suffix of this node's (reversed) text: its own length when a
    // value ends here, else that of its fail node.
    uint32_t longest = 0;
  };

  uint32_t Child(uint32_t at, unsigned char b) const {
    const Node& n = nodes_[at];
    const auto first = edges_.begin() + n.first_edge;
    const auto last = first + n.child_count;
    const auto it = std::lower_bound(first, last, b, [this](uint32_t child, unsigned char want) {
      return nodes_[child].byte < want;
    });
    return it != last && nodes_[*it].byte == b ? *it : kNone;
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
    std::vector<uint32_t> queue;
    queue.reserve(nodes_.size());
    queue.push_back(0);
    for (size_t q = 0; q < queue.size(); ++q) {
      const Node& u = nodes_[queue[q]];
      for (uint32_t e = u.first_edge; e < u.first_edge + u.child_count; ++e) {
        const uint32_t c = edges_[e];
        Node& child = nodes_[c];
        child.fail = queue[q] == 0 ? 0 : Step(u.fail, child.byte);
        if (child.longest == 0) child.longest = nodes_[child.fail].longest;
        queue.push_back(c);
      }
    }
  }

  std::vector<Node> nodes_;
  std::vector<uint32_t> edges_;  // child node ids, each node's run in ascending byte order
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
  std::vector<std::string> secrets;
  for (const auto& [key, value] : args.get_ref<const Json::object_t&>()) {
    if (value.is_string() && SecretKey(key)) secrets.push_back(value.get<std::string>());
  }
  const SecretFinder finder(std::move(secrets));
  if (finder.Empty()) return msg;
  std::string out;
  out.reserve(msg.size());
  size_t done = 0;
  for (const auto& [at, length] : finder.Starts(msg)) {
    if (at < done) continue;  // inside a value already replaced
    out.append(msg, done, at - done);
    out.append(kRedacted);
    done = at + length;
  }
  out.append(msg, done);
  return out;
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
