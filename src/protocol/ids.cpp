#include "protocol/ids.h"

#include <algorithm>

#include "base/quote.h"
#include "base/random.h"
#include "protocol/records.h"

namespace vellicor::protocol {
namespace {

// The matchers below are hand-written: they run on outside input, and each pattern is a fixed
// character class with bounded lengths, so a scan is exact and cannot blow up.

bool IsIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool IsSpiffeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

base::Result<std::string> NewID(std::string_view prefix) {
  // Twelve random bytes give the 24 hex digits of the tail, which sits inside CheckID's 8-64
  // length bound for every prefix.
  auto tail = base::RandomHex(12);
  if (!tail) return std::unexpected(tail.error());
  return std::string(prefix) + *tail;
}

base::Status CheckID(std::string_view prefix, std::string_view v) {
  if (std::find(kIDPrefixes.begin(), kIDPrefixes.end(), prefix) == kIDPrefixes.end()) {
    return std::unexpected("unknown id prefix " + base::Quote(prefix));
  }
  // Shape is judged on the whole of v. "agent_abcd1234" has an 8-character tail and passes, while
  // "agent_abc" fails. The secret scan then searches all of v, prefix included.
  bool ok = v.starts_with(prefix);
  if (ok) {
    std::string_view tail = v.substr(prefix.size());
    ok = tail.size() >= 8 && tail.size() <= 64 && std::all_of(tail.begin(), tail.end(), IsIDChar);
  }
  if (!ok) {
    return std::unexpected("invalid id " + base::Quote(v) + ": must match " + std::string(prefix) +
                           " + 8-64 chars");
  }
  for (std::string_view hint : kSecretHints) {
    if (v.find(hint) != std::string_view::npos) {
      return std::unexpected("id " + base::Quote(v) + " appears to contain secret material");
    }
  }
  return {};
}

base::Status CheckAgentOrPrincipal(std::string_view v) {
  // A Status is true on success, so passing either prefix check accepts v. The two refusals are
  // dropped in favour of one message.
  if (CheckID(PrefixAgent, v) || CheckID(PrefixPrincipal, v)) return {};
  return std::unexpected("invalid parent " + base::Quote(v) + ": must be agent_ or prin_ id");
}

base::Status CheckVersion(std::string_view v) {
  if (v == SchemaVersion) return {};
  return std::unexpected("unsupported schema_version " + base::Quote(v));
}

base::Result<base::Time> ParseTimestamp(std::string_view v) {
  if (auto t = base::ParseRFC3339(v)) return *t;
  return std::unexpected("invalid timestamp " + base::Quote(v) + ": must be RFC3339");
}

base::Status CheckTime(std::string_view v) {
  auto t = ParseTimestamp(v);
  if (!t) return std::unexpected(t.error());
  return {};
}

bool IsHex64(std::string_view v) {
  // Upper-case hex is refused here, unlike in IsUUID.
  return v.size() == 64 && std::all_of(v.begin(), v.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsUUID(std::string_view v) {
  if (v.size() != 36) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    // Positions 8, 13, 18 and 23 must be the dashes of the 8-4-4-4-12 layout, and every other
    // position must be a hex digit.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? v[i] != '-' : !IsHexDigit(v[i])) return false;
  }
  return true;
}

base::Result<SpiffeParts> ParseSpiffeID(std::string_view s) {
  constexpr std::string_view kScheme = "spiffe://";
  auto fail = [&] { return std::unexpected("invalid spiffe id " + base::Quote(s)); };
  if (!s.starts_with(kScheme)) return fail();
  std::string_view rest = s.substr(kScheme.size());
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    size_t slash = i < 3 ? rest.find('/') : rest.size();
    if (slash == std::string_view::npos) return fail();
    parts[i] = rest.substr(0, slash);
    if (parts[i].empty() || !std::all_of(parts[i].begin(), parts[i].end(), IsSpiffeChar)) {
      return fail();
    }
    // After the last part, slash equals rest.size(), and this keeps substr in range instead of
    // stepping past the end.
    rest = rest.substr(slash == rest.size() ? slash : slash + 1);
  }
  if (!IsSpiffeKind(parts[2])) return fail();
  return SpiffeParts{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]),
                     std::string(parts[3])};
}

std::string SpiffeID(std::string_view trust, std::string_view org, std::string_view kind,
                     std::string_view id) {
  // Nothing is checked, so a part holding a slash gives text that ParseSpiffeID refuses.
  std::string out = "spiffe://";
  out.append(trust).append("/").append(org).append("/").append(kind).append("/").append(id);
  return out;
}

}  // namespace vellicor::protocol
