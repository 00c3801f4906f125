/*
 * Tests receipt issuing and chain verification. Each organisation has its own chain: a receipt
 * links to protocol::ChainHash of its predecessor over that one's previous link, and the store
 * keeps the latest link as the head. ReceiptsTest executes an allowed git status once and reuses
 * that action, decision and result for every receipt, and UseKeystore turns on signing.
 * WrappedStore subclasses sit between the gateway and an in-memory store to simulate a foreign
 * writer, a slow append and an outage. Threaded tests check that concurrent issues still form one
 * verifiable chain per organisation.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gateway/fixture.h"
#include "gateway/keystore_signer.h"
#include "protocol/hash.h"
#include "provenance/store.h"
#include "support/must.h"

namespace vellicor::gateway::testing {

using ::vellicor::testsupport::Must;
namespace {

using std::chrono::seconds;

// Always fails, to show that a signing error refuses the receipt and stores nothing.
class FailingSigner final : public Signer {
 public:
  base::Result<LinkSignature> Sign(std::string_view) override {
    return std::unexpected("no live primary key");
  }
};

class ReceiptsTest : public GatewayTest {
 protected:
  void SetUp() override {
    // git status is allowed by c-status, so Execute needs no approval. The result's binding digest
    // is what every receipt below must carry.
    auto d =
        gw_->Authorize({.Caller = Agent(), .AgentID = "", .Bundle = bundle_, .Request = action_});
    ASSERT_TRUE(d.has_value());
    decision_ = *d;
    result_ = gw_->Execute({.Caller = Agent(),
                            .AgentID = "",
                            .Bundle = bundle_,
                            .Request = action_,
                            .SessionLive = true},
                           decision_, std::nullopt,
                           [](const protocol::ActionRequest&) {
                             return ExecutorOutput{"ok", "executed", std::nullopt};
                           })
                  .value_or(protocol::ExecutionResult{});
    // value_or leaves an empty result if Execute failed, which this assertion catches.
    ASSERT_EQ(result_.Outcome, "executed");
  }

  // UseKeystore signs receipts from a freshly generated keystore and returns its public keys.
  std::map<std::string, std::string> UseKeystore() {
    // The process id in the file name keeps test processes running in parallel from sharing a
    // keystore file.
    const std::string path =
        ::testing::TempDir() + "gateway_keys_" + std::to_string(::getpid()) + ".json";
    auto keys = provenance::Store::Generate(path);
    if (!keys) {
      ADD_FAILURE() << keys.error();
      return {};
    }
    std::shared_ptr<provenance::Store> store = std::move(*keys);
    const std::string id = store->SigningPair()->ID;
    // Every later receipt is signed by this signer. The returned map of key id to public key is
    // the form VerifyChainAndSignatures takes.
    gw_->Signer = std::make_shared<KeystoreSigner>(store);
    return {{id, *store->Public(id)}};
  }

  base::ErrorOr<protocol::Receipt> Issue(const identity::Identity& caller = Agent()) {
    // One second per receipt gives each a distinct CreatedAt, so the first receipt of a test is
    // stamped one second after the fixture's start.
    Advance(seconds(1));
    return gw_->IssueReceipt(caller, "", action_, decision_, std::nullopt, result_);
  }

  // Chain issues n receipts in kOrg and returns them.
  std::vector<protocol::Receipt> Chain(int n) {
    // A failed issue stores an empty receipt in its place, which keeps the indices aligned.
    std::vector<protocol::Receipt> out;
    for (int i = 0; i < n; ++i) {
      auto r = Issue();
      if (!r) ADD_FAILURE() << r.error().ErrorText();
      out.push_back(r.value_or(protocol::Receipt{}));
    }
    return out;
  }

  protocol::ActionRequest action_ = Action("command", "acme/app", "git", "status");
  protocol::PolicyDecision decision_;
  protocol::ExecutionResult result_;
};

TEST_F(ReceiptsTest, ReceiptsLinkIntoOneChainPerOrganisation) {
  std::vector<protocol::Receipt> seen;
  // The hook should fire once per stored receipt, in issue order across both organisations.
  gw_->OnReceipt = [&](const protocol::Receipt& r) { seen.push_back(r); };
  const identity::Identity other = Agent(kAgent, kOtherOrg);

  auto first = Issue();
  auto other_first = Issue(other);
  auto second = Issue();
  ASSERT_TRUE(first && other_first && second);

  // The other organisation's receipt, issued between the two, does not enter kOrg's chain. kOrg's
  // second receipt links directly to the first's link, and the head is the second's link.
  EXPECT_EQ(first->PrevReceiptHash, protocol::kGenesisHash);
  EXPECT_EQ(other_first->PrevReceiptHash, protocol::kGenesisHash);
  const std::string link1 = *protocol::ChainHash(*first, protocol::kGenesisHash);
  EXPECT_EQ(second->PrevReceiptHash, link1);
  EXPECT_EQ(Must(receipts_->Head(kOrg)), *protocol::ChainHash(*second, link1));

  const protocol::Receipt& r = *first;
  // rcpt_ plus 24 characters gives 29.
  EXPECT_TRUE(r.ID.starts_with("rcpt_") && r.ID.size() == 29) << r.ID;
  EXPECT_EQ(r.OrganizationID, kOrg);
  EXPECT_EQ(r.AgentID, kAgent);
  EXPECT_EQ(r.ActionID, action_.ID);
  EXPECT_EQ(r.SessionID, kSession);
  EXPECT_EQ(r.Policy, (protocol::ReceiptPolicy{"pol_test0001", "v1"}));
  EXPECT_EQ(r.Decision, "ALLOW");
  EXPECT_EQ(r.BindingDigest, result_.BindingDigest);
  EXPECT_EQ(r.Result, result_);
  EXPECT_EQ(r.CreatedAt, "2025-03-01T09:30:01Z");
  // No signer is set here, so signature and key id stay empty. Absent evidence serialises as null.
  EXPECT_TRUE(r.Signature.empty() && r.KeyID.empty());
  EXPECT_NE(protocol::Marshal(r.ToJSON()).find(R"("evidence":null)"), std::string::npos);

  EXPECT_EQ(gw_->Receipts(Agent()), (std::vector<protocol::Receipt>{*first, *second}));
  EXPECT_EQ(gw_->Receipts(other), std::vector<protocol::Receipt>{*other_first});
  EXPECT_EQ(seen, (std::vector<protocol::Receipt>{*first, *other_first, *second}));
  EXPECT_EQ(gw_->GetReceipt(Agent(), first->ID), *first);
  auto foreign = gw_->GetReceipt(other, first->ID);
  ASSERT_FALSE(foreign.has_value());
  ExpectError(foreign.error(), 404, "NOT_FOUND", "Receipt not found.");

  EXPECT_TRUE(gw_->VerifyChain(Agent()).has_value());
  EXPECT_TRUE(gw_->VerifyChain(other).has_value());
  // An organisation with no receipts and no head verifies as an empty chain.
  EXPECT_TRUE(gw_->VerifyChain(Agent(kAgent, "org_empty0001")).has_value());
}

TEST_F(ReceiptsTest, SignedChainVerifiesWithItsKeys) {
  const auto pubs = UseKeystore();
  ASSERT_EQ(pubs.size(), 1u);
  std::vector<protocol::Receipt> chain = Chain(3);
  for (const protocol::Receipt& r : chain) {
    EXPECT_EQ(r.KeyID, pubs.begin()->first);
    EXPECT_EQ(r.Signature.size(), 128u);
  }
  EXPECT_TRUE(gw_->VerifyChain(Agent()).has_value());
  auto ok = gw_->VerifyChainAndSignatures(Agent(), pubs);
  EXPECT_TRUE(ok.has_value()) << ok.error().Text();

  // Unlike VerifyChain, the signature walk refuses an organisation with no receipts.
  auto empty = gw_->VerifyChainAndSignatures(Agent(kAgent, kOtherOrg), pubs);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "no receipts");
}

TEST_F(ReceiptsTest, TamperingIsDetected) {
  // Each row alters stored receipts; the chain walk and the signature walk each name the first
  // receipt they cannot accept (empty: it verifies).
  struct Case {
    const char* name;
    std::function<void(std::vector<protocol::Receipt>&)> tamper;
    std::function<std::string(const std::vector<protocol::Receipt>&)> chain_error;
    std::function<std::string(const std::vector<protocol::Receipt>&)> signature_error;
  };
  const auto none = [](const std::vector<protocol::Receipt>&) { return std::string(); };
  // Altering rs[1] changes its link, so the chain walk first fails at rs[2], whose stored previous
  // hash no longer matches, while the signature walk fails at rs[1] itself. Altering the last
  // receipt leaves no later link to break, so only the head comparison catches it. Rows that touch
  // only signatures or key ids leave the chain intact.
  const std::vector<Case> cases = {
      {"middle receipt altered", [](auto& rs) { rs[1].Result->Detail = "nothing happened"; },
       [](auto& rs) { return "receipt " + rs[2].ID + " breaks the chain"; },
       [](auto& rs) { return "receipt " + rs[1].ID + ": signature invalid"; }},
      {"last receipt altered", [](auto& rs) { rs[2].Decision = "DENY"; },
       [](auto&) { return std::string("chain head mismatch"); },
       [](auto& rs) { return "receipt " + rs[2].ID + ": signature invalid"; }},
      {"receipt made invalid", [](auto& rs) { rs[0].AgentID = "intruder"; },
       [](auto& rs) {
         return "receipt " + rs[0].ID +
                " invalid: invalid id \"intruder\": must match agent_ + 8-64 chars";
       },
       [](auto& rs) {
         return "receipt " + rs[0].ID +
                " invalid: invalid id \"intruder\": must match agent_ + 8-64 chars";
       }},
      {"signature swapped", [](auto& rs) { std::swap(rs[0].Signature, rs[1].Signature); }, none,
       [](auto& rs) { return "receipt " + rs[0].ID + ": signature invalid"; }},
      {"signature removed", [](auto& rs) { rs[1].Signature.clear(); }, none,
       [](auto& rs) { return "receipt " + rs[1].ID + " unsigned"; }},
      {"unknown key", [](auto& rs) { rs[2].KeyID = "key_ffffffffffffffff"; }, none,
       [](auto& rs) { return "receipt " + rs[2].ID + ": unknown key key_ffffffffffffffff"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with a new store, gateway and keystore, so its three receipts begin at
    // genesis. UseKeystore must come after the new gateway because it sets that gateway's signer.
    receipts_ = NewMemReceiptStore();
    gw_ = NewWithStores([this] { return now_; }, ApprovalTTL, approvals_, receipts_);
    const auto keys = UseKeystore();
    const std::vector<protocol::Receipt> rs = Chain(3);
    std::vector<protocol::Receipt> changed = rs;
    c.tamper(changed);
    // PutReceipt overwrites the stored receipts under their ids without moving the head. Expected
    // messages use the original receipts' ids.
    for (const protocol::Receipt& r : changed) ASSERT_TRUE(receipts_->PutReceipt(kOrg, r.ID, r));

    auto chain = gw_->VerifyChain(Agent());
    EXPECT_EQ(chain.has_value() ? "" : chain.error().Text(), c.chain_error(rs));
    auto full = gw_->VerifyChainAndSignatures(Agent(), keys);
    EXPECT_EQ(full.has_value() ? "" : full.error().Text(), c.signature_error(rs));
  }
}

TEST_F(ReceiptsTest, HeadWithoutReceiptsDoesNotVerify) {
  // Receipts that vanished leave their head behind; that is no verified chain, even when the
  // head left behind reads as the genesis value.
  for (const std::string& head : {std::string(64, 'a'), std::string(protocol::kGenesisHash)}) {
    SCOPED_TRACE(head);
    ASSERT_TRUE(receipts_->SetHead(kOrg, head));
    auto r = gw_->VerifyChain(Agent());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "chain head mismatch");
  }

  // Nor is a chain whose head went missing.
  auto other = Issue(Agent(kAgent, kOtherOrg));
  ASSERT_TRUE(other.has_value());
  // The receipt is copied with PutReceipt alone, so the fresh store holds it but has no head for
  // its organisation.
  auto fresh = NewMemReceiptStore();
  ASSERT_TRUE(fresh->PutReceipt(kOtherOrg, other->ID, *other));
  gw_ = NewWithStores([this] { return now_; }, ApprovalTTL, approvals_, fresh);
  auto headless = gw_->VerifyChain(Agent(kAgent, kOtherOrg));
  ASSERT_FALSE(headless.has_value());
  EXPECT_EQ(headless.error().Text(), "chain head mismatch");
}

TEST_F(ReceiptsTest, RefusedIssuesStoreNothing) {
  int hooks = 0;
  gw_->OnReceipt = [&](const protocol::Receipt&) { ++hooks; };
  ASSERT_TRUE(Issue().has_value());
  const std::optional<std::string> head = Must(receipts_->Head(kOrg));

  // Each row breaks one input and expects a 400 INVALID carrying the validation reason. The checks
  // below show these refusals store nothing and call no hook.
  protocol::ActionRequest bad_action = action_;
  bad_action.SessionID = "";
  protocol::PolicyDecision bad_decision = decision_;
  bad_decision.Policy.PolicyID = "policy-1";
  protocol::ExecutionResult no_digest = result_;
  no_digest.BindingDigest = "";
  const std::vector<protocol::EvidenceReference> bad_evidence = {
      {"ev_evidence0001", "tolm", "", std::string(64, 'e'), ""},
      {"ev_evidence0002", "gossip", "", std::string(64, 'e'), ""}};

  struct Case {
    const char* name;
    identity::Identity caller;
    const protocol::ActionRequest* action;
    const protocol::PolicyDecision* decision;
    std::optional<std::vector<protocol::EvidenceReference>> evidence;
    const protocol::ExecutionResult* result;
    std::string why;
  };
  // An operator caller with an empty agent id leaves the receipt without an agent.
  const std::vector<Case> cases = {
      {"no agent", Operator(), &action_, &decision_, std::nullopt, &result_,
       "agent unknown for receipt."},
      {"invalid action", Agent(), &bad_action, &decision_, std::nullopt, &result_,
       "invalid id \"\": must match sess_ + 8-64 chars"},
      {"invalid decision", Agent(), &action_, &bad_decision, std::nullopt, &result_,
       "bad decision: invalid id \"policy-1\": must match pol_ + 8-64 chars"},
      {"invalid evidence", Agent(), &action_, &decision_, bad_evidence, &result_,
       "bad evidence: invalid evidence kind \"gossip\""},
      {"result without digest", Agent(), &action_, &decision_, std::nullopt, &no_digest,
       "binding_digest must be hex SHA-256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = gw_->IssueReceipt(c.caller, "", *c.action, *c.decision, c.evidence, *c.result);
    ASSERT_FALSE(r.has_value());
    ExpectError(r.error(), 400, "INVALID", c.why);
  }

  // A signer failure is a 500 with the signer's message appended.
  gw_->Signer = std::make_shared<FailingSigner>();
  auto unsigned_ = Issue();
  ASSERT_FALSE(unsigned_.has_value());
  ExpectError(unsigned_.error(), 500, "INVALID", "receipt signing failed: no live primary key");

  // After every refusal there is still one receipt, the head is unchanged and the hook ran once.
  EXPECT_EQ(gw_->Receipts(Agent())->size(), 1u);
  EXPECT_EQ(Must(receipts_->Head(kOrg)), head);
  EXPECT_EQ(hooks, 1);

  // The next receipt links to the head that was left in place.
  gw_->Signer.reset();
  auto next = Issue();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->PrevReceiptHash, *head);
  EXPECT_TRUE(gw_->VerifyChain(Agent()).has_value());

  // An operator naming the agent is accepted.
  auto by_operator =
      gw_->IssueReceipt(Operator(), kAgent, action_, decision_, std::nullopt, result_);
  ASSERT_TRUE(by_operator.has_value());
  EXPECT_EQ(by_operator->AgentID, kAgent);

  // A stored head that is no link hash cannot be extended.
  ASSERT_TRUE(receipts_->SetHead(kOrg, std::string(64, 'A')));
  auto broken = Issue();
  ASSERT_FALSE(broken.has_value());
  ExpectError(broken.error(), 400, "INVALID", "prev_receipt_hash must be hex SHA-256");
  EXPECT_EQ(Must(receipts_->Head(kOrg)), std::string(64, 'A'));
}

TEST_F(ReceiptsTest, FailingHookKeepsTheReceipt) {
  gw_->OnReceipt = [&](const protocol::Receipt& r) {
    // The lock is released: the hook may read the chain it was called for.
    EXPECT_EQ(gw_->GetReceipt(Agent(), r.ID), r);
    throw std::runtime_error("SIEM unreachable");
  };
  // The hook's exception does not undo the issue: the receipt stays stored and the chain verifies.
  auto r = Issue();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(gw_->Receipts(Agent()), std::vector<protocol::Receipt>{*r});
  EXPECT_TRUE(gw_->VerifyChain(Agent()).has_value());
}

TEST_F(ReceiptsTest, ConcurrentIssuesFormOneChain) {
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  // Eight threads of 25 issues must give 200 receipts in a single chain. A lost or forked link
  // would make VerifyChain fail.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (!gw_->IssueReceipt(Agent(), "", action_, decision_, std::nullopt, result_)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(gw_->Receipts(Agent())->size(), 200u);
  auto ok = gw_->VerifyChain(Agent());
  EXPECT_TRUE(ok.has_value()) << ok.error().Text();
}

// WrappedStore forwards to an in-memory store; tests override AppendReceipt.
class WrappedStore : public ReceiptStore {
 public:
  base::Lookup<protocol::Receipt> GetReceipt(std::string_view org, std::string_view id) override {
    return inner_.GetReceipt(org, id);
  }
  base::Lookup<std::string> Head(std::string_view org) override { return inner_.Head(org); }
  base::Answer<std::vector<protocol::Receipt>> ListReceipts(std::string_view org) override {
    return inner_.ListReceipts(org);
  }
  base::Status PutReceipt(std::string_view org, std::string_view id,
                          const protocol::Receipt& r) override {
    return inner_.PutReceipt(org, id, r);
  }
  base::Status SetHead(std::string_view org, std::string_view hash) override {
    return inner_.SetHead(org, hash);
  }
  base::Status AppendReceipt(std::string_view org, const protocol::Receipt& r,
                             std::string_view hash) override {
    return inner_.AppendReceipt(org, r, hash);
  }

 private:
  MemReceiptStore inner_;
};

// ForeignAppendStore stands in for a second process on the same database: before each of the
// first `races` appends it stores a receipt of its own as the next link, so the append that
// follows finds the head moved.
class ForeignAppendStore final : public WrappedStore {
 public:
  explicit ForeignAppendStore(int races) : races_(races) {}
  base::Status AppendReceipt(std::string_view org, const protocol::Receipt& r,
                             std::string_view hash) override {
    if (races_ > 0) {
      --races_;
      protocol::Receipt other = r;
      // The remaining count in the suffix keeps each foreign id distinct from r and from the
      // others. With signature and key id cleared, the foreign receipt is stored unsigned.
      other.ID = r.ID + "x" + std::to_string(races_);
      other.Signature.clear();
      other.KeyID.clear();
      // The foreign receipt links to the stored head, or to genesis when there is none, and its
      // own link is appended. The hash r was linked to therefore no longer matches the head.
      other.PrevReceiptHash = Must(Head(org)).value_or(std::string(protocol::kGenesisHash));
      auto link = protocol::ChainHash(other, other.PrevReceiptHash);
      if (!link || !WrappedStore::AppendReceipt(org, other, *link)) {
        return std::unexpected("foreign append failed");
      }
    }
    return WrappedStore::AppendReceipt(org, r, hash);
  }

 private:
  int races_;
};

TEST_F(ReceiptsTest, AMovedHeadIsReadAgainAndTheReceiptRelinkedAndResigned) {
  // Three races put the gateway's receipt fourth. It is linked to the third foreign receipt's link
  // and carries a signature over its own final link, so the gateway re-read the head and re-signed
  // after each move.
  auto store = std::make_shared<ForeignAppendStore>(3);
  gw_ = NewWithStores([this] { return now_; }, ApprovalTTL, approvals_, store);
  const auto pubs = UseKeystore();
  auto r = gw_->IssueReceipt(Agent(), "", action_, decision_, std::nullopt, result_);
  ASSERT_TRUE(r.has_value()) << r.error().ErrorText();
  const auto list = Must(store->ListReceipts(kOrg));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.back(), *r);
  EXPECT_EQ(r->PrevReceiptHash, *protocol::ChainHash(list[2], list[2].PrevReceiptHash));
  EXPECT_EQ(Must(store->Head(kOrg)), *protocol::ChainHash(*r, r->PrevReceiptHash));
  auto link = protocol::ChainHash(*r, r->PrevReceiptHash);
  EXPECT_TRUE(provenance::Verify(*link, r->Signature, pubs.begin()->second).has_value());
  EXPECT_TRUE(gw_->VerifyChain(Agent()).has_value());
}

// BlockingStore holds the first append of one organisation until released, as a slow database
// round trip would.
class BlockingStore final : public WrappedStore {
 public:
  base::Status AppendReceipt(std::string_view org, const protocol::Receipt& r,
                             std::string_view hash) override {
    // exchange makes only the first kOrg append block, which matters because each promise can be
    // fulfilled once. Later appends, and those of every other organisation, pass straight through.
    if (org == kOrg && !blocked_.exchange(true)) {
      entered.set_value();
      release.get_future().wait();
    }
    return WrappedStore::AppendReceipt(org, r, hash);
  }
  std::promise<void> entered, release;

 private:
  std::atomic<bool> blocked_ = false;
};

TEST_F(ReceiptsTest, AnOrganisationMidAppendHoldsUpNoOtherOrganisation) {
  auto store = std::make_shared<BlockingStore>();
  gw_ = NewWithStores([this] { return now_; }, ApprovalTTL, approvals_, store);
  std::thread slow([&] {
    EXPECT_TRUE(gw_->IssueReceipt(Agent(), "", action_, decision_, std::nullopt, result_));
  });
  // Waiting on entered guarantees the first organisation's append is held before the other
  // organisation starts.
  store->entered.get_future().wait();
  // While the first organisation's append is in flight, the other one issues, verifies and
  // settles approvals, and the first one's receipts can still be read.
  const identity::Identity other = Agent(kAgent, kOtherOrg);
  auto d = gw_->Authorize({.Caller = other, .AgentID = "", .Bundle = bundle_, .Request = action_});
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(gw_->IssueReceipt(other, "", action_, *d, std::nullopt, result_));
  EXPECT_TRUE(gw_->VerifyChain(other).has_value());
  auto pending =
      gw_->Authorize({.Caller = other, .AgentID = "", .Bundle = bundle_, .Request = PushAction()});
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(gw_->Decide(Operator("prin_alice0001", kOtherOrg), pending->ApprovalID, true, ""));
  // The held receipt is not yet visible.
  EXPECT_TRUE(gw_->Receipts(Agent())->empty());
  // Releasing lets the held append finish; after the join the receipt is listed.
  store->release.set_value();
  slow.join();
  EXPECT_EQ(gw_->Receipts(Agent())->size(), 1u);
  EXPECT_TRUE(gw_->VerifyChain(Agent()).has_value());
}

// OutageStore fails every read and write while down, as a database that went away would.
class OutageStore final : public WrappedStore {
 public:
  base::Lookup<std::string> Head(std::string_view org) override {
    if (down) return std::unexpected(std::string("connection refused"));
    return WrappedStore::Head(org);
  }
  base::Status AppendReceipt(std::string_view org, const protocol::Receipt& r,
                             std::string_view hash) override {
    if (down) return std::unexpected(std::string("connection refused"));
    return WrappedStore::AppendReceipt(org, r, hash);
  }
  // Only Head and AppendReceipt fail while down. The test thread flips the flag between calls.
  bool down = false;
};

TEST_F(ReceiptsTest, AHeadKnownFromTheLastIssueChangesNoAnswer) {
  auto store = std::make_shared<OutageStore>();
  gw_ = NewWithStores([this] { return now_; }, ApprovalTTL, approvals_, store);
  ASSERT_TRUE(Issue().has_value());

  // A store that went away answers as a head that cannot be read, and stores nothing.
  store->down = true;
  auto out = Issue();
  ASSERT_FALSE(out.has_value());
  ExpectError(out.error(), 500, "INVALID", "store: get receipt chain head failed");
  store->down = false;

  // A head moved under the gateway (another process appended) is linked to, not forked from.
  auto foreign = Issue();
  ASSERT_TRUE(foreign.has_value());
  // A copy of the last receipt with a new id, linked after it and appended directly to the store,
  // plays the other process. The next issue must link to its link, giving four stored receipts,
  // since the refused issue stored none.
  protocol::Receipt other = *foreign;
  other.ID = foreign->ID + "x";
  other.PrevReceiptHash = *protocol::ChainHash(*foreign, foreign->PrevReceiptHash);
  const std::string moved = *protocol::ChainHash(other, other.PrevReceiptHash);
  ASSERT_TRUE(store->AppendReceipt(kOrg, other, moved).has_value());
  auto next = Issue();
  ASSERT_TRUE(next.has_value()) << next.error().ErrorText();
  EXPECT_EQ(next->PrevReceiptHash, moved);
  EXPECT_EQ(Must(store->ListReceipts(kOrg)).size(), 4u);
  EXPECT_TRUE(gw_->VerifyChain(Agent()).has_value());
}

TEST_F(ReceiptsTest, ConcurrentIssuesAndVerificationsKeepOneChainPerOrganisation) {
  // Even-numbered threads issue in kOrg and odd ones in kOtherOrg, four each, giving each
  // organisation 100 receipts. Every fifth iteration also verifies while other threads append.
  const identity::Identity callers[] = {Agent(), Agent(kAgent, kOtherOrg)};
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const identity::Identity& caller = callers[t % 2];
      for (int i = 0; i < 25; ++i) {
        if (!gw_->IssueReceipt(caller, "", action_, decision_, std::nullopt, result_)) ++failures;
        if (i % 5 == 0 && !gw_->VerifyChain(caller)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  for (const identity::Identity& caller : callers) {
    SCOPED_TRACE(caller.OrgID);
    EXPECT_EQ(gw_->Receipts(caller)->size(), 100u);
    auto ok = gw_->VerifyChain(caller);
    EXPECT_TRUE(ok.has_value()) << ok.error().Text();
  }
}

}  // namespace
}  // namespace vellicor::gateway::testing
