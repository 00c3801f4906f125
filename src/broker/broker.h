#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/status.h"
#include "base/time.h"
#include "broker/grant_store.h"
#include "identity/identity.h"
#include "protocol/records.h"

namespace vellicor::broker {

// MaxTTL is the longest and the default lifetime of a grant.
inline constexpr base::Duration MaxTTL = std::chrono::hours(1);

// GenerateKey returns 32 bytes from the secure random source, or the source's failure.
base::Result<std::string> GenerateKey();

// Issued is a new grant together with its credential secret, which is returned only here.
struct Issued {
  protocol::CredentialGrant Grant;
  std::string Secret;
};

// Broker issues short-lived credentials to agents working inside a live session. The secret is
// never stored: it is "rk_" + the grant id without "cred_" + "_" + the first 48 hex digits of
// HMAC-SHA-256(key, id NUL org NUL scope NUL expires_at), so a presented secret is checked by
// recomputing it. Every refusal is a base::Error with an empty correlation id. A store that
// cannot be read or written refuses any operation 500 "store: get grant failed" or "store: put
// grant failed", and then nothing is issued or revoked.
//
// Thread safety: all operations may be called concurrently. mu_ serialises grant writes (the
// store write of Issue, the whole of Revoke); Verify and GetGrant rely on the store's own
// locking. Lock order: mu_, then the store's lock. The key is fixed at construction.
class Broker {
 public:
  // key is the HMAC key; when empty, a random key generated once per process is used (secrets
  // then stop verifying at restart). An absent store is replaced by an in-memory one, an absent
  // clock by the system clock. max_ttl is the longest and default grant lifetime.
  Broker(std::string key, std::shared_ptr<GrantStore> grants, base::Clock clock,
         base::Duration max_ttl);

  // Issue grants a credential for session_id/task_id. An empty agent_id means the caller's own.
  // Refusals, in order: 403 agent_mismatch (an agent asking for another agent); 403 REVOKED
  // "Session is not live." (session_live false, decided by the caller); 400 unknown provider
  // (only "internal_api" is accepted); 400 "Scope is required."; 500 id generation; 400 grant
  // validation. A ttl outside (0, max_ttl] is replaced by max_ttl. A refused issue stores nothing.
  base::ErrorOr<Issued> Issue(const identity::Identity& caller, std::string_view agent_id,
                              std::string_view session_id, std::string_view task_id,
                              std::string_view provider, std::string_view scope, base::Duration ttl,
                              bool session_live);

  // Verify returns the grant a presented secret belongs to. It is valid only in the caller's
  // organisation, for a grant that is neither revoked nor expired; every refusal is the same
  // 401 invalid_credentials "Unknown credential.".
  base::ErrorOr<protocol::CredentialGrant> Verify(const identity::Identity& caller,
                                                  std::string_view secret);

  // Revoke marks a grant revoked: 403 operator_required for non-operators, 404 NOT_FOUND
  // "Grant not found." when missing. Revoking again succeeds.
  base::ErrorOr<void> Revoke(const identity::Identity& caller, std::string_view id);

  // GetGrant returns a grant of the caller's organisation (any caller may read any grant), or
  // 404 NOT_FOUND "Grant not found.".
  base::ErrorOr<protocol::CredentialGrant> GetGrant(const identity::Identity& caller,
                                                    std::string_view id);

 private:
  std::string Sign(std::string_view grant_id, std::string_view org, std::string_view scope,
                   std::string_view expires) const;

  base::Mutex mu_;
  const std::string key_;
  const std::shared_ptr<GrantStore> grants_;
  const base::Clock clock_;
  const base::Duration max_ttl_;
  const std::set<std::string, std::less<>> providers_;
};

// New returns a broker; see Broker::Broker.
std::unique_ptr<Broker> New(std::string key, std::shared_ptr<GrantStore> grants, base::Clock clock,
                            base::Duration max_ttl);

}  // namespace vellicor::broker
