#include "mcp/args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "policy/bundle.h"

namespace vellicor::mcp {
namespace {

using protocol::Json;

TEST(SecretKeyTest, MatchesSecretWordsInAnyCase) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"access_token", true},
      {"Authorization", true},
      {"client_secret", true},
      {"db_credentials", true},
      {"API_KEY", true},
      {"x-apikey", true},
      {"PRIVATE_KEY", true},
      {"PASSWORD", true},
      {"api-key", false},
      {"pass", false},
      {"path", false},
      {"", false},
      // Characters whose lower-case form is ASCII count as that letter.
      {"\u212Aey_TO\u212AEN", true},  // Kelvin sign for K
      {"AUTHOR\u0130ZATION", true},   // capital I with dot
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SecretKey(c.name), c.secret);
  }
}

TEST(RedactArgsTest, ReplacesSecretMembersAtAnyDepthIncludingLists) {
  const Json args = Json::parse(R"({
    "api_key": "k-123",
    "config": {"password": "hunter2", "n": 5},
    "items": [{"token": "t-1", "name": "a"}, [{"secret": {"deep": 1}}], "plain"],
    "Authorization": {"scheme": "Bearer", "value": "x"},
    "path": "src/main.cc"
  })");
  const Json original = args;
  const Json got = RedactArgs(args);
  EXPECT_EQ(got, Json::parse(R"({
    "api_key": "[redacted]",
    "config": {"password": "[redacted]", "n": 5},
    "items": [{"token": "[redacted]", "name": "a"}, [{"secret": "[redacted]"}], "plain"],
    "Authorization": "[redacted]",
    "path": "src/main.cc"
  })"));
  EXPECT_EQ(args, original);
  EXPECT_EQ(RedactArgs(Json()), Json::object());
  EXPECT_EQ(RedactArgs(Json::array({1})), Json::object());
}

TEST(ArgHitsDenyTest, WalksObjectsAndListsWithPaths) {
  auto b = policy::Parse(R"(schema = 1
[paths]
deny = ["*.pem"]
[vellicor]
policy_id = "pol_test0001"
version = "v1"
)");
  ASSERT_TRUE(b) << b.error();
  struct Case {
    const char* args;
    const char* path;  // nullptr: no hit
  } cases[] = {
      {R"({"path": "secrets/key.pem"})", "path"},
      {R"({"opts": {"file": "secrets/key.pem"}})", "opts.file"},
      {R"({"items": ["a.txt", "b.pem"]})", "items[1]"},
      {R"({"items": [{"f": ["x", {"g": "k.pem"}]}]})", "items[0].f[1].g"},
      {R"({"a.b": {"c": "k.pem"}})", "a.b.c"},
      {R"({"password": "k.pem"})", "password"},
      {R"({"n": 1, "ok": true, "z": null, "s": "src/a.go"})", nullptr},
      {R"({})", nullptr},
      // Member names are tested as text values are, at any depth and inside lists.
      {R"({"k.pem": "contents"})", "k.pem"},
      {R"({"files": {"src/a.txt": "hi", "deploy/k.pem": 1}})", "files.deploy/k.pem"},
      {R"({"batch": [{"ok.txt": "x"}, {"k.pem": null}]})", "batch[1].k.pem"},
      {R"({"src/a.txt": "hi", "pem": "k.pem.bak"})", nullptr},
      // A file URI is also tested as the path it names.
      {R"({"uri": "file:///etc/k%2Epem"})", "uri"},
      {R"({"uris": ["file:///srv/a.txt", "file://localhost/srv/k.pe%6D"]})", "uris[1]"},
      {R"({"file:///srv/k.pe%6d": "x"})", "file:///srv/k.pe%6d"},
      {R"({"uri": "file:///srv/app/src/a%20b.txt"})", nullptr},
      // Escapes are decoded only in file URIs.
      {R"({"url": "https://host/k%2Epem", "s": "k%2Epem"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::optional<std::string> hit = ArgHitsDeny(*b, Json::parse(c.args));
    EXPECT_EQ(hit.value_or("<no hit>"), c.path ? c.path : "<no hit>");
  }
}

TEST(RedactErrTest, ReplacesTopLevelSecretTextValues) {
  const Json args = Json::parse(
      R"({"token": "abc", "api_key": "", "password": 7, "nested": {"secret": "zzz"}, "q": "abc"})");
  EXPECT_EQ(RedactErr("bad token abc then abc; zzz 7", args),
            "bad token [redacted] then [redacted]; zzz 7");

  // Every occurrence of a secret in the message is replaced once, the longest secret where
  // several begin at one place, and the mark itself is never searched again: neither the order
  // of the members nor a secret that is part of "[redacted]" changes the answer.
  std::string many_e = "{";
  for (int i = 0; i < 64; ++i) many_e += "\"token_" + std::to_string(i) + "\":\"e\",";
  many_e += "\"n\":1}";
  struct Case {
    const char* args;
    std::string msg, want;
  } cases[] = {
      {R"({"token":"abc","password":"abcdef"})", "x abcdef y abc", "x [redacted] y [redacted]"},
      {R"({"password":"abcdef","token":"abc"})", "x abcdef y abc", "x [redacted] y [redacted]"},
      {R"({"token":"red","secret":"act"})", "red act", "[redacted] [redacted]"},
      {R"({"token":"tok"})", "toktok tokto", "[redacted][redacted] [redacted]to"},
      {R"({"token":"aa"})", "aaa", "[redacted]a"},
      {R"({"token":"bcd","secret":"abc"})", "abcd", "[redacted]d"},
      {R"({"token":"\u00e9t\u00e9"})", "l'\u00e9t\u00e9 !", "l'[redacted] !"},
      {R"({"token":"x"})", "", ""},
      {many_e.c_str(), "upstream error", "upstr[redacted]am [redacted]rror"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(RedactErr(c.msg, Json::parse(c.args)), c.want);
  }
}

// RedactErr against a plain reference: at each position the longest secret that begins there,
// else the byte itself; random secrets and messages over a few bytes make overlaps, shared
// prefixes and suffixes, and repeats common.
TEST(RedactErrTest, MatchesAReferenceOnRandomSecrets) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab\xff";
  auto text = [&](size_t max) {
    std::string t(rng() % (max + 1), 'a');
    for (char& c : t) c = alphabet[rng() % alphabet.size()];
    return t;
  };
  for (int round = 0; round < 2000; ++round) {
    Json args = Json::object();
    std::vector<std::string> secrets;
    for (int k = rng() % 6; k > 0; --k) {
      secrets.push_back(text(4));
      args["token_" + std::to_string(k)] = secrets.back();
    }
    args["path"] = text(3);  // not a secret
    const std::string msg = text(24);
    std::string want;
    for (size_t i = 0; i < msg.size();) {
      size_t longest = 0;
      for (const std::string& s : secrets) {
        if (!s.empty() && msg.compare(i, s.size(), s) == 0) longest = std::max(longest, s.size());
      }
      want += longest > 0 ? std::string(kRedacted) : msg.substr(i, 1);
      i += std::max<size_t>(longest, 1);
    }
    SCOPED_TRACE(protocol::Marshal(args) + " " + msg);
    ASSERT_EQ(RedactErr(msg, args), want);
  }
}

TEST(TruncateTest, CutsAtCharacterBoundaries) {
  const std::string e = "\u00e9";  // two bytes
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {std::string(500, 'a'), 500, std::string(500, 'a')},
      {std::string(501, 'a'), 500, std::string(500, 'a') + "\u2026"},
      {std::string(498, 'a') + e, 500, std::string(498, 'a') + e},
      {std::string(499, 'a') + e + "b", 500, std::string(499, 'a') + "\u2026"},
      {"ab\u20ac", 3, "ab\u2026"},  // the euro sign's three bytes straddle the limit
      {"\u20ac\u20ac", 4, "\u20ac\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(Truncate(c.in, c.n), c.want);
  }
}

}  // namespace
}  // namespace vellicor::mcp
