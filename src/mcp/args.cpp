#include "mcp/args.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.h"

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
  // Start is a position where a value begins and the length of the longest one that does.
  struct Start {
    uint32_t at;
    uint32_t length;
  };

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
      longest_ = std::max(longest_, s.size());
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

  // Longest is the length of the longest value.
  size_t Longest() const { return longest_; }

  // Starts puts into *out, in ascending order of position, each byte position of text where a
  // value begins, with the length of the longest value that begins there. text must be shorter
  // than 4 GiB.
  void Starts(std::string_view text, std::vector<Start>* out) const {
    out->clear();
    uint32_t at = 0;
    for (size_t i = text.size(); i-- > 0;) {
      at = Step(at, static_cast<unsigned char>(text[i]));
      if (nodes_[at].longest > 0) {
        out->push_back(Start{static_cast<uint32_t>(i), nodes_[at].longest});
      }
    }
    std::reverse(out->begin(), out->end());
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
  size_t longest_ = 0;
};

// CollectSecrets appends to *out the non-empty texts under v that RedactArgs hides: every text
// value and member name within the value of a secret-named member (`hidden`), at any depth and
// inside lists.
void CollectSecrets(const Json& v, bool hidden, std::vector<std::string>* out) {
  if (v.is_string()) {
    if (hidden && !v.get_ref<const std::string&>().empty()) {
      out->push_back(v.get_ref<const std::string&>());
    }
  } else if (v.is_object()) {
    for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
      if (hidden && !key.empty()) out->push_back(key);
      CollectSecrets(value, hidden || SecretKey(key), out);
    }
  } else if (v.is_array()) {
    for (const Json& e : v) CollectSecrets(e, hidden, out);
  }
}

// Unit is the smallest piece of a text that is kept or redacted whole: one byte as written, or
// one escape of a JSON string with the bytes it stands for.
struct Unit {
  size_t raw = 0;      // bytes as written
  size_t decoded = 0;  // bytes it reads as
};

// ReadEscape reads the escape at s[i] (a backslash) in a JSON string as the JSON reader reads
// it, appending what it reads as to *decoded when that is given. A backslash that begins no
// escape reads as itself.
Unit ReadEscape(std::string_view s, size_t i, std::string* decoded) {
  auto one = [&](char c, size_t raw) {
    if (decoded) decoded->push_back(c);
    return Unit{raw, 1};
  };
  if (i + 1 >= s.size()) return one(s[i], 1);
  switch (s[i + 1]) {
    case '"':
    case '\\':
    case '/':
      return one(s[i + 1], 2);
    case 'b':
      return one('\b', 2);
    case 'f':
      return one('\f', 2);
    case 'n':
      return one('\n', 2);
    case 'r':
      return one('\r', 2);
    case 't':
      return one('\t', 2);
    default:
      break;
  }
  const base::Rune r = base::DecodeUnicodeEscape(s.substr(i));
  if (r.width == 0) return one(s[i], 1);
  std::string bytes;
  base::AppendRune(r.value, &bytes);
  if (decoded) decoded->append(bytes);
  return Unit{r.width, bytes.size()};
}

// NextUnit reads the unit at s[i] (i < s.size()): in a JSON string (`escapes`) an escape, else
// one byte; what it reads as is appended to *decoded when that is given.
inline Unit NextUnit(std::string_view s, size_t i, bool escapes, std::string* decoded) {
  if (escapes && s[i] == '\\') return ReadEscape(s, i, decoded);
  if (decoded) decoded->push_back(s[i]);
  return Unit{1, 1};
}

// DetailWriter builds a redacted detail from left to right and stops once it holds more than n
// bytes, which is all Truncate reads of it.
class DetailWriter {
 public:
  DetailWriter(const SecretFinder& finder, size_t n) : finder_(finder), n_(n) {}

  // Full reports whether the cut is decided: more than n bytes are written.
  bool Full() const { return out_.size() > n_; }

  std::string Finish() const { return Truncate(out_, n_); }

  // JSON writes a JSON text: its strings searched as they read once decoded, its numbers and
  // literals as written, and everything between them kept unsearched. A text that is not JSON
  // is read the same way, byte by byte.
  void JSON(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && !Full()) {
      const char c = s[i];
      if (c == '"') {
        out_.push_back(c);
        i = Text(s, i + 1, true);
        if (!Full() && i < s.size()) out_.push_back(s[i++]);  // the closing quote
      } else if (Structural(c)) {
        out_.push_back(c);
        ++i;
      } else {
        size_t end = i;
        while (end < s.size() && !Structural(s[end]) && s[end] != '"') ++end;
        Text(s.substr(0, end), i, false);
        i = end;
      }
    }
  }

  // Text writes s from `from` with the secret values replaced, up to its end or, in a JSON
  // string (`escapes`), up to the closing quote, whose position it returns (s.size() when there
  // is none, or when the writer filled up before).
  //
  // A value and every value that overlaps it are replaced together by one mark, so that no
  // part of any of them is kept; a value that only follows another gets a mark of its own. The
  // longest value that begins at a place is known once one longest value's length of text after
  // it has been read, so the text is read in windows of at least that length plus as much
  // again: each window is searched once, written up to where that much look-ahead remains, and
  // the next window starts there.
  size_t Text(std::string_view s, size_t from, bool escapes) {
    const size_t lookahead = finder_.Longest();
    const size_t span = std::max(lookahead, kMinWindow) + lookahead;
    size_t i = from;
    size_t base = 0;     // decoded position of the window's start in the text
    size_t covered = 0;  // decoded position up to which the last mark stands
    while (!Full() && i < s.size() && !(escapes && s[i] == '"')) {
      window_.clear();
      size_t end = i;
      while (window_.size() < span && end < s.size() && !(escapes && s[end] == '"')) {
        // Bytes that are their own units are taken in runs.
        size_t run = std::min(s.size(), end + (span - window_.size()));
        if (escapes) run = std::min(run, s.substr(0, run).find_first_of("\\\"", end));
        if (run > end) {
          window_.append(s, end, run - end);
          end = run;
        } else {
          end += NextUnit(s, end, escapes, &window_).raw;
        }
      }
      // Positions before `settled` have the whole look-ahead behind them.
      const size_t settled =
          window_.size() < span ? window_.size() : window_.size() - lookahead + 1;
      finder_.Starts(window_, &starts_);
      size_t at = 0;    // position in the window of the unit at s[i]
      size_t next = 0;  // the first start not yet taken
      while (at < settled && !Full()) {
        const Unit u = NextUnit(s, i, escapes, nullptr);
        bool drop = base + at < covered;
        // The values that begin within this unit.
        for (; next < starts_.size() && starts_[next].at < at + u.decoded; ++next) {
          const size_t from_at = base + starts_[next].at;
          const size_t to = from_at + starts_[next].length;
          if (from_at >= covered) out_.append(kRedacted);
          covered = std::max(covered, to);
          drop = true;
        }
        if (!drop) out_.append(s, i, u.raw);
        i += u.raw;
        at += u.decoded;
      }
      base += at;
    }
    return i;
  }

 private:
  // A window is at least this many bytes beyond the look-ahead, so that short values do not
  // make short windows.
  static constexpr size_t kMinWindow = 4096;

  static bool Structural(char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == ' ' ||
           c == '\t' || c == '\n' || c == '\r';
  }

  const SecretFinder& finder_;
  const size_t n_;
  std::string out_;
  std::string window_;
  std::vector<SecretFinder::Start> starts_;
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

std::string RedactDetail(std::string_view text, DetailForm form, const Json& args, size_t n) {
  std::vector<std::string> secrets;
  if (args.is_object()) CollectSecrets(args, false, &secrets);
  const SecretFinder finder(std::move(secrets));
  if (finder.Empty()) return Truncate(text, n);
  DetailWriter w(finder, n);
  if (form == DetailForm::kJSON) {
    w.JSON(text);
  } else {
    w.Text(text, 0, false);
  }
  return w.Finish();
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
