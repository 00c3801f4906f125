#include "base/utf8.h"

namespace vellicor::base {

size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) {
    if (left < 2 || (cont(1) & 0xC0) != 0x80) return 0;
    *rune = ((b0 & 0x1Fu) << 6) | (cont(1) & 0x3Fu);
    return 2;
  }
  if (b0 < 0xF0) {
    if (left < 3) return 0;
    const unsigned char b1 = cont(1);
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || (cont(2) & 0xC0) != 0x80) return 0;
    *rune = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (cont(2) & 0x3Fu);
    return 3;
  }
  if (b0 < 0xF5) {
    if (left < 4) return 0;
    const unsigned char b1 = cont(1);
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || (cont(2) & 0xC0) != 0x80 || (cont(3) & 0xC0) != 0x80) return 0;
    *rune =
        ((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((cont(2) & 0x3Fu) << 6) | (cont(3) & 0x3Fu);
    return 4;
  }
  return 0;
}

}  // namespace vellicor::base
