/*
 * Table tests pin the exact error text of the identifier, schema version, timestamp, digest and
 * SPIFFE checks. Each checker returns std::expected<void, std::string>, so each case compares the
 * error string, with the empty string meaning success. ParseTimestamp and ParseSpiffeID return
 * values whose fields are checked after parsing, and the ids NewID mints are passed back through
 * CheckID.
 */
#include "protocol/ids.h"

#include <gtest/gtest.h>

#include <string>

namespace vellicor::protocol {
namespace {

// Turns success into the empty string, so valid and invalid cases can share one EXPECT_EQ against
// the wanted message.
std::string ErrorOf(const std::expected<void, std::string>& r) { return r ? "" : r.error(); }

TEST(CheckIDTest, Patterns) {
  struct Case {
    std::string prefix, value, want;
  };
  // 64 characters after the prefix is the upper bound: the same tail with one more 'a' (65
  // characters) must fail.
  const std::string tail64(64, 'a');
  // A prefix outside the known set is refused with its own message before the value is examined.
  // Each secret-material row is paired with a close variant that passes, so the detector's exact
  // edge is pinned.
  const Case cases[] = {
      {"org_", "org_abcdefgh", ""},
      {"org_", "org_abcdefg", "invalid id \"org_abcdefg\": must match org_ + 8-64 chars"},
      {"org_", "org_" + tail64, ""},
      {"org_", "org_" + tail64 + "a",
       "invalid id \"org_" + tail64 + "a\": must match org_ + 8-64 chars"},
      {"agent_", "agent_A-z_09xY", ""},
      {"agent_", "", "invalid id \"\": must match agent_ + 8-64 chars"},
      {"agent_", "agent_abc.defgh",
       "invalid id \"agent_abc.defgh\": must match agent_ + 8-64 chars"},
      {"agent_", "agent_abcdefgh\n",
       "invalid id \"agent_abcdefgh\\n\": must match agent_ + 8-64 chars"},
      // Prefixes are case-sensitive and the wrong kind fails the pattern, not the prefix test.
      {"agent_", "AGENT_abcdefgh", "invalid id \"AGENT_abcdefgh\": must match agent_ + 8-64 chars"},
      {"agent_", "sess_abcdefgh", "invalid id \"sess_abcdefgh\": must match agent_ + 8-64 chars"},
      {"user_", "user_abcdefgh", "unknown id prefix \"user_\""},
      {"org", "org_abcdefgh", "unknown id prefix \"org\""},
      // Secret material made of allowed characters.
      {"agent_", "agent_xoxb-12345678",
       "id \"agent_xoxb-12345678\" appears to contain secret material"},
      {"agent_", "agent_xoxb12345678", ""},
      {"prin_", "prin_AKIAABCDEFGH", "id \"prin_AKIAABCDEFGH\" appears to contain secret material"},
      {"prin_", "prin_akiaabcdefgh", ""},
      {"task_", "task_sk-abcdefgh", "id \"task_sk-abcdefgh\" appears to contain secret material"},
      {"task_", "task_ghp_abcdefgh", "id \"task_ghp_abcdefgh\" appears to contain secret material"},
      {"task_", "task_gho_abcdefgh", "id \"task_gho_abcdefgh\" appears to contain secret material"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.value);
    EXPECT_EQ(ErrorOf(CheckID(c.prefix, c.value)), c.want);
  }
  // Each known prefix followed by exactly 8 characters, the shortest tail allowed, must pass.
  for (std::string_view p : kIDPrefixes) {
    SCOPED_TRACE(std::string(p));
    EXPECT_TRUE(CheckID(p, std::string(p) + "0123abcd"));
  }
}

// Every inner failure, whether a wrong kind or secret material, is replaced by one generic parent
// message, so the caller cannot tell which check failed.
TEST(CheckIDTest, AgentOrPrincipalHidesInnerMessages) {
  EXPECT_TRUE(CheckAgentOrPrincipal("agent_abcdefgh"));
  EXPECT_TRUE(CheckAgentOrPrincipal("prin_abcdefgh"));
  EXPECT_EQ(ErrorOf(CheckAgentOrPrincipal("sess_abcdefgh")),
            "invalid parent \"sess_abcdefgh\": must be agent_ or prin_ id");
  EXPECT_EQ(ErrorOf(CheckAgentOrPrincipal("agent_xoxb-12345678")),
            "invalid parent \"agent_xoxb-12345678\": must be agent_ or prin_ id");
}

// Two mints must differ, and each must be the prefix plus 24 lower-case hex characters, a length
// inside the 8-64 range, so the minted id passes CheckID.
TEST(NewIDTest, MintsPrefixAnd24LowerHex) {
  auto a = NewID(PrefixAgent);
  auto b = NewID(PrefixAgent);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), PrefixAgent.size() + 24);
  EXPECT_TRUE(a->starts_with("agent_"));
  for (char c : a->substr(PrefixAgent.size())) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *a;
  }
  EXPECT_TRUE(CheckID(PrefixAgent, *a));
}

// Only the exact bytes are accepted: there is no case folding and no trimming of a trailing space,
// and the empty string is refused.
TEST(CheckVersionTest, ExactBytesOnly) {
  EXPECT_TRUE(CheckVersion("vellicor/v0"));
  EXPECT_EQ(ErrorOf(CheckVersion("VELLICOR/V0")), "unsupported schema_version \"VELLICOR/V0\"");
  EXPECT_EQ(ErrorOf(CheckVersion("vellicor/v0 ")), "unsupported schema_version \"vellicor/v0 \"");
  EXPECT_EQ(ErrorOf(CheckVersion("")), "unsupported schema_version \"\"");
}

// Accepted forms include Z or a numeric offset with a colon, and fractions of any length, with
// digits past the ninth ignored. A leap day is valid only in a leap year.
TEST(CheckTimeTest, Forms) {
  const char* valid[] = {
      "2025-03-01T09:30:00Z",
      "2025-03-01T09:30:00.123456789Z",
      "2025-03-01T11:30:00+02:00",
      "2024-02-29T23:59:59-05:30",
      "2025-03-01T09:30:00.1234567891Z",  // digits past nanoseconds are ignored
      "0001-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
  };
  for (const char* v : valid) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(CheckTime(v));
  }
  // Every refusal carries the same message. The rows cover a space in place of T, lower-case t or
  // z, a missing zone, out-of-range fields, an empty fraction, a trailing space, an offset without
  // a colon and a one-digit month.
  const char* invalid[] = {
      "",
      "2025-03-01 09:30:00Z",
      "2025-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2025-03-01T09:30:00z",
      "2025-03-01t09:30:00Z",
      "2025-03-01T09:30:00",
      "2025-03-01T24:00:00Z",
      "2025-03-01T09:60:00Z",
      "2025-03-01T09:30:60Z",
      "2025-13-01T09:30:00Z",
      "2025-03-01T09:30:00.Z",
      "2025-03-01T09:30:00Z ",
      "2025-03-01T09:30:00+0200",
      "2025-3-01T09:30:00Z",
  };
  for (const char* v : invalid) {
    SCOPED_TRACE(v);
    EXPECT_EQ(ErrorOf(CheckTime(v)),
              "invalid timestamp \"" + std::string(v) + "\": must be RFC3339");
  }
}

// The offset form names the same instant as the Z form, since 11:30 at +02:00 is 09:30 UTC, so the
// two compare equal. The offset field keeps 7200 seconds (2 x 3600), and a .5 fraction gives sec 1
// and nsec 500000000.
TEST(ParseTimestampTest, InstantHonoursOffsetAndFraction) {
  auto utc = ParseTimestamp("2025-03-01T09:30:00Z");
  auto offset = ParseTimestamp("2025-03-01T11:30:00+02:00");
  auto frac = ParseTimestamp("1970-01-01T00:00:01.5Z");
  ASSERT_TRUE(utc && offset && frac);
  EXPECT_EQ(utc->sec, 1740821400);
  EXPECT_EQ(*utc, *offset);
  EXPECT_EQ(offset->offset, 7200);
  EXPECT_EQ(frac->sec, 1);
  EXPECT_EQ(frac->nsec, 500000000);
  // Years before 1970 and the zero time are representable.
  auto zero = ParseTimestamp("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
}

// IsHex64 wants exactly 64 lower-case hex digits. IsUUID wants the hyphenated 8-4-4-4-12 layout in
// either case, does not check the version or variant digits, and refuses braces.
TEST(DigestPatternTest, Hex64AndUUID) {
  const std::string hex(64, 'a');
  EXPECT_TRUE(IsHex64(hex));
  EXPECT_TRUE(IsHex64(std::string(64, '0')));
  EXPECT_FALSE(IsHex64(std::string(64, 'A')));
  EXPECT_FALSE(IsHex64(hex + "a"));
  EXPECT_FALSE(IsHex64(hex.substr(1)));
  EXPECT_FALSE(IsHex64(std::string(63, 'a') + "g"));

  EXPECT_TRUE(IsUUID("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(IsUUID("123E4567-E89B-02D3-0456-426614174000"));
  EXPECT_FALSE(IsUUID("123e4567e89b12d3a456426614174000"));
  EXPECT_FALSE(IsUUID("123e4567-e89b-12d3-a456-42661417400"));
  EXPECT_FALSE(IsUUID("123e4567-e89b-12d3-a456-42661417400g"));
  EXPECT_FALSE(IsUUID("{123e4567-e89b-12d3-a456-426614174000}"));
}

TEST(SpiffeTest, ParseAndBuild) {
  std::string id = SpiffeID("example.org", "org_acme0001", "agent", "agent_abcdefgh");
  EXPECT_EQ(id, "spiffe://example.org/org_acme0001/agent/agent_abcdefgh");
  auto parts = ParseSpiffeID(id);
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, (SpiffeParts{"example.org", "org_acme0001", "agent", "agent_abcdefgh"}));

  // Refused inputs: a kind other than agent, an empty or extra path segment, an empty trust
  // domain, an upper-case scheme, a missing id, a space in the domain and the empty string. Each
  // error quotes the input.
  const char* invalid[] = {
      "spiffe://example.org/org/user/x",    "spiffe://example.org/org/agent/",
      "spiffe://example.org/org/agent/a/b", "spiffe:///org/agent/x",
      "SPIFFE://example.org/org/agent/x",   "spiffe://example.org/org/agent",
      "spiffe://exa mple.org/org/agent/x",  "",
  };
  for (const char* s : invalid) {
    SCOPED_TRACE(s);
    auto r = ParseSpiffeID(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid spiffe id \"" + std::string(s) + "\"");
  }
}

}  // namespace
}  // namespace vellicor::protocol
