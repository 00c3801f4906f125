/*
 * Converts bytes to and from hexadecimal and base64, and wraps OpenSSL's SHA-256, HMAC-SHA-256 and
 * constant-time comparison. Both base64 forms share one encoder and one decoder that differ only
 * in the 64-character alphabet and whether "=" padding is written and required. The public
 * wrappers pick that pair. Decoding builds its reverse table on each call, so no state is shared
 * between calls.
 */
#include "base/encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace vellicor::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Reserving (n + 2) / 3 * 4 rounds up to whole 4-character groups; 5 bytes give 8, the padded
  // length and so enough when unpadded.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form one 24-bit value, cut into four 6-bit indexes from the high bits down.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  // One leftover byte carries 12 bits, so two characters: 0x4D gives indexes 19 and 16, "TQ", then
  // "==" when padded.
  if (rest == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

base::Result<std::string> Decode64(std::string_view in, const char* alphabet, bool pad) {
  int table[256];
  for (int& t : table) t = -1;
  // Every byte outside the alphabet maps to -1; "=" is in neither alphabet, so a "=" left after
  // stripping is refused as an illegal byte.
  for (int k = 0; k < 64; k++) table[uint8_t(alphabet[k])] = k;
  size_t n = in.size();
  size_t padding = 0;
  if (pad) {
    if (n % 4 != 0) return std::unexpected("illegal base64 data: bad length");
    // At most two trailing "=" are stripped, after the length check on the whole text; "TQ=="
    // leaves n = 2.
    while (padding < 2 && n > 0 && in[n - 1] == '=') {
      n--;
      padding++;
    }
  } else if (n % 4 == 1) {
    return std::unexpected("illegal base64 data: bad length");
  }
  std::string out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  // bits counts the low bits of acc not yet emitted (0, 6, 4 or 2 after each step), so only its
  // low 14 bits are ever read and older bits shifted out of the 32 do no harm.
  for (size_t i = 0; i < n; i++) {
    int v = table[uint8_t(in[i])];
    if (v < 0) return std::unexpected("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, as strict decoders require.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "TR" yields the same byte 0x4D as "TQ", but its leftover four bits are 0001, so it is
    // refused.
    return std::unexpected("illegal base64 data: trailing bits");
  }
  return out;
}

}  // namespace

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, so 0xAB becomes "ab".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

base::Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::unexpected("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected("encoding/hex: invalid byte");
    // "aF" gives hi 10 and lo 15, byte 0xAF.
    out.push_back(char(hi << 4 | lo));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Encode64(bytes, kStd, true); }
base::Result<std::string> Base64Decode(std::string_view text) { return Decode64(text, kStd, true); }
std::string Base64URLEncode(std::string_view bytes) { return Encode64(bytes, kURL, false); }
base::Result<std::string> Base64URLDecode(std::string_view text) {
  return Decode64(text, kURL, false);
}

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC takes the key length as an int and sets len to the digest size, 32 for SHA-256.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only the length can show through timing; CRYPTO_memcmp reads every byte whatever the position
  // of the first difference.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vellicor::base
