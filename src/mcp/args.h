#pragma once

// Treatment of a tool call's arguments: which member names hold secrets, the redacted copy that
// decisions, approvals and receipts carry, the walk that tests text arguments against the
// policy's deny floor, and the detail kept of an upstream's answer: cut, and with the secret
// argument values it repeats redacted.
//
// Every function here is pure and thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "policy/bundle.h"
#include "protocol/json.h"

namespace vellicor::mcp {

// The text that stands in for a redacted value.
inline constexpr std::string_view kRedacted = "[redacted]";

// SecretKey reports whether a member name names a secret: its Unicode lower-case form contains
// "token", "secret", "password", "api_key", "apikey", "authorization", "private_key" or
// "credential".
bool SecretKey(std::string_view name);

// RedactArgs returns a copy of args in which every member with a secret name holds "[redacted]"
// whatever its value was; objects and lists are copied the same way at any depth. A value that
// is not an object (absent arguments included) gives an empty object.
protocol::Json RedactArgs(const protocol::Json& args);

// DetailForm is how a text given to RedactDetail is written: plain text (an error's message),
// or a JSON value as the upstream wrote it (a tool's result).
enum class DetailForm { kText, kJSON };

// RedactDetail returns Truncate(text, n) with every secret value of args replaced by
// "[redacted]" before the cut, so that a value straddling the cut leaves nothing. The secret
// values are the non-empty texts that RedactArgs hides: the text value of every secret-named
// member at any depth and inside lists, and every text inside such a member's value when that
// value is an object or a list, member names included.
//
// A kJSON text is searched in the decoded form of each of its strings (member names included),
// whatever escapes the writer used (\" \\ \u00e9 \uD83D\uDE00, either hex case), and in the
// bytes of each number and literal; the bytes a value stands on, escapes included, give way to
// "[redacted]" and everything else is kept as written. A kText text is searched as it stands.
// Where values overlap (one inside another, or one running into the next), a single mark
// replaces all of them, so no piece of any is kept; a value that begins where another ends gets
// a mark of its own. The marks are never searched. A text that holds no value comes back
// exactly as Truncate gives it.
//
// Only as much of text is decoded and searched as the kept bytes need, with one longest value's
// length of look-ahead (finding where a number or literal ends may read on through it): memory
// is linear in the bytes kept and the secret values, and time in those plus at most one plain
// pass over text, whatever its length.
std::string RedactDetail(std::string_view text, DetailForm form, const protocol::Json& args,
                         size_t n);

// ArgHitsDeny walks args (objects and lists, at any depth, secret members included) and tests
// every text value and every member name against the bundle's deny floor (DeniedByPaths, so a
// file URI is also tested as the path it names); the first match ends the walk. It answers
// where that text or member stands, member names joined with "." and list elements named "[i]"
// ("opts.files[2]", "files..env" for a member named ".env"), or nothing when nothing matches (or
// args is not an object). The walk depth is bounded by the JSON reader's own nesting limit.
std::optional<std::string> ArgHitsDeny(const policy::Bundle& b, const protocol::Json& args);

// Truncate returns s unchanged when it is at most n bytes long; otherwise its longest prefix of
// at most n bytes that does not end inside a UTF-8 character, followed by "…".
std::string Truncate(std::string_view s, size_t n);

}  // namespace vellicor::mcp
