#include "mcp/redact.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/utf8.h"
#include "mcp/args.h"

namespace vellicor::mcp {

namespace {

using protocol::Json;

// SecretFinder is an Aho-Corasick automaton over a set of secret values: fed a text one byte at
// a time, it knows after each byte the longest value that ends there, in time linear in the text
// and the values together. Testing each value against the text in turn would cost their
// product, and a caller chooses both the values and, through an upstream that repeats its input,
// much of the text.
class SecretFinder {
 public:
  // secrets are the distinct non-empty values in ascending order: the trie is built in that
  // order, so each node's children are made in ascending byte order and can be looked up by
  // binary search.
  explicit SecretFinder(const std::vector<std::string_view>& secrets) {
    nodes_.push_back(Node{});
    std::vector<uint32_t> path = {0};  // the nodes along the previous value
    std::string_view prev;
    for (const std::string_view s : secrets) {
      size_t common = 0;
      while (common < prev.size() && common < s.size() && prev[common] == s[common]) ++common;
      path.resize(common + 1);
      for (size_t k = common; k < s.size(); ++k) {
        nodes_.push_back(Node{.parent = path.back(),
                              .byte = static_cast<unsigned char>(s[k]),
                              .depth = static_cast<uint32_t>(k + 1)});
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
    root_.fill(0);
    for (uint32_t e = 0; e < nodes_[0].child_count; ++e) {
      const uint32_t c = edges_[nodes_[0].first_edge + e];
      root_[nodes_[c].byte] = c;
    }
    Link();
  }

  // Longest is the length of the longest value.
  size_t Longest() const { return longest_; }

  // Step is the state after reading byte b in state `at`; the state before any byte is 0.
  uint32_t Step(uint32_t at, unsigned char b) const {
    while (at != 0) {
      if (const uint32_t next = Child(at, b); next != kNone) return next;
      at = nodes_[at].fail;
    }
    return root_[b];
  }

  // Depth is how many of the last bytes read may still begin a value: the length of the
  // longest of them that some value begins with.
  uint32_t Depth(uint32_t at) const { return nodes_[at].depth; }

  // Match is the length of the longest value that ends with the last byte read, 0 for none.
  uint32_t Match(uint32_t at) const { return nodes_[at].longest; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Node {
    uint32_t parent = 0;
    unsigned char byte = 0;  // the byte on the edge from the parent
    uint32_t depth = 0;
    uint32_t first_edge = 0;
    uint32_t child_count = 0;
    uint32_t fail = 0;
    // The longest value that is a suffix of this node's text: its own length when a value ends
    // here, else that of its fail node.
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
  std::vector<uint32_t> edges_;     // child node ids, each node's run in ascending byte order
  std::array<uint32_t, 256> root_;  // the root's child for each byte, 0 for none
  size_t longest_ = 0;
};

// CollectSecrets appends to *out the non-empty texts under v that RedactArgs hides: every text
// value and member name within the value of a secret-named member (`hidden`), at any depth and
// inside lists. The views are into v.
void CollectSecrets(const Json& v, bool hidden, std::vector<std::string_view>* out) {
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

// The longest escape: a surrogate pair, \uD83D\uDE00.
constexpr size_t kLongestEscape = 12;

// Escape is one escape of a JSON string: the bytes it takes as written and what it reads as.
struct Escape {
  size_t raw = 0;
  std::array<char, 4> bytes{};
  size_t n = 0;
};

// ReadEscape reads the escape at the start of p (a backslash) as the JSON reader reads it. A
// backslash that begins no escape reads as itself.
Escape ReadEscape(std::string_view p) {
  auto one = [](char c, size_t raw) { return Escape{raw, {c}, 1}; };
  if (p.size() < 2) return one('\\', 1);
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
      return one(p[1], 2);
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
  const base::Rune r = base::DecodeUnicodeEscape(p);
  if (r.width == 0) return one('\\', 1);
  std::string bytes;
  base::AppendRune(r.value, &bytes);
  Escape e{.raw = r.width, .n = bytes.size()};
  std::copy(bytes.begin(), bytes.end(), e.bytes.begin());
  return e;
}

// EscapeDecided reports whether ReadEscape reads p (held bytes that begin with a backslash) as
// it would read p with any bytes after it: once p holds the longest escape, or once it breaks
// the shape \uHHHH\uHHHH or holds a whole escape that no low surrogate can follow.
bool EscapeDecided(std::string_view p) {
  if (p.size() >= kLongestEscape) return true;
  int high = 0;  // the first escape's value
  for (size_t j = 1; j < p.size(); ++j) {
    const bool fits = j == 1 || j == 7 ? p[j] == 'u'
                      : j == 6         ? p[j] == '\\'
                                       : base::HexValue(p[j]) >= 0;
    if (!fits) return true;
    if (j >= 2 && j <= 5) high = high * 16 + base::HexValue(p[j]);
    if (j == 5 && (high < 0xD800 || high > 0xDBFF)) return true;
  }
  return false;
}

// Span is the bytes [start, end) of the text as written that a byte of a round stands on.
struct Span {
  size_t start = 0;
  size_t end = 0;
};

// DetailWriter builds a redacted detail from left to right and stops once it holds more than n
// bytes, which is all Truncate reads of it.
//
// A JSON string is read in rounds, each reading the escapes of the one before; a number or
// literal, and a plain text, in one round of its bytes as written. The text is taken a stretch
// at a time: each round reads what the round before made of the stretch, each byte it makes
// knowing the span of written bytes it stands on, and feeds its bytes to a SecretFinder, so
// that a value found in any round is the span from its first byte's start to its last byte's
// end. Found spans are written in order of their starts: a mark where one begins past every
// span before it, none where it overlaps them. A written byte is decided once no value still to
// be found can stand on it: every round has read past it by the depth of its finder's state,
// and holds no escape it has not read whole that began before it.
class DetailWriter {
 public:
  // s is at most UINT32_MAX bytes long, so that where a byte begins fits in a ring's slot.
  DetailWriter(std::string_view s, const SecretFinder& finder, size_t n)
      : s_(s), finder_(finder), n_(n), ring_(finder.Longest()) {}

  // Full reports whether the cut is decided: more than n bytes are written.
  bool Full() const { return out_.size() > n_; }

  std::string Finish() const { return Truncate(out_, n_); }

  // JSON writes the text as a JSON value: its strings searched in their rounds, its numbers and
  // literals as written, and everything between them kept unsearched. A text that is not JSON
  // is read the same way, byte by byte.
  void JSON() {
    size_t i = 0;
    while (i < s_.size() && !Full()) {
      const char c = s_[i];
      if (c == '"') {
        i = String(i + 1);
        if (i < s_.size()) ++i;  // the closing quote
      } else if (Structural(c)) {
        const size_t stop = std::min(s_.size(), i + kStretch);
        while (i < stop && Structural(s_[i])) ++i;
      } else {
        i = Token(i, true);
      }
      next_ = i;
      Advance();
    }
  }

  // Text writes the text searched as it stands.
  void Text() { Token(0, false); }

 private:
  // Bytes read between two attempts to write what is decided.
  static constexpr size_t kStretch = 512;
  // The rounds of a JSON string: the string as it reads and three levels of JSON text in it.
  static constexpr int kRounds = 4;

  // Round is one reading of the current string or token. Round 0 is the bytes as written;
  // round k > 0 reads the escapes of round k - 1.
  struct Round {
    // What the round made of the current stretch, and the span each byte stands on.
    std::string text;
    std::vector<Span> at;
    // Bytes of the round before, from a backslash on, whose escape is not yet read whole.
    std::string held;
    std::vector<Span> held_at;
    uint32_t state = 0;  // the finder's
    // Where each of the last bytes searched begins as written: a ring of one longest value's
    // length, the next byte's slot at `slot`.
    std::vector<uint32_t> starts;
    size_t slot = 0;
    // The found spans of this round that overlap one another, as one, not yet written.
    Span run;
    bool has_run = false;
  };

  static bool Structural(char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == ' ' ||
           c == '\t' || c == '\n' || c == '\r';
  }

  // Begin makes rounds first to last the ones the next string or token is searched in.
  void Begin(int first, int last) {
    first_ = first;
    last_ = last;
    for (int k = first; k <= last; ++k) {
      if (rounds_[k].starts.empty()) rounds_[k].starts.resize(ring_);
    }
  }

  // Take makes the written bytes [from, to) round 0's stretch.
  void Take(size_t from, size_t to) {
    Round& r = rounds_[0];
    r.text.assign(s_, from, to - from);
    r.at.resize(to - from);
    for (size_t b = from; b < to; ++b) r.at[b - from] = Span{b, b + 1};
  }

  // String reads a JSON string from `from`, just past its opening quote, and returns where its
  // closing quote stands (s_.size() when it has none, or when the writer filled up before).
  size_t String(size_t from) {
    Begin(1, kRounds);
    return Stretches(from, [this](size_t j, size_t stop) {
      size_t end = j;
      while (end < stop && s_[end] != '"') {
        // The byte after a backslash is part of its escape, a quote included.
        end += s_[end] == '\\' && end + 1 < s_.size() ? 2 : 1;
      }
      return std::pair{end, end == s_.size() || s_[end] == '"'};
    });
  }

  // Token reads the bytes from `from` in one round as written: up to the end of the text or,
  // in JSON (`json`), the next structural byte or quote. It returns where it stopped.
  size_t Token(size_t from, bool json) {
    Begin(0, 0);
    return Stretches(from, [this, json](size_t j, size_t stop) {
      size_t end = j;
      while (end < stop && !(json && (Structural(s_[end]) || s_[end] == '"'))) ++end;
      return std::pair{end, end < stop || end == s_.size()};
    });
  }

  // Stretches reads the text from `from` in the rounds that Begin chose, a stretch at a time,
  // writing what is decided after each, and returns where it stopped: where the string or
  // token ends, or where the writer filled up. scan(j, stop) gives the end of the stretch that
  // starts at j and ends at about stop, and whether the string or token ends there.
  template <typename Scan>
  size_t Stretches(size_t from, Scan scan) {
    size_t j = from;
    while (true) {
      const auto [end, last] = scan(j, std::min(s_.size(), j + kStretch));
      Take(j, end);
      for (int k = first_; k <= last_; ++k) {
        if (k > 0) Read(k, last);
        Search(rounds_[k]);
      }
      j = end;
      if (last) break;
      next_ = j;
      Advance();
      if (Full()) return j;
    }
    End(j);
    return j;
  }

  // Read makes round k's stretch (k > 0) of what it holds and the stretch of the round before,
  // reading escapes as far as they are decided: all of them when the text ends (`last`).
  void Read(int k, bool last) {
    const Round& in = rounds_[k - 1];
    Round& r = rounds_[k];
    std::string_view src = in.text;
    const Span* src_at = in.at.data();
    if (!r.held.empty()) {
      r.held += in.text;
      r.held_at.insert(r.held_at.end(), in.at.begin(), in.at.end());
      src = r.held;
      src_at = r.held_at.data();
    }
    r.text.clear();
    r.at.clear();
    size_t i = 0;
    while (i < src.size()) {
      const size_t plain = std::min(src.find('\\', i), src.size());
      r.text.append(src, i, plain - i);
      r.at.insert(r.at.end(), src_at + i, src_at + plain);
      i = plain;
      if (i == src.size()) break;
      const std::string_view p = src.substr(i, kLongestEscape);
      if (!last && !EscapeDecided(p)) break;
      const Escape e = ReadEscape(p);
      r.text.append(e.bytes.data(), e.n);
      r.at.insert(r.at.end(), e.n, Span{src_at[i].start, src_at[i + e.raw - 1].end});
      i += e.raw;
    }
    if (src.data() == r.held.data()) {
      r.held.erase(0, i);
      r.held_at.erase(r.held_at.begin(), r.held_at.begin() + static_cast<ptrdiff_t>(i));
    } else {
      r.held.assign(src.substr(i));
      r.held_at.assign(src_at + i, src_at + src.size());
    }
  }

  // Search feeds round r's stretch to the finder and keeps the spans it finds.
  void Search(Round& r) {
    for (size_t i = 0; i < r.text.size(); ++i) {
      r.starts[r.slot] = static_cast<uint32_t>(r.at[i].start);
      if (++r.slot == ring_) r.slot = 0;
      r.state = finder_.Step(r.state, static_cast<unsigned char>(r.text[i]));
      if (const uint32_t m = finder_.Match(r.state); m > 0) {
        Found(r, Span{Start(r, m), r.at[i].end});
      }
    }
  }

  // Start is where the m-th last byte that round r searched begins (0 < m <= the longest
  // value's length).
  size_t Start(const Round& r, size_t m) const {
    return r.starts[r.slot >= m ? r.slot - m : r.slot + ring_ - m];
  }

  // Found keeps a found span: overlapping the round's run, it joins it; else the run is
  // handed on to the queue and this span begins a new one.
  void Found(Round& r, Span at) {
    if (r.has_run && at.start < r.run.end && r.run.start < at.end) {
      r.run.start = std::min(r.run.start, at.start);
      r.run.end = std::max(r.run.end, at.end);
      return;
    }
    if (r.has_run) Queue(r.run);
    r.run = at;
    r.has_run = true;
  }

  void Queue(Span at) {
    queue_.push_back(at);
    std::push_heap(queue_.begin(), queue_.end(), LaterStart);
  }

  static bool LaterStart(const Span& a, const Span& b) { return a.start > b.start; }

  // End hands on the rounds' runs once the string or token ends at `end`, and writes what is
  // then decided.
  void End(size_t end) {
    for (int k = first_; k <= last_; ++k) {
      Round& r = rounds_[k];
      if (r.has_run) Queue(r.run);
      r.has_run = false;
      r.state = 0;
      r.held.clear();
      r.held_at.clear();
    }
    next_ = end;
    Advance();
  }

  // Decided is where the first written byte begins that a value still to be found may stand
  // on.
  size_t Decided() const {
    size_t unread = next_;  // where the first byte not yet read in a round begins
    size_t decided = next_;
    for (int k = first_; k <= last_; ++k) {
      const Round& r = rounds_[k];
      if (!r.held.empty()) unread = r.held_at[0].start;
      const uint32_t d = finder_.Depth(r.state);
      decided = std::min(decided, d > 0 ? Start(r, d) : unread);
    }
    return decided;
  }

  // Advance writes everything that is decided: the found spans that begin before it, in order
  // of their starts, and the bytes between them.
  void Advance() {
    const size_t decided = Decided();
    while (!Full()) {
      Span* first = nullptr;
      if (!queue_.empty() && queue_.front().start < decided) first = &queue_.front();
      Round* from = nullptr;
      for (Round& r : rounds_) {
        if (r.has_run && r.run.start < decided && (!first || r.run.start < first->start)) {
          first = &r.run;
          from = &r;
        }
      }
      if (!first) break;
      const Span at = *first;
      if (from) {
        from->has_run = false;
      } else {
        std::pop_heap(queue_.begin(), queue_.end(), LaterStart);
        queue_.pop_back();
      }
      Keep(at.start);
      if (at.start >= covered_) out_.append(kRedacted);
      covered_ = std::max(covered_, at.end);
    }
    Keep(decided);
  }

  // Keep writes the bytes before x that no span covers.
  void Keep(size_t x) {
    if (written_ < covered_) written_ = std::min(covered_, x);
    if (written_ >= x) return;
    if (!Full()) out_.append(s_, written_, std::min(x - written_, n_ + 1 - out_.size()));
    written_ = x;
  }

  const std::string_view s_;
  const SecretFinder& finder_;
  const size_t n_;
  const size_t ring_;  // the slots of each round's ring
  std::array<Round, kRounds + 1> rounds_;
  int first_ = 0;  // the rounds searched now
  int last_ = 0;
  size_t next_ = 0;          // where the first byte not yet read begins
  size_t written_ = 0;       // where the first byte not yet decided begins
  size_t covered_ = 0;       // where the last span written ends
  std::vector<Span> queue_;  // found spans not yet written, by their starts
  std::string out_;
};

}  // namespace

std::string RedactDetail(std::string_view text, DetailForm form, const Json& args, size_t n) {
  std::vector<std::string_view> secrets;
  if (args.is_object()) CollectSecrets(args, false, &secrets);
  if (secrets.empty()) return Truncate(text, n);
  std::sort(secrets.begin(), secrets.end());
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  size_t total = 0;
  for (const std::string_view s : secrets) total += s.size();
  // No real secret comes near the bound, and the finder and the search cost memory in
  // proportion to the values: values beyond it are not searched for, and nothing of the text
  // is kept. The writer's rings hold 32-bit positions, which no answer the upstream client
  // takes comes near either.
  if (total > kMaxSearchedSecrets || text.size() > UINT32_MAX) return std::string(kRedacted);
  const SecretFinder finder(secrets);
  DetailWriter w(text, finder, n);
  if (form == DetailForm::kJSON) {
    w.JSON();
  } else {
    w.Text();
  }
  return w.Finish();
}

}  // namespace vellicor::mcp
