#include "mcp/redact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "mcp/args.h"

namespace vellicor::mcp {
namespace {

using protocol::Json;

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

// Secret values are searched for up to kMaxSearchedSecrets bytes in all, each distinct value
// counted once; beyond it the detail keeps nothing of the text, only the mark.
TEST(RedactDetailTest, SecretsBeyondTheBoundAreNotSearched) {
  const std::string answer = R"({"content":[{"type":"text","text":"got zq"}]})";
  const std::string searched = R"({"content":[{"type":"text","text":"got [redacted]"}]})";
  const std::string message = "bad zq";
  auto fill = [](char c, size_t n) { return std::string(n, c); };
  struct Case {
    const char* name;
    Json args;
    bool withheld;
  } cases[] = {
      {"exactly the bound", Json{{"password", "zq"}, {"token", fill('b', kMaxSearchedSecrets - 2)}},
       false},
      {"one byte beyond", Json{{"password", "zq"}, {"token", fill('b', kMaxSearchedSecrets - 1)}},
       true},
      // 40 KiB twice over is one 40 KiB value.
      {"one value repeated",
       Json{{"password", "zq"},
            {"token", fill('c', 40 << 10)},
            {"api_key", fill('c', 40 << 10)},
            {"credentials", Json::array({fill('c', 40 << 10), fill('c', 40 << 10)})}},
       false},
      {"two values of 40 KiB",
       Json{{"password", "zq"}, {"token", fill('c', 40 << 10)}, {"api_key", fill('d', 40 << 10)}},
       true},
      {"member names in a secret member",
       Json{{"credentials", Json{{fill('k', kMaxSearchedSecrets - 2), "zq"}}}}, false},
      {"member names in a secret member beyond",
       Json{{"credentials", Json{{fill('k', kMaxSearchedSecrets - 1), "zq"}}}}, true},
      // Only what RedactArgs hides counts: a long value under a plain name is not a secret.
      {"plain members", Json{{"password", "zq"}, {"note", fill('e', 1 << 20)}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactDetail(answer, DetailForm::kJSON, c.args, 500),
              c.withheld ? "[redacted]" : searched);
    EXPECT_EQ(RedactDetail(message, DetailForm::kText, c.args, 500),
              c.withheld ? "[redacted]" : "bad [redacted]");
  }

  // A call without a secret keeps the answer as written, however long its arguments.
  const Json plain{{"note", fill('a', 1 << 20)}, {"path", "zq"}};
  const std::string long_answer =
      R"({"content":[{"type":"text","text":")" + fill('a', 4 << 10) + R"("}]})";
  EXPECT_EQ(RedactDetail(long_answer, DetailForm::kJSON, plain, 500), Truncate(long_answer, 500));
  EXPECT_EQ(RedactDetail(message, DetailForm::kText, plain, 500), message);
}

// Stringify writes s as a JSON string as JSON.stringify does or, with `ascii`, as Python's
// json.dumps does by default: every character beyond ASCII as \uXXXX.
std::string Stringify(std::string_view s, bool ascii = false) {
  std::string out = "\"";
  char hex[16];
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char* simple = c == '"'    ? "\\\""
                         : c == '\\' ? "\\\\"
                         : c == '\n' ? "\\n"
                         : c == '\t' ? "\\t"
                         : c == '\r' ? "\\r"
                                     : nullptr;
    if (simple) {
      out += simple;
    } else if (c < 0x20) {
      snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else if (ascii && c >= 0x80) {
      const base::Rune r = base::DecodeRune(s.substr(i));
      if (r.value >= 0x10000) {
        const uint32_t v = r.value - 0x10000;
        snprintf(hex, sizeof hex, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
      } else {
        snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(r.value));
      }
      out += hex;
      i += r.width;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

// InText is an MCP tool result whose one text block is the JSON string `text`.
std::string InText(const std::string& text) {
  return R"({"content":[{"type":"text","text":)" + text + "}]}";
}

// A secret that the answer carries inside JSON text in a string, one to three levels down,
// however each level escapes it, goes with all its escapes; the rest is kept as written.
TEST(RedactDetailTest, JSONTextInsideStringsIsSearchedToThreeLevels) {
  const std::string pem =
      "-----BEGIN PRIVATE "
      "KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ+DYvh6SEqVTm50DFtMDoQikTmiCqirVv9mWG9qfSnF\n"
      "-----END PRIVATE KEY-----\n";
  const std::string credentials =
      R"({"type":"service_account","project_id":"p-1","private_key_id":"4f1c",)"
      R"("private_key":"-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASC\n)"
      R"(-----END PRIVATE KEY-----\n","client_email":"sa@p-1.iam.example.com"})";
  const std::string tricky = "Zq\"7\\hun\tter2";
  const std::string wide = "p\u00e4ssw\u00f6rd-\u03a9\U0001F600";
  // Each case's text is built around the secret's value; what is kept is the same text built
  // around a stand-in, with the stand-in then replaced by the mark.
  using Build = std::function<std::string(const std::string&)>;
  struct Case {
    const char* what;
    const char* name;  // the secret member
    std::string value;
    Build text;
  } cases[] = {
      {"PEM key in JSON.stringify text", "private_key", pem,
       [](const std::string& v) {
         return InText(Stringify(R"({"user":"bob","private_key":)" + Stringify(v) + "}"));
       }},
      {"the same indented", "private_key", pem,
       [](const std::string& v) {
         return InText(
             Stringify("{\n  \"user\": \"bob\",\n  \"private_key\": " + Stringify(v) + "\n}"));
       }},
      {"a credential document", "credentials", credentials,
       [](const std::string& v) {
         return InText(Stringify(R"({"ok":true,"credentials":)" + Stringify(v) + "}"));
       }},
      {"quote, backslash and tab", "password", tricky,
       [](const std::string& v) {
         return InText(Stringify(R"({"password":)" + Stringify(v) + "}"));
       }},
      {"non-ASCII under Python's writer, one level down", "password", wide,
       [](const std::string& v) {
         return InText(Stringify(R"({"password": )" + Stringify(v, true) + "}", true));
       }},
      {"non-ASCII under Python's writer, two levels down", "password", wide,
       [](const std::string& v) {
         return InText(Stringify(Stringify(Stringify(v, true), true), true));
       }},
      {"JSON text in JSON text, two levels down", "password", tricky,
       [](const std::string& v) {
         return InText(
             Stringify(R"({"result":)" + Stringify(R"({"pw":)" + Stringify(v) + "}") + "}"));
       }},
      {"three levels down", "password", tricky + wide,
       [](const std::string& v) {
         return InText(Stringify(Stringify(Stringify(R"({"pw":)" + Stringify(v) + "}"))));
       }},
      // Its first bytes before byte 500, its escapes after it.
      {"straddling the cut one level down", "password", tricky,
       [](const std::string& v) {
         return InText(Stringify(std::string(450, 'x') + Stringify(v) + std::string(80, 'y')));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string want = c.text("@@");
    want.replace(want.find("@@"), 2, kRedacted);
    const std::string text = c.text(c.value);
    EXPECT_EQ(RedactDetail(text, DetailForm::kJSON, Json{{c.name, c.value}}, 500),
              Truncate(want, 500))
        << text;
  }

  // A one-byte secret, written as \u0061 in JSON text in the text: each one goes whole, with a
  // mark of its own.
  const std::string as = InText(Stringify("\"" + Repeat("\\u0061", 80) + "\""));
  EXPECT_EQ(RedactDetail(as, DetailForm::kJSON, Json{{"password", "a"}}, 500),
            Truncate(R"({"content":[{"type":"text","text":"\")" + Repeat("[redacted]", 80), 500));

  // Backslashes that begin no escape, at any level, and no secret: the answer as written.
  for (const std::string text : {
           InText(R"("C:\\new and C:\new, \q, \\q, \u12, \\u00e9, \\\\u00E9 and \\\"")"),
           InText(Stringify(R"({"path":"C:\\new\\q","n":"\u00zz"})")),
       }) {
    EXPECT_EQ(RedactDetail(text, DetailForm::kJSON, Json{{"password", "Zq7hunter2"}}, 500),
              Truncate(text, 500));
  }
}

// Reading is a text with, for each byte, the span of the written text it stands on.
struct Reading {
  std::string text;
  std::vector<std::pair<size_t, size_t>> at;
};

// ReadOnce reads the escapes of r once, as the JSON reader reads a string's; a backslash that
// begins no escape reads as itself.
Reading ReadOnce(const Reading& r) {
  static const std::string simple = "\"\\/bfnrt", means = "\"\\/\b\f\n\r\t";
  Reading out;
  for (size_t i = 0; i < r.text.size();) {
    size_t width = 1;
    std::string reads(1, r.text[i]);
    if (r.text[i] == '\\' && i + 1 < r.text.size()) {
      const base::Rune u = base::DecodeUnicodeEscape(std::string_view(r.text).substr(i));
      if (const size_t k = simple.find(r.text[i + 1]); k != std::string::npos) {
        width = 2;
        reads = means.substr(k, 1);
      } else if (u.width > 0) {
        width = u.width;
        reads.clear();
        base::AppendRune(u.value, &reads);
      }
    }
    for (char c : reads) {
      out.text += c;
      out.at.emplace_back(r.at[i].first, r.at[i + width - 1].second);
    }
    i += width;
  }
  return out;
}

// WriteOnce writes each character of s as JSON string text, as itself or as one of its escapes
// chosen at random (either hex case, a surrogate pair beyond U+FFFF).
std::string WriteOnce(std::string_view s, std::mt19937& rng) {
  std::string out;
  char hex[16];
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s.substr(i));
    const bool upper = rng() % 2 == 0;
    auto escape = [&](uint32_t v) {
      snprintf(hex, sizeof hex, upper ? "\\u%04X" : "\\u%04x", v);
      out += hex;
    };
    const bool plain = r.value != '"' && r.value != '\\' && r.value >= 0x20;
    if (plain && rng() % 4 != 0) {
      out.append(s.substr(i, r.width));
    } else if (r.value == '"' || r.value == '\\' || r.value == '/') {
      if (rng() % 2 == 0) {
        out += '\\';
        out += static_cast<char>(r.value);
      } else {
        escape(r.value);
      }
    } else if (r.value >= 0x10000) {
      escape(0xD800 + ((r.value - 0x10000) >> 10));
      escape(0xDC00 + ((r.value - 0x10000) & 0x3FF));
    } else {
      escape(r.value);
    }
    i += r.width;
  }
  return out;
}

// RedactDetail against a plain reference over random secrets and texts. A message is a run of
// bytes searched as it stands. A JSON string is a run of characters as JSON text nested one to
// four levels deep, each level's characters written as themselves or as escapes chosen at
// random. The reference reads the string's escapes four times over, finds at each byte of each
// reading the longest secret that begins there and the span of written bytes it stands on,
// puts one mark over each run of overlapping spans, keeps every other byte as written, and
// cuts. Short alphabets make overlaps, shared prefixes and suffixes, and repeats common; long
// texts and secrets span several of the stretches the text is read in.
TEST(RedactDetailTest, MatchesAReferenceOnRandomSecrets) {
  const std::vector<std::string> text_chars = {"a", "b", "\xff"};
  const std::vector<std::string> json_chars = {"a", "b", "\"", "\\", "\u00e9", "\U0001F600"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const bool json = round % 2 == 1;
    const bool long_round = round % 100 < 2;
    const std::vector<std::string>& chars = json ? json_chars : text_chars;
    auto pick = [&](size_t max) {  // a random run of at most max characters
      std::string run;
      for (size_t n = rng() % (max + 1); n > 0; --n) run += chars[rng() % chars.size()];
      return run;
    };
    Json args = Json::object();
    std::vector<std::string> values;
    for (int k = rng() % 6; k > 0; --k) {
      values.push_back(pick(long_round && k == 1 ? 1500 : 3));
      args["token_" + std::to_string(k)] = values.back();
    }
    // The text: JSON strings in a list, or one message; now and then a secret whole.
    std::string input = json ? "[" : "", want = input;
    const int tokens = json ? 1 + static_cast<int>(rng() % 3) : 1;
    for (int t = 0; t < tokens; ++t) {
      std::string inner;
      for (size_t n = rng() % ((long_round ? 6000 : 16) + 1); n > 0; --n) {
        if (!values.empty() && rng() % (long_round ? 128 : 16) == 0)
          inner += values[rng() % values.size()];
        inner += chars[rng() % chars.size()];
      }
      const int depth = json ? 1 + static_cast<int>(rng() % 4) : 0;
      std::string written = inner;
      for (int d = 0; d < depth; ++d) written = WriteOnce(written, rng);
      // The spans that secrets stand on, in every reading.
      Reading r{written, {}};
      for (size_t i = 0; i < written.size(); ++i) r.at.emplace_back(i, i + 1);
      std::vector<std::pair<size_t, size_t>> found;
      for (int reading = json ? 1 : 0; reading <= (json ? 4 : 0); ++reading) {
        if (reading > 0) r = ReadOnce(r);
        if (reading == depth) ASSERT_EQ(r.text, inner);
        for (size_t i = 0; i < r.text.size(); ++i) {
          size_t longest = 0;
          for (const std::string& s : values) {
            if (!s.empty() && r.text.compare(i, s.size(), s) == 0) {
              longest = std::max(longest, s.size());
            }
          }
          if (longest > 0) found.emplace_back(r.at[i].first, r.at[i + longest - 1].second);
        }
      }
      std::sort(found.begin(), found.end());
      std::vector<bool> hidden(written.size()), marked(written.size());
      size_t covered = 0;
      for (const auto& [from, to] : found) {
        if (from >= covered) marked[from] = true;
        covered = std::max(covered, to);
        for (size_t i = from; i < to; ++i) hidden[i] = true;
      }
      std::string redacted;
      for (size_t i = 0; i < written.size(); ++i) {
        if (marked[i]) redacted += kRedacted;
        if (!hidden[i]) redacted += written[i];
      }
      const std::string sep = t > 0 ? "," : "";
      const std::string quote = json ? "\"" : "";
      input += sep + quote + written + quote;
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

}  // namespace
}  // namespace vellicor::mcp
