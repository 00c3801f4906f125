#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"

namespace vellicor::identity {

// VerifiedSecretCache remembers which presented secrets have already been verified against which
// stored bcrypt hash, so a secret presented again against the same stored hash needs no second
// bcrypt comparison.
//
// An entry is keyed by HMAC-SHA-256 of the secret under a random key drawn once per cache (the
// secret itself is never held) and holds the exact stored hash the secret was verified against.
// A hit requires the hash the caller just read from its store to equal that hash byte for byte,
// so a rotated, replaced or removed hash is compared by bcrypt again, and revocation or expiry,
// which the caller learns from the store, act on the very next request. Only successes are
// remembered. The cache holds at most capacity entries and forgets the least recently used.
// When the random source fails at construction the cache stays empty and every check runs bcrypt.
//
// Thread safety: every operation may run concurrently. Entries are spread over shards by their
// key, each shard with a lock of its own that is held only for the map and list update.
class VerifiedSecretCache {
 public:
  static constexpr size_t kDefaultCapacity = 100000;

  explicit VerifiedSecretCache(size_t capacity = kDefaultCapacity);
  ~VerifiedSecretCache();
  VerifiedSecretCache(const VerifiedSecretCache&) = delete;
  VerifiedSecretCache& operator=(const VerifiedSecretCache&) = delete;

  // Check is true exactly when CheckSecret(secret, hash) is: from the cache when secret was
  // verified against this very hash before, else by bcrypt, remembering a success.
  bool Check(std::string_view secret, std::string_view hash);

  // Verified is true when secret has been verified against exactly this hash and is still held.
  bool Verified(std::string_view secret, std::string_view hash);

  // Remember records that secret was verified against hash (the caller has compared them).
  void Remember(std::string_view secret, std::string_view hash);

  // Size returns the number of entries held.
  size_t Size() const;

 private:
  struct Shard;
  std::string Key(std::string_view secret) const;
  Shard& ShardFor(std::string_view key) const;

  std::string hmac_key_;  // empty when the random source failed: nothing is ever cached
  size_t shard_capacity_;
  std::unique_ptr<Shard[]> shards_;
  size_t shard_count_;
};

// ProcessSecretCache is the cache that authentication uses, one per process.
VerifiedSecretCache& ProcessSecretCache();

}  // namespace vellicor::identity
