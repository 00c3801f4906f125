#pragma once

// The receipt store: receipts of each organisation in issue order, and each organisation's
// chain head (the link hash of its last receipt).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/stored.h"
#include "protocol/records.h"

namespace vellicor::gateway {

// kChainHeadMoved is the error text of an AppendReceipt refused because the head is no longer
// the receipt's predecessor; the caller may link the receipt to the new head and append again.
inline constexpr std::string_view kChainHeadMoved = "chain head moved";

// ReceiptStore keeps receipts and chain heads per organisation. Reads answer an error text,
// distinct from "not found", when the store cannot be read; writes answer an error text when
// nothing was stored. Implementations must be safe for concurrent use.
class ReceiptStore {
 public:
  virtual ~ReceiptStore() = default;
  // GetReceipt returns the receipt under (org, id), or nothing.
  virtual base::Lookup<protocol::Receipt> GetReceipt(std::string_view org, std::string_view id) = 0;
  // Head returns the chain head of org, or nothing when none was ever set. A head that cannot
  // be read is an error, so it is never taken for the start of a new chain.
  virtual base::Lookup<std::string> Head(std::string_view org) = 0;
  // ListReceipts returns the receipts of org in the order they were first stored.
  virtual base::Answer<std::vector<protocol::Receipt>> ListReceipts(std::string_view org) = 0;
  // CountReceipts is how many receipts ListReceipts would return; the default lists them.
  virtual base::Answer<size_t> CountReceipts(std::string_view org);
  // PutReceipt inserts the receipt under (org, id) or replaces the one there; a replaced
  // receipt keeps its place in the issue order.
  virtual base::Status PutReceipt(std::string_view org, std::string_view id,
                                  const protocol::Receipt& r) = 0;
  // SetHead sets the chain head of org.
  virtual base::Status SetHead(std::string_view org, std::string_view hash) = 0;

  // AppendReceipt stores r under (org, r.ID) and moves the head of org to hash, both or neither.
  // It fails, storing nothing, when the head is no longer r.PrevReceiptHash (the genesis value
  // standing for no head) or when the store cannot write. The default checks the head and then
  // calls PutReceipt and SetHead, which is atomic enough under the caller's lock for a store
  // whose writes cannot fail.
  virtual base::Status AppendReceipt(std::string_view org, const protocol::Receipt& r,
                                     std::string_view hash);
};

// MemReceiptStore keeps receipts in memory under the key org + NUL + id; its content is lost
// when the process ends, so every start begins each chain again at the genesis value.
// Thread safety: one read-write lock; a caller holding a lock of its own takes that first.
class MemReceiptStore final : public ReceiptStore {
 public:
  base::Lookup<protocol::Receipt> GetReceipt(std::string_view org, std::string_view id) override;
  base::Lookup<std::string> Head(std::string_view org) override;
  base::Answer<std::vector<protocol::Receipt>> ListReceipts(std::string_view org) override;
  base::Answer<size_t> CountReceipts(std::string_view org) override;
  base::Status PutReceipt(std::string_view org, std::string_view id,
                          const protocol::Receipt& r) override;
  base::Status SetHead(std::string_view org, std::string_view hash) override;
  // AppendReceipt checks the head, stores r and moves the head under one write lock.
  base::Status AppendReceipt(std::string_view org, const protocol::Receipt& r,
                             std::string_view hash) override;

 private:
  void PutLocked(std::string_view org, std::string_view id, const protocol::Receipt& r)
      REQUIRES(mu_);

  base::RWMutex mu_;
  // State below is protected by mu_.
  std::unordered_map<std::string, protocol::Receipt> recs_ GUARDED_BY(mu_);
  // The receipts of each organisation in first-insert order, so listing one organisation does
  // not walk the receipts of all the others. The pointers are into recs_, whose elements keep
  // their address: nothing is ever erased, and a replaced receipt is assigned in place.
  std::unordered_map<std::string, std::vector<const protocol::Receipt*>> order_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> head_ GUARDED_BY(mu_);
};

// NewMemReceiptStore returns an empty in-memory receipt store.
std::shared_ptr<ReceiptStore> NewMemReceiptStore();

}  // namespace vellicor::gateway
