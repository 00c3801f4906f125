#include "policy/match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/utf8.h"

namespace vellicor::policy {
namespace {

struct GlobCase {
  std::string glob;
  std::string path;
  bool want;
};

TEST(MatchFileTest, GlobSemantics) {
  const std::vector<GlobCase> cases = {
      // A star-dot suffix glob matches at any depth, but only the whole last piece.
      {"*.pem", "key.pem", true},
      {"*.pem", "a/b/key.pem", true},
      {"*.pem", "/etc/x/key.pem", true},
      {"*.pem", "key.pem.bak", false},
      {"*.PEM", "key.pem", false},
      // A directory and one file name below it, at any depth.
      {"secrets/*", "secrets/a", true},
      {"secrets/*", "x/secrets/a", true},
      {"secrets/*", "/secrets/a", true},
      {"secrets/*", "secrets/a/b", false},
      {"secrets/*", "secrets/", true},
      {"secrets/**", "secrets/a", true},
      {"secrets/**", "x/secrets/a", true},
      {"secrets/**", "secrets/a/b", true},
      {"secrets/**", "mysecrets/a", false},
      // "**" spans "/" but not a line feed; "*" spans a line feed but not "/".
      {"**", "a/b", true},
      {"**", "a\nb", false},
      {"*", "a\nb", true},
      {"*", "a/b", true},  // the tail "b"
      {"a*", "a/b", false},
      {"***", "a\n", true},  // "**" then "*"
      // "?" is one character other than "/": a multi-byte character or an invalid byte counts once.
      {"?", "\xC3\xA9", true},
      {"a?c",
       "a\xFF"
       "c",
       true},
      {"??", "\xC3\xA9", false},
      {"?", "/", false},
      {"a?", "a/", false},
      {"?", "ab", false},
      // Non-ASCII literals; an invalid byte of the path reads as U+FFFD.
      {"caf\xC3\xA9/*.txt", "x/caf\xC3\xA9/a.txt", true},
      {"caf\xC3\xA9", "cafe", false},
      {"\xEF\xBF\xBD", "\xFF", true},
      // A glob that is not valid UTF-8 matches nothing, not even itself.
      {"\xFF", "\xFF", false},
      {"*\xFF", "a\xFF", false},
      // No classes, braces or escapes.
      {"[a]", "[a]", true},
      {"[a]", "a", false},
      {"{a,b}", "{a,b}", true},
      {"a\\*", "a\\b", true},
      {"a.c", "abc", false},
      {"a+", "aa", false},
      // Tails and the leading "/": top-level names, absolute paths, the empty candidate.
      {"**/x", "x", true},
      {"/x", "x", true},
      {"/x", "a/x", true},
      {"/x", "ax", false},
      {"//abs/x", "/abs/x", true},
      {"///abs/x", "/abs/x", false},
      {"abs/x", "/abs/x", true},
      {"a/b", "x/a/b/c", false},
      {"", "", true},
      {"", "a/", true},
      {"", "/", true},
      {"", "a", false},
      {"/", "a", false},
      {"/", "", true},
      {"x", "", false},
      {"a//b", "a//b", true},
      {"/b", "a//b", true},
  };
  for (const GlobCase& c : cases) {
    SCOPED_TRACE(base::Quote(c.glob) + " vs " + base::Quote(c.path));
    EXPECT_EQ(MatchFile(c.glob, c.path), c.want);
  }
}

TEST(CleanPathTest, LexicalCleanForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {".", "."},
      {"./", "."},
      {"..", ".."},
      {"a/b", "a/b"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/", "a/b"},
      {"a/b/.", "a/b"},
      {"a/x/../b", "a/b"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"./../a", "../a"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"//root//.ssh/./id_rsa/", "/root/.ssh/id_rsa"},
      {"docs/notes..md", "docs/notes..md"},
      {".../a/.b", ".../a/.b"},
      {"a/\xFF/../b", "a/b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(base::Quote(in));
    EXPECT_EQ(CleanPath(in), want);
  }
}

// The deny globs of the demo bundle and spellings of protected paths: each must be caught as
// the path itself is, while ordinary paths are decided as before.
TEST(MatchFileTest, OtherSpellingsOfAPathMatchAsThePath) {
  const std::vector<std::string> deny = {
      "*.pem",  "*.key",      "id_rsa", "id_ed25519",          ".env",
      ".env.*", "secrets/**", ".ssh/*", "**/.aws/credentials", ".git/config"};
  auto denied = [&](const std::string& path) {
    for (const std::string& g : deny) {
      if (MatchFile(g, path)) return true;
    }
    return false;
  };
  for (const std::string& path :
       {"repo/.git/config", "repo/.git//config", "repo/.git/./config", ".git/config/",
        "/root/.aws//credentials", "/root/.aws/./credentials", "/home/u/.ssh//authorized_keys",
        "/home/u/.ssh/x/../authorized_keys", "/root/.ssh/id_rsa/", "deploy/.ssh//id_ed25519",
        "a/b/../../.git/config", "./.git/config"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(denied(path));
  }
  for (const std::string& path : {"src/a.txt", "src//a.txt", "../src/main.c", "docs/notes..md",
                                  ".git/configs", ".git/config.d/x", ".SSH/x"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(denied(path));
  }
}

// File URIs of protected paths, escaped or not, are caught as the paths they name, a stray "%"
// beside the escapes included; file URIs of ordinary paths, prose that begins with "file:", and
// escapes outside file URIs are not.
TEST(MatchFileTest, FileURIsMatchAsThePathsTheyName) {
  const std::vector<std::string> deny = {".env", "secrets/**", ".ssh/*", "**/.aws/credentials",
                                         ".git/config"};
  auto denied = [&](std::string_view path) {
    const FilePath p(path);
    for (const std::string& g : deny) {
      if (MatchFile(g, p)) return true;
    }
    return false;
  };
  for (std::string_view path :
       {"file:///home/u/.env", "file:///home/u/%2Eenv", "file:///srv/app/.git/confi%67",
        "file:///root/.aws/credential%73", "file://localhost/srv/secret%73/db.txt",
        "FiLe:/home/u/%2eenv", "file://build-host/srv/app/%2Egit/config", "file:///srv/app%2F.env",
        "file:///srv/x/%2E%2E/.ssh%2Fid_rsa", "file:///home/u/.env?raw=1",
        "file:///home/u/.env#top", " file:///home/u/%2Eenv\n", "file:///home/u\\.env",
        "fi\tle:///home/u/.e\nnv", "file:///srv/secret%73/100%.txt",
        "file:///home/u/%2Essh/id_rsa%", "file:///srv/50%/..%2F%2Eenv"}) {
    SCOPED_TRACE(base::Quote(path));
    EXPECT_TRUE(denied(path));
  }
  for (std::string_view path :
       {"file:///srv/app/src/a%20b.txt", "file:///home/u/.envrc", "file:///srv/%2Eenv.d/x",
        "%2Eenv", "src/%2Eenv", "https://host/%2Eenv", "file.txt:/x/%2Eenv", "file:///x%3F.env",
        "file:///srv/app/reports/100%.txt", "File: report.txt, 50% done", "file: 100%",
        "file:///home/u/%2Eenv%"}) {
    SCOPED_TRACE(base::Quote(path));
    EXPECT_FALSE(denied(path));
  }
}

// Valid escapes are decoded and a "%" that begins none is kept as written; only a NUL, escaped
// or not, makes the path unreadable.
TEST(FileURIPathTest, HostFormsEscapesAndRefusals) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // nothing: not a file URI; "!": refused
  };
  const std::vector<Case> cases = {
      {"file:///srv/a.txt", "/srv/a.txt"},
      {"file://localhost/srv/a.txt", "/srv/a.txt"},
      {"file://other.example:8080/srv/a.txt", "/srv/a.txt"},
      {"file:/srv/a.txt", "/srv/a.txt"},
      {"FILE:///srv/a.txt", "/srv/a.txt"},
      {"file:rel/a.txt", "rel/a.txt"},
      {"file://localhost", ""},
      {"file:///a%20b%2Fc%2fd", "/a b/c/d"},
      {"file:///caf%C3%A9", "/caf\xC3\xA9"},
      {"file:///a?q=%zz#f", "/a"},
      {"file:\\\\host\\srv\\a", "/srv/a"},
      {"\t file:///a\tb\r\n ", "/ab"},
      {"file:///a%", "/a%"},
      {"file:///a%4", "/a%4"},
      {"file:///a%4g", "/a%4g"},
      {"file:///a%zz", "/a%zz"},
      {"file:///a%g0", "/a%g0"},
      {"file:///a%2E%zz", "/a.%zz"},
      {"file:///a%%41%4%42", "/a%A%4B"},
      {"File: report.txt, 50% done", " report.txt, 50% done"},
      {"file: 100%", " 100%"},
      {"file:///a%00b", "!"},
      {"file:///a%zz%00", "!"},
      {std::string("file:///a\0b", 11), "!"},
      {std::string("file:///a%\0b", 12), "!"},
      {"/srv/a%2Eb", std::nullopt},
      {"files:///a", std::nullopt},
      {"fil", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.text));
    auto got = FileURIPath(c.text);
    if (c.want == "!") {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(MatchFileTest, LongPathsOfSlashes) {
  const std::string slashes(1 << 20, '/');
  EXPECT_TRUE(MatchFile("", slashes));
  EXPECT_TRUE(MatchFile("**", slashes));
  EXPECT_FALSE(MatchFile("a", slashes));
  EXPECT_FALSE(MatchFile("*?", slashes));
  EXPECT_TRUE(MatchFile("*.pem", slashes + "k.pem"));
}

// The clean form written out directly, with a stack of pieces.
std::string ReferenceClean(const std::string& path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> stack;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = std::min(path.find('/', start), path.size());
    const std::string piece = path.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back("..");
      }
      continue;
    }
    stack.push_back(piece);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < stack.size(); ++i) out += (i ? "/" : "") + stack[i];
  return out.empty() ? "." : out;
}

// The path a file URI names, written out directly; "!" for one that cannot be read, nothing
// for a text that is not a file URI.
std::optional<std::string> ReferenceURIPath(std::string text) {
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  text = first < last ? std::string(first, last) : "";
  std::erase_if(text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.size() < 5) return std::nullopt;
  std::string scheme = text.substr(0, 5);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "file:") return std::nullopt;
  std::string rest = text.substr(5);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.rfind("//", 0) == 0) {
    const size_t slash = rest.find('/', 2);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
  }
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    // Only "%" and two hexadecimal digits is an escape; any other "%" is a character.
    if (rest[i] != '%' || i + 2 >= rest.size() ||
        !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      out += rest[i];
      continue;
    }
    out += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  if (out.find('\0') != std::string::npos) return "!";
  return out;
}

// The matching rule written out directly: every candidate tail of the path and of its clean
// form, and for a file URI of the path it names and that path's clean form, is listed and the
// glob is matched against each one by backtracking over code points.
bool ReferenceMatchWritten(const std::string& glob, const std::string& path);
bool ReferenceMatch(const std::string& glob, const std::string& path) {
  if (ReferenceMatchWritten(glob, path) || ReferenceMatchWritten(glob, ReferenceClean(path))) {
    return true;
  }
  const std::optional<std::string> named = ReferenceURIPath(path);
  if (!named || *named == "!") return false;
  return ReferenceMatchWritten(glob, *named) || ReferenceMatchWritten(glob, ReferenceClean(*named));
}

bool ReferenceMatchWritten(const std::string& glob, const std::string& path) {
  if (!base::ValidUTF8(glob)) return false;
  enum { kLit, kQ, kStar, kDStar };
  struct Tok {
    int kind;
    char32_t r;
  };
  std::vector<Tok> toks;
  for (size_t i = 0; i < glob.size();) {
    if (glob.compare(i, 2, "**") == 0) {
      toks.push_back({kDStar, 0}), i += 2;
    } else if (glob[i] == '*') {
      toks.push_back({kStar, 0}), i += 1;
    } else if (glob[i] == '?') {
      toks.push_back({kQ, 0}), i += 1;
    } else {
      auto r = base::DecodeRune(std::string_view(glob).substr(i));
      toks.push_back({kLit, r.value}), i += r.width;
    }
  }
  auto runes = [](const std::string& s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
      auto r = base::DecodeRune(std::string_view(s).substr(i));
      out.push_back(r.value), i += r.width;
    }
    return out;
  };
  auto full = [&](const std::vector<char32_t>& s) {
    std::function<bool(size_t, size_t)> m = [&](size_t t, size_t i) -> bool {
      if (t == toks.size()) return i == s.size();
      switch (toks[t].kind) {
        case kLit:
          return i < s.size() && s[i] == toks[t].r && m(t + 1, i + 1);
        case kQ:
          return i < s.size() && s[i] != U'/' && m(t + 1, i + 1);
        default:
          for (size_t j = i;; ++j) {
            if (m(t + 1, j)) return true;
            if (j == s.size()) return false;
            if (toks[t].kind == kStar ? s[j] == U'/' : s[j] == U'\n') return false;
          }
      }
    };
    return m(0, 0);
  };
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::vector<std::string> cands = {path};
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string tail;
    for (size_t j = i; j < pieces.size(); ++j) tail += (j > i ? "/" : "") + pieces[j];
    cands.push_back(tail);
    cands.push_back("/" + tail);
  }
  for (const std::string& c : cands) {
    if (full(runes(c))) return true;
  }
  return false;
}

TEST(MatchFileTest, AgreesWithTheCandidateRuleOnRandomInputs) {
  const std::vector<std::string> glob_parts = {"a", "b",        "/",  "*",           "**",
                                               "?", "\xC3\xA9", "\n", "\xEF\xBF\xBD"};
  const std::vector<std::string> path_parts = {"a",    "b",    "/", "/",  "\xC3\xA9", "\n",
                                               "\xFF", "\xC3", ".", "..", "%2F",      "%2e",
                                               "%61",  "%",    "?", "\\", "%00"};
  std::mt19937 rng(20250301);
  int matched = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string glob, path;
    if (iter % 4 == 0) {
      // Long globs take another road through the matcher; give them a long fixed head.
      glob = std::string(64, '?');
      path = std::string(64, 'x');
    }
    for (int n = rng() % 7; n > 0; --n) glob += glob_parts[rng() % glob_parts.size()];
    // Every third path is a file URI, of one of the host forms.
    if (iter % 3 == 1) path = std::vector<std::string>{"file://", "File:/", "file:///"}[rng() % 3];
    for (int n = rng() % 11; n > 0; --n) path += path_parts[rng() % path_parts.size()];
    ASSERT_EQ(CleanPath(path), ReferenceClean(path)) << base::Quote(path);
    const std::optional<std::string> named = ReferenceURIPath(path);
    const auto got_named = FileURIPath(path);
    ASSERT_EQ(got_named.has_value() ? *got_named : "!", named) << base::Quote(path);
    const bool want = ReferenceMatch(glob, path);
    matched += want;
    ASSERT_EQ(MatchFile(glob, path), want) << base::Quote(glob) << " vs " << base::Quote(path);
  }
  // Both outcomes must be well represented for the comparison to mean anything.
  EXPECT_GT(matched, 2000);
  EXPECT_LT(matched, 18000);
}

TEST(MatchToolTest, ExactKeysAndSlashStarPrefixes) {
  struct Case {
    std::string pattern, tool, op;
    bool want;
  };
  const std::vector<Case> cases = {
      {"git/push", "git", "push", true},
      {"git/push", "git", "pull", false},
      {"a/b/c", "a/b", "c", true},  // the key is tool + "/" + operation
      {"a/b/c", "a", "b/c", true},
      {"git/*", "git", "push", true},
      {"git/*", "git", "remote/add", true},
      {"git/*", "git", "", true},
      {"git/*", "gitx", "push", false},
      {"git/*", "git", "*", true},
      {"mcp/demo/*", "mcp", "demo/read_file", true},
      {"mcp/demo/*", "mcp", "demox/read_file", false},
      {"mcp/demo/read_file", "mcp", "demo/read_file", true},
      {"*", "git", "push", false},
      {"*", "*", "", false},
      {"*/*", "git", "push", false},
      {"/*", "", "x", true},
      {"git*", "git", "push", false},
      {"git/p*", "git", "push", false},
      {"git/p*", "git", "p*", true},  // a star not after "/" is literal
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " vs " + c.tool + " / " + c.op);
    EXPECT_EQ(MatchTool(c.pattern, c.tool, c.op), c.want);
  }
}

TEST(Utf8Test, DecodeRuneRefusesMalformedSequences) {
  struct Case {
    std::string in;
    char32_t value;
    size_t width;
  };
  const std::vector<Case> cases = {
      {"a", U'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xC0\xAF", 0xFFFD, 1},          // overlong "/"
      {"\xE0\x80\xAF", 0xFFFD, 1},      // overlong "/"
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // beyond U+10FFFF
      {"\xC3", 0xFFFD, 1},              // truncated
      {"\xC3"
       "a",
       0xFFFD, 1},
      {"\x80", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    auto r = base::DecodeRune(c.in);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.width, c.width);
  }
  EXPECT_EQ(base::TrimSpace("\xE3\x80\x80\t a b\xC2\x85\r\xE2\x80\x8A"), "a b");
  EXPECT_EQ(base::TrimSpace("\xC2\xA0\xFF\xC2\xA0"), "\xFF");
  EXPECT_EQ(base::TrimSpace(" \r\n "), "");
}

TEST(SeverityRankTest, FourWordsOnly) {
  EXPECT_EQ(SeverityRank("low"), 0);
  EXPECT_EQ(SeverityRank("medium"), 1);
  EXPECT_EQ(SeverityRank("high"), 2);
  EXPECT_EQ(SeverityRank("critical"), 3);
  EXPECT_EQ(SeverityRank("none"), std::nullopt);
  EXPECT_EQ(SeverityRank("High"), std::nullopt);
}

}  // namespace
}  // namespace vellicor::policy
