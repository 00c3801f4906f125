#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vellicor::base {

// DecodeRune reads one UTF-8 sequence at s[i] (i < s.size()). It returns the sequence length, or
// 0 when the byte at i does not begin a valid shortest-form sequence of a scalar value (overlong
// forms, surrogates and values past U+10FFFF are invalid). *rune receives the code point of a
// valid sequence.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

}  // namespace vellicor::base
