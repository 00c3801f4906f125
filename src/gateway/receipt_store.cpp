/*
 * Implements the receipt store's shared default paths and an in-memory store. The in-memory store
 * keeps receipts by organisation-qualified key in recs_, each organisation's first-insert order as
 * pointers into recs_ in order_, and chain heads in head_, all under mu_. Reads take the reader
 * lock and writes the writer lock. Its AppendReceipt checks the head, stores the receipt and moves
 * the head under one writer lock.
 */
#include "gateway/receipt_store.h"

#include "base/org_map.h"
#include "protocol/hash.h"

namespace vellicor::gateway {

base::Status ReceiptStore::AppendReceipt(std::string_view org, const protocol::Receipt& r,
                                         std::string_view hash) {
  auto head = Head(org);
  if (!head) return std::unexpected(head.error());
  // A missing head counts as the genesis value, so an organisation's first receipt must name
  // kGenesisHash as its predecessor.
  std::string_view current = *head ? std::string_view(**head) : protocol::kGenesisHash;
  // This text equals kChainHeadMoved, which the gateway compares against when it decides whether
  // to relink and retry.
  if (current != r.PrevReceiptHash) return std::unexpected("chain head moved");
  if (auto st = PutReceipt(org, r.ID, r); !st) return st;
  return SetHead(org, hash);
}

base::Lookup<protocol::Receipt> MemReceiptStore::GetReceipt(std::string_view org,
                                                            std::string_view id) {
  base::ReaderLock lock(&mu_);
  auto it = recs_.find(base::OrgKey(org, id));
  if (it == recs_.end()) return std::optional<protocol::Receipt>();
  return it->second;
}

base::Lookup<std::string> MemReceiptStore::Head(std::string_view org) {
  base::ReaderLock lock(&mu_);
  auto it = head_.find(std::string(org));
  if (it == head_.end()) return std::optional<std::string>();
  return it->second;
}

base::Answer<std::vector<protocol::Receipt>> MemReceiptStore::ListReceipts(std::string_view org) {
  base::ReaderLock lock(&mu_);
  std::vector<protocol::Receipt> out;
  auto list = order_.find(std::string(org));
  if (list == order_.end()) return out;
  out.reserve(list->second.size());
  for (const protocol::Receipt* r : list->second) out.push_back(*r);
  return out;
}

base::Answer<size_t> ReceiptStore::CountReceipts(std::string_view org) {
  auto list = ListReceipts(org);
  if (!list) return std::unexpected(list.error());
  return list->size();
}

base::Answer<size_t> MemReceiptStore::CountReceipts(std::string_view org) {
  base::ReaderLock lock(&mu_);
  auto list = order_.find(std::string(org));
  // Reads the size of the order list instead of copying every receipt, as the base-class default
  // does.
  return list == order_.end() ? 0 : list->second.size();
}

void MemReceiptStore::PutLocked(std::string_view org, std::string_view id,
                                const protocol::Receipt& r) {
  auto [it, inserted] = recs_.insert_or_assign(base::OrgKey(org, id), r);
  // Only a new key extends the order, so a replaced receipt keeps its place. Pointers to
  // unordered_map elements stay valid across rehashing.
  if (inserted) order_[std::string(org)].push_back(&it->second);
}

base::Status MemReceiptStore::PutReceipt(std::string_view org, std::string_view id,
                                         const protocol::Receipt& r) {
  base::WriterLock lock(&mu_);
  PutLocked(org, id, r);
  return {};
}

base::Status MemReceiptStore::SetHead(std::string_view org, std::string_view hash) {
  base::WriterLock lock(&mu_);
  head_.insert_or_assign(std::string(org), std::string(hash));
  return {};
}

base::Status MemReceiptStore::AppendReceipt(std::string_view org, const protocol::Receipt& r,
                                            std::string_view hash) {
  base::WriterLock lock(&mu_);
  auto head = head_.find(std::string(org));
  std::string_view current =
      head == head_.end() ? protocol::kGenesisHash : std::string_view(head->second);
  if (current != r.PrevReceiptHash) return std::unexpected("chain head moved");
  PutLocked(org, r.ID, r);
  // The iterator from the find above is still valid here, because PutLocked changes only recs_ and
  // order_.
  if (head == head_.end()) {
    head_.emplace(std::string(org), std::string(hash));
  } else {
    head->second.assign(hash);
  }
  return {};
}

std::shared_ptr<ReceiptStore> NewMemReceiptStore() { return std::make_shared<MemReceiptStore>(); }

}  // namespace vellicor::gateway
