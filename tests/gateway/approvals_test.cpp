/*
 * Exercises the gateway's approval lifecycle against a fake clock and the approval store it writes
 * to. Each test creates approvals with Escalate, moves the clock with Advance or by setting now_,
 * and then calls GetApproval, ListApprovals, Count or Decide on the gateway. It then reads
 * approvals_ directly to check what was actually stored, not only what was answered. The tests
 * cover strict expiry, expiry written back on read, list or count, refusals with their error
 * codes, racing deciders, and a wrapper store that lets a second gateway settle an approval
 * between the first gateway's read and its write.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/fixture.h"
#include "support/must.h"

namespace vellicor::gateway::testing {

using ::vellicor::testsupport::Must;
namespace {

using std::chrono::hours;
using std::chrono::seconds;

class ApprovalsTest : public GatewayTest {};

// The three offsets bracket the expiry instant. One second before and exactly at expires_at the
// approval still reads pending, and one second after it reads expired, so only a clock strictly
// past expires_at counts.
TEST_F(ApprovalsTest, ExpiresOnlyStrictlyAfterItsExpiry) {
  struct Case {
    base::Duration offset;  // from expires_at
    const char* want;
  };
  for (const Case& c :
       {Case{-seconds(1), "pending"}, Case{seconds(0), "pending"}, Case{seconds(1), "expired"}}) {
    SCOPED_TRACE(c.want);
    const base::Time start = now_;
    const std::string id = Escalate();
    Advance(ApprovalTTL + c.offset);
    auto rec = gw_->GetApproval(Agent(), id);  // any caller of the organisation may read
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->Status, c.want);
    EXPECT_EQ(Must(approvals_->GetApproval(kOrg, id))->Status, c.want);  // written back
    // Rewinding to start gives each case the same creation time, so no case inherits the clock
    // position of the one before.
    now_ = start;
  }
}

TEST_F(ApprovalsTest, ExpiryWithoutAReadableTimeNeverHappens) {
  // Neither the empty string nor a word is a time, so no amount of waiting expires the approval
  // and it can still be approved.
  for (const char* expires : {"", "tomorrow"}) {
    SCOPED_TRACE(expires);
    const std::string id = Escalate();
    // The record is rewritten straight into the store, past the gateway, to plant an expiry the
    // gateway would never write itself.
    ApprovalRecord rec = *Must(approvals_->GetApproval(kOrg, id));
    rec.Request.ExpiresAt = expires;
    ASSERT_TRUE(approvals_->PutApproval(kOrg, id, rec));
    Advance(hours(24 * 365));
    EXPECT_EQ(gw_->GetApproval(Operator(), id)->Status, "pending");
    EXPECT_TRUE(gw_->Decide(Operator(), id, true, "").has_value());
  }
}

TEST_F(ApprovalsTest, ListExpiresOverduePendingApprovalsOnly) {
  // The first approval is settled before the clock moves, so it stays approved. The third is
  // created after the move, so its own TTL has not yet run and only the second becomes expired.
  const std::string approved = Escalate();
  const std::string overdue = Escalate();
  ASSERT_TRUE(gw_->Decide(Operator(), approved, true, "").has_value());
  Advance(ApprovalTTL + seconds(1));
  const std::string fresh = Escalate();

  auto list = gw_->ListApprovals(Operator());
  ASSERT_TRUE(list.has_value());
  std::map<std::string, std::string> status;
  for (const ApprovalRecord& rec : *list) status[rec.Request.ID] = rec.Status;
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {approved, "approved"}, {overdue, "expired"}, {fresh, "pending"}}));
  // The list does more than report expired: the new status is persisted in the store.
  EXPECT_EQ(Must(approvals_->GetApproval(kOrg, overdue))->Status, "expired");

  // An operator of another organisation gets an empty list rather than an error.
  auto none = gw_->ListApprovals(Operator("prin_bob00001", kOtherOrg));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Before the move, two of the three approvals are pending, because the decided one is not counted.
// After TTL plus one second both of those are overdue, and the new escalation is the only one
// pending, giving 1.
TEST_F(ApprovalsTest, CountSettlesOverdueApprovalsAsTheListDoes) {
  const std::string approved = Escalate();
  ASSERT_TRUE(gw_->Decide(Operator(), approved, true, "").has_value());
  Escalate();
  const std::string overdue = Escalate();
  auto t = gw_->Count(Operator());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->PendingApprovals, 2u);

  Advance(ApprovalTTL + seconds(1));
  Escalate();
  t = gw_->Count(Operator());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->PendingApprovals, 1u);
  EXPECT_EQ(Must(approvals_->GetApproval(kOrg, overdue))->Status, "expired");
  // The receipt count is checked against the receipts stored for the organisation.
  EXPECT_EQ(t->Receipts, Must(receipts_->ListReceipts(kOrg)).size());
  EXPECT_EQ(gw_->Count(Operator("prin_bob00001", kOtherOrg))->PendingApprovals, 0u);
  // Agents may not count; they get 403.
  EXPECT_EQ(gw_->Count(Agent()).error().HTTPStatus, 403);
}

TEST_F(ApprovalsTest, DecideStoresTheOperatorsDecision) {
  const std::string id = Escalate();
  // The decision time recorded is the clock thirty seconds after it started.
  Advance(seconds(30));
  auto d = gw_->Decide(Operator(), id, true, "");
  ASSERT_TRUE(d.has_value()) << d.error().ErrorText();
  EXPECT_EQ(*d, (protocol::ApprovalDecision{id, "prin_alice0001", "approved", "",
                                            "2025-03-01T09:30:30Z"}));
  // An empty comment is left out of the JSON altogether, not written as an empty field.
  EXPECT_EQ(protocol::Marshal(d->ToJSON()).find("comment"), std::string::npos);

  ApprovalRecord rec = *Must(approvals_->GetApproval(kOrg, id));
  EXPECT_EQ(rec.Status, "approved");
  EXPECT_EQ(rec.Decision, *d);

  // Approved shortly before expiry, it stays approved afterwards.
  Advance(ApprovalTTL);
  EXPECT_EQ(gw_->GetApproval(Operator(), id)->Status, "approved");

  const std::string other = Escalate();
  // Passing false records "rejected", and the comment is kept on both the answer and the stored
  // record.
  auto rejected = gw_->Decide(Operator(), other, false, "not now");
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->Decision, "rejected");
  EXPECT_EQ(rejected->Comment, "not now");
  EXPECT_EQ(Must(approvals_->GetApproval(kOrg, other))->Status, "rejected");
}

TEST_F(ApprovalsTest, SettlementRefusals) {
  const std::string id = Escalate();

  // Agents can neither decide approvals nor list them.
  auto agent = gw_->Decide(Agent(), id, true, "");
  ASSERT_FALSE(agent.has_value());
  ExpectError(agent.error(), 403, "operator_required",
              "This operation requires an operator credential.");
  auto agent_list = gw_->ListApprovals(Agent());
  ASSERT_FALSE(agent_list.has_value());
  EXPECT_EQ(agent_list.error().Code, "operator_required");

  // Both callers get the same 404: the first uses an unknown id, and the second uses a real id
  // asked under another organisation. The answer therefore does not show that the id exists
  // elsewhere.
  for (const auto& [caller, appr] :
       {std::pair{Operator(), std::string("appr_000000000000000000000000")},
        std::pair{Operator("prin_bob00001", kOtherOrg), id}}) {
    auto missing = gw_->Decide(caller, appr, true, "");
    ASSERT_FALSE(missing.has_value());
    ExpectError(missing.error(), 404, "NOT_FOUND", "Approval not found.");
    auto read = gw_->GetApproval(caller, appr);
    ASSERT_FALSE(read.has_value());
    ExpectError(read.error(), 404, "NOT_FOUND", "Approval not found.");
  }

  // A decision that fails validation stores nothing.
  auto nameless = gw_->Decide(Operator(""), id, true, "");
  ASSERT_FALSE(nameless.has_value());
  ExpectError(nameless.error(), 400, "INVALID", "decider is required");
  EXPECT_EQ(Must(approvals_->GetApproval(kOrg, id))->Status, "pending");

  ASSERT_TRUE(gw_->Decide(Operator(), id, true, "").has_value());
  // Once settled, a repeat in either direction gets 409 naming the status already stored.
  for (bool approve : {true, false}) {
    auto again = gw_->Decide(Operator(), id, approve, "");
    ASSERT_FALSE(again.has_value());
    ExpectError(again.error(), 409, "CONFLICT", "Approval already settled: approved.");
  }

  const std::string late = Escalate();
  Advance(ApprovalTTL + seconds(1));
  // Deciding an overdue approval fails with 403 and also writes the expiry. The next attempt
  // therefore meets a settled record and gets 409 instead of 403.
  auto expired = gw_->Decide(Operator(), late, true, "");
  ASSERT_FALSE(expired.has_value());
  ExpectError(expired.error(), 403, "EXPIRED", "Approval has expired.");
  EXPECT_EQ(Must(approvals_->GetApproval(kOrg, late))->Status, "expired");
  auto after = gw_->Decide(Operator(), late, true, "");
  ASSERT_FALSE(after.has_value());
  ExpectError(after.error(), 409, "CONFLICT", "Approval already settled: expired.");
}

TEST_F(ApprovalsTest, ConcurrentDecisionsSettleOnce) {
  const std::string id = Escalate();
  // A thread whose error is not 409 adds to neither counter, so any unexpected error makes the 1 +
  // 7 checks fail.
  std::atomic<int> wins = 0, conflicts = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto d = gw_->Decide(Operator(), id, i % 2 == 0, "");
      if (d)
        ++wins;
      else if (d.error().HTTPStatus == 409)
        ++conflicts;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(conflicts, 7);
}

// InterposingStore passes everything to the store it wraps, except that a read through it
// first runs after_read once: another server sharing the store acting between this server's
// read and its write.
class InterposingStore final : public ApprovalStore {
 public:
  // inner_ is the fixture's own store, so everything written through this wrapper is visible to
  // reads made on approvals_ directly.
  explicit InterposingStore(std::shared_ptr<ApprovalStore> inner) : inner_(std::move(inner)) {}

  // Interpose clears this before calling it, so it fires at most once per assignment, and any read
  // it triggers through this wrapper does not fire it again.
  std::function<void()> after_read;

  base::Lookup<ApprovalRecord> GetApproval(std::string_view org, std::string_view id) override {
    auto rec = inner_->GetApproval(org, id);
    Interpose();
    return rec;
  }
  base::Answer<std::vector<ApprovalRecord>> ListApprovals(std::string_view org) override {
    auto recs = inner_->ListApprovals(org);
    Interpose();
    return recs;
  }
  // Writes are not interposed, so the only window for the other server is between a read and the
  // write that follows it.
  base::Status PutApproval(std::string_view org, std::string_view id,
                           const ApprovalRecord& rec) override {
    return inner_->PutApproval(org, id, rec);
  }
  base::Answer<bool> SettleApproval(std::string_view org, std::string_view id,
                                    const ApprovalRecord& rec) override {
    return inner_->SettleApproval(org, id, rec);
  }

 private:
  void Interpose() {
    if (auto f = std::exchange(after_read, nullptr)) f();
  }
  std::shared_ptr<ApprovalStore> inner_;
};

TEST_F(ApprovalsTest, AnotherServersSettlementBetweenReadAndWriteStands) {
  // Two servers on one store, each with its own gateway lock and clock. "Here" reads the
  // approval; before it writes, "there" decides it. Here's write must not land, whatever it
  // was: a verdict, or the expiry of an approval overdue by here's clock only.
  auto shared = std::make_shared<InterposingStore>(approvals_);
  auto here = NewWithStores([this] { return now_; }, ApprovalTTL, shared, receipts_);
  const base::Time start = now_;
  // The second gateway's clock is frozen at start, so it never sees the approval as overdue even
  // when the first gateway's clock has passed the TTL.
  auto there = NewWithStores([start] { return start; }, ApprovalTTL, approvals_, receipts_);

  enum Op { kGrant, kDeny, kRead, kList };
  const struct {
    const char* name;
    Op here;
    bool their_grant;
    bool overdue;  // by here's clock
  } cases[] = {
      {"grant meets deny", kGrant, false, false},
      {"deny meets grant", kDeny, true, false},
      {"grant meets grant", kGrant, true, false},
      {"overdue grant meets grant", kGrant, true, true},
      {"overdue read meets deny", kRead, false, true},
      {"overdue list meets grant", kList, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = start;
    const std::string id = Escalate();
    if (c.overdue) Advance(ApprovalTTL + seconds(1));
    // This starts as an error, so if the callback never ran, the assertion after the switch fails
    // and shows "not decided".
    base::ErrorOr<protocol::ApprovalDecision> theirs =
        std::unexpected(base::Internal("not decided"));
    // The callback runs on the first gateway's first read of the approval and settles it through
    // the other gateway with the comment "theirs".
    shared->after_read = [&] {
      theirs = there->Decide(Operator("prin_bob00001"), id, c.their_grant, "theirs");
    };

    std::optional<base::Error> refused;
    std::optional<ApprovalRecord> seen;
    switch (c.here) {
      case kGrant:
      case kDeny:
        // Whatever the first gateway would have written (approve, deny, or expire when overdue),
        // its own decision must be refused.
        if (auto d = here->Decide(Operator(), id, c.here == kGrant, "mine"); d) {
          ADD_FAILURE() << "both servers decided";
        } else {
          refused = d.error();
        }
        break;
      case kRead: {
        auto rec = here->GetApproval(Operator(), id);
        ASSERT_TRUE(rec.has_value()) << rec.error().ErrorText();
        seen = std::move(*rec);
        break;
      }
      case kList: {
        auto recs = here->ListApprovals(Operator());
        ASSERT_TRUE(recs.has_value()) << recs.error().ErrorText();
        for (ApprovalRecord& rec : *recs) {
          if (rec.Request.ID == id) seen = std::move(rec);
        }
        break;
      }
    }
    // In every case the store must hold exactly the other gateway's verdict and decision record.
    // This includes the overdue cases, where the first gateway alone would have written "expired".
    ASSERT_TRUE(theirs.has_value()) << theirs.error().ErrorText();
    const ApprovalRecord stored = *Must(approvals_->GetApproval(kOrg, id));
    EXPECT_EQ(stored.Status, theirs->Decision);
    EXPECT_EQ(stored.Decision, *theirs);
    // A refused decision must name the other gateway's verdict in its conflict message. A read or
    // list must return the record as stored, not the first gateway's stale or expired view of it.
    if (refused) {
      ExpectError(*refused, 409, "CONFLICT", "Approval already settled: " + theirs->Decision + ".");
    } else {
      EXPECT_EQ(seen, stored);
    }
  }
}

}  // namespace
}  // namespace vellicor::gateway::testing
