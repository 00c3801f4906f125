#pragma once

#include <memory>

#include "gateway/signer.h"
#include "provenance/store.h"

namespace vellicor::gateway {

// KeystoreSigner signs receipt links with the live primary key of a signing keystore
// (Ed25519 over the 32 bytes the link's hex digits encode). The keystore's refusals ("no live
// primary key", ...) are passed through as the signer's error text. Thread-safe: the keystore
// takes its own lock inside Sign.
class KeystoreSigner final : public Signer {
 public:
  explicit KeystoreSigner(std::shared_ptr<provenance::Store> keys) : keys_(std::move(keys)) {}
  base::Result<LinkSignature> Sign(std::string_view link_hex) override;

 private:
  const std::shared_ptr<provenance::Store> keys_;
};

}  // namespace vellicor::gateway
