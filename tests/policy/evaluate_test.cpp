#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "policy/bundle.h"
#include "policy/match.h"

namespace vellicor::policy {
namespace {

Rule R(std::string id, std::string kind, std::string pattern, std::string decision = "DENY") {
  return Rule{std::move(id), std::move(kind), std::move(pattern), std::move(decision), "RC", "why"};
}

std::string IdOf(const Rule* r) { return r ? r->ID : "<none>"; }

TEST(EvaluateFileTest, FirstFileRuleInFileOrderWins) {
  Bundle b;
  b.Rules = {
      R("empty", "file", "", "DENY"),
      R("cmd", "command", "*.pem", "DENY"),
      R("allow-pem", "file", "*.pem", "ALLOW"),
      R("deny-pem", "file", "*.pem", "DENY"),
      R("deny-keys", "file", "keys/**", "DENY"),
  };
  EXPECT_EQ(IdOf(b.EvaluateFile("a/b/key.pem")), "allow-pem");
  EXPECT_EQ(IdOf(b.EvaluateFile("keys/a/b")), "deny-keys");
  EXPECT_EQ(IdOf(b.EvaluateFile("src/")), "<none>");  // the empty pattern is never tried
  EXPECT_EQ(IdOf(b.EvaluateFile("readme")), "<none>");
}

// A file URI is decided as written and as the path it names: a DENY either way stands, so
// reading the path can add a denial but never lift one.
TEST(EvaluateFileTest, FileURIsAreDeniedByEitherReading) {
  Bundle b;
  b.Rules = {
      R("allow-spaced", "file", "**/a b.txt", "ALLOW"),
      R("deny-txt", "file", "*.txt", "DENY"),
      R("deny-env", "file", "**/.env", "DENY"),
      R("allow-all", "file", "**", "ALLOW"),
  };
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"file:///srv/a%20b.txt", "deny-txt"},      // the earlier ALLOW matches only the path named
      {"/srv/a b.txt", "allow-spaced"},           // not a URI: first rule in file order
      {"file:///home/u/%2Eenv", "deny-env"},      // as written only allow-all matches
      {"file:///srv/readme", "allow-all"},        // no DENY either way: the rule as written
      {"file:///home/50%/%2Eenv", "deny-env"},    // a stray "%" is kept; the path named decides
      {"file:///home/u/%2Eenv%00", "allow-all"},  // unreadable: decided as written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IdOf(b.EvaluateFile(c.path)), c.want);
  }
}

// A file URI whose path cannot be read (it holds a NUL) counts as a hit of the deny floor, never
// as a pass. A "%" that begins no escape is part of the path, which is matched like any other.
TEST(DeniedByPathsTest, FileURIsByThePathTheyName) {
  Bundle b;
  b.Deny = {".env", "secrets/**"};
  const std::vector<std::string> denied = {"file:///home/u/%2Eenv",
                                           "FILE://localhost/srv/secret%73/db.txt",
                                           "file:///srv/a%00b",
                                           std::string("file:///srv/a\0b", 15),
                                           "file:///srv/secret%73/100%.txt",
                                           "file:///srv/50%/..%2F%2Eenv"};
  for (const std::string& path : denied) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(b.DeniedByPaths(path));
  }
  for (const char* path : {"file:///srv/app/src/a%20b.txt", "%2Eenv", "https://h/%2Eenv",
                           "file:///srv/%zz", "file:///srv/a%2", "file:///srv/a%", "file: 100%",
                           "File: report.txt, 50% done", "file:///home/u/%2Eenv%"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(b.DeniedByPaths(path));
  }
  EXPECT_FALSE(Bundle{}.DeniedByPaths("file:///srv/a%00b"));
}

TEST(DeniedByPathsTest, EveryDenyGlobIncludingTheEmptyOne) {
  Bundle b;
  b.Deny = {"*.key", ""};
  EXPECT_TRUE(b.DeniedByPaths("x/server.key"));
  EXPECT_TRUE(b.DeniedByPaths(""));
  EXPECT_TRUE(b.DeniedByPaths("some/dir/"));
  EXPECT_FALSE(b.DeniedByPaths("some/dir"));
  EXPECT_FALSE(Bundle{}.DeniedByPaths(""));
}

TEST(EvaluateToolTest, KindsPrefixesAndFirstMatchOrder) {
  Bundle b;
  b.Rules = {
      R("file", "file", "git/*"),
      R("empty", "command", ""),
      R("star", "command", "*"),
      R("git-push", "command", "git/push", "DENY"),
      R("git-any", "command", "git/*", "ALLOW"),
      R("git-push-again", "command", "git/push", "ALLOW"),
      R("deep-late", "command", "git/remote/*", "DENY"),
      R("mcp-read", "mcp_tool", "mcp/demo/read_file", "ALLOW"),
      R("mcp-demo", "mcp_tool", "mcp/demo/*", "REQUIRE_APPROVAL"),
      R("mcp-read-late", "mcp_tool", "mcp/demo/read_file", "DENY"),
      R("tolm", "tolm", "high"),
  };
  struct Case {
    std::string kind, tool, op, want;
  };
  const std::vector<Case> cases = {
      {"command", "git", "push", "git-push"},
      {"command", "git", "pull", "git-any"},
      {"command", "git", "remote/add", "git-any"},  // the earlier, shorter prefix wins
      {"command", "gitx", "push", "<none>"},
      {"command", "mcp", "demo/read_file", "<none>"},  // mcp_tool rules never match a command
      {"mcp_tool", "git", "push", "<none>"},           // and the reverse
      {"mcp_tool", "mcp", "demo/read_file", "mcp-read"},
      {"mcp_tool", "mcp", "demo/write_file", "mcp-demo"},
      {"mcp_tool", "mcp", "other/read_file", "<none>"},
      {"file", "git", "push", "<none>"},
      {"tolm", "git", "push", "<none>"},
      {"command", "", "", "<none>"},
      {"command", "*", "", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.tool + "/" + c.op);
    EXPECT_EQ(IdOf(b.EvaluateTool(c.kind, c.tool, c.op)), c.want);
  }
  // The returned rule lives inside the bundle.
  EXPECT_EQ(b.EvaluateTool("command", "git", "push"), &b.Rules[3]);
}

TEST(EvaluateToolTest, FollowsChangedRuleListsAndCopies) {
  Bundle b;
  b.Rules = {R("a", "command", "git/*", "ALLOW")};
  EXPECT_EQ(IdOf(b.EvaluateTool("command", "git", "push")), "a");

  b.Rules.insert(b.Rules.begin(), R("b", "command", "git/push"));
  EXPECT_EQ(IdOf(b.EvaluateTool("command", "git", "push")), "b");

  Bundle copy = b;
  copy.Rules = {R("c", "command", "git/push")};
  EXPECT_EQ(IdOf(copy.EvaluateTool("command", "git", "push")), "c");
  EXPECT_EQ(IdOf(b.EvaluateTool("command", "git", "push")), "b");
  EXPECT_EQ(b.EvaluateTool("command", "git", "push"), &b.Rules[0]);

  b = copy;
  EXPECT_EQ(IdOf(b.EvaluateTool("command", "git", "push")), "c");
  b.Rules.clear();
  EXPECT_EQ(b.EvaluateTool("command", "git", "push"), nullptr);
}

// The indexed lookup must give exactly the rule a scan in file order would give.
TEST(EvaluateToolTest, AgreesWithAScanInFileOrder) {
  const std::vector<std::string> parts = {"a", "b", "/", "*", "ab"};
  std::mt19937 rng(7);
  auto word = [&](int max) {
    std::string s;
    for (int n = rng() % max; n > 0; --n) s += parts[rng() % parts.size()];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    Bundle b;
    for (int i = 0, n = rng() % 12; i < n; ++i) {
      b.Rules.push_back(R(std::to_string(i), rng() % 3 ? "command" : "mcp_tool", word(6)));
    }
    for (int q = 0; q < 50; ++q) {
      const std::string kind = rng() % 2 ? "command" : "mcp_tool";
      const std::string tool = word(3), op = word(5);
      const Rule* want = nullptr;
      for (const Rule& r : b.Rules) {
        if (r.Kind == kind && !r.Pattern.empty() && MatchTool(r.Pattern, tool, op)) {
          want = &r;
          break;
        }
      }
      ASSERT_EQ(b.EvaluateTool(kind, tool, op), want)
          << kind << " " << tool << "/" << op << " want " << IdOf(want);
    }
  }
}

TEST(EvaluateToolTest, ConcurrentFirstUse) {
  Bundle b;
  for (int i = 0; i < 100; ++i)
    b.Rules.push_back(R(std::to_string(i), "command", "t/" + std::to_string(i)));
  std::vector<std::thread> threads;
  std::vector<const Rule*> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { got[t] = b.EvaluateTool("command", "t", "99"); });
  }
  for (auto& th : threads) th.join();
  for (const Rule* r : got) EXPECT_EQ(r, &b.Rules[99]);
}

TEST(EvaluateTolmTest, ExceededAndSeverityFloors) {
  Bundle b;
  b.Rules = {
      R("file", "file", "high"),
      R("none-floor", "tolm", "none"),
      R("exceeded", "tolm", "exceeded"),
      R("high", "tolm", "high"),
      R("medium", "tolm", "medium", "REQUIRE_APPROVAL"),
  };
  struct Case {
    std::string severity, coverage, want;
  };
  const std::vector<Case> cases = {
      {"critical", "ok", "high"},      {"high", "ok", "high"},
      {"medium", "ok", "medium"},      {"low", "ok", "<none>"},
      {"none", "ok", "<none>"},                                               // "none" has no rank
      {"low", "exceeded", "exceeded"}, {"critical", "exceeded", "exceeded"},  // first in file order
      {"exceeded", "ok", "<none>"},  // "exceeded" is never a severity
      {"HIGH", "ok", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.severity + " " + c.coverage);
    EXPECT_EQ(IdOf(b.EvaluateTolm(c.severity, c.coverage)), c.want);
  }
}

}  // namespace
}  // namespace vellicor::policy
