#pragma once

// UTF-8 decoding shared by the bundle parser (white-space trimming) and the glob matcher.

#include <cstddef>
#include <string_view>

namespace vellicor::policy::internal {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  size_t width;  // bytes consumed, at least 1
};

// DecodeRune reads the code point at the start of s (s must not be empty). A byte that does not
// begin a valid, shortest-form sequence of a scalar value reads as U+FFFD with width 1.
Rune DecodeRune(std::string_view s);

// ValidUTF8 reports whether s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// IsSpace reports whether r is Unicode white space (the characters of the White_Space property:
// tab, line feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// TrimSpace drops leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace vellicor::policy::internal
