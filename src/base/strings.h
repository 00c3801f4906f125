#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace vellicor::base {

// EqualFoldASCII reports whether a and b are equal when ASCII letters are compared without regard
// to case; other bytes must match exactly.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// LowerASCII returns s with the ASCII letters A-Z lower-cased; other bytes are kept as they are.
inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// OneLine folds a multi-line message onto one line: each line feed, with the white space after
// it, becomes one blank (none at the end). Library messages such as libpq's carry hint lines
// ("\tIs the server running ...?") that would otherwise break a line-oriented log or report.
inline std::string OneLine(std::string_view msg) {
  std::string out;
  for (size_t i = 0; i < msg.size(); ++i) {
    if (msg[i] != '\n') {
      out += msg[i];
      continue;
    }
    while (i + 1 < msg.size() && std::isspace(static_cast<unsigned char>(msg[i + 1]))) ++i;
    if (i + 1 < msg.size()) out += ' ';
  }
  return out;
}

}  // namespace vellicor::base
