/*
 * Tests the receipt routes: listing (operators only), reading one receipt, checking the stored
 * chain, attesting a receipt into a signed in-toto envelope, and verifying such an envelope
 * against a hex public key. Receipts come from the fixture's Receipt helper, by default under
 * kOrg. A second organisation, org_bbbbbbbb, shows that reads do not cross organisations.
 * Verification outcomes come back as 200 with a verified flag and, on failure, an error text.
 * Malformed requests get 4xx refusals, and a signer without a live key gets 500.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/components_fixture.h"
#include "base/encoding.h"

namespace vellicor::api {
namespace {

using protocol::Json;

class ReceiptsTest : public ComponentsFixture {
 protected:
  // The public half of the fixture keystore's signing pair, in the hex form the verify route
  // takes.
  std::string PublicKey() { return keys_->SigningPair()->Public; }

  // Builds the {"envelope", "public_key"} body for /v1/attestations/verify and always sends it
  // with the operator secret.
  net::Response Verify(const Json& envelope, const std::string& key) {
    Json body = Json::object();
    body["envelope"] = envelope;
    body["public_key"] = key;
    return Call("POST", "/v1/attestations/verify", op_, protocol::Marshal(body));
  }
};

TEST_F(ReceiptsTest, OperatorsListAgentsReadAndVerify) {
  const auto agentSecret = NewAgent(op_).second;
  // With no receipts the list is null, not [], and checking an empty chain reports verified true.
  EXPECT_EQ(Call("GET", "/v1/receipts", op_).body, R"({"receipts":null})");
  EXPECT_EQ(Call("GET", "/v1/receipts/verify", agentSecret).body, R"({"verified":true})");

  // Two receipts in kOrg and one in another organisation. The listing must hold exactly the two
  // kOrg receipts, in creation order, each in its ToJSON form.
  const auto first = Receipt(), second = Receipt();
  Receipt("org_bbbbbbbb");
  auto list = Call("GET", "/v1/receipts", op_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body, protocol::Marshal(Json{{"receipts", {first.ToJSON(), second.ToJSON()}}}));

  // Agents may not list receipts, but the next lines show they may read a single receipt and check
  // the chain.
  ExpectRefusal(Call("GET", "/v1/receipts", agentSecret), 403, "operator_required",
                "This operation requires an operator credential.");
  auto one = Call("GET", "/v1/receipts/" + second.ID, agentSecret);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, protocol::Marshal(second.ToJSON()));
  EXPECT_EQ(Call("GET", "/v1/receipts/verify", agentSecret).body, R"({"verified":true})");

  // A stored receipt altered after the fact breaks the chain; the answer says so with 200.
  auto altered = first;
  altered.Decision = "DENY";
  // PutReceipt overwrites the stored record under the same id. The chain then holds a receipt
  // whose content no longer matches what followed it.
  EXPECT_TRUE(receipts_->PutReceipt(kOrg, first.ID, altered));
  auto broken = Call("GET", "/v1/receipts/verify", op_);
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(Body(broken)["verified"], false);
  EXPECT_FALSE(Body(broken)["error"].get<std::string>().empty());
  // The error key comes first in the answer body, ahead of verified.
  EXPECT_EQ(Body(broken).begin().key(), "error");
}

TEST_F(ReceiptsTest, ReadRefusals) {
  const auto r = Receipt();
  const std::string other = NewOperator("org_bbbbbbbb");
  // A GET with an empty id after the slash is 404, while any POST on these paths is 405. A receipt
  // of another organisation is answered exactly like a missing one.
  struct Case {
    std::string method, path;
    bool otherOrg;
    int status;
    std::string code, why;
  } cases[] = {
      {"POST", "/v1/receipts/", false, 405, "INVALID", "Method not allowed."},
      {"GET", "/v1/receipts/", false, 404, "NOT_FOUND", "Receipt not found."},
      {"GET", "/v1/receipts/rcpt_missing0001", false, 404, "NOT_FOUND", "Receipt not found."},
      {"GET", "/v1/receipts/" + r.ID, true, 404, "NOT_FOUND", "Receipt not found."},
      {"POST", "/v1/receipts/" + r.ID, false, 405, "INVALID", "Method not allowed."},
      {"POST", "/v1/receipts", false, 405, "INVALID", "Method not allowed."},
      {"POST", "/v1/receipts/verify", false, 405, "INVALID", "Method not allowed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ExpectRefusal(Call(c.method, c.path, c.otherOrg ? other : op_), c.status, c.code, c.why);
  }
}

TEST_F(ReceiptsTest, AttestedReceiptVerifiesAndTamperingIsReported) {
  const auto r = Receipt();
  const auto agentSecret = NewAgent(op_).second;
  // The attest body names the agent, environment, tool, operation and repository state written
  // into the statement; the caller is an agent, not the operator.
  auto att = Call("POST", "/v1/receipts/" + r.ID + "/attest", agentSecret,
                  R"({"agent":")" + r.AgentID +
                      R"(","environment":"prod","tool":"git",)"
                      R"("operation":"status","repo_state":"acme/app@main:abc123"})");
  ASSERT_EQ(att.status, 200) << att.body;
  const Json envelope = Body(att);
  EXPECT_EQ(envelope["payloadType"], "application/vnd.in-toto+json");
  ASSERT_EQ(envelope["signatures"].size(), 1u);
  // The single signature carries the id of the keystore's signing pair as its keyid.
  EXPECT_EQ(envelope["signatures"][0]["keyid"], keys_->SigningPair()->ID);

  auto ok = Verify(envelope, PublicKey());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok)["verified"], true);
  // The statement's one subject digest is the receipt's BindingDigest.
  EXPECT_EQ(Body(ok)["statement"]["subject"][0]["digest"]["sha256"], r.BindingDigest);

  // Every failure of the envelope or key is an answer with verified false.
  Json tampered = envelope;
  auto payload = base::Base64Decode(envelope["payload"].get<std::string>());
  ASSERT_TRUE(payload.has_value());
  (*payload)[payload->size() / 2] ^= 1;
  tampered["payload"] = base::Base64Encode(*payload);
  // Each case must produce verified false with a non-empty error. A 62-character hex prefix is a
  // 31-byte key, and nullptr sends "envelope":null.
  struct Case {
    std::string name;
    Json env;
    std::string key, error;
  } cases[] = {
      {"tampered payload", tampered, PublicKey(), "signature invalid"},
      {"31-byte key", envelope, PublicKey().substr(0, 62), ""},
      {"other key", envelope, std::string(64, '1'), "signature invalid"},
      {"no envelope", nullptr, PublicKey(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Verify(c.env, c.key);
    EXPECT_EQ(v.status, 200) << v.body;
    EXPECT_EQ(Body(v)["verified"], false);
    const std::string error = Body(v)["error"].get<std::string>();
    EXPECT_FALSE(error.empty());
    // Only cases with a non-empty expected error pin the exact text; the others just require some
    // error.
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST_F(ReceiptsTest, AttestationRefusals) {
  const auto r = Receipt();
  const auto foreign = Receipt("org_bbbbbbbb");
  const std::string attest = "/v1/receipts/" + r.ID + "/attest";
  // An empty body and an agent of the wrong type both read as "Invalid JSON.". A GET on either
  // path is 405. For verify, a missing key or an envelope that is not an object is a 400 refusal,
  // not a verified-false answer.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code, why;
  } cases[] = {
      {"POST", attest, "", 400, "INVALID", "Invalid JSON."},
      {"POST", attest, R"({"agent":1})", 400, "INVALID", "Invalid JSON."},
      {"GET", attest, "", 405, "INVALID", "Method not allowed."},
      {"POST", "/v1/receipts/" + foreign.ID + "/attest", "{}", 404, "NOT_FOUND",
       "Receipt not found."},
      {"POST", "/v1/receipts/rcpt_missing0001/attest", "{}", 404, "NOT_FOUND",
       "Receipt not found."},
      {"GET", "/v1/attestations/verify", "", 405, "INVALID", "Method not allowed."},
      {"POST", "/v1/attestations/verify", "", 400, "INVALID", "envelope and public_key required."},
      {"POST", "/v1/attestations/verify", R"({"envelope":{}})", 400, "INVALID",
       "envelope and public_key required."},
      {"POST", "/v1/attestations/verify", R"({"envelope":5,"public_key":"ab"})", 400, "INVALID",
       "envelope and public_key required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    ExpectRefusal(Call(c.method, c.path, op_, c.body), c.status, c.code, c.why);
  }
  // With {} the descriptive fields are simply empty.
  EXPECT_EQ(Call("POST", attest, op_, "{}").status, 200);
}

TEST_F(ReceiptsTest, AttestationWithoutLivePrimaryKeyIsAnInternalError) {
  const auto r = Receipt();
  // An empty provenance store attached as signer has no live primary key. Signing fails after the
  // gateway guard and receipt lookup succeed, and the failure text becomes the why of a 500.
  provenance::Store empty;
  Server server(&svc_, &store_, &limiter_);
  server.AttachGateway(gw_.get());
  server.AttachSigner(&empty);
  net::Request req;
  req.method = "POST";
  req.path = req.target = "/v1/receipts/" + r.ID + "/attest";
  req.headers = {{"Authorization", "Bearer " + op_}};
  req.body = "{}";
  ExpectRefusal(server.Serve(req), 500, "INVALID", "no live primary key");
}

}  // namespace
}  // namespace vellicor::api
