/*
 * Drives Broker with an in-memory grant store, a clock that reads the fixture's now_, and MaxTTL.
 * Issue records a credential grant and returns a secret built as "rk_", the grant id without its
 * "cred_" prefix, "_", and the first 48 hex digits of an HMAC-SHA256 over id, organisation, scope
 * and expiry. The store holds the grant but not the secret. Verify accepts only the exact,
 * unexpired, unrevoked secret within the caller's organisation. Revoke needs an operator, and
 * GetGrant is limited to the caller's organisation. Each error is checked for status, code,
 * message and explanation.
 */
#include "broker/broker.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/time.h"
#include "support/must.h"

namespace vellicor::broker {

using ::vellicor::testsupport::Must;
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr char kOrg[] = "org_acme0001";
constexpr char kOtherOrg[] = "org_other001";
constexpr char kAgent[] = "agent_aaaaaaaa01";
constexpr char kOtherAgent[] = "agent_bbbbbbbb01";
constexpr char kSession[] = "sess_session0001";
constexpr char kTask[] = "task_task00001";
// A 32-byte key of repeated 'k' lets ReferenceSecret reproduce the broker's MACs.
const std::string kKey(32, 'k');

// Operator differs from Agent in the true third field and a principal; the tests rely on it
// passing operator-only calls that Agent fails.
identity::Identity Operator(std::string org = kOrg) {
  return {std::move(org), "", true, "prin_alice0001", "okey_1"};
}

identity::Identity Agent(std::string id = kAgent, std::string org = kOrg) {
  return {std::move(org), std::move(id), false, "", "akey_1"};
}

// ReferenceSecret computes the credential secret independently of the broker.
std::string ReferenceSecret(const std::string& key, const std::string& id, const std::string& org,
                            const std::string& scope, const std::string& expires) {
  // NUL bytes separate the fields, so moving text from one field into the next changes the message
  // and the MAC.
  std::string msg = id + '\0' + org + '\0' + scope + '\0' + expires;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // Each MAC byte becomes two lowercase hex digits, high nibble first.
    hex.push_back(digits[mac[i] >> 4]);
    hex.push_back(digits[mac[i] & 15]);
  }
  // substr(5) drops "cred_". With the 24-character tail the tests expect, the secret is 3 + 24 + 1
  // + 48 = 76 characters, and its first 28 characters are the id part.
  return "rk_" + id.substr(5) + "_" + hex.substr(0, 48);
}

void ExpectError(const base::Error& got, int status, const std::string& code,
                 const std::string& message, const std::string& why) {
  EXPECT_EQ(got.HTTPStatus, status);
  EXPECT_EQ(got.Code, code);
  EXPECT_EQ(got.Message, message);
  EXPECT_EQ(got.Why, why);
}

class BrokerTest : public ::testing::Test {
 protected:
  // store_ is declared before broker_, so it is set when the broker receives it. The clock lambda
  // reads now_ on each call, so a test moves time by assigning now_.
  BrokerTest()
      : store_(NewMemGrantStore()), broker_(kKey, store_, [this] { return now_; }, MaxTTL) {}

  Issued IssueOK(const identity::Identity& caller, const std::string& scope = "repo:read",
                 base::Duration ttl = minutes(30)) {
    // An empty agent and a live session take the plain issuing path. On failure the test records
    // the error and goes on with an empty Issued.
    auto got = broker_.Issue(caller, "", kSession, kTask, "internal_api", scope, ttl, true);
    if (!got) ADD_FAILURE() << got.error().ErrorText();
    return got.value_or(Issued{});
  }

  base::Time now_ = *base::ParseRFC3339("2025-03-01T09:30:00.9Z");
  std::shared_ptr<GrantStore> store_;
  Broker broker_;
};

TEST_F(BrokerTest, SecretIsTheDocumentedHMACOfTheGrant) {
  Issued issued = IssueOK(Agent(), "repo:read", minutes(30));
  const protocol::CredentialGrant& g = issued.Grant;
  // Fractions of a second are cut off, not rounded.
  EXPECT_EQ(g.CreatedAt, "2025-03-01T09:30:00Z");
  EXPECT_EQ(g.ExpiresAt, "2025-03-01T10:00:00Z");
  EXPECT_EQ(issued.Secret, ReferenceSecret(kKey, g.ID, kOrg, "repo:read", "2025-03-01T10:00:00Z"));
  EXPECT_EQ(issued.Secret.size(), 76u);
  EXPECT_EQ(issued.Secret.substr(0, 28), "rk_" + g.ID.substr(5) + "_");

  EXPECT_EQ(g.SchemaVersion, "vellicor/v0");
  EXPECT_TRUE(g.ID.starts_with("cred_"));
  EXPECT_EQ(g.ID.size(), 5u + 24u);
  EXPECT_EQ(g.OrganizationID, kOrg);
  EXPECT_EQ(g.SessionID, kSession);
  EXPECT_EQ(g.TaskID, kTask);
  EXPECT_EQ(g.Provider, "internal_api");
  EXPECT_FALSE(g.Revoked);
  // The stored grant is the returned one; the secret is kept nowhere.
  auto stored = Must(store_->GetGrant(kOrg, g.ID));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Grant, g);
  // Offset 28 skips the id part, so the search looks for the MAC part in the stored record's JSON.
  EXPECT_EQ(protocol::Marshal(stored->ToJSON()).find(issued.Secret.substr(28)), std::string::npos);
}

TEST_F(BrokerTest, LifetimeIsClampedToMaxTTL) {
  struct Row {
    const char* name;
    base::Duration ttl;
    const char* expires;
  };
  // The rows imply a one-hour MaxTTL from 09:30:00.9, cut to 10:30:00. A zero or negative ttl gets
  // the full limit. One nanosecond gives 09:30:00.900000001, which cuts to 09:30:00.
  const std::vector<Row> rows = {
      {"two hours", hours(2), "2025-03-01T10:30:00Z"},
      {"exactly the limit", hours(1), "2025-03-01T10:30:00Z"},
      {"zero", seconds(0), "2025-03-01T10:30:00Z"},
      {"negative", seconds(-30), "2025-03-01T10:30:00Z"},
      {"within the limit", minutes(5), "2025-03-01T09:35:00Z"},
      {"one nanosecond", std::chrono::nanoseconds(1), "2025-03-01T09:30:00Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IssueOK(Operator(), "repo:read", row.ttl).Grant.ExpiresAt, row.expires);
  }
}

TEST_F(BrokerTest, IssueRefusalsInOrder) {
  struct Row {
    const char* name;
    identity::Identity caller;
    std::string agent, session, provider, scope;
    bool live;
    int status;
    std::string code, message, why;
  };
  // Each row passes every earlier check and fails exactly one. Agent binding comes before session
  // liveness, then provider, then empty scope, and only then the session id format. The first row
  // has a dead session and no scope, yet reports only the agent mismatch.
  const std::vector<Row> rows = {
      {"agent for another agent", Agent(), kOtherAgent, "", "gcp", "", false, 403, "agent_mismatch",
       "Forbidden", "Credential is bound to another agent."},
      {"session not live", Agent(), kAgent, kSession, "gcp", "", false, 403, "REVOKED", "Forbidden",
       "Session is not live."},
      {"provider of the vocabulary but not brokered", Operator(), kOtherAgent, kSession, "gcp", "",
       true, 400, "INVALID", "Invalid request", "Unknown provider gcp."},
      {"empty scope", Agent(), "", kSession, "internal_api", "", true, 400, "INVALID",
       "Invalid request", "Scope is required."},
      {"malformed session", Agent(), "", "sess_1", "internal_api", "repo:read", true, 400,
       "INVALID", "Invalid request", "invalid id \"sess_1\": must match sess_ + 8-64 chars"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = broker_.Issue(row.caller, row.agent, row.session, kTask, row.provider, row.scope,
                             minutes(5), row.live);
    ASSERT_FALSE(got.has_value());
    ExpectError(got.error(), row.status, row.code, row.message, row.why);
  }
  // A refused Issue must leave the store empty.
  EXPECT_TRUE(Must(store_->ListGrants(kOrg)).empty()) << "a refused issue stored a grant";

  // An operator may name any agent, and the grant does not record which.
  auto forOther = broker_.Issue(Operator(), kOtherAgent, kSession, kTask, "internal_api", "x",
                                minutes(5), true);
  ASSERT_TRUE(forOther.has_value());
  // The operator named kOtherAgent, but the serialised grant does not contain that id.
  EXPECT_EQ(protocol::Marshal(forOther->Grant.ToJSON()).find(kOtherAgent), std::string::npos);
  EXPECT_TRUE(broker_.Issue(Agent(), kAgent, kSession, kTask, "internal_api", "x", minutes(5), true)
                  .has_value());
}

TEST_F(BrokerTest, VerifyAcceptsOnlyTheLiveSecretOfTheCallersOrganisation) {
  Issued issued = IssueOK(Agent());
  // A different agent of the same organisation may verify the secret; the grant is not tied to the
  // agent that asked for it.
  auto ok = broker_.Verify(Agent(kOtherAgent), issued.Secret);
  ASSERT_TRUE(ok.has_value()) << ok.error().ErrorText();
  EXPECT_EQ(*ok, issued.Grant);

  std::string lastChanged = issued.Secret;
  lastChanged.back() = lastChanged.back() == '0' ? '1' : '0';
  const Issued other = IssueOK(Agent(), "repo:write");
  // The id of one grant with the MAC of another.
  const std::string swapped = issued.Secret.substr(0, 28) + other.Secret.substr(28);
  // Sharing the store but holding another key means this broker finds the grant yet cannot match
  // its MAC.
  Broker otherKey(std::string(32, 'x'), store_, [this] { return now_; }, MaxTTL);

  struct Row {
    const char* name;
    identity::Identity caller;
    std::string secret;
  };
  // Every row expects the same 401 "Unknown credential." error, whether the string is malformed,
  // unknown, from another organisation or has a wrong MAC.
  const std::vector<Row> rows = {
      {"last character changed", Agent(), lastChanged},
      {"MAC of another grant", Agent(), swapped},
      {"truncated", Agent(), issued.Secret.substr(0, 75)},
      {"extended", Agent(), issued.Secret + "0"},
      {"other organisation", Agent(kAgent, kOtherOrg), issued.Secret},
      {"without the rk_ prefix", Agent(), issued.Secret.substr(3)},
      {"without a separator", Agent(), "rk_" + issued.Grant.ID.substr(5)},
      {"unknown grant", Agent(), "rk_000000000000000000000000_" + std::string(48, '0')},
      {"empty", Agent(), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = broker_.Verify(row.caller, row.secret);
    ASSERT_FALSE(got.has_value());
    ExpectError(got.error(), 401, "invalid_credentials", "Unauthorized", "Unknown credential.");
  }
  auto wrongKey = otherKey.Verify(Agent(), issued.Secret);
  ASSERT_FALSE(wrongKey.has_value());
  EXPECT_EQ(wrongKey.error().Why, "Unknown credential.");
}

TEST_F(BrokerTest, VerifyRefusesExpiredAndRevokedGrants) {
  // 09:30:00.9 plus 10 s is cut to 09:30:10. The secret is still valid one nanosecond before that
  // and refused at that instant, so expiry is exclusive.
  Issued issued = IssueOK(Agent(), "repo:read", seconds(10));  // expires 09:30:10
  now_ = *base::ParseRFC3339("2025-03-01T09:30:09.999999999Z");
  EXPECT_TRUE(broker_.Verify(Agent(), issued.Secret).has_value());
  now_ = *base::ParseRFC3339("2025-03-01T09:30:10Z");
  auto expired = broker_.Verify(Agent(), issued.Secret);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().Why, "Unknown credential.");

  // The clock goes back inside the lifetime so that only the revocation can cause the next
  // refusal.
  now_ = *base::ParseRFC3339("2025-03-01T09:30:00Z");
  ASSERT_TRUE(broker_.Verify(Agent(), issued.Secret).has_value());
  ASSERT_TRUE(broker_.Revoke(Operator(), issued.Grant.ID).has_value());
  auto revoked = broker_.Verify(Agent(), issued.Secret);
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().Code, "invalid_credentials");
  EXPECT_EQ(revoked.error().Why, "Unknown credential.");
}

TEST_F(BrokerTest, RevokeAndGetGrant) {
  Issued issued = IssueOK(Agent());
  const std::string& id = issued.Grant.ID;

  auto byAgent = broker_.Revoke(Agent(), id);
  ASSERT_FALSE(byAgent.has_value());
  ExpectError(byAgent.error(), 403, "operator_required", "Forbidden",
              "This operation requires an operator credential.");
  // An operator of another organisation and an unknown id both get the same 404 from Revoke and
  // from GetGrant.
  for (const auto& [caller, grant] : std::vector<std::pair<identity::Identity, std::string>>{
           {Operator(kOtherOrg), id}, {Operator(), "cred_000000000000000000000000"}}) {
    SCOPED_TRACE(caller.OrgID + " " + grant);
    auto revoke = broker_.Revoke(caller, grant);
    ASSERT_FALSE(revoke.has_value());
    ExpectError(revoke.error(), 404, "NOT_FOUND", "Not found", "Grant not found.");
    auto get = broker_.GetGrant(caller, grant);
    ASSERT_FALSE(get.has_value());
    ExpectError(get.error(), 404, "NOT_FOUND", "Not found", "Grant not found.");
  }
  // Any agent of the owning organisation can read the grant.
  EXPECT_FALSE(broker_.GetGrant(Agent(kOtherAgent), id)->Revoked);

  ASSERT_TRUE(broker_.Revoke(Operator(), id).has_value());
  // A second Revoke of an already revoked grant still succeeds.
  ASSERT_TRUE(broker_.Revoke(Operator(), id).has_value());
  auto got = broker_.GetGrant(Agent(kOtherAgent), id);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Revoked);
  protocol::CredentialGrant unrevoked = *got;
  unrevoked.Revoked = false;
  // Revoking changes only the Revoked flag; every other field matches the issued grant.
  EXPECT_EQ(unrevoked, issued.Grant);
}

TEST(BrokerKey, AbsentKeyIsRandomButSharedWithinTheProcess) {
  auto store = NewMemGrantStore();
  base::Time now = *base::ParseRFC3339("2025-03-01T09:30:00Z");
  // Both brokers get an empty key. The Verify by b shows that they end up with the same key within
  // one process.
  Broker a("", store, [&] { return now; }, MaxTTL);
  Broker b("", store, [&] { return now; }, MaxTTL);
  auto issued = a.Issue(Agent(), "", kSession, kTask, "internal_api", "s", minutes(1), true);
  ASSERT_TRUE(issued.has_value());
  EXPECT_TRUE(b.Verify(Agent(), issued->Secret).has_value());
  // Not a built-in key: the empty key would give this secret.
  EXPECT_NE(issued->Secret,
            ReferenceSecret("", issued->Grant.ID, kOrg, "s", issued->Grant.ExpiresAt));

  // GenerateKey returns 32 bytes, and two calls differ.
  auto k1 = GenerateKey();
  auto k2 = GenerateKey();
  ASSERT_TRUE(k1.has_value() && k2.has_value());
  EXPECT_EQ(k1->size(), 32u);
  EXPECT_NE(*k1, *k2);
}

}  // namespace
}  // namespace vellicor::broker
