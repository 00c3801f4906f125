/*
 * Tests the policy bundle parser by passing text to Parse and checking either the filled-in Bundle
 * fields or the exact error string it returns. kHead and RuleText build small valid inputs, so
 * each case can add one key or one fault and test only that. The cases cover the syntax variants
 * that are accepted, the boolean and integer forms, the wording and order of errors with their
 * line numbers, and the source hash. A final test reads the demo bundle from the source tree and
 * queries its tool and path rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "policy/bundle.h"

namespace vellicor::policy {
namespace {

// Head is the smallest complete bundle; cases append to it.
constexpr char kHead[] =
    "schema = 1\n"
    "[vellicor]\n"
    "policy_id = \"pol_test0001\"\n"
    "version = \"v1\"\n";

// Returns a complete rule table with every required key, a fixed pattern and a DENY decision.
// extra is appended verbatim after the why line, so callers can add more rule keys or open a new
// section after it.
std::string RuleText(const std::string& id, const std::string& extra = "") {
  return "[[rule]]\nid = \"" + id + "\"\nkind = \"command\"\npattern = \"git/*\"\n" +
         "decision = \"DENY\"\nreason_code = \"R\"\nwhy = \"w\"\n" + extra;
}

TEST(ParseTest, ReadsEveryKeyInItsAcceptedForms) {
  // CR LF ends, blanks and tabs, a no-break space, comments after values, dotted keys at the
  // top, signs and leading zeros, and the unqualified keys inside a section.
  const std::string text =
      "# bundle\r\n"
      "  schema = +01  # leading sign and zero\r\n"
      "exec.timeout_sec = 30\r\n"
      "\r\n"
      "[ paths ]\r\n"
      "allow = [ \"src/**\" ,\t\"docs/*\" ]\r\n"
      "deny = []\r\n"
      "[exec]\r\n"
      "\tallow_network = True\r\n"
      "allow_binaries = [\"git\"]\r\n"
      "require_os_isolation = t\r\n"
      "fail_on_secret = 1\r\n"
      "max_files_changed = 0007\xC2\xA0\r\n"
      "[vellicor]\r\n"
      "policy_id = \"pol_demo_0001\"\r\n"
      "version=\"2025-03-01\"\r\n"
      "[[ rule ]]\r\n"
      "id = \"first\"\r\n"
      "kind = \"file\"\r\n"
      "pattern = \"a=b = c\"\r\n"
      "decision = \"ALLOW\"\r\n"
      "reason_code = \"OK\"\r\n"
      "why = \"has \"inner\" quotes\"\r\n"
      "[[rule]]\n"
      "id = \"first\"\n"
      "kind = \"tolm\"\n"
      "pattern = \"\"\n"
      "decision = \"DENY\"\n"
      "reason_code = \"X\"\n"
      "why = \"y\"\n";
  // The text mixes CR LF with bare LF endings, and both rules use the id "first", so line
  // splitting and rule collection are tested together.
  auto b = Parse(text);
  ASSERT_TRUE(b.has_value()) << b.error();
  // The schema is written as +01, yet it must equal 1, so the value is read as an integer rather
  // than compared as text.
  EXPECT_EQ(b->Schema, 1);
  EXPECT_EQ(b->Allow, (std::vector<std::string>{"src/**", "docs/*"}));
  EXPECT_TRUE(b->Deny.empty());
  // The dotted key exec.timeout_sec at the top level fills the same field that timeout_sec would
  // fill inside [exec].
  EXPECT_EQ(b->TimeoutSec, 30);
  EXPECT_TRUE(b->AllowNetwork);
  EXPECT_EQ(b->AllowBinaries, (std::vector<std::string>{"git"}));
  EXPECT_TRUE(b->RequireIsolate);
  EXPECT_TRUE(b->FailOnSecret);
  // The value 0007 is followed by a no-break space and CR, and it still reads as 7, so both are
  // trimmed before the integer is parsed.
  EXPECT_EQ(b->MaxFilesChanged, 7);
  EXPECT_EQ(b->PolicyID, "pol_demo_0001");
  EXPECT_EQ(b->Version, "2025-03-01");
  ASSERT_EQ(b->Rules.size(), 2u);
  // The pattern keeps its inner = signs, so only the first = splits key from value. The why value
  // keeps its inner quotes, so quotes are stripped only at the two ends and nothing is unescaped.
  EXPECT_EQ(b->Rules[0], (Rule{"first", "file", "a=b = c", "ALLOW", "OK", "has \"inner\" quotes"}));
  EXPECT_EQ(b->Rules[1].ID, "first");  // ids need not be unique; file order is kept
  // The kind "tolm" is accepted, and an empty pattern is allowed.
  EXPECT_EQ(b->Rules[1].Kind, "tolm");
  EXPECT_EQ(b->Rules[1].Pattern, "");
  // Source holds the input unchanged, including its CR LF endings, which is what Hash is computed
  // from.
  EXPECT_EQ(b->Source, text);
}

// These twelve spellings are the accepted ones. Other words, such as yes, or quoted values, are
// refused in the test below.
TEST(ParseTest, BooleanForms) {
  struct Case {
    const char* value;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"1", true},
                                         {"t", true},
                                         {"T", true},
                                         {"TRUE", true},
                                         {"true", true},
                                         {"True", true},
                                         {"0", false},
                                         {"f", false},
                                         {"F", false},
                                         {"FALSE", false},
                                         {"false", false},
                                         {"False", false}}) {
    SCOPED_TRACE(c.value);
    // kHead ends with its [vellicor] section still open, so this key is read inside that section
    // and must still set FailOnSecret.
    auto b = Parse(std::string(kHead) + "fail_on_secret = " + c.value + "\n");
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(b->FailOnSecret, c.want);
  }
}

// Each case must fail, and the error text must match exactly, including the "line N:" prefix where
// there is one.
TEST(ParseTest, RefusesWithExactTexts) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::string head = kHead;  // four lines
  const std::vector<Case> cases = {
      {"empty text", "", "missing schema = 1"},
      {"comments only", "# a\n\n   \t\n# schema = 1\n", "missing schema = 1"},
      {"schema under a section", "[paths]\nschema = 1\n", "line 2: unknown key \"paths.schema\""},
      {"schema inside a rule", "[[rule]]\nschema = 1\n", "line 2: unknown rule key \"schema\""},
      {"quoted schema", "schema = \"1\"\n", "line 1: schema must be 1"},
      {"schema 2", "schema = 2\n", "line 1: schema must be 1"},
      {"duplicate schema", "schema = 1\nschema = 1\n", "line 2: duplicate key schema"},
      {"hash inside a quoted value",
       head + "[[rule]]\nid = \"r\"\nkind = \"file\"\ndecision = \"DENY\"\n"
              "reason_code = \"R\"\nwhy = \"a # b\"\n",
       "line 10: expected double-quoted string, got \"\\\"a\""},
      {"unknown array section with a rule open", "[[rule]]\nid = \"r\"\n[[rules]]\n",
       "line 3: unknown array section [[rules]]"},
      {"unknown section closes the rule first", "[[rule]]\nid = \"r\"\n[bogus]\n",
       "line 3: rule needs id, kind, decision"},
      {"unknown section", "[bogus]\n", "line 1: unknown section [bogus]"},
      {"empty section name", "[ ]\n", "line 1: unknown section []"},
      {"top key repeated in its section", "exec.timeout_sec = 30\n[exec]\ntimeout_sec = 60\n",
       "line 3: duplicate key exec.timeout_sec"},
      {"section reopened", "[paths]\ndeny = []\n[exec]\n[paths]\ndeny = []\n",
       "line 5: duplicate key paths.deny"},
      {"zero timeout", "[exec]\ntimeout_sec = 0\n", "line 2: timeout_sec must be a positive int"},
      {"negative max files", "[paths]\nmax_files_changed = -3\n",
       "line 2: max_files_changed must be a positive int"},
      {"integer out of range", "max_files_changed = 9223372036854775808\n",
       "line 1: integer \"9223372036854775808\": value out of range"},
      {"integer syntax", "max_files_changed = 1_000\n",
       "line 1: integer \"1_000\": invalid syntax"},
      {"quoted integer", "[exec]\ntimeout_sec = \"5\"\n",
       "line 2: integer \"\\\"5\\\"\": invalid syntax"},
      {"boolean syntax", "[exec]\nallow_network = yes\n",
       "line 2: boolean \"yes\": invalid syntax"},
      {"quoted boolean", "fail_on_secret = \"true\"\n",
       "line 1: boolean \"\\\"true\\\"\": invalid syntax"},
      {"trailing comma", "[paths]\ndeny = [\"a\",]\n",
       "line 2: expected double-quoted string, got \"\""},
      {"unquoted element", "[paths]\ndeny = [a]\n",
       "line 2: expected double-quoted string, got \"a\""},
      {"not an array", "[paths]\ndeny = \"a\"\n",
       "line 2: expected string array, got \"\\\"a\\\"\""},
      {"empty array value", "[paths]\ndeny =\n", "line 2: expected string array, got \"\""},
      {"unquoted string", "[vellicor]\nversion = v1\n",
       "line 2: expected double-quoted string, got \"v1\""},
      {"lone quote", "[vellicor]\nversion = \"\n",
       "line 2: expected double-quoted string, got \"\\\"\""},
      {"empty key at the top", "= 1\n", "line 1: unknown key \"\""},
      {"empty key in a section", "[paths]\n= 1\n", "line 2: unknown key \"paths.\""},
      {"no equals sign", "schema 1\n", "line 1: not key = value"},
      {"unknown rule key", "[[rule]]\nname = \"x\"\n", "line 2: unknown rule key \"name\""},
      {"duplicate rule key", "[[rule]]\nid = \"a\"\nid = \"a\"\n", "line 3: duplicate rule key id"},
      {"rule value unquoted", "[[rule]]\nid = a\n",
       "line 2: expected double-quoted string, got \"a\""},
      {"rule without reason_code",
       head + "[[rule]]\nid = \"r1\"\nkind = \"file\"\n"
              "decision = \"DENY\"\nwhy = \"w\"\n",
       "rule \"r1\": reason_code and why are required"},
      // Ten lines ending with a line feed: eleven pieces, so the end is line 12.
      {"final rule without decision",
       head + "[[rule]]\nid = \"r\"\nkind = \"file\"\n"
              "pattern = \"x\"\nreason_code = \"R\"\nwhy = \"w\"\n",
       "line 12: rule needs id, kind, decision"},
      {"invalid kind", head + "[[rule]]\nid = \"r\"\nkind = \"File\"\ndecision = \"DENY\"\n",
       "rule \"r\": invalid kind \"File\""},
      {"invalid decision", head + "[[rule]]\nid = \"r\"\nkind = \"file\"\ndecision = \"deny\"\n",
       "rule \"r\": invalid decision \"deny\""},
      {"empty policy id", "schema = 1\n[vellicor]\npolicy_id = \"\"\nversion = \"v\"\n",
       "vellicor.policy_id and vellicor.version are required"},
      {"missing version", "schema = 1\n[vellicor]\npolicy_id = \"pol_test0001\"\n",
       "vellicor.policy_id and vellicor.version are required"},
      {"schema checked before the ids", "[vellicor]\npolicy_id = \"x\"\n", "missing schema = 1"},
      {"policy id too short",
       "schema = 1\n[vellicor]\npolicy_id = \"pol_short\"\nversion = \"v\"\n",
       "vellicor.policy_id: invalid id \"pol_short\": must match pol_ + 8-64 chars"},
      {"policy id with another prefix",
       "schema = 1\n[vellicor]\npolicy_id = \"org_abcdefgh\"\nversion = \"v\"\n",
       "vellicor.policy_id: invalid id \"org_abcdefgh\": must match pol_ + 8-64 chars"},
      {"policy id with secret material",
       "schema = 1\n[vellicor]\npolicy_id = \"pol_ghp_abcdefgh\"\nversion = \"v\"\n",
       "vellicor.policy_id: id \"pol_ghp_abcdefgh\" appears to contain secret material"},
      // The policy id is checked before the rules.
      {"policy id before rule checks",
       "schema = 1\n[vellicor]\npolicy_id = \"pol_x\"\nversion = \"v\"\n"
       "[[rule]]\nid = \"r\"\nkind = \"bad\"\ndecision = \"DENY\"\n",
       "vellicor.policy_id: invalid id \"pol_x\": must match pol_ + 8-64 chars"},
  };
  // Duplicate keys are tracked by their qualified name. So exec.timeout_sec at the top collides
  // with timeout_sec under [exec], and reopening [paths] keeps its earlier keys.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Parse(c.text);
    // The ASSERT stops the case on an unexpected success, because calling error() on an expected
    // that holds a value is invalid.
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(), c.want);
  }
}

// 9223372036854775807 is INT64_MAX and is accepted, while the next value up is refused as out of
// range above. +1 shows a leading plus is allowed, and the [paths] row sets the same key inside a
// section.
TEST(ParseTest, AcceptsBoundaryValues) {
  struct Case {
    std::string line;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{"max_files_changed = 9223372036854775807", INT64_MAX},
                                         {"max_files_changed = +1", 1},
                                         {"[paths]\nmax_files_changed = 12", 12}}) {
    SCOPED_TRACE(c.line);
    auto b = Parse(std::string(kHead) + c.line + "\n");
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(b->MaxFilesChanged, c.want);
  }
}

// Hash is checked against Sha256Hex of the exact text that was parsed. A default Bundle, which has
// nothing parsed, still gives a fixed value, pinned here as a literal.
TEST(ParseTest, HashIsSha256OfSource) {
  auto b = Parse(std::string(kHead) + RuleText("r"));
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b->Hash(), base::Sha256Hex(std::string(kHead) + RuleText("r")));
  EXPECT_EQ(Bundle{}.Hash(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ParseTest, DemoBundleParsesAndShowsEachRuleKind) {
  // VELLICOR_SOURCE_DIR is joined to the literal at compile time, so the test reads the demo file
  // from the source tree.
  auto text = base::ReadFile(VELLICOR_SOURCE_DIR "/policies/demo/vellicor.policy.toml");
  ASSERT_TRUE(text.has_value());
  auto b = Parse(*text);
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_FALSE(b->Allow.empty());
  EXPECT_FALSE(b->AllowBinaries.empty());
  EXPECT_GT(b->TimeoutSec, 0);
  EXPECT_GT(b->MaxFilesChanged, 0);

  // Each tool query must return a non-null Rule before Decision is read, so one ASSERT guards all
  // three dereferences below.
  const Rule* del = b->EvaluateTool("mcp_tool", "mcp", "demo/delete_file");
  const Rule* write = b->EvaluateTool("mcp_tool", "mcp", "demo/write_file");
  const Rule* read = b->EvaluateTool("mcp_tool", "mcp", "demo/read_file");
  ASSERT_TRUE(del && write && read);
  EXPECT_EQ(del->Decision, "DENY");
  EXPECT_EQ(write->Decision, "REQUIRE_APPROVAL");
  EXPECT_EQ(read->Decision, "ALLOW");

  // The list includes file URLs with percent escapes, some with a bare % elsewhere in the same
  // string. Each one must still be denied.
  for (const char* path : {"certs/server.pem", "/home/u/.ssh/id_rsa", ".env", "secrets/db/pw",
                           "/home/u/.aws/credentials", "file:///home/u/%2Eenv.50%",
                           "file:///srv/secret%73/100%.txt", "file:///srv/a%00.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(b->DeniedByPaths(path));
  }
  // Prose and file names with a "%" in them are not protected paths.
  for (const char* path : {"src/main.cpp", "file:///srv/app/reports/100%.txt",
                           "File: report.txt, 50% done", "file: 100%"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(b->DeniedByPaths(path));
  }

  // The demo bundle must use every rule kind and every decision at least once, so it serves as a
  // complete example of the vocabulary.
  for (const char* kind : {"file", "command", "mcp_tool", "tolm"}) {
    SCOPED_TRACE(kind);
    bool found = false;
    // Once found is true, || skips the remaining comparisons.
    for (const Rule& r : b->Rules) found = found || r.Kind == kind;
    EXPECT_TRUE(found);
  }
  for (const char* decision : {"ALLOW", "ALLOW_WITH_CONSTRAINTS", "REQUIRE_APPROVAL", "DENY"}) {
    SCOPED_TRACE(decision);
    bool found = false;
    for (const Rule& r : b->Rules) found = found || r.Decision == decision;
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace vellicor::policy
