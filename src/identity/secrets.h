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
#include "base/time.h"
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
base::Result<MintedSecret> MintAgentSecret();
base::Result<MintedSecret> MintOperatorSecret();

// MintStep names the step of MintOperatorToken that failed.
enum class MintStep {
  kSecret,  // the random source or bcrypt failed: nothing was stored
  kStore,   // the token could not be stored: its secret must not be handed out
};

// MintFailure is why MintOperatorToken handed out no secret: the step that failed and its
// error text (the reason from MintOperatorSecret, or the store's error).
struct MintFailure {
  MintStep step = MintStep::kSecret;
  std::string text;
};

// MintOperatorToken mints a new operator secret for org and stores its token: key id, org,
// name, the secret's hash, CreatedAt from clock (read after the secret is minted; a null clock
// is the system clock), never used, live. The secret is returned only once the token is
// stored; it is never stored itself. Fails with MintStep::kSecret when minting fails (nothing
// stored) and with MintStep::kStore when the store refuses the write. Every operator key is
// minted here: the API's key route, the console, sign-on, the bootstrap command and
// EnsureOperator.
base::Expected<MintedSecret, MintFailure> MintOperatorToken(Store& store, const std::string& org,
                                                            const std::string& name,
                                                            const base::Clock& clock = nullptr);

// HashSecret returns the bcrypt hash (2a, BcryptCost) of secret with a fresh random salt.
base::Result<std::string> HashSecret(std::string_view secret);

// CheckSecret is true exactly when hash is a well-formed bcrypt hash of secret. A malformed
// hash, or a secret holding a NUL byte (which bcrypt would silently cut off), never matches.
bool CheckSecret(std::string_view secret, std::string_view hash);

// Bound on the bcrypt work that presented secrets can cause. A secret already verified in this
// process against the hash its store holds now (see VerifiedSecretCache) is let in without any
// comparison and never waits. Every comparison of a secret not in the cache takes one of a few
// turns shared by the whole process: BcryptTurns() at once (a quarter of the cores, at least
// two), so however many key ids or organisations a flood of made-up secrets names, it keeps
// about that many cores busy. The legacy path takes a turn for each hash it compares.
int BcryptTurns();
// How long a request-serving check waits for a turn before it gives up (AuthenticateBounded).
inline constexpr std::chrono::milliseconds kBcryptTurnWait{250};

// AuthFailure is why AuthenticateBounded decided nothing about a secret: the store could not be
// read (text holds the store's error), or no bcrypt turn came free within kBcryptTurnWait
// (busy; text is empty). Neither says anything about the secret itself.
struct AuthFailure {
  bool busy = false;
  std::string text;
};
using AuthAnswer = base::Expected<std::optional<Identity>, AuthFailure>;

// Authenticate turns a presented secret into the caller's identity, or nothing when the secret
// is unknown, revoked or does not match; it never says why. It fails with the store's error
// when the store cannot be read, so an outage is never taken for a wrong secret. header_org is
// the organisation the request names and is used only for legacy agent secrets. A successful
// check through a key id stamps the credential's or token's last use; a stamp that cannot be
// written is logged and does not fail the check. The legacy path stamps nothing.
// Comparisons wait for a bcrypt turn as long as it takes.
base::Lookup<Identity> Authenticate(Store& s, std::string_view secret, std::string_view header_org);

// AuthenticateBounded is Authenticate for request handlers: the same answers, except that a
// secret which needs a bcrypt comparison while every turn stays taken for kBcryptTurnWait fails
// with AuthFailure::busy, and a store that cannot be read fails with its error text. Requests
// presenting a secret that is being compared at that moment wait for that comparison instead
// of starting their own, so a burst under one new secret costs one comparison.
[[nodiscard]] AuthAnswer AuthenticateBounded(Store& s, std::string_view secret,
                                             std::string_view header_org);

}  // namespace vellicor::identity
