/*
 * Tests the attestation layer. FromReceipt turns a protocol receipt into an in-toto Statement with
 * a SLSA provenance predicate. Sign base64-encodes the statement's compact JSON into an envelope
 * and signs the Pae text of the payload type and payload with an Ed25519 key. Verify reverses
 * this, running its checks in a fixed order with a fixed error text for each failure. The JSON
 * forms of Statement and Envelope, and the texts of their reading errors, are pinned byte for
 * byte. Keys come from fixed seeds, so each run signs the same way.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "attest/envelope.h"
#include "attest/statement.h"
#include "base/encoding.h"
#include "protocol/json.h"
#include "provenance/ed25519.h"
#include "support/receipts.h"

namespace vellicor::attest {
namespace {

using protocol::Json;

// 64 lower-case hex characters, the form a SHA-256 binding digest must take. It serves as both the
// binding digest and the result digest.
const std::string kDigest(64, 'a');

// MakeReceipt is the shared test receipt under policy version "7" with an approval, two
// evidence references and a result.
protocol::Receipt MakeReceipt() {
  protocol::Receipt r = testsupport::MakeReceipt();
  r.Policy.Version = "7";
  r.BindingDigest = kDigest;
  r.ApprovalID = "appr_00000001";
  r.Evidence = std::vector<protocol::EvidenceReference>{
      {"ev_00000001", "tolm", "run-1", std::string(64, 'b'), "https://evidence/1"},
      {"ev_00000002", "runtime", "", std::string(64, 'c'), ""},
  };
  // The result's action id becomes the statement's subject name, and its timestamp becomes
  // finishedOn.
  r.Result =
      protocol::ExecutionResult{"act_00000001", kDigest, "executed", "", "2025-03-01T09:31:00Z"};
  return r;
}

// Marshals to the compact text that Sign puts in the payload and that the byte-for-byte checks
// compare against.
std::string Compact(const Json& j) { return protocol::Marshal(j); }

TEST(FromReceiptTest, WritesTheFullStatement) {
  // The arguments after the receipt are the builder id, environment, tool, operation and
  // repository state. An empty builder id gives the default built from the receipt's organisation.
  auto st = FromReceipt(MakeReceipt(), "", "prod", "github", "merge",
                        "https://github.com/acme/app@main:abc123");
  ASSERT_TRUE(st) << st.error();
  // The subject pairs the result's action id with the binding digest, and invocationId is the
  // receipt id. Each evidence reference becomes a byproduct of digest, kind and ref; its URL is
  // not carried over. The repository state is split at its last colon into a uri and a gitCommit.
  EXPECT_EQ(
      Compact(st->ToJSON()),
      R"({"_type":"https://in-toto.io/Statement/v1","predicateType":"https://slsa.dev/provenance/v1",)"
      R"("subject":[{"name":"act_00000001","digest":{"sha256":")" +
          kDigest +
          R"("}}],)"
          R"("predicate":{"buildDefinition":{"buildType":"https://vellicor.dev/attestation/agent-action/v1",)"
          R"("externalParameters":{"approval":"appr_00000001","decision":"ALLOW","environment":"prod",)"
          R"("operation":"merge","policy":{"id":"pol_default1","version":"7"},"tool":"github"},)"
          R"("resolvedDependencies":[{"uri":"https://github.com/acme/app@main","digest":{"gitCommit":"abc123"}}]},)"
          R"("runDetails":{"builder":{"id":"vellicor:org_acme0001:control-plane"},)"
          R"("metadata":{"finishedOn":"2025-03-01T09:31:00Z","invocationId":"rcpt_00000001",)"
          R"("startedOn":"2025-03-01T09:30:00Z"},)"
          R"("byproducts":[{"digest":{"sha256":")" +
          std::string(64, 'b') +
          R"("},"kind":"tolm","ref":"run-1"},)"
          R"({"digest":{"sha256":")" +
          std::string(64, 'c') + R"("},"kind":"runtime","ref":""}]}}})");
}

TEST(FromReceiptTest, OptionalPartsFollowTheReceipt) {
  protocol::Receipt bare = MakeReceipt();
  bare.Evidence = std::vector<protocol::EvidenceReference>{};
  bare.Result->ExecutedAt = "";
  bare.ApprovalID = "";
  // A given builder id is used verbatim. No evidence means no byproducts key, an empty ExecutedAt
  // makes finishedOn fall back to startedOn, and an empty repository state means no
  // resolvedDependencies. An empty approval is still written, as "".
  auto st = FromReceipt(bare, "agent_custom", "", "", "", "");
  ASSERT_TRUE(st) << st.error();
  Json j = st->ToJSON();
  const Json& run = j["predicate"]["runDetails"];
  EXPECT_EQ(run["builder"]["id"], "agent_custom");
  EXPECT_FALSE(run.contains("byproducts"));
  EXPECT_EQ(run["metadata"]["finishedOn"], run["metadata"]["startedOn"]);
  EXPECT_FALSE(j["predicate"]["buildDefinition"].contains("resolvedDependencies"));
  EXPECT_EQ(j["predicate"]["buildDefinition"]["externalParameters"]["approval"], "");

  bare.Result.reset();
  st = FromReceipt(bare, "", "", "", "", "");
  ASSERT_TRUE(st);
  // With no result at all, finishedOn is the receipt's CreatedAt.
  EXPECT_EQ(st->Predicate.RunDetails.Metadata["finishedOn"], bare.CreatedAt);
}

TEST(FromReceiptTest, RepositoryStateBecomesOneDependency) {
  struct Case {
    std::string state, want;
  };
  // A colon with text after it splits off a gitCommit, even when earlier colons exist. A trailing
  // colon with nothing after it is dropped, and no colon keeps the whole text. A URL whose only
  // colon follows the scheme also stays whole.
  const Case cases[] = {
      {"git@github.com:acme/app@main:abc123",
       R"([{"uri":"git@github.com:acme/app@main","digest":{"gitCommit":"abc123"}}])"},
      {"repo@main:", R"([{"uri":"repo@main"}])"},
      {"repo-without-colon", R"([{"uri":"repo-without-colon"}])"},
      {"https://github.com/acme/app", R"([{"uri":"https://github.com/acme/app"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    auto st = FromReceipt(MakeReceipt(), "", "", "", "", c.state);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(Compact(st->ToJSON()["predicate"]["buildDefinition"]["resolvedDependencies"]),
              c.want);
  }
}

TEST(FromReceiptTest, RefusesInvalidReceipt) {
  protocol::Receipt r = MakeReceipt();
  r.BindingDigest = "abc";
  // "abc" is not 64 hex characters, so receipt validation fails and its text is returned behind
  // "receipt invalid: ".
  auto st = FromReceipt(r, "", "", "", "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "receipt invalid: binding_digest must be hex SHA-256");
}

TEST(PaeTest, EndsWithABlankAfterThePayload) {
  // Each field is followed by one blank: "DSSEv1", the byte length of the type (28 here), the
  // type, the payload length (5) and the payload. With both empty this gives "DSSEv1 0  0  ".
  EXPECT_EQ(Pae(kPayloadType, "hello"), "DSSEv1 28 application/vnd.in-toto+json 5 hello ");
  EXPECT_EQ(Pae("", ""), "DSSEv1 0  0  ");
}

class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed 32-byte seed makes the key pair the same on every run.
    auto pair = provenance::Ed25519FromSeed(std::string(32, '\x07'));
    ASSERT_TRUE(pair);
    private_hex_ = base::HexEncode(pair->Private);
    public_hex_ = base::HexEncode(pair->Public);
    auto st = FromReceipt(MakeReceipt(), "", "prod", "github", "merge", "");
    ASSERT_TRUE(st) << st.error();
    statement_ = *st;
  }

  // An envelope whose payload is signed as given, to reach the checks behind the signature.
  Envelope SignRaw(const std::string& payload) {
    auto priv = base::HexDecode(private_hex_);
    // Signs Pae of the raw payload with the decoded private key. The keyid "key_1" is arbitrary,
    // since the key id is not covered by the signature.
    auto sig = provenance::Ed25519Sign(*priv, Pae(kPayloadType, payload));
    return Envelope{std::string(kPayloadType), base::Base64Encode(payload),
                    std::vector<Signature>{{"key_1", base::Base64Encode(*sig)}}};
  }

  Envelope SignStatement(const Statement& st) { return SignRaw(protocol::Marshal(st.ToJSON())); }

  std::string private_hex_;
  std::string public_hex_;
  Statement statement_;
};

TEST_F(EnvelopeTest, SignedEnvelopeVerifiesAfterATripThroughJSON) {
  // Sign returns one signature carrying the given key id, and its payload is the base64 of the
  // statement's compact JSON.
  auto env = Sign(statement_, "key_0123456789abcdef", private_hex_);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->PayloadType, kPayloadType);
  ASSERT_TRUE(env->Signatures);
  ASSERT_EQ(env->Signatures->size(), 1u);
  EXPECT_EQ(env->Signatures->front().KeyID, "key_0123456789abcdef");
  auto payload = base::Base64Decode(env->Payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, protocol::Marshal(statement_.ToJSON()));

  // Writing the envelope to JSON text and reading it back must give an equal envelope.
  auto parsed = protocol::ParseJSON(protocol::Marshal(env->ToJSON()));
  ASSERT_TRUE(parsed) << parsed.error();
  auto back = Envelope::FromJSON(*parsed);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *env);

  auto st = Verify(*back, public_hex_);
  ASSERT_TRUE(st) << st.error();
  // Verify returns the decoded statement, whose compact form matches the signed payload bytes
  // exactly.
  EXPECT_EQ(protocol::Marshal(st->ToJSON()), *payload);

  // The key id is not part of what is signed.
  (*back->Signatures)[0].KeyID = "key_other";
  EXPECT_TRUE(Verify(*back, public_hex_));
}

TEST_F(EnvelopeTest, SignRefusesMalformedPrivateKey) {
  for (const std::string& key :
       {std::string("zz"), private_hex_.substr(0, 126), private_hex_.substr(0, 64)}) {
    SCOPED_TRACE(key);
    auto env = Sign(statement_, "k", key);
    ASSERT_FALSE(env);
    EXPECT_TRUE(env.error().starts_with("private key: ")) << env.error();
  }
}

TEST_F(EnvelopeTest, SignRefusesStatementWithoutJSONForm) {
  Statement st = statement_;
  (*st.Predicate.BuildDefinition.ExternalParameters)["ratio"] = std::nan("");
  auto env = Sign(st, "k", private_hex_);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error(), "json: unsupported value: NaN");
}

TEST_F(EnvelopeTest, VerifyChecksInOrder) {
  auto signed_env = Sign(statement_, "k", private_hex_);
  ASSERT_TRUE(signed_env);
  const Envelope good = *signed_env;
  auto other = provenance::Ed25519FromSeed(std::string(32, '\x08'));
  ASSERT_TRUE(other);

  // with copies the good envelope and applies one change, so the signature checks see a known-good
  // base.
  auto with = [&](auto change) {
    Envelope e = good;
    change(e);
    return e;
  };
  auto payload = *base::Base64Decode(good.Payload);
  std::string changed_payload = payload;
  // Flipping one bit of payload byte 10 and of signature byte 0 keeps both valid base64 but breaks
  // the signature.
  changed_payload[10] ^= 1;
  std::string sig = *base::Base64Decode(good.Signatures->front().Sig);
  std::string changed_sig = sig;
  changed_sig[0] ^= 1;

  // modified re-signs a changed statement. Its signature is then valid, and only the statement
  // checks behind it can fail.
  auto modified = [&](auto change) {
    Statement st = statement_;
    change(st);
    return SignStatement(st);
  };

  struct Case {
    const char* name;
    Envelope env;
    std::string key;
    std::string want;  // exact error, or a prefix ending in ": "
  };
  const std::string other_pub = base::HexEncode(other->Public);
  // The cases follow Verify's order: payload type, signature count, payload base64, signature
  // base64, public key, signature, statement parse, statement type, predicate type, subject, build
  // type. Several cases also break a later check to show the earlier one reports first. The first
  // case has a wrong type, two signatures, a non-base64 payload and a non-hex key, yet only the
  // type is named.
  const Case cases[] = {
      {"wrong payload type before all else", with([](Envelope& e) {
         e.PayloadType = "application/json";
         e.Signatures->push_back(e.Signatures->front());
         e.Payload = "!";
       }),
       "zz", R"(payload type "application/json")"},
      {"two signatures before decoding", with([](Envelope& e) {
         e.Signatures->push_back(e.Signatures->front());
         e.Payload = "!";
       }),
       public_hex_, "want exactly one signature"},
      {"no signatures", with([](Envelope& e) { e.Signatures.reset(); }), public_hex_,
       "want exactly one signature"},
      {"payload not base64", with([](Envelope& e) { e.Payload += "="; }), "zz", "payload: "},
      {"signature not base64", with([](Envelope& e) { (*e.Signatures)[0].Sig = "%%"; }), "zz",
       "signature: "},
      {"public key not hex", good, "zz", "public key: "},
      {"public key of 31 bytes", good, public_hex_.substr(0, 62), "public key: "},
      {"changed payload",
       with([&](Envelope& e) { e.Payload = base::Base64Encode(changed_payload); }), public_hex_,
       "signature invalid"},
      {"changed signature",
       with([&](Envelope& e) { (*e.Signatures)[0].Sig = base::Base64Encode(changed_sig); }),
       public_hex_, "signature invalid"},
      {"signature of 63 bytes",
       with([&](Envelope& e) { (*e.Signatures)[0].Sig = base::Base64Encode(sig.substr(0, 63)); }),
       public_hex_, "signature invalid"},
      {"another key", good, other_pub, "signature invalid"},
      {"payload not JSON", SignRaw("not json"), public_hex_, "statement: "},
      {"payload of wrong shape", SignRaw(R"({"_type":5})"), public_hex_, "statement: "},
      {"statement type", modified([](Statement& st) { st.Type = "x"; }), public_hex_,
       R"(statement type "x")"},
      {"predicate type", modified([](Statement& st) { st.PredicateType = "y"; }), public_hex_,
       R"(predicate "y")"},
      {"no subject", modified([](Statement& st) { st.Subject.reset(); }), public_hex_,
       "subject must carry one sha256 digest"},
      {"two subjects", modified([](Statement& st) { st.Subject->push_back(st.Subject->front()); }),
       public_hex_, "subject must carry one sha256 digest"},
      {"upper-case digest", modified([](Statement& st) {
         (*st.Subject)[0].Digest = StringMap{{"sha256", std::string(64, 'A')}};
       }),
       public_hex_, "subject must carry one sha256 digest"},
      {"other digest only",
       modified([](Statement& st) { (*st.Subject)[0].Digest = StringMap{{"sha512", kDigest}}; }),
       public_hex_, "subject must carry one sha256 digest"},
      {"build type", modified([](Statement& st) {
         st.Predicate.BuildDefinition.BuildType = "https://example/v1";
       }),
       public_hex_, R"(build type "https://example/v1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Verify(c.env, c.key);
    ASSERT_FALSE(st);
    // A want ending in ": " is a prefix, because the rest of that error comes from the decoder.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(st.error().starts_with(c.want)) << st.error();
    } else {
      EXPECT_EQ(st.error(), c.want);
    }
  }
}

// The records' byte forms and reading refusals, pinned so that a change of mechanism cannot
// move a byte or a word.
TEST(RecordJSONTest, EmptyRecordsKeepTheirBytes) {
  // An empty Statement writes null for subject and externalParameters and omits
  // resolvedDependencies, metadata and byproducts. An empty Envelope writes null signatures.
  EXPECT_EQ(Compact(Statement{}.ToJSON()),
            R"({"_type":"","predicateType":"","subject":null,"predicate":{"buildDefinition":)"
            R"({"buildType":"","externalParameters":null},"runDetails":{"builder":{"id":""}}}})");
  EXPECT_EQ(Compact(Envelope{}.ToJSON()), R"({"payloadType":"","payload":"","signatures":null})");
  Envelope env{"t", "cA==", std::vector<Signature>{{"k1", "c2ln"}, {}}};
  EXPECT_EQ(Compact(env.ToJSON()),
            R"({"payloadType":"t","payload":"cA==","signatures":[{"keyid":"k1","sig":"c2ln"},)"
            R"({"keyid":"","sig":""}]})");
  Statement st;
  st.Subject = std::vector<Subject>{{"a", StringMap{}}, {"b", std::nullopt}};
  st.Predicate.BuildDefinition.ExternalParameters = Json::object();
  st.Predicate.BuildDefinition.ResolvedDependencies = {{"u", {}},
                                                       {"v", StringMap{{"z", "1"}, {"a", "2"}}}};
  st.Predicate.RunDetails.Metadata = Json{{"k", 1}};
  st.Predicate.RunDetails.Byproducts = {Json(nullptr), Json{{"y", 1}, {"x", "<"}}};
  EXPECT_EQ(
      Compact(st.ToJSON()),
      R"({"_type":"","predicateType":"","subject":[{"name":"a","digest":{}},{"name":"b","digest":null}],)"
      R"("predicate":{"buildDefinition":{"buildType":"","externalParameters":{},"resolvedDependencies":)"
      R"([{"uri":"u"},{"uri":"v","digest":{"a":"2","z":"1"}}]},"runDetails":{"builder":{"id":""},)"
      R"("metadata":{"k":1},"byproducts":[null,{"x":"\u003c","y":1}]}}})");
  // Reading the written text back and writing it again gives the same bytes.
  auto back = Statement::FromJSON(*protocol::ParseJSON(Compact(st.ToJSON())));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(Compact(back->ToJSON()), Compact(st.ToJSON()));
}

TEST(RecordJSONTest, ReadingRefusalsKeepTheirTexts) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Errors name each nesting level with a "field: " prefix. A scalar field of the wrong type gives
  // a "json: cannot unmarshal ..." text naming the field.
  const Case statements[] = {
      {"[1]", "want a JSON object"},
      {R"({"_type":5})", R"(json: cannot unmarshal number 5 into field "_type" of type string)"},
      {R"({"subject":5})", "subject: want a JSON array"},
      {R"({"subject":[5]})", "subject: want a JSON object"},
      {R"({"subject":[{"digest":5}]})", "subject: digest: want a JSON object of strings"},
      {R"({"subject":[{"digest":{"a":1}}]})", "subject: digest: want a JSON object of strings"},
      {R"({"predicate":5})", "predicate: want a JSON object"},
      {R"({"predicate":{"buildDefinition":{"externalParameters":[1]}}})",
       "predicate: buildDefinition: externalParameters: want a JSON object"},
      {R"({"predicate":{"buildDefinition":{"resolvedDependencies":{}}}})",
       "predicate: buildDefinition: resolvedDependencies: want a JSON array"},
      {R"({"predicate":{"buildDefinition":{"resolvedDependencies":[{"digest":[]}]}}})",
       "predicate: buildDefinition: resolvedDependencies: digest: want a JSON object of strings"},
      {R"({"predicate":{"runDetails":{"builder":[]}}})",
       "predicate: runDetails: builder: want a JSON object"},
      {R"({"predicate":{"runDetails":{"builder":{"id":1}}}})",
       R"(predicate: runDetails: builder: json: cannot unmarshal number 1 into field "id" of type string)"},
      {R"({"predicate":{"runDetails":{"metadata":5}}})",
       "predicate: runDetails: metadata: want a JSON object"},
      {R"({"predicate":{"runDetails":{"byproducts":{}}}})",
       "predicate: runDetails: byproducts: want a JSON array"},
      {R"({"predicate":{"runDetails":{"byproducts":[5]}}})",
       "predicate: runDetails: byproducts: want JSON objects"},
  };
  for (const Case& c : statements) {
    SCOPED_TRACE(c.json);
    auto r = Statement::FromJSON(*protocol::ParseJSON(c.json));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  const Case envelopes[] = {
      {"5", "want a JSON object"},
      {R"({"payloadType":1})",
       R"(json: cannot unmarshal number 1 into field "payloadType" of type string)"},
      {R"({"payload":[]})", R"(json: cannot unmarshal array into field "payload" of type string)"},
      {R"({"signatures":{}})", "signatures: want a JSON array"},
      {R"({"signatures":[1]})", "signatures: want a JSON object"},
      {R"({"signatures":[{"sig":1}]})",
       R"(signatures: json: cannot unmarshal number 1 into field "sig" of type string)"},
  };
  for (const Case& c : envelopes) {
    SCOPED_TRACE(c.json);
    auto r = Envelope::FromJSON(*protocol::ParseJSON(c.json));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  // Null values read as empty or absent parts. Neither the upper-case PREDICATETYPE key nor the
  // null predicateType sets predicateType, which stays "".
  auto nulls = Statement::FromJSON(*protocol::ParseJSON(
      R"({"subject":[null],"predicate":null,"PREDICATETYPE":"p","predicateType":null})"));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(Compact(nulls->ToJSON()),
            R"({"_type":"","predicateType":"","subject":[{"name":"","digest":null}],)"
            R"("predicate":{"buildDefinition":{"buildType":"","externalParameters":null},)"
            R"("runDetails":{"builder":{"id":""}}}})");
}

TEST(SelfTestTest, Passes) {
  // SelfTest must report success; otherwise its error text is printed.
  auto r = SelfTest();
  EXPECT_TRUE(r) << r.error();
}

}  // namespace
}  // namespace vellicor::attest
