#pragma once

// The three SHA-256 constructions over canonical JSON. Each returns 64 lower-case hex digits.
// They are pure functions with no state; any thread may call them.

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "protocol/json.h"
#include "protocol/records.h"

namespace vellicor::protocol {

// The prev value of the first receipt of a chain: 64 "0" characters.
inline constexpr std::string_view kGenesisHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

// HashArguments hashes the canonical JSON of an action's arguments (keys sorted at every depth,
// numbers as doubles). Absent or null arguments hash like the empty map, the two bytes {}.
// Refusals: "cannot marshal arguments: <reason>" for a value that is not an object or holds a
// number with no JSON form (NaN, infinity); arguments read from JSON cannot fail.
base::Result<std::string> HashArguments(const std::optional<Json>& args);

// ComputeBindingDigest hashes the canonical JSON of f (repository_state always written,
// tolm_evidence_hash and credential_scope only when set). Refusal: "binding fields incomplete"
// when agent_id, session_id, task_id, tool, operation, arguments_hash, policy_version or
// environment is empty.
base::Result<std::string> ComputeBindingDigest(const BindingFields& f);

// ChainHash returns the link hash of r: SHA-256 over the canonical JSON of r without its
// signature and key id, followed directly by the 64 characters of prev. Refusal:
// "prev hash must be hex SHA-256" unless prev is 64 lower-case hex digits.
base::Result<std::string> ChainHash(const Receipt& r, std::string_view prev);

}  // namespace vellicor::protocol
