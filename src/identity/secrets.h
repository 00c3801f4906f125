#pragma once

// Bearer secrets of agents and operators, and authentication of a presented secret.
//
// Secret forms (lower-case hex from the secure random source):
//   key id           12 hex digits (6 random bytes)
//   agent secret     "st_"  + key id + "_" + 48 hex digits   (64 characters)
//   operator secret  "sto_" + key id + "_" + 48 hex digits   (65 characters)
// An agent secret without an underscore after "st_" is a legacy secret with no key id.
//
// Only the bcrypt hash of the whole secret (version 2a, cost BcryptCost) is ever stored.
// Every function here is thread-safe: bcrypt runs through the reentrant libxcrypt forms and
// the store does its own locking.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/stored.h"
#include "identity/identity.h"

namespace vellicor::identity {

class Store;

// Cost of every bcrypt hash minted by this process.
inline constexpr int BcryptCost = 10;

// MintedSecret is a freshly minted secret with the key id and hash to store beside it. The
// secret is handed to its requester once and never stored.
struct MintedSecret {
  std::string KeyID;
  std::string Secret;
  std::string Hash;
};

// MintAgentSecret and MintOperatorSecret mint a new secret; they fail only when the random
// source or bcrypt fails, and then return the reason and no secret.
std::expected<MintedSecret, std::string> MintAgentSecret();
std::expected<MintedSecret, std::string> MintOperatorSecret();

// HashSecret returns the bcrypt hash (2a, BcryptCost) of secret with a fresh random salt.
std::expected<std::string, std::string> HashSecret(std::string_view secret);

// CheckSecret is true exactly when hash is a well-formed bcrypt hash of secret. A malformed
// hash, or a secret holding a NUL byte (which bcrypt would silently cut off), never matches.
bool CheckSecret(std::string_view secret, std::string_view hash);

// Bounds on the bcrypt work that made-up secrets can cause. Failed attempts are counted per
// key id (and, for legacy agent secrets, which carry none, per organisation named); once a
// key has used up its failures in the window, its further attempts are refused before any
// comparison. At most kMaxLegacyComparisons comparisons of the legacy path (one per agent of
// the organisation) run at once across the process; the others wait for a turn.
inline constexpr int kMaxAuthFailuresPerKeyID = 10;
inline constexpr int kMaxLegacyAuthFailuresPerOrg = 20;
inline constexpr std::chrono::seconds kAuthFailureWindow{60};
inline constexpr int kMaxLegacyComparisons = 2;

// AuthFailureKey names what a failed attempt with this secret counts against: "key:" and the
// key id of an agent or operator secret, "org:" and headerOrg for a legacy agent secret, or
// "" when the secret cannot reach a bcrypt comparison at all.
std::string AuthFailureKey(std::string_view secret, std::string_view headerOrg);

// Authenticate turns a presented secret into the caller's identity, or nothing when the secret
// is unknown, revoked or does not match; it never says why. It fails with the store's error
// when the store cannot be read, so an outage is never taken for a wrong secret. headerOrg is
// the organisation the request names and is used only for legacy agent secrets. A successful
// check through a key id stamps the credential's or token's last use; a stamp that cannot be
// written is logged and does not fail the check. The legacy path stamps nothing.
base::Lookup<Identity> Authenticate(Store& s, std::string_view secret, std::string_view headerOrg);

}  // namespace vellicor::identity
