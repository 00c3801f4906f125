#pragma once

#include <string>
#include <string_view>

namespace vellicor::base {

// Quote returns s as a double-quoted literal by the rules of Go's strconv.Quote (the %q verb):
// \a \b \f \n \r \t \v \\ \" escapes, other control characters and invalid bytes as \xNN,
// non-printable runes as \uNNNN or \UNNNNNNNN, printable runes unchanged.
std::string Quote(std::string_view s);

}  // namespace vellicor::base
