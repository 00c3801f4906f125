/*
 * Implements five store interfaces by forwarding each call to a matching in-memory store, after
 * one of three gates has checked the shared faults switches. Read gates the gets, lists and Head;
 * Write gates puts, revokes, settles and receipt writes; Touch gates the two Touch calls. A gate
 * that fires returns an unexpected error string without calling the inner store, so a failed write
 * stores nothing. PutIdempotent checks its own switch before its Write gate. A test may flip the
 * switches at any time, and each call reads them when it starts.
 */
#pragma once

// In-memory stores of every role whose reads and writes can be made to fail, standing in for a
// database that is down or refuses writes. Failing operations answer an error and leave the
// store untouched; otherwise every operation is the in-memory store's.

#include <atomic>
#include <memory>
#include <string>

#include "broker/grant_store.h"
#include "delegation/store.h"
#include "gateway/approval_store.h"
#include "gateway/receipt_store.h"
#include "identity/mem_store.h"

namespace vellicor::testsupport {

// StoreFaults switches the failures of one FailingStores. Thread-safe.
struct StoreFaults {
  // reads fails every Read-gated call while set; writes fails every Write- and Touch-gated call,
  // PutIdempotent included.
  std::atomic<bool> reads{false};
  std::atomic<bool> writes{false};
  // touches fails only Touch*, and idempotent only PutIdempotent; other writes go on.
  std::atomic<bool> touches{false};
  // idempotent fails PutIdempotent even with writes off; GetIdempotent is a read and is
  // unaffected.
  std::atomic<bool> idempotent{false};
  // readsLeft, when not negative, lets that many more reads through; the ones after fail.
  std::atomic<int> readsLeft{-1};
};

// Each role forwards to its own inner store, so data written through one interface is seen only
// through the reads of that same interface.
class FailingStores final : public identity::Store,
                            public delegation::Store,
                            public broker::GrantStore,
                            public gateway::ApprovalStore,
                            public gateway::ReceiptStore {
 public:
  // Public so tests can set switches directly; a change applies to calls that start after it.
  StoreFaults faults;

  // identity::Store
  base::Answer<std::map<std::string, std::string>> AgentCredentialHashes(
      const std::string& org) override {
    // Read returns the lambda's own result type, so the injected std::unexpected string becomes
    // the error of whichever Answer or Lookup this method returns.
    return Read([&] { return id_.AgentCredentialHashes(org); });
  }
  base::Lookup<identity::AgentRecord> GetAgent(const std::string& org,
                                               const std::string& id) override {
    return Read([&] { return id_.GetAgent(org, id); });
  }
  base::Lookup<identity::CredentialHit> GetCredential(const std::string& kid) override {
    return Read([&] { return id_.GetCredential(kid); });
  }
  base::Lookup<std::string> GetIdempotent(const std::string& org, const std::string& key) override {
    return Read([&] { return id_.GetIdempotent(org, key); });
  }
  base::Lookup<identity::OperatorHit> GetOperatorToken(const std::string& kid) override {
    return Read([&] { return id_.GetOperatorToken(kid); });
  }
  base::Lookup<identity::SessionRecord> GetSession(const std::string& org,
                                                   const std::string& id) override {
    return Read([&] { return id_.GetSession(org, id); });
  }
  base::Lookup<identity::TaskRecord> GetTask(const std::string& org,
                                             const std::string& id) override {
    return Read([&] { return id_.GetTask(org, id); });
  }
  base::Lookup<std::vector<identity::AgentRecord>> ListAgents(const std::string& org) override {
    return Read([&] { return id_.ListAgents(org); });
  }
  base::Lookup<std::vector<identity::OperatorRef>> ListOperatorTokens(
      const std::string& org) override {
    return Read([&] { return id_.ListOperatorTokens(org); });
  }
  base::Lookup<std::vector<identity::SessionRecord>> ListSessions(const std::string& org) override {
    return Read([&] { return id_.ListSessions(org); });
  }
  base::Lookup<std::vector<identity::TaskRecord>> ListTasks(const std::string& org) override {
    return Read([&] { return id_.ListTasks(org); });
  }
  base::Status PutAgent(const identity::AgentRecord& a) override {
    return Write([&] { return id_.PutAgent(a); });
  }
  base::Status PutCredential(const identity::Credential& c) override {
    return Write([&] { return id_.PutCredential(c); });
  }
  base::Status PutIdempotent(const std::string& org, const std::string& key,
                             const std::string& body) override {
    // The idempotent check comes first, so that switch alone fails this call; with writes set,
    // Write fails it with the same message.
    if (faults.idempotent) return std::unexpected(std::string("injected write failure"));
    return Write([&] { return id_.PutIdempotent(org, key, body); });
  }
  base::Status PutOperatorToken(const identity::OperatorToken& t) override {
    return Write([&] { return id_.PutOperatorToken(t); });
  }
  base::Status PutSession(const identity::SessionRecord& s) override {
    return Write([&] { return id_.PutSession(s); });
  }
  base::Status PutTask(const identity::TaskRecord& t) override {
    return Write([&] { return id_.PutTask(t); });
  }
  // Revokes are Write-gated, so touches does not stop them.
  base::Answer<bool> RevokeCredential(const std::string& kid) override {
    return Write([&] { return id_.RevokeCredential(kid); });
  }
  base::Answer<bool> RevokeOperatorToken(const std::string& kid) override {
    return Write([&] { return id_.RevokeOperatorToken(kid); });
  }
  // Touch-gated: either writes or touches fails it.
  base::Status TouchCredential(const std::string& kid) override {
    return Touch([&] { return id_.TouchCredential(kid); });
  }
  base::Status TouchOperatorToken(const std::string& kid) override {
    return Touch([&] { return id_.TouchOperatorToken(kid); });
  }

  // delegation::Store
  base::Lookup<delegation::Record> GetDelegation(std::string_view org,
                                                 std::string_view id) override {
    // Delegation, grant, approval and receipt reads pass the same Read gate, so they draw on the
    // same readsLeft budget as identity reads.
    return Read([&] { return dlg_.GetDelegation(org, id); });
  }
  base::Answer<std::vector<delegation::Record>> ListDelegations(std::string_view org) override {
    return Read([&] { return dlg_.ListDelegations(org); });
  }
  base::Status PutDelegation(std::string_view org, std::string_view id,
                             const delegation::Record& rec) override {
    return Write([&] { return dlg_.PutDelegation(org, id, rec); });
  }

  // broker::GrantStore
  base::Lookup<broker::GrantRecord> GetGrant(std::string_view org, std::string_view id) override {
    return Read([&] { return grants_.GetGrant(org, id); });
  }
  base::Answer<std::vector<broker::GrantRecord>> ListGrants(std::string_view org) override {
    return Read([&] { return grants_.ListGrants(org); });
  }
  base::Status PutGrant(std::string_view org, std::string_view id,
                        const broker::GrantRecord& rec) override {
    return Write([&] { return grants_.PutGrant(org, id, rec); });
  }

  // gateway::ApprovalStore
  base::Lookup<gateway::ApprovalRecord> GetApproval(std::string_view org,
                                                    std::string_view id) override {
    return Read([&] { return approvals_.GetApproval(org, id); });
  }
  base::Answer<std::vector<gateway::ApprovalRecord>> ListApprovals(std::string_view org) override {
    return Read([&] { return approvals_.ListApprovals(org); });
  }
  base::Status PutApproval(std::string_view org, std::string_view id,
                           const gateway::ApprovalRecord& rec) override {
    return Write([&] { return approvals_.PutApproval(org, id, rec); });
  }
  base::Answer<bool> SettleApproval(std::string_view org, std::string_view id,
                                    const gateway::ApprovalRecord& rec) override {
    // Write-gated like PutApproval; an injected failure leaves approvals_ unchanged, so the
    // approval stays as it was.
    return Write([&] { return approvals_.SettleApproval(org, id, rec); });
  }

  // gateway::ReceiptStore
  base::Lookup<protocol::Receipt> GetReceipt(std::string_view org, std::string_view id) override {
    return Read([&] { return receipts_.GetReceipt(org, id); });
  }
  // Head counts as a read and uses up one readsLeft slot.
  base::Lookup<std::string> Head(std::string_view org) override {
    return Read([&] { return receipts_.Head(org); });
  }
  base::Answer<std::vector<protocol::Receipt>> ListReceipts(std::string_view org) override {
    return Read([&] { return receipts_.ListReceipts(org); });
  }
  base::Status PutReceipt(std::string_view org, std::string_view id,
                          const protocol::Receipt& r) override {
    return Write([&] { return receipts_.PutReceipt(org, id, r); });
  }
  base::Status SetHead(std::string_view org, std::string_view hash) override {
    return Write([&] { return receipts_.SetHead(org, hash); });
  }
  // A single Write-gated call, so an injected failure leaves receipts_ untouched, neither the
  // receipt nor the hash being passed on.
  base::Status AppendReceipt(std::string_view org, const protocol::Receipt& r,
                             std::string_view hash) override {
    return Write([&] { return receipts_.AppendReceipt(org, r, hash); });
  }

 private:
  template <class F>
  auto Read(F&& f) -> decltype(f()) {
    // The compare-exchange loop gives concurrent reads distinct slots; on failure
    // compare_exchange_weak reloads left. Example: readsLeft 2 lets two reads through (storing 1,
    // then 0); every later read sees 0 and fails, and the value stays 0 because the loop runs only
    // while left > 0. A negative value skips the loop and never fails a read by itself.
    int left = faults.readsLeft.load();
    while (left > 0 && !faults.readsLeft.compare_exchange_weak(left, left - 1)) {
    }
    // With reads set, a read fails even when budget is left, and the slot it took stays used.
    if (faults.reads || left == 0) return std::unexpected(std::string("injected read failure"));
    return f();
  }
  template <class F>
  auto Write(F&& f) -> decltype(f()) {
    // Writes have no budget: while writes is set, every call fails.
    if (faults.writes) return std::unexpected(std::string("injected write failure"));
    return f();
  }
  template <class F>
  auto Touch(F&& f) -> decltype(f()) {
    // writes also fails touches, so that switch alone blocks every change.
    if (faults.writes || faults.touches) {
      return std::unexpected(std::string("injected write failure"));
    }
    return f();
  }

  // The real data lives in these private members, reachable only through the gated methods.
  identity::MemStore id_;
  delegation::MemStore dlg_;
  broker::MemGrantStore grants_;
  gateway::MemApprovalStore approvals_;
  gateway::MemReceiptStore receipts_;
};

}  // namespace vellicor::testsupport
