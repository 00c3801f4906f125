#pragma once

// Identifiers, digests, timestamps and SPIFFE ids of the wire records.
//
// An identifier is one of twelve typed prefixes (trailing underscore included) followed by 8 to 64
// characters from A-Z a-z 0-9 _ -; identifiers are case-sensitive. The checks below are pure and
// their tables are fixed at compile time, so every function may be called from any thread.

#include <array>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/time.h"

namespace vellicor::protocol {

inline constexpr std::string_view PrefixOrganization = "org_";
inline constexpr std::string_view PrefixPrincipal = "prin_";
inline constexpr std::string_view PrefixAgent = "agent_";
inline constexpr std::string_view PrefixSession = "sess_";
inline constexpr std::string_view PrefixTask = "task_";
inline constexpr std::string_view PrefixDelegation = "dlg_";
inline constexpr std::string_view PrefixAction = "act_";
inline constexpr std::string_view PrefixPolicy = "pol_";
inline constexpr std::string_view PrefixApproval = "appr_";
inline constexpr std::string_view PrefixCredential = "cred_";
inline constexpr std::string_view PrefixEvidence = "ev_";
inline constexpr std::string_view PrefixReceipt = "rcpt_";

// The twelve known prefixes.
inline constexpr std::array<std::string_view, 12> kIDPrefixes = {
    PrefixOrganization, PrefixPrincipal,  PrefixAgent,    PrefixSession,
    PrefixTask,         PrefixDelegation, PrefixAction,   PrefixPolicy,
    PrefixApproval,     PrefixCredential, PrefixEvidence, PrefixReceipt};

// Substrings that mark credential material pasted where an identifier belongs, tested in this
// order, case-sensitively.
inline constexpr std::array<std::string_view, 7> kSecretHints = {
    "sk-", "AKIA", "BEGIN PRIVATE KEY", "BEGIN RSA PRIVATE KEY", "ghp_", "gho_", "xoxb-"};

// NewID mints prefix + 24 lower-case hex digits (12 secure random bytes). It fails only when
// the random source fails, with that source's reason. The prefix is not checked.
base::Result<std::string> NewID(std::string_view prefix);

// CheckID accepts v when it is a well-formed identifier of the given prefix. Refusals, in order:
//   unknown id prefix %q                             (prefix outside the twelve)
//   invalid id %q: must match <prefix> + 8-64 chars  (v does not match; empty v included)
//   id %q appears to contain secret material         (v contains a kSecretHints entry)
base::Status CheckID(std::string_view prefix, std::string_view v);

// CheckAgentOrPrincipal accepts an agent_ or a prin_ identifier; otherwise
// "invalid parent %q: must be agent_ or prin_ id".
base::Status CheckAgentOrPrincipal(std::string_view v);

// CheckVersion accepts exactly "vellicor/v0"; otherwise "unsupported schema_version %q".
base::Status CheckVersion(std::string_view v);

// ParseTimestamp reads an RFC 3339 date-time by base::ParseRFC3339: YYYY-MM-DD, upper-case
// "T", hh:mm:ss, an optional fraction ("." and one or more digits; digits past nanoseconds are
// ignored), then upper-case "Z" or +hh:mm / -hh:mm, nothing after. Calendar ranges are checked
// (leap years, no leap second). The offset is kept. Refusal: "invalid timestamp %q: must be
// RFC3339".
base::Result<base::Time> ParseTimestamp(std::string_view v);

// CheckTime accepts what ParseTimestamp reads, with the same refusal.
base::Status CheckTime(std::string_view v);

// IsHex64 is true for exactly 64 lower-case hex digits (a SHA-256 digest).
bool IsHex64(std::string_view v);

// IsUUID is true for 8-4-4-4-12 hex digits of either case; version and variant are not checked.
bool IsUUID(std::string_view v);

// SpiffeParts are the four parts of spiffe://<Trust>/<Org>/<Kind>/<ID>.
struct SpiffeParts {
  std::string Trust;
  std::string Org;
  std::string Kind;
  std::string ID;

  friend bool operator==(const SpiffeParts&, const SpiffeParts&) = default;
};

// ParseSpiffeID splits a SPIFFE id whose four parts are non-empty runs of A-Z a-z 0-9 . _ -
// and whose kind is "agent", "session", "task" or "delegation". Refusal: "invalid spiffe id %q".
base::Result<SpiffeParts> ParseSpiffeID(std::string_view s);

// SpiffeID builds "spiffe://" + trust + "/" + org + "/" + kind + "/" + id without checks.
std::string SpiffeID(std::string_view trust, std::string_view org, std::string_view kind,
                     std::string_view id);

}  // namespace vellicor::protocol
