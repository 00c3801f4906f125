#include "base/quote.h"

#include <cstdint>

#include "base/utf8.h"

namespace vellicor::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  uint32_t lo, hi;
};

// Non-ASCII runes that are not printable: controls, format characters, spaces other than
// U+0020, line and paragraph separators, private use, noncharacters, and the unassigned
// planes 4-13 and plane 14 outside its variation selectors. Other unassigned code points are
// treated as printable; no Unicode tables are carried for them.
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x40000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool IsPrint(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The last two code points of every plane are noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const Range& range : kNonPrintable) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

void AppendHex(std::string* out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHex[(v >> shift) & 15]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const Rune rune = DecodeRune(s.substr(i));
    const size_t len = rune.width;
    const uint32_t r = rune.value;
    if (rune.Invalid()) {
      out.append("\\x");
      AppendHex(&out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.data() + i, len);
    } else {
      switch (r) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out.append("\\x");
            AppendHex(&out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            AppendHex(&out, r, 4);
          } else {
            out.append("\\U");
            AppendHex(&out, r, 8);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace vellicor::base
