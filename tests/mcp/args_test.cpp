/*
 * Tests the MCP argument helpers, each as a pure function. SecretKey decides from a member name
 * whether it holds a secret. RedactArgs returns a copy of an arguments object with such members
 * replaced. ArgHitsDeny walks arguments against a parsed policy bundle's path deny globs and
 * reports the first hit's path. Truncate cuts text to a byte limit on a UTF-8 character boundary.
 */
#include "mcp/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/bundle.h"

namespace vellicor::mcp {
namespace {

using protocol::Json;

// The cases show that API_KEY and x-apikey match while api-key does not, and that PASSWORD matches
// while pass does not.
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
  // A secret member's whole value is replaced, even an object such as Authorization or the nested
  // secret.
  const Json got = RedactArgs(args);
  EXPECT_EQ(got, Json::parse(R"({
    "api_key": "[redacted]",
    "config": {"password": "[redacted]", "n": 5},
    "items": [{"token": "[redacted]", "name": "a"}, [{"secret": "[redacted]"}], "plain"],
    "Authorization": "[redacted]",
    "path": "src/main.cc"
  })"));
  // RedactArgs leaves its input unchanged.
  EXPECT_EQ(args, original);
  // Input that is not an object, whether null or an array, gives an empty object.
  EXPECT_EQ(RedactArgs(Json()), Json::object());
  EXPECT_EQ(RedactArgs(Json::array({1})), Json::object());
}

TEST(ArgHitsDenyTest, WalksObjectsAndListsWithPaths) {
  // The bundle denies any path matching *.pem; policy_id and version come from the [vellicor]
  // table.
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

// Truncate keeps at most n bytes of whole characters and appends an ellipsis only when something
// was cut.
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
