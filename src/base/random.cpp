/*
 * Reads bytes from OpenSSL's random generator and returns them, or an error text carrying
 * OpenSSL's reason. RandomHex calls RandomBytes, hex-encodes the bytes and passes any failure
 * through unchanged.
 */
#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/encoding.h"

namespace vellicor::base {

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // A request for zero bytes skips the call and succeeds with an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::unexpected("secure random source failed: " +
                           std::string(ERR_reason_error_string(ERR_get_error()) ?: "unknown"));
  }
  return out;
}

base::Result<std::string> RandomHex(size_t n) {
  auto b = RandomBytes(n);
  if (!b) return std::unexpected(b.error());
  return HexEncode(*b);
}

}  // namespace vellicor::base
