/*
 * Caches successful bcrypt checks of secrets, keyed by an HMAC of the secret and holding the
 * stored hash each was verified against. Check asks Verified first, runs CheckSecret on a miss,
 * and records a success with Remember. Key derives the HMAC, ShardFor picks a shard by the HMAC's
 * first byte, and each shard's mutex guards an LRU list and an index of views into it.
 */
#include "identity/verified_secret_cache.h"

#include "base/encoding.h"
#include "base/random.h"
#include "identity/secrets.h"

namespace vellicor::identity {

struct VerifiedSecretCache::Shard {
  struct Entry {
    std::string key;
    std::string hash;
  };
  // Mutable so that the const Size can lock it.
  mutable base::Mutex mu;
  // State below is protected by mu. lru runs from most to least recently used; index points
  // into it by key.
  std::list<Entry> lru GUARDED_BY(mu);
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index GUARDED_BY(mu);
};

namespace {

// Small caches keep one shard so that the least recently used entry overall is the one dropped;
// large ones spread over shards so that concurrent requests rarely share a lock.
constexpr size_t kShards = 16;
constexpr size_t kMinShardedCapacity = 1024;

}  // namespace

VerifiedSecretCache::VerifiedSecretCache(size_t capacity)
    : shard_count_(capacity >= kMinShardedCapacity ? kShards : 1) {
  // Rounded up: a capacity of 100000 gives 16 shards of 6250 entries each.
  shard_capacity_ = (capacity + shard_count_ - 1) / shard_count_;
  shards_ = std::make_unique<Shard[]>(shard_count_);
  // With capacity zero or a failed random source, hmac_key_ stays empty, which makes Verified
  // return false and Remember do nothing.
  if (auto key = base::RandomBytes(32); key && capacity > 0) hmac_key_ = std::move(*key);
}

VerifiedSecretCache::~VerifiedSecretCache() = default;

std::string VerifiedSecretCache::Key(std::string_view secret) const {
  return base::HmacSha256(hmac_key_, secret);
}

VerifiedSecretCache::Shard& VerifiedSecretCache::ShardFor(std::string_view key) const {
  return shards_[static_cast<unsigned char>(key[0]) % shard_count_];
}

bool VerifiedSecretCache::Verified(std::string_view secret, std::string_view hash) {
  if (hmac_key_.empty()) return false;
  std::string key = Key(secret);
  Shard& sh = ShardFor(key);
  base::MutexLock lock(&sh.mu);
  auto it = sh.index.find(key);
  if (it == sh.index.end() || !base::ConstantTimeEqual(it->second->hash, hash)) return false;
  // splice moves the node to the front without invalidating it, so the index iterator and the
  // string_view key stay valid.
  sh.lru.splice(sh.lru.begin(), sh.lru, it->second);
  return true;
}

void VerifiedSecretCache::Remember(std::string_view secret, std::string_view hash) {
  if (hmac_key_.empty()) return;
  std::string key = Key(secret);
  Shard& sh = ShardFor(key);
  base::MutexLock lock(&sh.mu);
  if (auto it = sh.index.find(key); it != sh.index.end()) {
    it->second->hash.assign(hash);
    sh.lru.splice(sh.lru.begin(), sh.lru, it->second);
    return;
  }
  if (sh.lru.size() >= shard_capacity_) {
    // The index entry is erased before pop_back because its key is a view into the string owned by
    // the list node being dropped.
    sh.index.erase(sh.lru.back().key);
    sh.lru.pop_back();
  }
  sh.lru.push_front({std::move(key), std::string(hash)});
  // Indexed only after the push, so the view refers to the key stored in the list node rather than
  // the moved-from local.
  sh.index.emplace(sh.lru.front().key, sh.lru.begin());
}

bool VerifiedSecretCache::Check(std::string_view secret, std::string_view hash) {
  if (Verified(secret, hash)) return true;
  // No lock is held across bcrypt, so two concurrent misses may both verify; the second Remember
  // finds the first's entry and updates it.
  if (!CheckSecret(secret, hash)) return false;
  Remember(secret, hash);
  return true;
}

size_t VerifiedSecretCache::Size() const {
  size_t n = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    base::MutexLock lock(&shards_[i].mu);
    n += shards_[i].lru.size();
  }
  return n;
}

VerifiedSecretCache& ProcessSecretCache() {
  static VerifiedSecretCache* cache = new VerifiedSecretCache();
  return *cache;
}

}  // namespace vellicor::identity
