#pragma once

// Pure Ed25519 (RFC 8032) over raw key bytes, for the keystore and for attestation envelopes.
// All functions are stateless and safe to call from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vellicor::provenance {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
// A private key is the 32-byte seed followed by the 32-byte public key.
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

// Ed25519KeyPair holds raw key bytes: Public is 32 bytes, Private 64 (seed then public key).
struct Ed25519KeyPair {
  std::string Public;
  std::string Private;
};

// GenerateEd25519 draws a seed from the secure random source and derives the pair; a failure of
// the source or of the derivation is returned.
base::Result<Ed25519KeyPair> GenerateEd25519();

// Ed25519FromSeed derives the pair of a 32-byte seed; any other length is refused.
base::Result<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed);

// Ed25519Sign signs message with a 64-byte private key (only its seed is used) and returns the
// 64 signature bytes. A key of another length is refused.
base::Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message);

// Ed25519Signer holds one private key prepared for signing, so repeated signatures skip
// re-deriving the key from its seed. Sign may be called from several threads at once.
class Ed25519Signer {
 public:
  // Create prepares a 64-byte private key (only its seed is used); a key of another length is
  // refused.
  static base::Result<Ed25519Signer> Create(std::string_view private_key);
  // Sign returns the 64 signature bytes of message.
  base::Result<std::string> Sign(std::string_view message) const;

 private:
  struct Handle;
  explicit Ed25519Signer(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  std::shared_ptr<Handle> h_;
};

// Ed25519Verify reports whether signature is a valid signature of message under the 32-byte
// public key. Wrong lengths of key or signature are simply not valid.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

}  // namespace vellicor::provenance
