#pragma once

// PGStore keeps every store of the system in the PostgreSQL schema that store::Open migrates:
// identity records, delegations, credential grants, approvals, and receipts with their chain
// heads. Records are stored as the JSON of their record types (JSONB columns), idempotency
// bodies as raw bytes (BYTEA, sent and read in binary form).
//
// Every operation reports a failure of the database to its caller as an error text naming
// the operation and carrying the database's message (never the record's content): a failed
// read is never "not found" and a failed write leaves the database unchanged. A row that does
// not decode is logged, invisible to point reads and skipped by lists. Values PostgreSQL
// refuses inside JSONB text, such as the character U+0000, make the write fail; callers refuse
// such input before they write.
//
// Differences from the in-memory stores: a second PutIdempotent for one organisation and key
// keeps the first body; Touch* stamp the current time in UTC; GetCredential and
// GetOperatorToken return the row's org_id column; lists other than receipts come in database
// order; everything survives a restart.
//
// Touch* change only the last-use time and Revoke* only the revoked flag, each in one
// statement, so a touch racing a revocation never undoes it. AppendReceipt writes the receipt
// and the new head in one statement (one transaction), and only while the stored head is
// still the receipt's predecessor, so the chain neither forks nor breaks on a database fault or
// a second process writing the same chain. SettleApproval likewise tests "pending" and writes
// in one statement, so servers sharing the database settle each approval once.
//
// Thread safety: every operation may be called from any thread at once; each statement takes
// its own connection from the pool. The store holds no lock, cache or state besides the pool.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "broker/grant_store.h"
#include "delegation/store.h"
#include "gateway/approval_store.h"
#include "gateway/receipt_store.h"
#include "identity/store.h"
#include "store/pool.h"

namespace vellicor::store {

class PGStore final : public identity::Store,
                      public delegation::Store,
                      public broker::GrantStore,
                      public gateway::ApprovalStore,
                      public gateway::ReceiptStore {
 public:
  // db is the handle store::Open returned; the store shares it and does nothing else with it.
  // clock stamps last use on Touch; a null clock is the system clock in UTC.
  explicit PGStore(std::shared_ptr<Pool> db, base::Clock clock = nullptr)
      : db_(std::move(db)), clock_(clock ? std::move(clock) : base::Clock(base::NowUTC)) {}

  // identity::Store
  base::Answer<std::map<std::string, std::string>> AgentCredentialHashes(
      const std::string& org) override;
  base::Lookup<identity::AgentRecord> GetAgent(const std::string& org,
                                               const std::string& id) override;
  base::Lookup<identity::CredentialHit> GetCredential(const std::string& kid) override;
  base::Lookup<std::string> GetIdempotent(const std::string& org, const std::string& key) override;
  base::Lookup<identity::OperatorHit> GetOperatorToken(const std::string& kid) override;
  base::Lookup<identity::SessionRecord> GetSession(const std::string& org,
                                                   const std::string& id) override;
  base::Lookup<identity::TaskRecord> GetTask(const std::string& org,
                                             const std::string& id) override;
  base::Lookup<std::vector<identity::AgentRecord>> ListAgents(const std::string& org) override;
  base::Lookup<std::vector<identity::OperatorRef>> ListOperatorTokens(
      const std::string& org) override;
  base::Lookup<std::vector<identity::SessionRecord>> ListSessions(const std::string& org) override;
  base::Lookup<std::vector<identity::TaskRecord>> ListTasks(const std::string& org) override;
  base::Answer<identity::UsageCounts> CountUsage(const std::string& org) override;
  base::Status PutAgent(const identity::AgentRecord& a) override;
  base::Status PutCredential(const identity::Credential& c) override;
  base::Status PutIdempotent(const std::string& org, const std::string& key,
                             const std::string& body) override;
  base::Status PutOperatorToken(const identity::OperatorToken& t) override;
  base::Status PutSession(const identity::SessionRecord& s) override;
  base::Status PutTask(const identity::TaskRecord& t) override;
  base::Answer<bool> RevokeCredential(const std::string& kid) override;
  base::Answer<bool> RevokeOperatorToken(const std::string& kid) override;
  base::Status TouchCredential(const std::string& kid) override;
  base::Status TouchOperatorToken(const std::string& kid) override;

  // delegation::Store
  base::Lookup<delegation::Record> GetDelegation(std::string_view org,
                                                 std::string_view id) override;
  base::Answer<std::vector<delegation::Record>> ListDelegations(std::string_view org) override;
  base::Status PutDelegation(std::string_view org, std::string_view id,
                             const delegation::Record& rec) override;

  // broker::GrantStore
  base::Lookup<broker::GrantRecord> GetGrant(std::string_view org, std::string_view id) override;
  base::Answer<std::vector<broker::GrantRecord>> ListGrants(std::string_view org) override;
  base::Status PutGrant(std::string_view org, std::string_view id,
                        const broker::GrantRecord& rec) override;

  // gateway::ApprovalStore
  base::Lookup<gateway::ApprovalRecord> GetApproval(std::string_view org,
                                                    std::string_view id) override;
  base::Answer<std::vector<gateway::ApprovalRecord>> ListApprovals(std::string_view org) override;
  base::Answer<std::vector<gateway::ApprovalRecord>> ListPendingApprovals(
      std::string_view org) override;
  base::Status PutApproval(std::string_view org, std::string_view id,
                           const gateway::ApprovalRecord& rec) override;
  base::Answer<bool> SettleApproval(std::string_view org, std::string_view id,
                                    const gateway::ApprovalRecord& rec) override;

  // gateway::ReceiptStore. ListReceipts is in issue order (first insert; a replaced receipt
  // keeps its place).
  base::Lookup<protocol::Receipt> GetReceipt(std::string_view org, std::string_view id) override;
  base::Lookup<std::string> Head(std::string_view org) override;
  base::Answer<std::vector<protocol::Receipt>> ListReceipts(std::string_view org) override;
  base::Answer<size_t> CountReceipts(std::string_view org) override;
  base::Status PutReceipt(std::string_view org, std::string_view id,
                          const protocol::Receipt& r) override;
  base::Status SetHead(std::string_view org, std::string_view hash) override;
  // AppendReceipt fails, storing nothing, with "chain head moved" when the stored head is not
  // r.PrevReceiptHash (no head row standing for the genesis value), or with the encoding or
  // database error.
  base::Status AppendReceipt(std::string_view org, const protocol::Receipt& r,
                             std::string_view hash) override;

 private:
  const std::shared_ptr<Pool> db_;
  const base::Clock clock_;
};

// NewPGStore wraps the handle that store::Open returned.
std::shared_ptr<PGStore> NewPGStore(std::shared_ptr<Pool> db);

}  // namespace vellicor::store
