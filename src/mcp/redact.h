#pragma once

// The detail kept of an upstream's answer: cut, and with the secret argument values it repeats
// redacted.
//
// Every function here is pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/json.h"

namespace vellicor::mcp {

// DetailForm is how a text given to RedactDetail is written: plain text (an error's message),
// or a JSON value as the upstream wrote it (a tool's result).
enum class DetailForm { kText, kJSON };

// kMaxSearchedSecrets is the most bytes of secret values, each distinct value counted once,
// that a text is searched for; far more than any real secret (a PEM RSA-4096 key is about
// 3.2 KiB).
inline constexpr size_t kMaxSearchedSecrets = 64 << 10;

// RedactDetail returns Truncate(text, n) with every secret value of args replaced by
// "[redacted]" before the cut, so that a value straddling the cut leaves nothing. The secret
// values are the non-empty texts that RedactArgs hides: the text value of every secret-named
// member at any depth and inside lists, and every text inside such a member's value when that
// value is an object or a list, member names included.
//
// A kJSON text is searched in each of its strings (member names included) as the string reads
// after one, two, three and four rounds of reading escapes, so that a value is found in the
// string itself and in JSON text nested inside it to three levels, however each level escapes
// it. A round reads \" \\ \/ \b \f \n \r \t and \uXXXX in either hex case, surrogate pairs
// included (one outside a pair reads as U+FFFD); a backslash that begins no escape reads as
// itself. Numbers and literals are searched in their bytes as written. All the bytes a found
// value stands on, its escapes of every level included, give way to "[redacted]", and
// everything else is kept as written. A kText text is searched as it stands.
//
// Where found values overlap, in one round or in different ones (one inside another, or one
// running into the next), a single mark replaces all of them, so that no piece of any is kept;
// a value that begins where another ends gets a mark of its own. The marks are never searched.
// A text that holds no value comes back exactly as Truncate gives it.
//
// When the distinct secret values total more than kMaxSearchedSecrets bytes, the text is not
// searched and none of it is kept: the result is "[redacted]" alone, whatever the text. So it
// is for a text of more than UINT32_MAX bytes, which no upstream answer reaches.
//
// Only as much of text is read as the kept bytes need, with one longest value's length of
// look-ahead in each round: memory is linear in the bytes kept, the rounds and the secret
// values, and time in those plus one plain pass over what is read in each round.
std::string RedactDetail(std::string_view text, DetailForm form, const protocol::Json& args,
                         size_t n);

}  // namespace vellicor::mcp
