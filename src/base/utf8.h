#pragma once

// UTF-8 decoding: the one decoder of the system (JSON writing and reading, quoting, the policy
// bundle parser and glob matcher, upstream text), and Unicode white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace vellicor::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Rune is one decoded code point and the bytes it took.
struct Rune {
  char32_t value;
  size_t width;  // bytes consumed, at least 1

  // Invalid reports a byte that does not begin a valid sequence (a genuine U+FFFD is three
  // bytes wide).
  bool Invalid() const { return value == kRuneError && width == 1; }
};

// DecodeRune reads the code point at the start of s (s must not be empty). A byte that does not
// begin a valid, shortest-form sequence of a scalar value (overlong forms, surrogates and values
// past U+10FFFF are invalid) reads as U+FFFD with width 1.
Rune DecodeRune(std::string_view s);

// DecodeUnicodeEscape reads the JSON escape \uXXXX (hex digits of either case) at the start of
// s and, when it is a high surrogate followed by the escape of a low one, that one too: the code
// point and the bytes taken (6, or 12 for a pair). A surrogate outside a pair reads as U+FFFD
// with width 6. Width 0 when s does not begin with such an escape.
Rune DecodeUnicodeEscape(std::string_view s);

// AppendRune writes the scalar value r in UTF-8.
void AppendRune(char32_t r, std::string* out);

// ValidUTF8 reports whether s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// IsSpace reports whether r is Unicode white space (the characters of the White_Space property:
// tab, line feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// TrimSpace drops leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace vellicor::base
