#include "policy/match.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/utf8.h"

namespace vellicor::policy {

namespace {

using base::DecodeRune;

enum class TokKind : uint8_t { kLiteral, kQuestion, kStar, kDoubleStar };

struct Tok {
  TokKind kind;
  char32_t rune;  // for kLiteral
};

std::vector<Tok> Compile(std::string_view glob) {
  std::vector<Tok> toks;
  toks.reserve(glob.size());
  for (size_t i = 0; i < glob.size();) {
    if (glob[i] == '*') {
      if (i + 1 < glob.size() && glob[i + 1] == '*') {
        toks.push_back({TokKind::kDoubleStar, 0});
        i += 2;
      } else {
        toks.push_back({TokKind::kStar, 0});
        i += 1;
      }
    } else if (glob[i] == '?') {
      toks.push_back({TokKind::kQuestion, 0});
      i += 1;
    } else {
      base::Rune r = DecodeRune(glob.substr(i));
      toks.push_back({TokKind::kLiteral, r.value});
      i += r.width;
    }
  }
  return toks;
}

bool IsStar(TokKind k) { return k == TokKind::kStar || k == TokKind::kDoubleStar; }

// Position automaton of a glob: state j means the first j tokens are consumed; state m (all
// tokens) accepts. A star state may also stand for the state after it (stars match nothing).
//
// NarrowAutomaton keeps the states as bits of one word (globs of up to 63 tokens) and advances
// them all at once; WideAutomaton keeps one flag per state for longer globs.
class NarrowAutomaton {
 public:
  static constexpr size_t kMaxTokens = 63;

  explicit NarrowAutomaton(const std::vector<Tok>& toks) : accept_(uint64_t{1} << toks.size()) {
    for (size_t j = 0; j < toks.size(); ++j) {
      const uint64_t bit = uint64_t{1} << j;
      switch (toks[j].kind) {
        case TokKind::kLiteral:
          if (toks[j].rune < 128) {
            ascii_[toks[j].rune] |= bit;
          } else {
            other_.push_back({toks[j].rune, bit});
          }
          break;
        case TokKind::kQuestion:
          question_ |= bit;
          break;
        case TokKind::kStar:
          star_ |= bit;
          break;
        case TokKind::kDoubleStar:
          double_star_ |= bit;
          break;
      }
    }
    // The longest run of consecutive stars bounds how far one closure pass must reach.
    size_t run = 0;
    for (const Tok& t : toks) {
      run = IsStar(t.kind) ? run + 1 : 0;
      star_run_ = std::max(star_run_, run);
    }
    start_ = Close(1);
  }

  void Reset() { cur_ = 0; }
  void Inject() { cur_ |= start_; }
  bool Live() const { return cur_ != 0; }
  bool Accepts() const { return (cur_ & accept_) != 0; }

  void Step(char32_t r) {
    uint64_t lit = 0;
    if (r < 128) {
      lit = ascii_[r];
    } else {
      for (const auto& [rune, bit] : other_) {
        if (rune == r) lit |= bit;
      }
    }
    const uint64_t adv = cur_ & (lit | (r != U'/' ? question_ : 0));
    const uint64_t stay = cur_ & ((r != U'/' ? star_ : 0) | (r != U'\n' ? double_star_ : 0));
    cur_ = Close((adv << 1) | stay);
  }

 private:
  uint64_t Close(uint64_t set) const {
    for (size_t i = 0; i < star_run_; ++i) set |= (set & (star_ | double_star_)) << 1;
    return set;
  }

  uint64_t ascii_[128] = {};
  std::vector<std::pair<char32_t, uint64_t>> other_;
  uint64_t question_ = 0, star_ = 0, double_star_ = 0;
  size_t star_run_ = 0;
  uint64_t accept_;
  uint64_t start_ = 0;
  uint64_t cur_ = 0;
};

class WideAutomaton {
 public:
  explicit WideAutomaton(const std::vector<Tok>& toks)
      : toks_(toks), cur_(toks.size() + 1, 0), next_(toks.size() + 1, 0) {}

  void Reset() {
    std::fill(cur_.begin(), cur_.end(), 0);
    live_ = false;
  }
  void Inject() {
    if (!cur_[0]) {
      cur_[0] = 1;
      Close(cur_);
      live_ = true;
    }
  }
  bool Live() const { return live_; }
  bool Accepts() const { return cur_[toks_.size()] != 0; }

  void Step(char32_t r) {
    std::fill(next_.begin(), next_.end(), 0);
    bool any = false;
    for (size_t j = 0; j < toks_.size(); ++j) {
      if (!cur_[j]) continue;
      const Tok& t = toks_[j];
      switch (t.kind) {
        case TokKind::kLiteral:
          if (t.rune == r) next_[j + 1] = 1, any = true;
          break;
        case TokKind::kQuestion:
          if (r != U'/') next_[j + 1] = 1, any = true;
          break;
        case TokKind::kStar:
          if (r != U'/') next_[j] = 1, any = true;
          break;
        case TokKind::kDoubleStar:
          if (r != U'\n') next_[j] = 1, any = true;
          break;
      }
    }
    Close(next_);
    cur_.swap(next_);
    live_ = any;
  }

 private:
  void Close(std::vector<uint8_t>& set) const {
    for (size_t j = 0; j < toks_.size(); ++j) {
      if (set[j] && IsStar(toks_[j].kind)) set[j + 1] = 1;
    }
  }

  const std::vector<Tok>& toks_;
  std::vector<uint8_t> cur_, next_;
  bool live_ = false;
};

// The candidates of a path P are exactly the suffixes of X = "/" + P that start at offset 0, at
// offset 1, at any "/" of P, or just after any "/" of P ("/" + tail_i is the suffix of P that
// begins at the slash before tail_i). So the glob's automaton runs once over X, and its start
// state is fed in at every one of those offsets; the path matches when the automaton accepts at
// the end of X. This costs O(len(P) * tokens) however many candidates there are.
template <class Automaton>
bool Run(Automaton& a, std::string_view path) {
  a.Inject();  // the candidate "/" + P, at the virtual leading "/"
  a.Step(U'/');
  bool prev_slash = true;
  for (size_t i = 0;;) {
    const bool at_slash = i < path.size() && path[i] == '/';
    if (i == 0 || prev_slash || at_slash) a.Inject();
    if (i >= path.size()) break;
    const base::Rune r = DecodeRune(path.substr(i));
    // With nothing in flight there is nothing to advance until the next candidate begins.
    if (a.Live()) a.Step(r.value);
    prev_slash = r.value == U'/';
    i += r.width;
  }
  return a.Accepts();
}

// RunAll tries the path as written and then each of its other forms.
template <class Automaton>
bool RunAll(Automaton& a, const FilePath& path) {
  if (Run(a, path.raw)) return true;
  for (const std::string& form : path.more) {
    a.Reset();
    if (Run(a, form)) return true;
  }
  return false;
}

// MaybeUnclean is a quick test that lets the common, already clean path skip building its
// clean form: a path is clean unless it is empty, or has an empty, "." or ".." piece (a doubled
// or trailing "/" makes an empty one). A leading ".." of a relative path is clean but still
// answers true; the comparison after cleaning sorts that out.
bool MaybeUnclean(std::string_view p) {
  if (p.empty()) return true;
  if (p == "/") return false;
  for (size_t i = p[0] == '/' ? 1 : 0;;) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view piece = p.substr(i, j - i);
    if (piece.empty() || piece == "." || piece == "..") return true;
    if (j == p.size()) return false;
    i = j + 1;
  }
}

}  // namespace

base::Result<std::optional<std::string>> FileURIPath(std::string_view text) {
  // What URL parsers do to any URL first: C0 controls and blanks at either end are dropped,
  // and tabs and line breaks anywhere are removed.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  auto removed = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  // The scheme. Most texts are not URIs and leave here after a byte or two.
  constexpr std::string_view kScheme = "file:";
  size_t i = 0;
  for (size_t k = 0; k < kScheme.size(); ++i) {
    if (i == text.size()) return std::nullopt;
    const char c = text[i];
    if (removed(c)) continue;
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kScheme[k]) return std::nullopt;
    ++k;
  }
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string rest;
  rest.reserve(text.size() - i);
  for (char c : text.substr(i)) {
    if (removed(c)) continue;
    if (c == '?' || c == '#') break;
    rest.push_back(c == '\\' ? '/' : c);
  }
  std::string_view path = rest;
  if (path.starts_with("//")) {
    // The host, whichever it is, is not part of the path.
    const size_t slash = path.find('/', 2);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  std::string out;
  out.reserve(path.size());
  for (size_t r = 0; r < path.size(); ++r) {
    char c = path[r];
    if (c == '%') {
      const int hi = r + 2 < path.size() ? base::HexValue(path[r + 1]) : -1;
      const int lo = hi >= 0 ? base::HexValue(path[r + 2]) : -1;
      // A "%" that does not begin an escape is kept as written, as lenient URL decoders keep
      // it: "file: 100%" is prose, and the path it reads as is still matched like any other.
      if (lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        r += 2;
      }
    }
    // No file system path holds a NUL; one here would cut the path short wherever the upstream
    // hands it to the system, so the URI is not read as a path at all.
    if (c == '\0') return std::unexpected("NUL in file URI path");
    out.push_back(c);
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // out[0, floor) is what a ".." may not remove: the root, or the leading ".." pieces that
  // had nothing before them to remove.
  size_t floor = out.size();
  const size_t n = path.size();
  for (size_t r = 0; r < n;) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > floor) {
        size_t w = out.size() - 1;
        while (w > floor && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
    } else {
      if (out.size() > (rooted ? 1 : 0)) out.push_back('/');
      const size_t end = std::min(path.find('/', r), n);
      out.append(path.substr(r, end - r));
      r = end;
    }
  }
  if (out.empty()) return ".";
  return out;
}

FilePath::FilePath(std::string_view path, Forms forms) : raw(path) {
  // Add keeps a form unless it is one already tried.
  auto add = [this](std::string form) {
    if (form == raw || std::find(more.begin(), more.end(), form) != more.end()) return;
    more.push_back(std::move(form));
  };
  if (MaybeUnclean(path)) add(CleanPath(path));
  if (forms == Forms::kWritten) return;
  auto named = FileURIPath(path);
  if (!named) {
    uri = URI::kUnreadable;
    return;
  }
  if (!*named) return;
  uri = URI::kPath;
  std::optional<std::string> clean;
  if (MaybeUnclean(**named)) clean = CleanPath(**named);
  add(std::move(**named));
  if (clean) add(std::move(*clean));
}

bool MatchFile(std::string_view pattern, const FilePath& path) {
  if (!base::ValidUTF8(pattern)) return false;
  const std::vector<Tok> toks = Compile(pattern);
  if (toks.size() <= NarrowAutomaton::kMaxTokens) {
    NarrowAutomaton a(toks);
    return RunAll(a, path);
  }
  WideAutomaton a(toks);
  return RunAll(a, path);
}

bool MatchFile(std::string_view pattern, std::string_view path) {
  return MatchFile(pattern, FilePath(path));
}

bool MatchTool(std::string_view pattern, std::string_view tool, std::string_view operation) {
  const size_t key_len = tool.size() + 1 + operation.size();
  auto key_starts_with = [&](std::string_view prefix) {
    if (prefix.size() > key_len) return false;
    // Compare against tool, "/", operation without building the key.
    size_t k = 0;
    for (char c : prefix) {
      char want;
      if (k < tool.size()) {
        want = tool[k];
      } else if (k == tool.size()) {
        want = '/';
      } else {
        want = operation[k - tool.size() - 1];
      }
      if (c != want) return false;
      ++k;
    }
    return true;
  };
  if (pattern.size() == key_len && key_starts_with(pattern)) return true;
  if (pattern.size() >= 2 && pattern.ends_with("/*")) {
    return key_starts_with(pattern.substr(0, pattern.size() - 1));
  }
  return false;
}

std::optional<int> SeverityRank(std::string_view severity) {
  if (severity == "low") return 0;
  if (severity == "medium") return 1;
  if (severity == "high") return 2;
  if (severity == "critical") return 3;
  return std::nullopt;
}

}  // namespace vellicor::policy
