/*
 * Tests the delegation service against an in-memory store with a clock the test controls. Each
 * test issues, extends, verifies, revokes, or walks chains through `Service`, then checks the
 * stored record or the error. Errors are compared in full: status, code, reason text, and a
 * message that follows from the status. Tables of rows list the expected refusals. The row order
 * in those tables also records which check `Issue` makes first when a request breaks several rules
 * at once.
 */
#include "delegation/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "support/must.h"

namespace vellicor::delegation {

using ::vellicor::testsupport::Must;
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using Scopes = std::vector<protocol::AuthorityScope>;

constexpr char kOrg[] = "org_acme0001";
constexpr char kOtherOrg[] = "org_other001";
constexpr char kAgentA[] = "agent_aaaaaaaa01";
constexpr char kAgentB[] = "agent_bbbbbbbb01";
constexpr char kAgentC[] = "agent_cccccccc01";
constexpr char kSession[] = "sess_session0001";

// Builds a scope from resource, optional action list, and environment. An empty env leaves the
// environment unset, and a `std::nullopt` action list is distinct from an empty one.
protocol::AuthorityScope Scope(std::string resource,
                               std::optional<std::vector<std::string>> actions,
                               std::string env = "") {
  return {std::move(resource), std::move(actions), std::move(env)};
}

// Operator credential with no agent id and the given principal name. The tests show that this
// principal becomes `ParentAgentID` on root issues, and that an empty or malformed name is
// refused.
identity::Identity Operator(std::string name = "prin_alice0001", std::string org = kOrg) {
  return {std::move(org), "", true, std::move(name), "okey_1"};
}

// Agent credential carrying the agent id and no principal name.
identity::Identity Agent(std::string id, std::string org = kOrg) {
  return {std::move(org), std::move(id), false, "", "akey_1"};
}

// Checks every field of a refusal. The message is not given per row but derived from the status,
// so 400, 403 and 404 each have one fixed message and any other status expects the internal-error
// text.
void ExpectError(const base::Error& got, int status, const std::string& code,
                 const std::string& why) {
  EXPECT_EQ(got.HTTPStatus, status);
  EXPECT_EQ(got.Code, code);
  EXPECT_EQ(got.Why, why);
  // The service never fills in a correlation id on these errors.
  EXPECT_TRUE(got.CorrelationID.empty());
  const char* message = status == 400   ? "Invalid request"
                        : status == 403 ? "Forbidden"
                        : status == 404 ? "Not found"
                                        : "Internal error";
  EXPECT_EQ(got.Message, message);
}

// Fixture sharing one store and one `Service` whose clock reads `now_`, so a test moves time by
// assigning `now_` between calls.
class DelegationServiceTest : public ::testing::Test {
 protected:
  // Fields initialise in declaration order: `now_` and `store_` come before `svc_`, so the store
  // exists when the service is built. The clock lambda reads `now_` on every call rather than
  // copying it once.
  DelegationServiceTest()
      : store_(NewMemStore()), svc_(store_, "vellicor", [this] { return now_; }) {}

  // Root issues a delegation from the operator to child, failing the test on refusal.
  Record Root(const std::string& child, Scopes scopes, base::Duration ttl = hours(1),
              const std::string& org = kOrg) {
    // Root issues carry no parent id. The org argument lets a test root a chain in a second
    // organisation.
    auto rec =
        svc_.Issue(Operator("prin_alice0001", org), child, std::move(scopes), ttl, kSession, "");
    if (!rec) ADD_FAILURE() << rec.error().ErrorText();
    return rec.value_or(Record{});
  }

  // Issues an extension as agent `from` under delegation `parent`. Like `Root`, it returns an
  // empty `Record` after flagging the failure, so later lines still run.
  Record Extend(const std::string& from, const std::string& to, const std::string& parent,
                Scopes scopes, base::Duration ttl = hours(1)) {
    auto rec = svc_.Issue(Agent(from), to, std::move(scopes), ttl, kSession, parent);
    if (!rec) ADD_FAILURE() << rec.error().ErrorText();
    return rec.value_or(Record{});
  }

  // The start time has a 0.75 s fraction, which the tests use to show that timestamps are
  // truncated to whole seconds.
  base::Time now_ = *base::ParseRFC3339("2025-03-01T09:30:00.75Z");
  std::shared_ptr<Store> store_;
  Service svc_;
};

TEST_F(DelegationServiceTest, RootIssueBuildsAndStoresTheRecord) {
  Record rec =
      Root(kAgentA, {Scope("repo/*", std::vector<std::string>{"read"}, "prod")}, seconds(90));
  const protocol::Delegation& d = rec.Delegation;
  EXPECT_EQ(d.SchemaVersion, "vellicor/v0");
  // The id is "dlg_" followed by 24 lowercase hex characters, 28 characters in all.
  ASSERT_EQ(d.ID.size(), 4u + 24u);
  EXPECT_TRUE(d.ID.starts_with("dlg_"));
  EXPECT_EQ(d.ID.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(d.OrganizationID, kOrg);
  EXPECT_EQ(d.ParentAgentID, "prin_alice0001");
  EXPECT_EQ(d.ChildAgentID, kAgentA);
  EXPECT_EQ(d.SessionID, kSession);
  // Whole seconds in UTC: the fraction of "now" is cut off, not rounded.
  EXPECT_EQ(d.CreatedAt, "2025-03-01T09:30:00Z");
  // Expiry is computed from the truncated creation time: 09:30:00 plus 90 s gives 09:31:30, with
  // no trace of the 0.75 s fraction.
  EXPECT_EQ(d.ExpiresAt, "2025-03-01T09:31:30Z");
  EXPECT_FALSE(d.Revoked);
  EXPECT_TRUE(rec.ParentID.empty());
  EXPECT_TRUE(rec.RevokedBy.empty());
  // The record returned by `Issue` is exactly what was stored, including the empty `ParentID` and
  // `RevokedBy` of a root.
  EXPECT_EQ(Must(store_->GetDelegation(kOrg, d.ID)), rec);
}

TEST_F(DelegationServiceTest, ExtensionRecordsTheExtendingAgentAndItsParent) {
  // The parent lives only 60 seconds, yet the extension below asks for five hours.
  Record root = Root(kAgentA, {Scope("repo/*", std::vector<std::string>{"read"})}, seconds(60));
  // The extension may outlive its parent and name another session.
  auto ext =
      svc_.Issue(Agent(kAgentA), kAgentB, {Scope("repo/a", std::vector<std::string>{"read"})},
                 hours(5), "sess_session0002", root.Delegation.ID);
  ASSERT_TRUE(ext.has_value()) << ext.error().ErrorText();
  EXPECT_EQ(ext->Delegation.ParentAgentID, kAgentA);
  EXPECT_EQ(ext->Delegation.ChildAgentID, kAgentB);
  EXPECT_EQ(ext->Delegation.SessionID, "sess_session0002");
  // 09:30:00 plus 5 h gives 14:30:00, so the child's expiry is not capped at the parent's
  // 09:31:00.
  EXPECT_EQ(ext->Delegation.ExpiresAt, "2025-03-01T14:30:00Z");
  EXPECT_EQ(ext->ParentID, root.Delegation.ID);
  // Verification succeeds for an agent that is neither party to the delegation.
  EXPECT_TRUE(svc_.Verify(Agent(kAgentC), ext->Delegation.ID).has_value());
}

TEST_F(DelegationServiceTest, IssueRefusalsInOrder) {
  const Scopes read = {Scope("repo/*", std::vector<std::string>{"read"}, "prod")};
  const std::string live = Root(kAgentA, read).Delegation.ID;
  const std::string addressesB = Root(kAgentB, read).Delegation.ID;
  // The same operator name under another organisation gives a parent that the first organisation
  // cannot see.
  const std::string foreign = Root(kAgentA, read, hours(1), kOtherOrg).Delegation.ID;
  const std::string revoked = Root(kAgentA, read).Delegation.ID;
  // Revoked now, while the clock is still at the start time.
  ASSERT_TRUE(svc_.Revoke(Operator(), revoked).has_value());
  // Issued ten seconds ago for ten seconds: expired at exactly now.
  now_ = now_.Add(seconds(-10));
  const std::string expired = Root(kAgentA, read, seconds(10)).Delegation.ID;
  now_ = now_.Add(seconds(10));
  // Counted after all setup issues, so the final check catches any refused issue that still wrote
  // a record.
  const size_t stored = Must(store_->ListDelegations(kOrg)).size();

  struct Row {
    const char* name;
    identity::Identity caller;
    std::string child;
    Scopes scopes;
    base::Duration ttl;
    std::string session;
    std::string parent;
    int status;
    std::string code;
    std::string why;
  };
  const std::string required = "child agent, scopes, and session are required.";
  // Rows whose request breaks two rules show which check comes first. The order is: missing child,
  // scopes or session; then the TTL; then caller role and operator principal; then parent lookup,
  // liveness and addressing; then scope containment; and last, the format checks on the new record
  // itself.
  const std::vector<Row> rows = {
      {"no child", Operator(), "", read, hours(1), kSession, "", 400, "INVALID", required},
      {"no scopes", Operator(), kAgentA, {}, hours(1), kSession, "", 400, "INVALID", required},
      {"no session", Operator(), kAgentA, read, hours(1), "", "", 400, "INVALID", required},
      {"missing input before ttl", Agent(kAgentA), "", read, seconds(0), kSession, live, 400,
       "INVALID", required},
      {"zero ttl", Operator(), kAgentA, read, seconds(0), kSession, "", 400, "INVALID",
       "TTL must be positive."},
      {"negative ttl", Operator(), kAgentA, read, seconds(-1), kSession, "", 400, "INVALID",
       "TTL must be positive."},
      {"ttl before role", Agent(kAgentA), kAgentB, read, seconds(0), kSession, "", 400, "INVALID",
       "TTL must be positive."},
      {"root by agent", Agent(kAgentA), kAgentB, read, hours(1), kSession, "", 403,
       "operator_required", "This operation requires an operator credential."},
      {"root by nameless operator", Operator(""), kAgentA, read, hours(1), kSession, "", 400,
       "INVALID", "Operator identity needs a principal id for audit."},
      {"root by operator without principal id", Operator("alice"), kAgentA, read, hours(1),
       kSession, "", 400, "INVALID", "invalid parent \"alice\": must be agent_ or prin_ id"},
      {"extension by operator", Operator(), kAgentB, read, hours(1), kSession, live, 400, "INVALID",
       "Operators root new chains; agents extend them."},
      {"parent missing", Agent(kAgentA), kAgentB, read, hours(1), kSession,
       "dlg_000000000000000000000000", 404, "NOT_FOUND", "Parent delegation not found."},
      {"parent of another organisation", Agent(kAgentA), kAgentB, read, hours(1), kSession, foreign,
       404, "NOT_FOUND", "Parent delegation not found."},
      {"parent revoked", Agent(kAgentA), kAgentB, read, hours(1), kSession, revoked, 403, "REVOKED",
       "Parent delegation is not live."},
      {"parent at its expiry instant", Agent(kAgentA), kAgentB, read, hours(1), kSession, expired,
       403, "REVOKED", "Parent delegation is not live."},
      {"liveness before address", Agent(kAgentB), kAgentC, read, hours(1), kSession, revoked, 403,
       "REVOKED", "Parent delegation is not live."},
      {"parent addresses another agent", Agent(kAgentA), kAgentC, read, hours(1), kSession,
       addressesB, 403, "agent_mismatch", "Parent delegation does not address the caller."},
      {"scope wider than parent",
       Agent(kAgentA),
       kAgentB,
       {Scope("repo/*", std::vector<std::string>{"write"})},
       hours(1),
       kSession,
       live,
       403,
       "AUTHORITY_EXCEEDED",
       "child scope \"repo/*\" action \"write\" exceeds parent authority"},
      {"containment before record validation",
       Agent(kAgentA),
       kAgentA,
       {Scope("repo/*", std::vector<std::string>{"write"})},
       hours(1),
       kSession,
       live,
       403,
       "AUTHORITY_EXCEEDED",
       "child scope \"repo/*\" action \"write\" exceeds parent authority"},
      {"child equal to parent", Agent(kAgentA), kAgentA, read, hours(1), kSession, live, 400,
       "INVALID", "delegation parent and child must differ"},
      {"malformed session", Agent(kAgentA), kAgentB, read, hours(1), "sess_x", live, 400, "INVALID",
       "invalid id \"sess_x\": must match sess_ + 8-64 chars"},
      {"malformed child", Operator(), "bob", read, hours(1), kSession, "", 400, "INVALID",
       "invalid id \"bob\": must match agent_ + 8-64 chars"},
  };
  // `SCOPED_TRACE` labels each failure with its row name, since all rows share one loop.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = svc_.Issue(row.caller, row.child, row.scopes, row.ttl, row.session, row.parent);
    ASSERT_FALSE(got.has_value());
    ExpectError(got.error(), row.status, row.code, row.why);
  }
  // Besides returning an error, a refused issue must leave the store unchanged.
  EXPECT_EQ(Must(store_->ListDelegations(kOrg)).size(), stored)
      << "a refused issue stored a record";
}

TEST_F(DelegationServiceTest, ExtensionMustStayWithinTheParentScopes) {
  const std::string parent =
      Root(kAgentA, {Scope("repo/*", std::vector<std::string>{"read", "list"}, "prod"),
                     Scope("*", std::vector<std::string>{"*"})})
          .Delegation.ID;
  // Builds the refusal text, which names the resource and the single action that fell outside the
  // parent.
  auto exceeds = [](const char* resource, const char* action) {
    return std::string("child scope \"") + resource + "\" action \"" + action +
           "\" exceeds parent authority";
  };
  struct Row {
    const char* name;
    Scopes child;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {"narrower prefix, any environment",
       {Scope("repo/a/*", std::vector<std::string>{"read"})},
       ""},
      {"same scope", {Scope("repo/*", std::vector<std::string>{"read", "list"}, "prod")}, ""},
      {"exact resource", {Scope("repo/x", std::vector<std::string>{"list"}, "prod")}, ""},
      {"no actions", {Scope("elsewhere", std::vector<std::string>{})}, ""},
      {"absent actions", {Scope("elsewhere", std::nullopt)}, ""},
      {"the literal * resource", {Scope("*", std::vector<std::string>{"delete"})}, ""},
      {"prefix without its slash",
       {Scope("repo", std::vector<std::string>{"read"})},
       exceeds("repo", "read")},
      {"extra action",
       {Scope("repo/x", std::vector<std::string>{"read", "write"})},
       exceeds("repo/x", "write")},
      {"other environment",
       {Scope("repo/x", std::vector<std::string>{"read"}, "dev")},
       exceeds("repo/x", "read")},
      {"wildcard action", {Scope("repo/x", std::vector<std::string>{"*"})}, exceeds("repo/x", "*")},
      {"* is no wildcard",
       {Scope("other", std::vector<std::string>{"read"})},
       exceeds("other", "read")},
      {"first offending scope is named",
       {Scope("repo/x", std::vector<std::string>{"read"}),
        Scope("db/x", std::vector<std::string>{"read"}),
        Scope("repo/y", std::vector<std::string>{"write"})},
       exceeds("db/x", "read")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = svc_.Issue(Agent(kAgentA), kAgentB, row.child, hours(1), kSession, parent);
    // An empty refusal marks the row as one that `Issue` must accept.
    if (row.refusal.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().ErrorText();
    } else {
      ASSERT_FALSE(got.has_value());
      ExpectError(got.error(), 403, "AUTHORITY_EXCEEDED", row.refusal);
    }
  }
}

// Checks the lookup and status checks of `Verify`; the caller agent itself is never required to
// match the delegation.
TEST_F(DelegationServiceTest, VerifyAnswersLiveRevokedExpiredAndForeign) {
  const Scopes read = {Scope("repo/*", std::vector<std::string>{"read"})};
  Record rec = Root(kAgentA, read, seconds(10));
  auto ok = svc_.Verify(Agent(kAgentC), rec.Delegation.ID);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, rec);

  // A caller of another organisation gets not-found rather than a hint that the id exists.
  auto notFound = svc_.Verify(Operator("prin_alice0001", kOtherOrg), rec.Delegation.ID);
  ASSERT_FALSE(notFound.has_value());
  ExpectError(notFound.error(), 404, "NOT_FOUND", "Delegation not found.");

  // Expiry is at 09:30:10 exactly (the issue time's fraction was cut).
  now_ = *base::ParseRFC3339("2025-03-01T09:30:09.999999999Z");
  // One nanosecond before the whole-second expiry the delegation still verifies.
  EXPECT_TRUE(svc_.Verify(Agent(kAgentA), rec.Delegation.ID).has_value());
  now_ = *base::ParseRFC3339("2025-03-01T09:30:10Z");
  auto expired = svc_.Verify(Agent(kAgentA), rec.Delegation.ID);
  ASSERT_FALSE(expired.has_value());
  ExpectError(expired.error(), 403, "REVOKED", "Delegation expired.");

  // The delegation is already expired here. Revoking it still succeeds, and `Verify` then reports
  // revocation rather than expiry, so the revoked check comes first.
  ASSERT_TRUE(svc_.Revoke(Operator(), rec.Delegation.ID).has_value());
  auto revoked = svc_.Verify(Agent(kAgentA), rec.Delegation.ID);
  ASSERT_FALSE(revoked.has_value());
  ExpectError(revoked.error(), 403, "REVOKED", "Delegation revoked.");
}

TEST_F(DelegationServiceTest, RevokeByDelegatorOrOperatorOnly) {
  const Scopes read = {Scope("repo/*", std::vector<std::string>{"read"})};
  // Root delegates from the operator principal to A; the extension delegates from A to B.
  Record root = Root(kAgentA, read);
  Record ext = Extend(kAgentA, kAgentB, root.Delegation.ID, read);

  struct Row {
    const char* name;
    identity::Identity caller;
    std::string id;
    int status;  // 0: accepted
    std::string code, why;
  };
  // Only the `ParentAgentID` of the record, or an operator of its organisation, may revoke it.
  const std::string onlyDelegator = "Only the delegator or an operator may revoke.";
  const std::vector<Row> refused = {
      {"child agent", Agent(kAgentB), ext.Delegation.ID, 403, "operator_required", onlyDelegator},
      {"bystander agent", Agent(kAgentC), ext.Delegation.ID, 403, "operator_required",
       onlyDelegator},
      {"root's child cannot revoke the root", Agent(kAgentA), root.Delegation.ID, 403,
       "operator_required", onlyDelegator},
      {"other organisation", Operator("prin_alice0001", kOtherOrg), ext.Delegation.ID, 404,
       "NOT_FOUND", "Delegation not found."},
      {"missing", Operator(), "dlg_000000000000000000000000", 404, "NOT_FOUND",
       "Delegation not found."},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    auto got = svc_.Revoke(row.caller, row.id);
    ASSERT_FALSE(got.has_value());
    ExpectError(got.error(), row.status, row.code, row.why);
  }
  // The stored extension must still equal the record from `Issue`, so none of the refused revokes
  // wrote anything.
  EXPECT_EQ(Must(store_->GetDelegation(kOrg, ext.Delegation.ID)), ext) << "a refused revoke wrote";

  // A is the delegator of the extension, so an agent revoke is accepted here.
  ASSERT_TRUE(svc_.Revoke(Agent(kAgentA), ext.Delegation.ID).has_value());
  EXPECT_EQ(Must(store_->GetDelegation(kOrg, ext.Delegation.ID))->RevokedBy, kAgentA);
  // Revoking again succeeds and records the latest revoker.
  ASSERT_TRUE(svc_.Revoke(Operator("prin_bob00001"), ext.Delegation.ID).has_value());
  auto stored = Must(store_->GetDelegation(kOrg, ext.Delegation.ID));
  EXPECT_TRUE(stored->Delegation.Revoked);
  EXPECT_EQ(stored->RevokedBy, "prin_bob00001");
}

// Revocation does not cascade: the extension's own record stays live, and `Verify` checks only the
// record it is asked about.
TEST_F(DelegationServiceTest, RevokingAParentLeavesItsExtensionsVerifiable) {
  const Scopes read = {Scope("repo/*", std::vector<std::string>{"read"})};
  Record root = Root(kAgentA, read);
  Record ext = Extend(kAgentA, kAgentB, root.Delegation.ID, read);
  ASSERT_TRUE(svc_.Revoke(Operator(), root.Delegation.ID).has_value());
  EXPECT_TRUE(svc_.Verify(Agent(kAgentB), ext.Delegation.ID).has_value());
  // ...but the revoked parent can no longer be extended.
  auto again = svc_.Issue(Agent(kAgentA), kAgentC, read, hours(1), kSession, root.Delegation.ID);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Code, "REVOKED");
}

TEST_F(DelegationServiceTest, ChainAcceptsSixteenLinksAndRefusesSeventeen) {
  const Scopes read = {Scope("repo/*", std::vector<std::string>{"read"})};
  // Formats distinct agent ids, e.g. 1 gives "agent_link0001", so each link has its own parent and
  // child.
  auto agent = [](int i) { return base::Sprintf("agent_link%04d", i); };
  // The root is link 1; each pass extends from agent i to agent i+1. The 16 extensions give 17 ids
  // in all, and `Issue` itself does not refuse the 17th.
  std::vector<std::string> ids = {Root(agent(1), read).Delegation.ID};
  for (int i = 1; i < 17; ++i) {
    ids.push_back(Extend(agent(i), agent(i + 1), ids.back(), read).Delegation.ID);
  }

  auto one = svc_.Chain(Agent(kAgentC), ids[0]);
  ASSERT_TRUE(one.has_value());
  // A root's chain is just its own id.
  EXPECT_EQ(*one, std::vector<std::string>{ids[0]});

  auto sixteen = svc_.Chain(Agent(kAgentC), ids[15]);
  ASSERT_TRUE(sixteen.has_value()) << sixteen.error().ErrorText();
  // Chains list ids from the root down to the asked-for delegation, 16 ids for `ids[15]`.
  EXPECT_EQ(*sixteen, std::vector<std::string>(ids.begin(), ids.begin() + 16));

  auto seventeen = svc_.Chain(Agent(kAgentC), ids[16]);
  ASSERT_FALSE(seventeen.has_value());
  // Depth is enforced only when walking, with code INVALID and status 403.
  ExpectError(seventeen.error(), 403, "INVALID", "Delegation chain too deep.");
}

TEST_F(DelegationServiceTest, ChainRefusesBrokenAndCyclicLinks) {
  // Writes bare records straight into the store, bypassing `Issue`, so links can form cycles or
  // point at ids that do not exist. `ASSERT_TRUE` inside the lambda only returns from the lambda.
  auto put = [this](const std::string& id, const std::string& parent) {
    Record rec;
    rec.Delegation.ID = id;
    rec.ParentID = parent;
    ASSERT_TRUE(store_->PutDelegation(kOrg, id, rec));
  };
  put("dlg_cycle00000000000000000a", "dlg_cycle00000000000000000b");
  put("dlg_cycle00000000000000000b", "dlg_cycle00000000000000000a");
  put("dlg_self000000000000000000s", "dlg_self000000000000000000s");
  put("dlg_orphan0000000000000000o", "dlg_gone00000000000000000g");

  struct Row {
    const char* name;
    identity::Identity caller;
    std::string id;
    int status;
    std::string why;
  };
  // The walk reports a cycle, whether across two links or a record naming itself, and names the
  // first id it cannot load. A caller of another organisation cannot load even the first link.
  const std::vector<Row> rows = {
      {"two-link cycle", Agent(kAgentA), "dlg_cycle00000000000000000a", 403,
       "Delegation cycle detected."},
      {"self-parent", Agent(kAgentA), "dlg_self000000000000000000s", 403,
       "Delegation cycle detected."},
      {"missing parent", Agent(kAgentA), "dlg_orphan0000000000000000o", 404,
       "Delegation link missing: dlg_gone00000000000000000g."},
      {"missing leaf", Agent(kAgentA), "dlg_nothing000000000000000", 404,
       "Delegation link missing: dlg_nothing000000000000000."},
      {"other organisation", Agent(kAgentA, kOtherOrg), "dlg_cycle00000000000000000a", 404,
       "Delegation link missing: dlg_cycle00000000000000000a."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = svc_.Chain(row.caller, row.id);
    ASSERT_FALSE(got.has_value());
    // Code follows the status: 404 pairs with NOT_FOUND and 403 with INVALID.
    ExpectError(got.error(), row.status, row.status == 404 ? "NOT_FOUND" : "INVALID", row.why);
  }
}

TEST_F(DelegationServiceTest, WorkloadNamesTheAgentAndItsChain) {
  const Scopes read = {Scope("repo/*", std::vector<std::string>{"read"})};
  Record root = Root(kAgentA, read);
  Record ext = Extend(kAgentA, kAgentB, root.Delegation.ID, read);

  // The chain id passed in is the extension, whose chain resolves to the root followed by the
  // extension.
  auto w = svc_.Workload(kAgentB, kSession, "task_task00001", "prod", "acme/app", "main",
                         ext.Delegation.ID, kOrg);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  // The SPIFFE id joins the trust domain given to the fixture's service, the organisation, and
  // "/agent/" with the agent id.
  EXPECT_EQ(w->SpiffeID, std::string("spiffe://vellicor/") + kOrg + "/agent/" + kAgentB);
  EXPECT_EQ(w->DelegationChain, (std::vector<std::string>{root.Delegation.ID, ext.Delegation.ID}));
  EXPECT_EQ(w->Repository, "acme/app");

  // A service built with an empty domain is expected to produce the same SPIFFE id prefix. With no
  // chain id, the workload carries an empty chain instead of an error.
  Service custom(store_, "", [this] { return now_; });
  auto noChain = custom.Workload(kAgentB, kSession, "task_task00001", "prod", "", "", "", kOrg);
  ASSERT_TRUE(noChain.has_value());
  EXPECT_EQ(noChain->SpiffeID, std::string("spiffe://vellicor/") + kOrg + "/agent/" + kAgentB);
  EXPECT_TRUE(noChain->DelegationChain.empty());

  // A chain refusal comes back as the record; a validation failure as plain text.
  auto foreign = svc_.Workload(kAgentB, kSession, "task_task00001", "prod", "", "",
                               ext.Delegation.ID, kOtherOrg);
  ASSERT_FALSE(foreign.has_value());
  ASSERT_TRUE(foreign.error().IsRecord());
  EXPECT_EQ(foreign.error().Record()->HTTPStatus, 404);

  // Workload input is checked before any chain walk; an empty environment fails with plain text
  // and no record.
  auto invalid = svc_.Workload(kAgentB, kSession, "task_task00001", "", "", "", "", kOrg);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_FALSE(invalid.error().IsRecord());
  EXPECT_EQ(invalid.error().Text(), "environment is required");
}

}  // namespace
}  // namespace vellicor::delegation
