#include "policy/match.h"

#include <cstdint>
#include <vector>

#include "policy/utf8.h"

namespace vellicor::policy {

namespace {

using internal::DecodeRune;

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
      internal::Rune r = DecodeRune(glob.substr(i));
      toks.push_back({TokKind::kLiteral, r.value});
      i += r.width;
    }
  }
  return toks;
}

bool IsStar(TokKind k) { return k == TokKind::kStar || k == TokKind::kDoubleStar; }

}  // namespace

// The candidates of a path P are exactly the suffixes of X = "/" + P that start at offset 0, at
// offset 1, at any "/" of P, or just after any "/" of P ("/" + tail_i is the suffix of P that
// begins at the slash before tail_i). So the glob is run once over X as a position automaton
// (state j: the first j tokens are consumed) into which the start state is fed at every one of
// those offsets; the path matches when the final state is live at the end of X. This costs
// O(len(P) * tokens) however many candidates there are.
bool MatchFile(std::string_view pattern, std::string_view path) {
  if (!internal::ValidUTF8(pattern)) return false;
  const std::vector<Tok> toks = Compile(pattern);
  const size_t m = toks.size();

  std::vector<uint8_t> cur(m + 1, 0), next(m + 1, 0);
  bool live = false;  // some state of cur is set

  auto close = [&](std::vector<uint8_t>& set) {
    // Stars may match nothing: a live star state also makes the state after it live.
    for (size_t j = 0; j < m; ++j) {
      if (set[j] && IsStar(toks[j].kind)) set[j + 1] = 1;
    }
  };
  auto inject = [&] {
    if (!cur[0]) {
      cur[0] = 1;
      close(cur);
      live = true;
    }
  };
  auto step = [&](char32_t r) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t j = 0; j < m; ++j) {
      if (!cur[j]) continue;
      const Tok& t = toks[j];
      switch (t.kind) {
        case TokKind::kLiteral:
          if (t.rune == r) next[j + 1] = 1, any = true;
          break;
        case TokKind::kQuestion:
          if (r != U'/') next[j + 1] = 1, any = true;
          break;
        case TokKind::kStar:
          if (r != U'/') next[j] = 1, any = true;
          break;
        case TokKind::kDoubleStar:
          if (r != U'\n') next[j] = 1, any = true;
          break;
      }
    }
    close(next);
    cur.swap(next);
    live = any;
  };

  // Offset 0 of X is the virtual leading "/": the candidate "/" + P starts there.
  inject();
  step(U'/');
  bool prev_slash = true;
  for (size_t i = 0;;) {
    // Candidates start at the beginning of P, at each "/" and just after each "/".
    const bool at_slash = i < path.size() && path[i] == '/';
    if (i == 0 || prev_slash || at_slash) inject();
    if (i >= path.size()) break;
    const internal::Rune r = DecodeRune(path.substr(i));
    // With nothing in flight there is nothing to advance until the next candidate begins.
    if (live) step(r.value);
    prev_slash = r.value == U'/';
    i += r.width;
  }
  return cur[m] != 0;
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
