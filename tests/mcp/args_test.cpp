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

// Repeat returns s n times over.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The detail kept of an upstream's JSON result, cut at 500 bytes.
TEST(RedactDetailTest, JSONResultsLoseEverySecretValueHoweverWritten) {
  const std::string pad(491, 'x');
  struct Case {
    const char* what;
    std::string args, text, want;
  } cases[] = {
      {"at the start", R"({"password":"Zq7hunter2"})", R"("Zq7hunter2 then more")",
       R"("[redacted] then more")"},
      {"at the end", R"({"password":"Zq7hunter2"})", R"({"a":"failed for Zq7hunter2"})",
       R"({"a":"failed for [redacted]"})"},
      // Redacted before the cut: not even the value's first bytes remain.
      {"straddling byte 500", R"({"password":"Zq7hunter2"})",
       "\"" + pad + "Zq7hunter2" + std::string(50, 'y') + "\"", "\"" + pad + "[redacte\u2026"},
      {"nested and in a list", R"({"opts":{"api_key":"K-91"},"items":[{"token":"T-22"}]})",
       R"({"text":"K-91 T-22"})", R"({"text":"[redacted] [redacted]"})"},
      {"every text inside a secret member",
       R"({"credentials":{"user":"alice","pw":["p4ss"],"sk_live_51Hx":1}})",
       R"(["alice","p4ss","sk_live_51Hx","bob"])",
       R"(["[redacted]","[redacted]","[redacted]","bob"])"},
      {"one inside another", R"({"token":"abc","password":"abcdef"})", R"("abcdef abc")",
       R"("[redacted] [redacted]")"},
      {"one inside another, other order", R"({"password":"abcdef","token":"abc"})",
       R"("abcdef abc")", R"("[redacted] [redacted]")"},
      // Overlapping values go under one mark; one that follows another gets its own.
      {"one running into another", R"({"token":"xx-abc","password":"abc-hunter2"})",
       R"("xx-abc-hunter2 abc-hunter2xx-abc")", R"("[redacted] [redacted][redacted]")"},
      // However the writer escaped it, the value goes with its escapes; the escapes around it
      // are kept as written.
      {"quote and backslash", R"({"password":"a\"b\\c"})", R"("x\"a\"b\\c\\")",
       R"("x\"[redacted]\\")"},
      {"\\u00e9 in lower case", R"({"password":"\u00e9t\u00e9"})", R"("l'\u00e9t\u00e9!\n")",
       R"("l'[redacted]!\n")"},
      {"\\u00E9 in upper case", R"({"password":"\u00e9t\u00e9"})", R"("\u00E9t\u00e9")",
       R"("[redacted]")"},
      {"UTF-8 as written", R"({"password":"\u00e9t\u00e9"})", "\"\u00e9t\u00e9\"",
       R"("[redacted]")"},
      {"surrogate pair", R"({"password":"\ud83d\ude00!"})", R"(["\uD83D\uDE00!","\ud83d\ude00"])",
       R"(["[redacted]","\ud83d\ude00"])"},
      {"slash escape", R"({"password":"a/b"})", R"("a\/b")", R"("[redacted]")"},
      {"member name", R"({"password":"Zq7hunter2"})", R"({"Zq7hunter2":1})", R"({"[redacted]":1})"},
      {"number", R"({"pin_token":"12345678","secret":"8"})", R"({"n":[12345678,0.8]})",
       R"({"n":[[redacted],0.[redacted]]})"},
      // An escape is read whole: "n" is not in "\n", nor "u00" in "\u00e9".
      {"inside escapes only", R"({"password":"n","secret":"u00"})", R"("a\nb\u00e9")",
       R"("a\nb\u00e9")"},
      {"no secret in it", R"({"password":"Zq7hunter2","path":"a"})",
       " {\"a\" : [1.50, \"\\u00e9\\/\", null]} ", " {\"a\" : [1.50, \"\\u00e9\\/\", null]} "},
      {"no secret arguments", R"({"path":"a"})", "\"" + std::string(600, 'a') + "\"",
       "\"" + std::string(499, 'a') + "\u2026"},
      {"no secret in a long one", R"({"password":"ab"})", "\"" + std::string(600, 'a') + "\"",
       "\"" + std::string(499, 'a') + "\u2026"},
      {"a one-byte secret over a long answer", R"({"password":"a"})",
       "\"" + std::string(4 << 20, 'a') + "\"",
       "\"" + Repeat("[redacted]", 49) + "[redacted\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RedactDetail(c.text, DetailForm::kJSON, Json::parse(c.args), 500), c.want);
  }
}

// The detail kept of an upstream's failure: its message, searched as it stands.
TEST(RedactDetailTest, TextReplacesEachOccurrenceOnce) {
  const Json args = Json::parse(
      R"({"token": "abc", "api_key": "", "password": 7, "nested": {"secret": "zzz"}, "q": "abc"})");
  EXPECT_EQ(RedactDetail("bad token abc then abc; zzz 7", DetailForm::kText, args, 500),
            "bad token [redacted] then [redacted]; [redacted] 7");

  // Every occurrence of a secret in the message is replaced, overlapping ones under one mark,
  // and the mark itself is never searched: neither the order of the members nor a secret that
  // is part of "[redacted]" changes the answer.
  std::string many_e = "{";
  for (int i = 0; i < 64; ++i) many_e += "\"token_" + std::to_string(i) + "\":\"e\",";
  many_e += "\"n\":1}";
  struct Case {
    const char* args;
    std::string msg, want;
  } cases[] = {
      {R"({"token":"red","secret":"act"})", "red act", "[redacted] [redacted]"},
      {R"({"token":"tok"})", "toktok tokto", "[redacted][redacted] [redacted]to"},
      {R"({"token":"aa"})", "aaa", "[redacted]"},
      {R"({"token":"bcd","secret":"abc"})", "abcd x", "[redacted] x"},
      {R"({"token":"x"})", "", ""},
      // Escapes are not read in a message.
      {R"({"token":"\u00e9"})", "\\u00e9 \u00e9", "\\u00e9 [redacted]"},
      {many_e.c_str(), "upstream error", "upstr[redacted]am [redacted]rror"},
      {R"({"token":"a"})", std::string(4 << 20, 'a'), Repeat("[redacted]", 50) + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(RedactDetail(c.msg, DetailForm::kText, Json::parse(c.args), 500), c.want);
  }
}

// RedactDetail against a plain reference over random secrets and texts. A text is a run of
// characters, each written as itself or, in a JSON string, as an escape in either hex case (a
// surrogate pair for one beyond U+FFFF). The reference finds at each byte of the text as it
// reads the longest secret that begins there, puts one mark over each run of overlapping
// secrets, keeps every other character as written, and cuts. Short alphabets make overlaps,
// shared prefixes and suffixes, and repeats common; long texts and secrets span several of the
// windows the text is read in.
TEST(RedactDetailTest, MatchesAReferenceOnRandomSecrets) {
  struct Char {
    std::string reads;
    std::vector<std::string> written;
  };
  const std::vector<Char> text_chars = {{"a", {"a"}}, {"b", {"b"}}, {"\xff", {"\xff"}}};
  const std::vector<Char> json_chars = {
      {"a", {"a", "\\u0061"}},
      {"b", {"b", "\\u0062"}},
      {"\"", {"\\\"", "\\u0022"}},
      {"\\", {"\\\\"}},
      {"\u00e9", {"\u00e9", "\\u00e9", "\\u00E9"}},
      {"\U0001F600", {"\U0001F600", "\\ud83d\\ude00", "\\uD83D\\uDE00"}},
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const bool json = round % 2 == 1;
    const bool long_round = round % 100 < 2;
    const std::vector<Char>& chars = json ? json_chars : text_chars;
    auto pick = [&](size_t max) {  // a random run of at most max characters
      std::vector<const Char*> run(rng() % (max + 1));
      for (const Char*& c : run) c = &chars[rng() % chars.size()];
      return run;
    };
    Json args = Json::object();
    std::vector<std::vector<const Char*>> secrets;  // as characters, to put into the text
    std::vector<std::string> values;
    for (int k = rng() % 6; k > 0; --k) {
      secrets.push_back(pick(long_round && k == 1 ? 1500 : 3));
      values.emplace_back();
      for (const Char* c : secrets.back()) values.back() += c->reads;
      args["token_" + std::to_string(k)] = values.back();
    }
    // The text: JSON strings in a list, or one message; now and then a secret whole.
    std::string input = json ? "[" : "", want = input;
    const int tokens = json ? 1 + static_cast<int>(rng() % 3) : 1;
    for (int t = 0; t < tokens; ++t) {
      std::vector<const Char*> run;
      for (const Char* c : pick(long_round ? 6000 : 16)) {
        if (!secrets.empty() && rng() % 16 == 0) {
          const auto& s = secrets[rng() % secrets.size()];
          run.insert(run.end(), s.begin(), s.end());
        }
        run.push_back(c);
      }
      // Each byte as it reads, and how the character it begins is written ("" for the others).
      std::string reads;
      std::vector<std::string> written;
      for (const Char* c : run) {
        reads += c->reads;
        written.push_back(c->written[rng() % c->written.size()]);
        written.resize(reads.size());
      }
      std::string redacted;
      size_t covered = 0;
      for (size_t i = 0; i < reads.size(); ++i) {
        size_t longest = 0;
        for (const std::string& s : values) {
          if (!s.empty() && reads.compare(i, s.size(), s) == 0) {
            longest = std::max(longest, s.size());
          }
        }
        if (longest > 0 && i >= covered) redacted += kRedacted;
        if (longest > 0) covered = std::max(covered, i + longest);
        if (i >= covered) redacted += written[i];
      }
      const std::string sep = t > 0 ? "," : "";
      const std::string quote = json ? "\"" : "";
      input += sep + quote;
      for (const std::string& w : written) input += w;
      input += quote;
      want += sep + quote + redacted + quote;
    }
    if (json) {
      input += "]";
      want += "]";
    }
    const size_t n = rng() % 2 == 0 ? want.size() + 1 : rng() % (want.size() + 1);
    SCOPED_TRACE(protocol::Marshal(args).substr(0, 200) + " " + input.substr(0, 200));
    ASSERT_EQ(RedactDetail(input, json ? DetailForm::kJSON : DetailForm::kText, args, n),
              Truncate(want, n));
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
