/*
 * Issues, verifies and revokes credential grants whose secrets are HMAC tags recomputed on demand
 * rather than stored. Issue checks the request, builds and validates a CredentialGrant, signs it
 * with Sign and writes it to the grant store. Verify takes the grant id out of a presented secret,
 * reloads that grant from the caller's organisation and compares a fresh Sign of it with the
 * secret. Issue's write and all of Revoke hold mu_, while the reads go straight to the store.
 */
#include "broker/broker.h"

#include "base/encoding.h"
#include "base/log.h"
#include "base/random.h"
#include "protocol/ids.h"

namespace vellicor::broker {
namespace {

constexpr std::string_view kInternalAPI = "internal_api";

using base::Invalid;

// Every Verify refusal returns this one error, so a caller cannot tell a malformed secret from a
// missing, revoked, expired or forged one.
base::Error UnknownCredential() {
  return base::NewError(401, "invalid_credentials", "Unauthorized", "Unknown credential.", "");
}

base::Error GrantNotFound() { return base::NotFound("Grant not found."); }

// ProcessKey is the key of brokers built without one: generated once, so every broker of the
// process agrees, and never written anywhere. Without a secure random source there is no safe
// key to fall back on, so the process stops rather than sign with a guessable one.
const std::string& ProcessKey() {
  // The lambda runs only on the first call; the function-local static makes every later call, from
  // any thread, return the same key.
  static const std::string key = [] {
    auto k = GenerateKey();
    if (!k) base::Fatal("broker: generating a key: " + k.error());
    return *std::move(k);
  }();
  return key;
}

}  // namespace

base::Result<std::string> GenerateKey() { return base::RandomBytes(32); }

// An empty key falls back to the process key, so brokers built without a key all sign alike;
// providers_ holds only internal_api.
Broker::Broker(std::string key, std::shared_ptr<GrantStore> grants, base::Clock clock,
               base::Duration max_ttl)
    : key_(key.empty() ? ProcessKey() : std::move(key)),
      grants_(grants ? std::move(grants) : NewMemGrantStore()),
      clock_(clock ? std::move(clock) : base::SystemClock()),
      max_ttl_(max_ttl),
      providers_{std::string(kInternalAPI)} {}

std::unique_ptr<Broker> New(std::string key, std::shared_ptr<GrantStore> grants, base::Clock clock,
                            base::Duration max_ttl) {
  return std::make_unique<Broker>(std::move(key), std::move(grants), std::move(clock), max_ttl);
}

std::string Broker::Sign(std::string_view grant_id, std::string_view org, std::string_view scope,
                         std::string_view expires) const {
  std::string msg;
  // Fields are joined with NUL separators, which keeps org "ab" with scope "c" distinct from org
  // "a" with scope "bc" for values without NUL.
  msg.reserve(grant_id.size() + org.size() + scope.size() + expires.size() + 3);
  msg.append(grant_id).push_back('\0');
  msg.append(org).push_back('\0');
  msg.append(scope).push_back('\0');
  msg.append(expires);
  // Only the first 48 of the 64 hex digits of the tag are kept; Verify recomputes exactly this
  // form, so both must change together.
  const std::string mac = base::HexEncode(base::HmacSha256(key_, msg)).substr(0, 48);
  // For an id made of the credential prefix and abc, the secret is rk_abc_ followed by the 48
  // digits; the prefix is dropped here and re-added by Verify.
  std::string_view kid = grant_id;
  if (kid.starts_with(protocol::PrefixCredential))
    kid.remove_prefix(protocol::PrefixCredential.size());
  std::string secret = "rk_";
  secret.append(kid).push_back('_');
  secret.append(mac);
  return secret;
}

base::ErrorOr<Issued> Broker::Issue(const identity::Identity& caller, std::string_view agent_id,
                                    std::string_view session_id, std::string_view task_id,
                                    std::string_view provider, std::string_view scope,
                                    base::Duration ttl, bool session_live) {
  if (agent_id.empty()) agent_id = caller.AgentID;
  VELLICOR_TRY(identity::RequireAgentMatch(caller, agent_id));
  if (!session_live) {
    return std::unexpected(base::Forbidden("REVOKED", "Session is not live."));
  }
  if (!providers_.contains(provider)) {
    return std::unexpected(Invalid("Unknown provider " + std::string(provider) + "."));
  }
  if (scope.empty()) return std::unexpected(Invalid("Scope is required."));
  // With max_ttl_ of one hour, a ttl of 30 minutes is kept, while zero, a negative ttl or two
  // hours all become one hour.
  const base::Duration lifetime =
      (ttl > base::Duration::zero() && ttl <= max_ttl_) ? ttl : max_ttl_;

  auto id = protocol::NewID(protocol::PrefixCredential);
  if (!id) {
    return std::unexpected(base::Internal("ID generation failed."));
  }
  const base::Time now = clock_();
  protocol::CredentialGrant g;
  g.SchemaVersion = std::string(protocol::SchemaVersion);
  g.ID = std::move(*id);
  g.OrganizationID = caller.OrgID;
  g.SessionID = std::string(session_id);
  g.TaskID = std::string(task_id);
  g.Provider = std::string(kInternalAPI);
  g.Scope = std::string(scope);
  g.ExpiresAt = base::FormatRFC3339(now.Add(lifetime));
  g.Revoked = false;
  g.CreatedAt = base::FormatRFC3339(now);
  if (auto st = g.Validate(); !st) return std::unexpected(Invalid(st.error()));

  // The secret is derived before the write and the store keeps no copy of it; a failed write
  // discards both.
  std::string secret = Sign(g.ID, caller.OrgID, g.Scope, g.ExpiresAt);
  {
    base::MutexLock lock(&mu_);
    if (auto st = grants_->PutGrant(caller.OrgID, g.ID, GrantRecord{g}); !st) {
      return std::unexpected(base::StoreFailure("put grant", st.error()));
    }
  }
  return Issued{std::move(g), std::move(secret)};
}

base::ErrorOr<protocol::CredentialGrant> Broker::Verify(const identity::Identity& caller,
                                                        std::string_view secret) {
  if (!secret.starts_with("rk_")) return std::unexpected(UnknownCredential());
  std::string_view rest = secret.substr(3);
  const size_t sep = rest.find('_');
  if (sep == std::string_view::npos) return std::unexpected(UnknownCredential());
  std::string grant_id(protocol::PrefixCredential);
  // Only the text up to the first underscore after rk_ is taken as the id; the tag is not parsed
  // but checked by comparing the whole secret below.
  grant_id.append(rest.substr(0, sep));

  // Looking the grant up under the caller's organisation is what confines a secret to that
  // organisation.
  auto rec = grants_->GetGrant(caller.OrgID, grant_id);
  if (!rec) return std::unexpected(base::StoreFailure("get grant", rec.error()));
  if (!*rec) return std::unexpected(UnknownCredential());
  const protocol::CredentialGrant& g = (*rec)->Grant;
  if (g.Revoked) return std::unexpected(UnknownCredential());
  auto expires = protocol::ParseTimestamp(g.ExpiresAt);
  // An unparseable expiry is refused, and so is the exact expiry instant, since the current time
  // must be strictly before it.
  if (!expires || !clock_().Before(*expires)) return std::unexpected(UnknownCredential());
  const std::string want = Sign(g.ID, g.OrganizationID, g.Scope, g.ExpiresAt);
  // Comparing the whole recomputed secret also rejects any extra text after the tag.
  if (!base::ConstantTimeEqual(want, secret)) return std::unexpected(UnknownCredential());
  return g;
}

base::ErrorOr<void> Broker::Revoke(const identity::Identity& caller, std::string_view id) {
  VELLICOR_TRY(identity::RequireOperator(caller));
  // The lock spans both the read and the write, so another Revoke or an Issue write cannot land
  // between them.
  base::MutexLock lock(&mu_);
  auto rec = grants_->GetGrant(caller.OrgID, id);
  if (!rec) return std::unexpected(base::StoreFailure("get grant", rec.error()));
  if (!*rec) return std::unexpected(GrantNotFound());
  (*rec)->Grant.Revoked = true;
  if (auto st = grants_->PutGrant(caller.OrgID, id, **rec); !st) {
    return std::unexpected(base::StoreFailure("put grant", st.error()));
  }
  return {};
}

base::ErrorOr<protocol::CredentialGrant> Broker::GetGrant(const identity::Identity& caller,
                                                          std::string_view id) {
  auto rec = grants_->GetGrant(caller.OrgID, id);
  if (!rec) return std::unexpected(base::StoreFailure("get grant", rec.error()));
  if (!*rec) return std::unexpected(GrantNotFound());
  return std::move((*rec)->Grant);
}

}  // namespace vellicor::broker
