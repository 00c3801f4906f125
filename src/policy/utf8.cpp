/*
 * Decodes UTF-8 through base::DecodeRune, turning a failed decode into U+FFFD of width 1, and
 * builds validation and white-space trimming on that. ValidUTF8 and TrimSpace walk the text rune
 * by rune, so an invalid byte moves them on one byte.
 */
#include "policy/utf8.h"

#include "base/utf8.h"

namespace vellicor::policy::internal {

Rune DecodeRune(std::string_view s) {
  uint32_t r = 0;
  const size_t n = base::DecodeRune(s, 0, &r);
  if (n == 0) return {kRuneError, 1};
  return {static_cast<char32_t>(r), n};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // A genuine U+FFFD is three bytes wide; width 1 marks an invalid byte.
    if (r.value == kRuneError && r.width == 1) return false;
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
  // begin stays s.size() until a non-space rune is seen; end is the byte after the last one, so "
  // ab " gives begin 2, end 4.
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
  // Empty or all-space input leaves begin >= end and yields an empty view.
  if (begin >= end) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

}  // namespace vellicor::policy::internal
