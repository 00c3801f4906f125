// The path glob matcher against a direct reading of its contract: build every candidate tail
// of the path as written and of its clean form, and for a file URI of the path it names and
// that path's clean form, and match the glob against each by plain backtracking over code
// points. The clean form is checked against a stack of pieces, the path a file URI names
// against a reading of the URI written out step by step.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "policy/match.h"

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Runes decodes text, one U+FFFD per byte that does not begin a valid sequence; ok is false
// when any byte was invalid.
std::vector<uint32_t> Runes(std::string_view s, bool* ok) {
  std::vector<uint32_t> out;
  *ok = true;
  for (size_t i = 0; i < s.size();) {
    const vellicor::base::Rune r = vellicor::base::DecodeRune(s.substr(i));
    if (r.Invalid()) {
      *ok = false;
      out.push_back(kReplacement);
      ++i;
    } else {
      out.push_back(r.value);
      i += r.width;
    }
  }
  return out;
}

enum Kind { kLiteral, kAny, kDeep, kOne };
struct Token {
  Kind kind;
  uint32_t rune;
};

std::vector<Token> Tokens(const std::vector<uint32_t>& glob) {
  std::vector<Token> out;
  for (size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
      out.push_back({kDeep, 0});
      ++i;
    } else if (glob[i] == '*') {
      out.push_back({kAny, 0});
    } else if (glob[i] == '?') {
      out.push_back({kOne, 0});
    } else {
      out.push_back({kLiteral, glob[i]});
    }
  }
  return out;
}

bool Match(const std::vector<Token>& g, size_t gi, const std::vector<uint32_t>& s, size_t si,
           std::map<std::pair<size_t, size_t>, bool>& memo) {
  auto key = std::make_pair(gi, si);
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  bool result = false;
  if (gi == g.size()) {
    result = si == s.size();
  } else {
    const Token& t = g[gi];
    switch (t.kind) {
      case kLiteral:
        result = si < s.size() && s[si] == t.rune && Match(g, gi + 1, s, si + 1, memo);
        break;
      case kOne:
        result = si < s.size() && s[si] != '/' && Match(g, gi + 1, s, si + 1, memo);
        break;
      case kAny:
      case kDeep:
        // Try every run length the wildcard may take.
        for (size_t end = si;; ++end) {
          if (Match(g, gi + 1, s, end, memo)) {
            result = true;
            break;
          }
          if (end == s.size()) break;
          if (t.kind == kAny && s[end] == '/') break;
          if (t.kind == kDeep && s[end] == '\n') break;
        }
        break;
    }
  }
  memo[key] = result;
  return result;
}

// ReferenceClean cleans a path with a stack of pieces.
std::string ReferenceClean(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> stack;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(piece);
      }
      continue;
    }
    stack.push_back(piece);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += '/';
    out += stack[i];
  }
  return out.empty() ? "." : out;
}

bool ReferenceWritten(std::string_view pattern, std::string_view path) {
  bool ok = true;
  std::vector<uint32_t> glob = Runes(pattern, &ok);
  if (!ok) return false;
  std::vector<Token> tokens = Tokens(glob);
  std::vector<std::string> candidates = {std::string(path)};
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string tail;
    for (size_t k = i; k < pieces.size(); ++k) {
      if (k > i) tail += '/';
      tail += pieces[k];
    }
    candidates.push_back(tail);
    candidates.push_back("/" + tail);
  }
  for (const std::string& c : candidates) {
    bool valid = true;
    std::vector<uint32_t> runes = Runes(c, &valid);
    std::map<std::pair<size_t, size_t>, bool> memo;
    if (Match(tokens, 0, runes, 0, memo)) return true;
  }
  return false;
}

// kUnreadable stands for a file URI that cannot be read. It holds a NUL, which no readable path
// does, so it cannot be mistaken for one ("file:!" names the path "!").
const std::string kUnreadable(1, '\0');

// ReferenceURIPath is the path a file URI names, kUnreadable for one that cannot be read,
// nothing for a text that is not a file URI.
std::optional<std::string> ReferenceURIPath(std::string_view in) {
  std::string text;
  for (char c : in) {
    if (c != '\t' && c != '\n' && c != '\r') text += c == '\\' ? '/' : c;
  }
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  size_t lead = 0;
  while (lead < text.size() && blank(text[lead])) ++lead;
  text.erase(0, lead);
  if (text.size() < 5) return std::nullopt;
  for (size_t i = 0; i < 5; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != "file:"[i]) return std::nullopt;
  }
  std::string rest = text.substr(5, text.find_first_of("?#", 5) - 5);
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    const size_t slash = rest.find('/', 2);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  }
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    // An escape is "%" and two hexadecimal digits; a "%" without them stands for itself.
    if (rest[i] == '%' && i + 2 < rest.size() &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      out += static_cast<char>(std::strtol(rest.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += rest[i];
    }
  }
  if (out.find('\0') != std::string::npos) return kUnreadable;
  return out;
}

bool Reference(std::string_view pattern, std::string_view path) {
  if (ReferenceWritten(pattern, path) || ReferenceWritten(pattern, ReferenceClean(path))) {
    return true;
  }
  const std::optional<std::string> named = ReferenceURIPath(path);
  if (!named || *named == kUnreadable) return false;
  return ReferenceWritten(pattern, *named) || ReferenceWritten(pattern, ReferenceClean(*named));
}

}  // namespace

// Input: pattern, a NUL byte, path. Short inputs keep the reference fast.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  if (nul == std::string_view::npos) return 0;
  std::string_view pattern = in.substr(0, nul);
  std::string_view path = in.substr(nul + 1);
  const std::string clean = vellicor::policy::CleanPath(path);
  if (clean != ReferenceClean(path)) {
    std::fprintf(stderr, "CleanPath(%.*s) = %s, reference %s\n", static_cast<int>(path.size()),
                 path.data(), clean.c_str(), ReferenceClean(path).c_str());
    std::abort();
  }
  const std::optional<std::string> named = ReferenceURIPath(path);
  const auto got_named = vellicor::policy::FileURIPath(path);
  if ((got_named.has_value() ? *got_named : kUnreadable) != named) {
    std::fprintf(stderr, "FileURIPath(%.*s) differs from the reference %s\n",
                 static_cast<int>(path.size()), path.data(), named ? named->c_str() : "<none>");
    std::abort();
  }
  bool got = vellicor::policy::MatchFile(pattern, path);
  bool want = Reference(pattern, path);
  if (got != want) {
    std::fprintf(stderr, "MatchFile(%.*s, %.*s) = %d, reference %d\n",
                 static_cast<int>(pattern.size()), pattern.data(), static_cast<int>(path.size()),
                 path.data(), got, want);
    std::abort();
  }
  return 0;
}
