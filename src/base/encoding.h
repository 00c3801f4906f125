#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vellicor::base {

// HexValue returns the value of one hexadecimal digit of either case, or -1.
int HexValue(char c);
// HexEncode writes lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
// HexDecode reads hexadecimal of either case; an odd length or a non-hex digit is an error.
base::Result<std::string> HexDecode(std::string_view hex);

// Base64Encode writes standard base64 with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Base64Decode reads standard base64 with padding; anything else is an error.
base::Result<std::string> Base64Decode(std::string_view text);

// Base64URLEncode writes URL-safe base64 without padding.
std::string Base64URLEncode(std::string_view bytes);
// Base64URLDecode reads URL-safe base64 without padding.
base::Result<std::string> Base64URLDecode(std::string_view text);

// Sha256 returns the 32 raw bytes of the SHA-256 of data.
std::string Sha256(std::string_view data);
// Sha256Hex returns the SHA-256 of data as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);
// HmacSha256 returns the 32 raw bytes of HMAC-SHA-256(key, data).
std::string HmacSha256(std::string_view key, std::string_view data);
// ConstantTimeEqual compares two byte strings without leaking where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vellicor::base
