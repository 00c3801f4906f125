#pragma once

#include <string>
#include <string_view>

namespace vellicor::base {

// Quote returns s as a double-quoted literal by the rules of Go's strconv.Quote (the %q verb):
// \a \b \f \n \r \t \v \\ \" escapes, other control characters and invalid bytes as \xNN,
// non-printable runes as \uNNNN or \UNNNNNNNN, printable runes unchanged. Printable are ASCII
// 0x20-0x7E and every other valid rune except controls (U+0080-U+009F), format characters
// (U+00AD, U+200B-U+200F, U+202A-U+202E, U+2060-U+206F, U+FEFF, ...), spaces other than U+0020
// (U+00A0, U+2000-U+200A, U+3000, ...), U+2028, U+2029, private use, noncharacters and the
// unassigned planes 4-14 (except the variation selectors U+E0100-U+E01EF). Other unassigned code
// points count as printable. U+FFFD is printable; an invalid byte is written \xNN.
// Thread-safe.
std::string Quote(std::string_view s);

}  // namespace vellicor::base
