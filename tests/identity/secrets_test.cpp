/*
 * Tests minting, hashing and checking of agent and operator secrets, the Authenticate paths that
 * turn a presented secret into an Identity, the verified-secret cache, and minting an operator
 * token into a store. A minted secret is a prefix, a twelve-character lower-hex key id, an
 * underscore and a lower-hex tail, and the key id selects the credential or operator token whose
 * bcrypt hash is compared. CountingStore records each key id looked up, so the failure cases can
 * pin which malformed secrets are turned away before any lookup. The fixture's store reads its
 * time from a member on each call, which lets last-use stamps be compared exactly.
 */
#include "identity/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "identity/mem_store.h"
#include "identity/verified_secret_cache.h"
#include "support/must.h"

namespace vellicor::identity {

using ::vellicor::testsupport::Must;
namespace {

// An empty string also passes, since find_first_not_of then returns npos.
bool IsLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(Secrets, MintedFormsAndHashes) {
  struct Case {
    const char* prefix;
    base::Result<MintedSecret> (*mint)();
    size_t length;
  };
  // Each length is prefix, 12 key-id characters, one underscore and a 48-character tail: 3 + 12 +
  // 1 + 48 = 64 for "st_", 4 + 12 + 1 + 48 = 65 for "sto_".
  for (const Case& c : {Case{"st_", MintAgentSecret, 64}, Case{"sto_", MintOperatorSecret, 65}}) {
    SCOPED_TRACE(c.prefix);
    auto m = c.mint();
    ASSERT_TRUE(m.has_value()) << m.error();
    const std::string p = c.prefix;
    EXPECT_EQ(m->Secret.size(), c.length);
    EXPECT_EQ(m->KeyID.size(), 12u);
    EXPECT_TRUE(IsLowerHex(m->KeyID));
    // p.size() + 13 spans the prefix, the key id and the underscore that ends it.
    EXPECT_EQ(m->Secret.substr(0, p.size() + 13), p + m->KeyID + "_");
    EXPECT_TRUE(IsLowerHex(m->Secret.substr(p.size() + 13)));
    // "$2a$10$" is a bcrypt hash of version 2a with cost 10.
    EXPECT_EQ(m->Hash.substr(0, 7), "$2a$10$");
    EXPECT_TRUE(CheckSecret(m->Secret, m->Hash));
    // A second mint must give another secret, so minting cannot be deterministic.
    EXPECT_NE(c.mint()->Secret, m->Secret);
  }
}

TEST(Secrets, CheckRefusesMismatchAndMalformedHashes) {
  auto m = MintAgentSecret();
  ASSERT_TRUE(m.has_value());
  const std::string& h = m->Hash;
  std::string flipped = m->Secret;
  // Swapping the last character between '0' and something else keeps the secret the same length
  // while making it differ.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string secret;
    std::string hash;
  };
  // The NUL case shows the whole string is compared, not only the part before the first NUL; the
  // cost case reuses a real salt and digest under cost 99.
  const Case cases[] = {
      {"other secret", flipped, h},
      {"secret with a NUL tail", m->Secret + std::string("\0x", 2), h},
      {"empty hash", m->Secret, ""},
      {"truncated hash", m->Secret, h.substr(0, 40)},
      {"failure marker", m->Secret, "*0"},
      {"other crypt scheme", m->Secret, "$1$saltsalt$abcdefghijklmnopqrstuv"},
      {"garbage with bcrypt length", m->Secret, "$2a$10$" + std::string(53, '!')},
      {"cost out of range", m->Secret, "$2a$99$" + h.substr(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CheckSecret(c.secret, c.hash));
  }
}

// CountingStore records the key-id lookups that authentication makes.
class CountingStore : public MemStore {
 public:
  using MemStore::MemStore;
  // Each override records the key id and then delegates, so lookups behave exactly as in MemStore.
  base::Lookup<CredentialHit> GetCredential(const std::string& kid) override {
    credLookups.push_back(kid);
    return MemStore::GetCredential(kid);
  }
  base::Lookup<OperatorHit> GetOperatorToken(const std::string& kid) override {
    tokenLookups.push_back(kid);
    return MemStore::GetOperatorToken(kid);
  }
  std::vector<std::string> credLookups, tokenLookups;
};

// Nanoseconds stay zero and the offset is one hour east, so equal arguments give equal times.
base::Time At(int64_t sec) {
  base::Time t;
  t.sec = sec;
  t.offset = 3600;
  return t;
}

class AuthenticateTest : public ::testing::Test {
 protected:
  // The agent credential and operator token belong to org_a; the legacy secret, "st_" followed by
  // 48 'e', has no underscore after twelve characters, so it is not read as carrying a key id.
  void SetUp() override {
    agent_ = *MintAgentSecret();
    op_ = *MintOperatorSecret();
    EXPECT_TRUE(store_.PutCredential(
        Credential{agent_.KeyID, "org_a", "agent_1", agent_.Hash, At(1), {}, false}));
    EXPECT_TRUE(store_.PutOperatorToken(
        OperatorToken{op_.KeyID, "org_a", "prin_ops0001", op_.Hash, At(1), {}, false}));
    // A legacy secret has no key id; its hash is stored on a credential of its agent.
    legacy_ = "st_" + std::string(48, 'e');
    EXPECT_TRUE(store_.PutCredential(Credential{
        "legacy000001", "org_b", "agent_legacy", *HashSecret(legacy_), At(1), {}, false}));
  }

  base::Time now_ = At(1740821400);
  // The lambda reads now_ on every call, so a stamp equals whatever now_ holds at authentication
  // time.
  CountingStore store_{[this] { return now_; }};
  MintedSecret agent_, op_;
  std::string legacy_;
};

// An operator gets an empty agent id, the operator flag and the token's name as principal; an
// agent takes its organisation from the credential and ignores the header's; a legacy secret takes
// the header's organisation and has an empty key id.
TEST_F(AuthenticateTest, ThreePathsGiveTheirIdentities) {
  auto op = Must(Authenticate(store_, op_.Secret, ""));
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(*op, (Identity{"org_a", "", true, "prin_ops0001", op_.KeyID}));

  auto ag = Must(Authenticate(store_, agent_.Secret, "org_ignored"));
  ASSERT_TRUE(ag.has_value());
  EXPECT_EQ(*ag, (Identity{"org_a", "agent_1", false, "", agent_.KeyID}));

  auto legacy = Must(Authenticate(store_, legacy_, "org_b"));
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(*legacy, (Identity{"org_b", "agent_legacy", false, "", ""}));
}

// A burst of requests under one secret never used before shares one comparison: none of them
// is turned away as busy, however many more there are than bcrypt turns.
TEST(Authenticate, ABurstUnderANewSecretIsNeverBusy) {
  MemStore store([] { return At(1); });
  const MintedSecret agent = *MintAgentSecret();
  ASSERT_TRUE(store.PutCredential(
      Credential{agent.KeyID, "org_a", "agent_1", agent.Hash, At(1), {}, false}));
  constexpr int kBurst = 48;
  std::vector<AuthAnswer> answers(kBurst);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBurst; ++i) {
    // Each thread writes only its own slot, and the joins below finish before any slot is read, so
    // answers needs no lock.
    threads.emplace_back([&, i] { answers[i] = AuthenticateBounded(store, agent.Secret, ""); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kBurst; ++i) {
    SCOPED_TRACE(i);
    // The outer value missing means the request was turned away as busy; the inner value missing
    // means authentication failed.
    ASSERT_TRUE(answers[i].has_value()) << "busy: " << answers[i].error().busy;
    ASSERT_TRUE(answers[i]->has_value());
    EXPECT_EQ((*answers[i])->AgentID, "agent_1");
  }
}

TEST_F(AuthenticateTest, SuccessStampsLastUseExceptOnTheLegacyPath) {
  ASSERT_TRUE(Must(Authenticate(store_, op_.Secret, "")));
  ASSERT_TRUE(Must(Authenticate(store_, agent_.Secret, "")));
  ASSERT_TRUE(Must(Authenticate(store_, legacy_, "org_b")));
  MemSnapshot snap = store_.Snapshot();
  EXPECT_EQ(snap.Operators.at(op_.KeyID).LastUsed, now_);
  EXPECT_EQ(snap.Creds.at(agent_.KeyID).LastUsed, now_);
  // The legacy path leaves last use at the zero time.
  EXPECT_TRUE(snap.Creds.at("legacy000001").LastUsed.IsZero());
}

TEST_F(AuthenticateTest, FailuresAndWhereTheyLook) {
  std::string wrongTail = agent_.Secret;
  wrongTail.back() = wrongTail.back() == 'a' ? 'b' : 'a';
  // Dropping "sto_" and adding "st_" keeps the operator key id and tail, so the credential table
  // is searched under a key id that exists only among operator tokens.
  const std::string opAsAgent = "st_" + op_.Secret.substr(4);
  struct Case {
    const char* name;
    std::string secret;
    std::string headerOrg;
    std::vector<std::string> credLookups;
    std::vector<std::string> tokenLookups;
  };
  // Only a well-formed prefixed secret reaches a lookup, and then exactly once; both legacy cases,
  // the wrong prefix, the empty secret and the operator secret without its second underscore touch
  // neither table.
  const Case cases[] = {
      {"operator secret without second underscore", "sto_" + std::string(60, 'a'), "org_a", {}, {}},
      {"operator secret presented as agent secret", opAsAgent, "", {op_.KeyID}, {}},
      {"unknown key id", "st_ffffffffffff_" + std::string(48, 'f'), "", {"ffffffffffff"}, {}},
      {"wrong tail", wrongTail, "", {agent_.KeyID}, {}},
      {"legacy secret without organisation", legacy_, "", {}, {}},
      {"legacy secret with another organisation", legacy_, "org_a", {}, {}},
      {"other prefix", "sk_" + agent_.Secret.substr(3), "org_a", {}, {}},
      {"empty", "", "org_a", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.credLookups.clear();
    store_.tokenLookups.clear();
    EXPECT_FALSE(Must(Authenticate(store_, c.secret, c.headerOrg)).has_value());
    EXPECT_EQ(store_.credLookups, c.credLookups);
    EXPECT_EQ(store_.tokenLookups, c.tokenLookups);
  }
}

// Revocation wins over a matching hash on all three paths.
TEST_F(AuthenticateTest, RevokedCredentialsFailAlthoughTheirHashMatches) {
  Must(store_.RevokeCredential(agent_.KeyID));
  Must(store_.RevokeOperatorToken(op_.KeyID));
  Must(store_.RevokeCredential("legacy000001"));
  EXPECT_FALSE(Must(Authenticate(store_, agent_.Secret, "")));
  EXPECT_FALSE(Must(Authenticate(store_, op_.Secret, "")));
  EXPECT_FALSE(Must(Authenticate(store_, legacy_, "org_b")));
}

// The second success comes from the cache, and revocation still takes effect on the very next
// request, so a cached success does not skip reading the record.
TEST_F(AuthenticateTest, RevocationActsOnTheNextRequestAfterACachedSuccess) {
  // Each secret succeeds twice (the second time from the cache), then its record is revoked.
  struct Case {
    const char* name;
    std::string secret;
    std::string headerOrg;
    std::function<void()> revoke;
  };
  const Case cases[] = {
      {"operator token", op_.Secret, "", [&] { Must(store_.RevokeOperatorToken(op_.KeyID)); }},
      {"agent credential", agent_.Secret, "", [&] { Must(store_.RevokeCredential(agent_.KeyID)); }},
      {"legacy secret", legacy_, "org_b", [&] { Must(store_.RevokeCredential("legacy000001")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Must(Authenticate(store_, c.secret, c.headerOrg)));
    ASSERT_TRUE(Must(Authenticate(store_, c.secret, c.headerOrg)));
    c.revoke();
    EXPECT_FALSE(Must(Authenticate(store_, c.secret, c.headerOrg)));
  }
}

// A cached success for the old pair does not carry over to a new hash under the same key id; a
// fresh salt gives a different hash, which bcrypt then verifies.
TEST_F(AuthenticateTest, ARotatedHashIsComparedAgain) {
  ASSERT_TRUE(Must(Authenticate(store_, agent_.Secret, "")));
  ASSERT_TRUE(Must(Authenticate(store_, op_.Secret, "")));
  // The same key ids now hold other secrets' hashes: the earlier secrets must not pass.
  auto otherAgent = *MintAgentSecret();
  auto otherOp = *MintOperatorSecret();
  ASSERT_TRUE(store_.PutCredential(
      Credential{agent_.KeyID, "org_a", "agent_1", otherAgent.Hash, At(2), {}, false}));
  ASSERT_TRUE(store_.PutOperatorToken(
      OperatorToken{op_.KeyID, "org_a", "prin_ops0001", otherOp.Hash, At(2), {}, false}));
  EXPECT_FALSE(Must(Authenticate(store_, agent_.Secret, "")));
  EXPECT_FALSE(Must(Authenticate(store_, op_.Secret, "")));
  // A fresh hash of the same secret (new salt) is verified by bcrypt and accepted.
  ASSERT_TRUE(store_.PutCredential(
      Credential{agent_.KeyID, "org_a", "agent_1", *HashSecret(agent_.Secret), At(3), {}, false}));
  EXPECT_TRUE(Must(Authenticate(store_, agent_.Secret, "")));
}

// Failed checks are never stored, so the size stays 0; Verified only looks up an exact
// secret-and-hash pair and matches neither another hash of the same secret nor a hash cut to 59
// characters.
TEST(VerifiedSecretCache, HitsOnlyTheExactVerifiedPairAndNeverCachesFailures) {
  VerifiedSecretCache cache(8);
  auto m = *MintAgentSecret();
  std::string other = m.Secret;
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_FALSE(cache.Check(other, m.Hash));
  EXPECT_FALSE(cache.Check(m.Secret, "$2a$10$" + std::string(53, '!')));
  EXPECT_EQ(cache.Size(), 0u);

  ASSERT_TRUE(cache.Check(m.Secret, m.Hash));
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_TRUE(cache.Verified(m.Secret, m.Hash));
  EXPECT_FALSE(cache.Verified(other, m.Hash));
  EXPECT_FALSE(cache.Verified(m.Secret, *HashSecret(m.Secret)));
  EXPECT_FALSE(cache.Verified(m.Secret, m.Hash.substr(0, 59)));

  // A remembered pair is answered without bcrypt: this hash could never pass a comparison.
  cache.Remember("st_x_y", "not a hash");
  EXPECT_TRUE(cache.Check("st_x_y", "not a hash"));
}

// With capacity 2, Verified counts as a use, so the third Remember evicts s2, not s1.
TEST(VerifiedSecretCache, ForgetsTheLeastRecentlyUsedBeyondItsCapacity) {
  VerifiedSecretCache cache(2);
  cache.Remember("s1", "h1");
  cache.Remember("s2", "h2");
  EXPECT_TRUE(cache.Verified("s1", "h1"));  // s2 is now the least recently used
  cache.Remember("s3", "h3");
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_TRUE(cache.Verified("s1", "h1"));
  EXPECT_FALSE(cache.Verified("s2", "h2"));
  EXPECT_TRUE(cache.Verified("s3", "h3"));
  // Remembering a new hash for a held secret replaces the old one.
  cache.Remember("s1", "h1b");
  EXPECT_FALSE(cache.Verified("s1", "h1"));
  EXPECT_TRUE(cache.Verified("s1", "h1b"));
  EXPECT_EQ(cache.Size(), 2u);

  // The default capacity holds at least 200 pairs without evicting.
  VerifiedSecretCache large(VerifiedSecretCache::kDefaultCapacity);
  for (int i = 0; i < 200; ++i) large.Remember("s" + std::to_string(i), "h");
  EXPECT_EQ(large.Size(), 200u);
  EXPECT_TRUE(large.Verified("s7", "h"));
}

// RefusingStore refuses every operator-token write, as a database that is down would.
class RefusingStore : public MemStore {
 public:
  // Every operator-token write fails with this text, which the mint must pass through unchanged.
  base::Status PutOperatorToken(const OperatorToken&) override {
    return std::unexpected("database is down");
  }
};

// The stored token carries its name and the time from the given clock, and its secret then
// authenticates with that name as principal; when the store refuses, the error names the store
// step, no secret is returned and nothing is listed.
TEST(MintOperatorToken, StoresTheTokenBeforeHandingOutItsSecret) {
  MemStore store;
  auto minted = MintOperatorToken(store, "org_a", "ops key", [] { return At(7); });
  ASSERT_TRUE(minted.has_value()) << minted.error().text;
  EXPECT_THAT(minted->Secret, ::testing::StartsWith("sto_" + minted->KeyID + "_"));
  auto listed = Must(store.ListOperatorTokens("org_a"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(*listed, ::testing::ElementsAre(OperatorRef{minted->KeyID, "ops key", At(7)}));
  auto who = Must(Authenticate(store, minted->Secret, ""));
  ASSERT_TRUE(who.has_value());
  EXPECT_EQ(*who, (Identity{"org_a", "", true, "ops key", minted->KeyID}));

  RefusingStore refusing;
  auto refused = MintOperatorToken(refusing, "org_a", "ops key");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().step, MintStep::kStore);
  EXPECT_EQ(refused.error().text, "database is down");
  EXPECT_FALSE(Must(refusing.ListOperatorTokens("org_a")).has_value());
}

}  // namespace
}  // namespace vellicor::identity
