#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace vellicor::gateway {

// LinkSignature is a signature over a receipt's link hash and the id of the key that made it.
struct LinkSignature {
  std::string Signature;  // hex
  std::string KeyID;
};

// Signer signs receipt link hashes. Sign receives the link as 64 hex digits and returns the
// signature with its key id, or the reason it cannot sign. The gateway calls Sign while holding
// its own lock, so an implementation must not call back into the gateway. Implementations must
// be safe for concurrent use.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual base::Result<LinkSignature> Sign(std::string_view link_hex) = 0;
};

}  // namespace vellicor::gateway
