/*
 * Adapts a provenance keystore to the Signer interface, repacking its signature and key id as a
 * link signature.
 */
#include "gateway/keystore_signer.h"

namespace vellicor::gateway {

base::Result<LinkSignature> KeystoreSigner::Sign(std::string_view link_hex) {
  if (!keys_) return std::unexpected("no keystore");
  auto sig = keys_->Sign(link_hex);
  if (!sig) return std::unexpected(sig.error());
  return LinkSignature{std::move(sig->Signature), std::move(sig->KeyID)};
}

}  // namespace vellicor::gateway
