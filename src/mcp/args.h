#pragma once

// Treatment of a tool call's arguments: which member names hold secrets, the redacted copy that
// decisions, approvals and receipts carry, the walk that tests text arguments against the
// policy's deny floor, and the cut of a text to a byte limit.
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
