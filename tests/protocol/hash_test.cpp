/*
 * Fixes the exact bytes the protocol hashes. HashArguments canonicalises a JSON object before
 * SHA-256, ComputeBindingDigest hashes binding fields in a fixed key order, and ChainHash links a
 * receipt to the previous hash. Expected values are recomputed with Sha256Hex over hand-written
 * canonical text, so any change to key order, number form or escaping fails these tests.
 */
#include "protocol/hash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/encoding.h"
#include "support/receipts.h"

namespace vellicor::protocol {
namespace {

using ::vellicor::testsupport::MakeReceipt;

const std::string kHex(64, 'a');
const std::string kZero(64, '0');

// On an error, this records a failure with the error text and returns an empty string, so the
// caller's comparison still runs and fails too.
std::string Must(const std::expected<std::string, std::string>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : "";
}

// A missing argument, an empty object and JSON null must all give the same digest.
TEST(HashArgumentsTest, AbsentAndEmptyHashTheEmptyObject) {
  const std::string want = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
  EXPECT_EQ(Must(HashArguments(std::nullopt)), want);
  EXPECT_EQ(Must(HashArguments(Json::object())), want);
  EXPECT_EQ(Must(HashArguments(Json(nullptr))), want);
}

TEST(HashArgumentsTest, KeyOrderAndEscapingDoNotDependOnInput) {
  const std::string want = "fe1a677a3bd5874dea0d8da72952c7c0bd725698730fcefa3afe72523dfdc5f9";
  ASSERT_EQ(base::Sha256Hex(R"({"n":10,"path":"a\u003cb","z":[true,null]})"), want);
  Json forward = Json::object();
  forward["path"] = "a<b";
  forward["n"] = 10;
  forward["z"] = Json::array({true, nullptr});
  Json backward = Json::object();
  backward["z"] = Json::array({true, nullptr});
  backward["n"] = 10.0;
  backward["path"] = "a<b";
  EXPECT_EQ(Must(HashArguments(forward)), want);
  EXPECT_EQ(Must(HashArguments(backward)), want);
  auto parsed = ParseJSON(R"({"z":[true,null],"path":"a<b","n":1e1})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(Must(HashArguments(*parsed)), want);
}

TEST(HashArgumentsTest, ValueForms) {
  // Each row: arguments as a request would carry them, and the canonical bytes they hash.
  struct Row {
    const char* input;
    const char* canonical;
  };
  // Whole numbers lose their fraction. Large and tiny magnitudes use exponent form, with an
  // explicit + for large ones. U+2028, & and > are escaped. Nested object keys are sorted while
  // array order is kept.
  const Row rows[] = {
      {R"({"v":10.0})", R"({"v":10})"},
      {R"({"v":1e21})", R"({"v":1e+21})"},
      {R"({"v":0.0000001})", R"({"v":1e-7})"},
      {R"({"v":"\u2028"})", R"({"v":"\u2028"})"},
      {R"({"b":{"y":1,"x":[{"d":1,"c":2}]},"a":"&>"})",
       R"({"a":"\u0026\u003e","b":{"x":[{"c":2,"d":1}],"y":1}})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    auto args = ParseJSON(r.input);
    ASSERT_TRUE(args);
    EXPECT_EQ(Must(HashArguments(*args)), base::Sha256Hex(r.canonical));
  }
}

TEST(HashArgumentsTest, InvalidByteDiffersFromReplacementCharacter) {
  Json invalid = Json::object();
  invalid["t"] = std::string("a\xff");
  Json replacement = Json::object();
  replacement["t"] = std::string("a\xef\xbf\xbd");
  EXPECT_EQ(Must(HashArguments(invalid)), base::Sha256Hex(R"({"t":"a\ufffd"})"));
  EXPECT_EQ(Must(HashArguments(replacement)), base::Sha256Hex("{\"t\":\"a\xef\xbf\xbd\"}"));
}

// NaN has no JSON form, and a top-level array is refused. Both errors carry the same prefix.
TEST(HashArgumentsTest, RefusesValuesWithoutJSONForm) {
  Json nan = Json::object();
  nan["x"] = Json::array({std::numeric_limits<double>::quiet_NaN()});
  auto r = HashArguments(nan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot marshal arguments: json: unsupported value: NaN");
  auto list = HashArguments(Json::array());
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().starts_with("cannot marshal arguments: ")) << list.error();
}

// Fills every required binding field with a non-empty value, which the digest tests then blank out
// or extend.
BindingFields Binding() {
  BindingFields f;
  f.AgentID = "agent_00000001";
  f.SessionID = "sess_00000001";
  f.TaskID = "task_00000001";
  f.Tool = "git";
  f.Operation = "push";
  f.ArgumentsHash = kHex;
  f.PolicyVersion = "1";
  f.Environment = "prod";
  return f;
}

// Required keys come in a fixed order. repository_state is always written, even when empty.
// tolm_evidence_hash is placed after it only when set, and credential_scope is appended last only
// when set.
TEST(BindingDigestTest, KeyOrderAndOptionalKeys) {
  const std::string head =
      R"({"agent_id":"agent_00000001","session_id":"sess_00000001","task_id":"task_00000001",)"
      R"("tool":"git","operation":"push","arguments_hash":")" +
      kHex + R"(",)";
  BindingFields f = Binding();
  std::string plain = Must(ComputeBindingDigest(f));
  EXPECT_EQ(plain,
            base::Sha256Hex(head +
                            R"("repository_state":"","policy_version":"1","environment":"prod"})"));

  f.CredentialScope = "repo:write";
  std::string scoped = Must(ComputeBindingDigest(f));
  EXPECT_EQ(scoped, base::Sha256Hex(
                        head + R"("repository_state":"","policy_version":"1","environment":"prod",)"
                               R"("credential_scope":"repo:write"})"));
  EXPECT_NE(scoped, plain);

  f.RepositoryState = "abc";
  f.TolmEvidenceHash = "t";
  EXPECT_EQ(Must(ComputeBindingDigest(f)),
            base::Sha256Hex(
                head + R"("repository_state":"abc","tolm_evidence_hash":"t","policy_version":"1",)"
                       R"("environment":"prod","credential_scope":"repo:write"})"));
}

TEST(BindingDigestTest, RequiredFields) {
  // Member pointers let one loop blank each required field in turn. A single empty field is enough
  // to make the digest refuse.
  std::string BindingFields::* required[] = {
      &BindingFields::AgentID,       &BindingFields::SessionID,   &BindingFields::TaskID,
      &BindingFields::Tool,          &BindingFields::Operation,   &BindingFields::ArgumentsHash,
      &BindingFields::PolicyVersion, &BindingFields::Environment,
  };
  for (size_t i = 0; i < std::size(required); ++i) {
    SCOPED_TRACE(i);
    BindingFields f = Binding();
    f.*required[i] = "";
    auto r = ComputeBindingDigest(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "binding fields incomplete");
  }
}

// The link is SHA-256 of the canonical receipt JSON followed directly by the previous hash text.
// Missing evidence is written as null, and with kGenesisHash the result equals appending 64 zeros.
TEST(ChainHashTest, CoversCanonicalReceiptThenPrev) {
  Receipt r = MakeReceipt();
  const std::string body =
      R"({"schema_version":"vellicor/v0","id":"rcpt_00000001","organization_id":"org_acme0001",)"
      R"("action_id":"act_00000001","session_id":"sess_00000001","task_id":"task_00000001",)"
      R"("agent_id":"agent_00000001","policy":{"policy_id":"pol_default1","version":"1"},)"
      R"("decision":"ALLOW","binding_digest":")" +
      kHex + R"(","evidence":null,"prev_receipt_hash":")" + kZero +
      R"(","created_at":"2025-03-01T09:30:00Z"})";
  EXPECT_EQ(Must(ChainHash(r, kGenesisHash)), base::Sha256Hex(body + kZero));
  EXPECT_NE(Must(ChainHash(r, kHex)), Must(ChainHash(r, kGenesisHash)));
}

TEST(ChainHashTest, RefusesMalformedPrev) {
  // prev must be exactly 64 lowercase hex characters. Upper case, 63 or 65 characters, an empty
  // string and non-hex letters are all refused.
  const std::string bad[] = {std::string(64, 'A'), kHex.substr(1), kHex + "0", "",
                             std::string(64, 'g')};
  for (const std::string& prev : bad) {
    SCOPED_TRACE(prev);
    auto r = ChainHash(MakeReceipt(), prev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "prev hash must be hex SHA-256");
  }
}

// Signature and KeyID are left out of the hashed body, so setting them leaves the link unchanged.
TEST(ChainHashTest, SignatureAndKeyAreOutsideTheLink) {
  Receipt a = MakeReceipt();
  Receipt b = MakeReceipt();
  b.Signature = "deadbeef";
  b.KeyID = "key-2025";
  EXPECT_EQ(Must(ChainHash(a, kZero)), Must(ChainHash(b, kZero)));
}

TEST(ChainHashTest, EveryOtherFieldChangesTheLink) {
  const std::string base = Must(ChainHash(MakeReceipt(), kZero));
  struct Row {
    const char* name;
    void (*mutate)(Receipt&);
  };
  // Each row changes one other field, and each change must alter the link. Empty evidence counts
  // as different from absent evidence.
  const Row rows[] = {
      {"empty evidence", [](Receipt& r) { r.Evidence.emplace(); }},
      {"approval", [](Receipt& r) { r.ApprovalID = "appr_00000001"; }},
      {"grant", [](Receipt& r) { r.CredentialGrantID = "cred_00000001"; }},
      {"result",
       [](Receipt& r) {
         r.Result = ExecutionResult{"act_00000001", kHex, "executed", "", "2025-03-01T09:30:00Z"};
       }},
      {"prev field", [](Receipt& r) { r.PrevReceiptHash = kHex; }},
      {"policy version", [](Receipt& r) { r.Policy.Version = "2"; }},
      {"created", [](Receipt& r) { r.CreatedAt = "2025-03-01T09:30:01Z"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Receipt r = MakeReceipt();
    row.mutate(r);
    EXPECT_NE(Must(ChainHash(r, kZero)), base);
  }
}

}  // namespace
}  // namespace vellicor::protocol
