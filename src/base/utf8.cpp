#include "base/utf8.h"

#include <cstdint>

#include "base/encoding.h"

namespace vellicor::base {

namespace {

// Hex4 returns the value of the four hexadecimal digits at s[i], or -1.
int Hex4(std::string_view s, size_t i) {
  // Testing i > size first keeps size - i from wrapping; fewer than four bytes left returns -1.
  if (i > s.size() || s.size() - i < 4) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = HexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  constexpr Rune kInvalid{kRuneError, 1};
  // s must not be empty, because s[0] is read before any size check.
  const auto b0 = static_cast<unsigned char>(s[0]);
  const size_t left = s.size();
  auto cont = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (b0 < 0x80) {
    return {static_cast<char32_t>(b0), 1};
  }
  // Bytes 0x80-0xBF are continuation bytes and 0xC0-0xC1 could only start an overlong two-byte
  // form, so none of them is accepted as a lead byte.
  if (b0 < 0xC2) return kInvalid;
  if (b0 < 0xE0) {
    if (left < 2 || (cont(1) & 0xC0) != 0x80) return kInvalid;
    // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    return {static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (cont(1) & 0x3Fu)), 2};
  }
  if (b0 < 0xF0) {
    if (left < 3) return kInvalid;
    const unsigned char b1 = cont(1);
    // Narrowing the second byte's range rejects overlong forms after E0 and the surrogates
    // U+D800-U+DFFF after ED.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || (cont(2) & 0xC0) != 0x80) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (cont(2) & 0x3Fu)),
            3};
  }
  if (b0 < 0xF5) {
    if (left < 4) return kInvalid;
    const unsigned char b1 = cont(1);
    // After F0 the second byte must be at least 0x90, which rules out overlong forms. After F4 it
    // must be at most 0x8F, which keeps the result at or below U+10FFFF. Lead bytes F5 and up fall
    // through to invalid.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || (cont(2) & 0xC0) != 0x80 || (cont(3) & 0xC0) != 0x80) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) |
                                  ((cont(2) & 0x3Fu) << 6) | (cont(3) & 0x3Fu)),
            4};
  }
  return kInvalid;
}

Rune DecodeUnicodeEscape(std::string_view s) {
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'u') return {kRuneError, 0};
  const int u = Hex4(s, 2);
  if (u < 0) return {kRuneError, 0};
  if (u >= 0xD800 && u <= 0xDBFF) {
    const int lo = s.size() > 7 && s[6] == '\\' && s[7] == 'u' ? Hex4(s, 8) : -1;
    if (lo >= 0xDC00 && lo <= 0xDFFF) {
      return {static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)), 12};
    }
    return {kRuneError, 6};
  }
  if (u >= 0xDC00 && u <= 0xDFFF) return {kRuneError, 6};
  return {static_cast<char32_t>(u), 6};
}

void AppendRune(char32_t r, std::string* out) {
  const auto c = static_cast<uint32_t>(r);
  // The byte count follows the code point's range: one byte below 0x80, two below 0x800, three
  // below 0x10000, else four. For example, 0xE9 becomes C3 A9.
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | c >> 6));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | c >> 12));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | c >> 18));
    out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  // An empty string is valid; the walk stops at the first rune DecodeRune reports invalid.
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.Invalid()) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // begin = s.size() marks that no non-space rune has been seen yet; end tracks the end of the
  // last one, so trailing spaces fall outside.
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    if (!IsSpace(r.value)) {
      if (begin == s.size()) begin = i;
      end = i + r.width;
    }
    i += r.width;
  }
  // An empty or all-space input leaves begin >= end and yields an empty view at the start of s.
  if (begin >= end) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

}  // namespace vellicor::base
