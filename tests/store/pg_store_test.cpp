// Where the PostgreSQL store differs from the in-memory ones, and how it holds up when the
// database refuses, loses or races its work.

#include "store/pg_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/time.h"
#include "gateway/gateway.h"
#include "protocol/hash.h"
#include "protocol/json.h"
#include "store/migrations.h"
#include "support/must.h"
#include "support/pg_fixture.h"

namespace vellicor::store {

using ::vellicor::testsupport::Must;
namespace {

// Two organisations: kOther is the one a credential is moved to when it is put again under the
// same key id.
const std::string kOrg = "org_acme0001";
const std::string kOther = "org_other001";

// Cred gives the creation time nanoseconds (5) and a +3600 second offset, so a round trip that
// normalised or truncated the time would break the equality checks below; LastUsed stays zero and
// Revoked false.
identity::Credential Cred(const std::string& kid, const std::string& org) {
  base::Time created;
  created.sec = 1740821400;
  created.nsec = 5;
  created.offset = 3600;
  return identity::Credential{kid,          org,  "agent_builder01", "hash-" + kid, created,
                              base::Time{}, false};
}

// Agent stamps the record with the current UTC time, so two calls do not build equal records.
identity::AgentRecord Agent(const std::string& id) {
  return identity::AgentRecord{id,        kOrg,  "prin_alice0001", "impl", "model",
                               "machine", false, base::NowUTC()};
}

// PgStoreTest migrates the per-test database from PgTest with Open; db_ is the same pool store_
// uses, so raw SQL through Sql and Field can plant rows, inspect stored JSON or break tables
// behind the store's back.
class PgStoreTest : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // When the base setup skipped or failed there is no database to open, and gtest will not run
    // the test body.
    if (IsSkipped() || HasFatalFailure()) return;
    auto pool = Open(dsn());
    ASSERT_TRUE(pool.has_value()) << pool.error();
    db_ = *pool;
    store_ = NewPGStore(db_);
  }

  // Sql fails the test when the statement errors; being an assertion inside a helper, it returns
  // only from Sql and the caller carries on.
  void Sql(const std::string& sql) {
    auto r = db_->Exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error();
  }
  // Field reads one value; "" when there is no row.
  std::string Field(const std::string& sql) {
    // Field answers the first column of the first row; a failing query records a failure and also
    // answers "", so callers cannot tell it apart from an empty result except by the failure.
    auto r = db_->Exec(sql);
    if (!r) {
      ADD_FAILURE() << sql << ": " << r.error();
      return "";
    }
    return r->Rows() ? std::string(r->Value(0, 0)) : "";
  }

  std::shared_ptr<Pool> db_;
  std::shared_ptr<PGStore> store_;
};

TEST_F(PgStoreTest, DiffersFromMemoryWhereTheDatabaseDecides) {
  // The first idempotent body stored wins.
  EXPECT_TRUE(store_->PutIdempotent(kOrg, "k", "first"));
  // The second put under the same key still answers success, but the read shows the database kept
  // the first body.
  EXPECT_TRUE(store_->PutIdempotent(kOrg, "k", "second"));
  EXPECT_EQ(Must(store_->GetIdempotent(kOrg, "k")), "first");

  // A credential put again under its key id with another organisation moves there.
  EXPECT_TRUE(store_->PutCredential(Cred("akey_000000000001", kOrg)));
  // Putting the same key id under kOther replaces the row rather than adding one: the hashes move
  // to kOther and the table keeps a single row.
  EXPECT_TRUE(store_->PutCredential(Cred("akey_000000000001", kOther)));
  EXPECT_EQ(Must(store_->GetCredential("akey_000000000001"))->OrgID, kOther);
  EXPECT_TRUE(Must(store_->AgentCredentialHashes(kOrg)).empty());
  EXPECT_EQ(Must(store_->AgentCredentialHashes(kOther)).size(), 1u);
  EXPECT_EQ(Field("SELECT count(*) FROM credentials"), "1");

  // A touch stamps the last use in UTC and changes nothing else.
  const base::Time before = base::NowUTC().TruncateToSecond();
  // The lower bound was truncated to a whole second, so the check holds whether or not the stored
  // stamp keeps fractions of a second.
  EXPECT_TRUE(store_->TouchCredential("akey_000000000001"));
  const std::string stamp =
      Field("SELECT data->>'LastUsed' FROM credentials WHERE key_id = 'akey_000000000001'");
  auto used = base::ParseRFC3339(stamp);
  ASSERT_TRUE(used.has_value()) << stamp;
  EXPECT_EQ(stamp.back(), 'Z');
  EXPECT_FALSE(used->Before(before)) << stamp;
  // The raw stored JSON is decoded and compared with the original record, with only LastUsed
  // replaced; any other field changed by the touch fails this equality.
  auto stored = identity::Credential::FromJSON(*protocol::ParseJSON(
      Field("SELECT data FROM credentials WHERE key_id = 'akey_000000000001'")));
  ASSERT_TRUE(stored.has_value()) << stored.error();
  identity::Credential want = Cred("akey_000000000001", kOther);
  want.LastUsed = *used;
  EXPECT_EQ(*stored, want);
  // The +3600 offset survives, so the touch did not rewrite the creation time in UTC.
  EXPECT_EQ(stored->CreatedAt.offset, 3600);
}

TEST_F(PgStoreTest, RowsThatDoNotDecodeAreInvisibleToReadsAndSkippedByLists) {
  EXPECT_TRUE(store_->PutAgent(Agent("agent_good0001")));
  EXPECT_TRUE(store_->PutCredential(Cred("akey_good00001", kOrg)));
  // Rows are inserted positionally as organisation, id and data: one agent is a JSON array and the
  // other has a numeric ID, so neither decodes as an AgentRecord.
  Sql("INSERT INTO agents VALUES ('" + kOrg +
      "', 'agent_array001', '[]'),"
      " ('" +
      kOrg + "', 'agent_typed001', '{\"ID\": 5}')");
  // The credential rows are a bare JSON string and an object whose Hash is an array; both fail to
  // decode.
  Sql("INSERT INTO credentials VALUES ('akey_text00001', '" + kOrg +
      "', '\"text\"'),"
      " ('akey_typed0001', '" +
      kOrg + "', '{\"Hash\": []}')");
  // The receipt row is an empty object, and the delegation row is JSON null.
  Sql("INSERT INTO receipts (org_id, id, data) VALUES ('" + kOrg + "', 'rcpt_bad000001', '{}')");
  Sql("INSERT INTO delegations VALUES ('" + kOrg + "', 'dlg_bad0000001', 'null')");

  // An undecodable row reads as not found rather than as an error, since Must unwraps a success.
  EXPECT_FALSE(Must(store_->GetAgent(kOrg, "agent_array001")).has_value());
  EXPECT_FALSE(Must(store_->GetAgent(kOrg, "agent_typed001")).has_value());
  // The list skips the two bad rows and returns only the agent stored through the store.
  auto agents = Must(store_->ListAgents(kOrg));
  ASSERT_TRUE(agents.has_value());
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ((*agents)[0].ID, "agent_good0001");

  for (const char* kid : {"akey_text00001", "akey_typed0001"}) {
    SCOPED_TRACE(kid);
    EXPECT_FALSE(Must(store_->GetCredential(kid)).has_value());
    // Touching an undecodable credential still answers success.
    EXPECT_TRUE(store_->TouchCredential(kid));
  }
  // Revoking it answers false because there is no decodable credential to revoke, and the hash
  // list counts only the good credential.
  EXPECT_FALSE(Must(store_->RevokeCredential("akey_text00001")));
  EXPECT_EQ(Must(store_->AgentCredentialHashes(kOrg)).size(), 1u);

  // A receipt row with an empty object decodes to a receipt with no id; what matters is that
  // listing neither stops nor crashes.
  EXPECT_LE(Must(store_->ListReceipts(kOrg)).size(), 1u);
  EXPECT_FALSE(Must(store_->GetDelegation(kOrg, "dlg_bad0000001")).has_value());
  EXPECT_TRUE(Must(store_->ListDelegations(kOrg)).empty());
}

TEST_F(PgStoreTest, RevocationIsNeverUndoneByConcurrentTouches) {
  EXPECT_TRUE(store_->PutCredential(Cred("akey_race00001", kOrg)));
  identity::OperatorToken tok{"okey_race00001", kOrg, "prin_ops00001", "hash", base::NowUTC(),
                              base::Time{},     false};
  EXPECT_TRUE(store_->PutOperatorToken(tok));

  std::atomic<bool> stop{false};
  std::atomic<int> touches{0};
  std::vector<std::thread> touchers;
  // Four threads touch the credential and the token in a tight loop, each loop adding one to
  // touches, until stop is set.
  for (int i = 0; i < 4; ++i) {
    touchers.emplace_back([&] {
      while (!stop.load()) {
        EXPECT_TRUE(store_->TouchCredential("akey_race00001"));
        EXPECT_TRUE(store_->TouchOperatorToken("okey_race00001"));
        touches.fetch_add(1);
      }
    });
  }
  while (touches.load() < 20) std::this_thread::yield();
  // The revoke runs only after at least 20 touch rounds, and the wait below lets another 40 run
  // after it, so touches land on both sides of the revocation.
  EXPECT_TRUE(Must(store_->RevokeCredential("akey_race00001")));
  EXPECT_TRUE(Must(store_->RevokeOperatorToken("okey_race00001")));
  const int at_revoke = touches.load();
  while (touches.load() < at_revoke + 40) std::this_thread::yield();
  stop.store(true);
  for (auto& t : touchers) t.join();

  // Revoked keys read as absent; the token list comes back with no value, as every list here does
  // when there is nothing to list.
  EXPECT_FALSE(Must(store_->GetCredential("akey_race00001")).has_value());
  EXPECT_FALSE(Must(store_->GetOperatorToken("okey_race00001")).has_value());
  EXPECT_FALSE(Must(store_->ListOperatorTokens(kOrg)).has_value());
  // A touch that wrote back a whole record it had read before the revoke would leave false here.
  EXPECT_EQ(Field("SELECT data->>'Revoked' FROM credentials"), "true");
  // LastUsed holds a real stamp rather than the zero time, so the touches did write.
  EXPECT_NE(Field("SELECT data->>'LastUsed' FROM credentials"), "0001-01-01T00:00:00Z");
}

TEST_F(PgStoreTest, RefusedValuesStoreNothing) {
  identity::AgentRecord nul_text = Agent("agent_nul00001");
  // The Model text carries a NUL byte, and the second agent's ID ends in one; PostgreSQL text
  // cannot hold a NUL byte.
  nul_text.Model = std::string("gpt\0x", 5);
  identity::AgentRecord nul_key = Agent(std::string("agent_nul\0", 10));
  for (const identity::AgentRecord& a : {nul_text, nul_key}) {
    EXPECT_FALSE(store_->PutAgent(a).has_value());
    // A key PostgreSQL cannot take is refused for reading too; neither finds a record.
    auto got = store_->GetAgent(kOrg, a.ID);
    // Either an error or "not found" is accepted, since the NUL key may be refused before any
    // query runs.
    EXPECT_TRUE(!got.has_value() || !got->has_value());
  }
  // Neither refused put left a row behind, either through the store or in the table.
  EXPECT_FALSE(Must(store_->ListAgents(kOrg)).has_value());
  EXPECT_EQ(Field("SELECT count(*) FROM agents"), "0");
}

// A database that cannot be reached is an error for every operation, never an empty answer.
TEST(PgStoreDown, EveryOperationAnswersAnError) {
  // Creating the pool succeeds even though the socket directory does not exist, so the failures
  // below come from each operation.
  auto pool = Pool::Create("host=/nonexistent/vellicor dbname=none");
  ASSERT_TRUE(pool.has_value()) << pool.error();
  // The store is built directly over the pool, without Open, so no migration ever runs.
  PGStore store(*pool);

  identity::SessionRecord s;
  s.ID = "sess_0001";
  s.OrgID = kOrg;
  EXPECT_FALSE(store.PutSession(s).has_value());
  EXPECT_FALSE(store.GetSession(kOrg, "sess_0001").has_value());
  EXPECT_FALSE(store.ListAgents(kOrg).has_value());
  EXPECT_FALSE(store.AgentCredentialHashes(kOrg).has_value());
  EXPECT_FALSE(store.RevokeCredential("akey_000000000001").has_value());
  EXPECT_FALSE(store.TouchCredential("akey_000000000001").has_value());
  EXPECT_FALSE(store.GetIdempotent(kOrg, "k").has_value());
  EXPECT_FALSE(store.ListReceipts(kOrg).has_value());
  // A lost head must not read as a new chain.
  EXPECT_FALSE(store.Head(kOrg).has_value());
  protocol::Receipt r;
  r.ID = "rcpt_000000000001";
  r.PrevReceiptHash = std::string(protocol::kGenesisHash);
  // A first append, linking to the genesis hash with a 64-character head, is the call that would
  // start a new chain.
  auto appended = store.AppendReceipt(kOrg, r, std::string(64, 'a'));
  ASSERT_FALSE(appended.has_value());
  // The error names the operation; the record's content stays out of it.
  EXPECT_TRUE(appended.error().starts_with("AppendReceipt: ")) << appended.error();
}

// The receipt chain through the action gateway, over the store.
class PgChainTest : public PgStoreTest {
 protected:
  // Every receipt the tests issue reuses the same ALLOW action, decision and result built here,
  // over a gateway on store_.
  void SetUp() override {
    PgStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    gw_ = Gateway(store_);

    action_.SchemaVersion = "vellicor/v0";
    action_.ID = "act_action000001";
    action_.OrganizationID = kOrg;
    action_.SessionID = "sess_session0001";
    action_.TaskID = "task_task000001";
    action_.Tool = "git";
    action_.Operation = "status";
    action_.Arguments = protocol::Json::object();
    action_.Target.Kind = "command";
    action_.Target.Identifier = "acme/app";
    action_.Target.Environment = "prod";
    action_.IdempotencyKey = "123e4567-e89b-12d3-a456-426614174000";
    action_.CreatedAt = "2025-03-01T09:00:00Z";

    decision_.SchemaVersion = "vellicor/v0";
    decision_.OrganizationID = kOrg;
    decision_.ActionID = action_.ID;
    decision_.Decision = "ALLOW";
    decision_.ReasonCode = "ALLOWED";
    decision_.Why = "allowed";
    decision_.Policy = {"pol_test0001", "v1", ""};
    decision_.CreatedAt = "2025-03-01T09:00:00Z";

    result_ = {action_.ID, std::string(64, 'b'), "executed", "ok", "2025-03-01T09:00:01Z"};
  }

  static std::unique_ptr<gateway::Gateway> Gateway(std::shared_ptr<PGStore> s) {
    // The one PGStore is passed for both store parameters of the gateway.
    return gateway::NewWithStores(base::SystemClock(), gateway::ApprovalTTL, s, s);
  }

  // Issue asks for a receipt as an agent identity, with no approval, so only the store's work can
  // make it fail.
  std::expected<protocol::Receipt, base::Error> Issue(gateway::Gateway& gw) {
    return gw.IssueReceipt(identity::Identity{kOrg, "agent_builder01", false, "", "akey_1"}, "",
                           action_, decision_, std::nullopt, result_);
  }

  // Op is the identity the chain verification runs under.
  static identity::Identity Op() { return {kOrg, "", true, "prin_alice0001", "okey_1"}; }

  std::unique_ptr<gateway::Gateway> gw_;
  protocol::ActionRequest action_;
  protocol::PolicyDecision decision_;
  protocol::ExecutionResult result_;
};

TEST_F(PgChainTest, FailedHeadReadOrWriteRecordsNothingAndTheChainHolds) {
  // Two receipts go in first, so the head is a real receipt hash rather than genesis.
  for (int i = 0; i < 2; ++i) {
    auto r = Issue(*gw_);
    ASSERT_TRUE(r.has_value()) << r.error().ErrorText();
  }

  struct Fault {
    const char* name;
    const char* cause;
    const char* repair;
  };
  // The first fault renames the head table so it cannot be read. The other two add a CHECK (false)
  // constraint that is NOT VALID: existing rows are left unchecked, so adding it succeeds, while
  // every new or updated row in receipts or receipt_heads is refused.
  const Fault faults[] = {
      {"head unreadable", "ALTER TABLE receipt_heads RENAME TO receipt_heads_away",
       "ALTER TABLE receipt_heads_away RENAME TO receipt_heads"},
      {"receipt refused", "ALTER TABLE receipts ADD CONSTRAINT refuse CHECK (false) NOT VALID",
       "ALTER TABLE receipts DROP CONSTRAINT refuse"},
      {"head refused", "ALTER TABLE receipt_heads ADD CONSTRAINT refuse CHECK (false) NOT VALID",
       "ALTER TABLE receipt_heads DROP CONSTRAINT refuse"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    const std::optional<std::string> head = Must(store_->Head(kOrg));
    ASSERT_TRUE(head.has_value());
    // The repair runs before any check, so the Head and ListReceipts reads below see a working
    // schema and the loop's next fault starts from it.
    Sql(f.cause);
    auto failed = Issue(*gw_);
    Sql(f.repair);
    ASSERT_FALSE(failed.has_value());
    // The caller sees only a generic 500 with no database detail.
    EXPECT_EQ(failed.error().HTTPStatus, 500);
    EXPECT_EQ(failed.error().Message, "Internal error");
    // The failed issue changed neither the head nor the number of receipts.
    EXPECT_EQ(Must(store_->Head(kOrg)), head);
    EXPECT_EQ(Must(store_->ListReceipts(kOrg)).size(), 2u);

    // The next issue links to a real previous hash, and the whole chain, failures included, still
    // verifies.
    auto next = Issue(*gw_);
    ASSERT_TRUE(next.has_value()) << next.error().ErrorText();
    EXPECT_NE(next->PrevReceiptHash, protocol::kGenesisHash);
    auto verified = gw_->VerifyChain(Op());
    EXPECT_TRUE(verified.has_value()) << verified.error().Text();
    // Back to two receipts beyond the failures so far.
    Sql("DELETE FROM receipts WHERE id = '" + next->ID + "'");
    Sql("UPDATE receipt_heads SET head = '" + *head + "'");
  }
}

TEST_F(PgChainTest, TwoServersOnOneDatabaseNeverForkTheChain) {
  // Each gateway serialises only its own receipts, as two server processes would.
  std::vector<std::unique_ptr<gateway::Gateway>> gws;
  for (int i = 0; i < 2; ++i) {
    // Each gateway gets its own pool, so the only thing the two share is the database.
    auto pool = Pool::Create(dsn());
    ASSERT_TRUE(pool.has_value()) << pool.error();
    gws.push_back(Gateway(NewPGStore(*pool)));
  }
  std::atomic<int> issued{0};
  std::vector<std::thread> threads;
  for (auto& gw : gws) {
    threads.emplace_back([&, g = gw.get()] {
      // Two threads with 40 issues each make the 80 the count below requires.
      for (int i = 0; i < 40; ++i) {
        auto r = Issue(*g);
        if (r) {
          issued.fetch_add(1);
        } else {
          // An assertion inside the lambda ends only that thread's loop; any failure must be a
          // 500, and it also leaves the count short of 80.
          ASSERT_EQ(r.error().HTTPStatus, 500) << r.error().ErrorText();
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(issued.load(), 80);
  // store_ reads through a third pool and sees the receipts of both gateways.
  EXPECT_EQ(Must(store_->ListReceipts(kOrg)).size(), static_cast<size_t>(issued.load()));
  // Verification over the combined receipts fails if the two gateways ever linked two receipts to
  // the same head.
  auto verified = gw_->VerifyChain(Op());
  EXPECT_TRUE(verified.has_value()) << verified.error().Text();
}

}  // namespace
}  // namespace vellicor::store
