#pragma once

// OpenID Connect sign-in: a relying party of the authorization-code flow with PKCE (S256) that
// turns a verified RS256 ID token into the claims of the person who signed in.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/time.h"
#include "identity/identity.h"
#include "net/http_client.h"
#include "net/url.h"
#include "protocol/json.h"

namespace vellicor::sso {

// Login window: a callback more than this long after its login is refused "login expired".
inline constexpr base::Duration kLoginWindow = std::chrono::minutes(10);
// Bound on the redeemed states remembered until their login window closes; past it the oldest
// is forgotten. Only a callback whose login the client sealed itself, with that login's state,
// adds one, and none is needed for a login still in progress.
inline constexpr size_t kMaxRedeemed = 100000;
// Bound on the provider's "error" code carried into the log.
inline constexpr size_t kMaxProviderErrorLog = 100;
// Bodies read from the provider are cut at this many bytes.
inline constexpr size_t kMaxProviderBody = 1 << 20;
// Time-out of the default client for the provider's endpoints.
inline constexpr std::chrono::seconds kProviderTimeout{10};
// Leeway granted on the ID token's exp claim.
inline constexpr int64_t kExpiryLeewaySeconds = 30;

// Config is the relying party's registration with its provider.
struct Config {
  std::string Issuer;  // compared exactly with the provider's issuer
  std::string ClientID;
  std::string ClientSecret;  // empty: a public client (no HTTP Basic authentication)
  std::string RedirectURL;   // the callback address registered with the provider
  // Client for the provider's endpoints; absent selects one with a 10-second time-out and a
  // 1 MiB body cap.
  std::shared_ptr<const net::HttpClient> HTTP;
};

// Claims is the verified content of an ID token.
struct Claims {
  std::string Subject;
  std::string Email;
  std::string Name;
  std::vector<std::string> Groups;
  base::Time IssuedAt;
  base::Time Expires;
};

// Discovery is the part of the provider's discovery document the client uses.
struct Discovery {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string JWKSURI;
};

// RSAKey is one RSA public key of the provider's key set. pkey is null when the key cannot
// verify anything (modulus under 1024 bits, exponent outside [2, 2^31-1], or refused by
// OpenSSL); a token signed under such a key fails as "signature invalid".
struct RSAKey {
  std::shared_ptr<void> pkey;  // EVP_PKEY
};
using KeySet = std::map<std::string, RSAKey, std::less<>>;

// LoginStart is where to send the browser, the state that identifies the login, and the sealed
// login that the browser keeps until the callback: its state, nonce, PKCE verifier and start
// time, authenticated under the client's key (text safe for a cookie value).
struct LoginStart {
  std::string URL;
  std::string State;
  std::string Login;
};

// Refusal is why a callback was not accepted. Reason is safe to show to the person signing in
// and to log; ProviderError is the token endpoint's "error" code when it answered other than
// 200 (empty otherwise), as the provider wrote it. It stays apart from the plain-text Result:
// the provider's code goes only to the log, never into the answer, so it cannot travel inside
// the reason's text; and it is no base::Error, since the callback answers it as text with a
// status of its own choosing.
struct Refusal {
  std::string Reason;
  std::string ProviderError;
};

// Client is the sign-in client of one process.
//
// Logins: the client holds nothing for a login in progress. LoginURL seals the login (state,
// nonce, PKCE verifier, start time) under a key drawn when the client is built, and the
// browser that started it carries the sealed login to the callback; Exchange accepts only a
// login it sealed whose state is the callback's, so a callback completes only in the browser
// that started the login, and no number of logins started elsewhere can cancel it. Exchange
// remembers a state as redeemed before any network call, so a state is redeemed at most once,
// even by simultaneous callbacks; it is remembered until its login window closes (a login
// older than that is refused "login expired" anyway), at most kMaxRedeemed of them, the oldest
// forgotten first. Nothing survives a restart: a login started before it fails "unknown or
// reused state".
//
// Provider documents: the discovery document is fetched on first use and kept for the life of
// the client; a failed fetch is not kept, so the next call tries again. The key set is fetched
// on every Exchange and replaces the one held before (a key the provider withdrew is no longer
// trusted); a failed fetch leaves the held set as it was.
//
// Errors are plain texts, safe to show to the person signing in: none carries the client
// secret, a code, a verifier or an ID token.
//
// Thread safety: every operation may be called from any thread. mu_ guards the redeemed states;
// cache_mu_ guards the discovery document and key set. Neither is held across a network call
// and they never nest.
class Client {
 public:
  // New builds a client with no pending logins, no discovery document and no keys, reading
  // clock to date logins, judge token expiry and date the keys a sign-in mints (Now).
  static std::shared_ptr<Client> New(Config cfg, base::Clock clock);

  const Config& config() const { return cfg_; }

  // Now reads the client's clock.
  base::Time Now() const { return clock_(); }

  // LoginURL starts a login: the authorization address with client_id, code_challenge,
  // code_challenge_method, nonce, redirect_uri, response_type, scope and state, form-encoded in
  // that order, the login's state and the sealed login. Errors: discovery's, or the random
  // source's.
  base::Result<LoginStart> LoginURL();

  // Exchange completes the sealed login whose state the callback names: it redeems code at the
  // token endpoint (with the login's PKCE verifier; client id and secret form-encoded into HTTP
  // Basic authentication), reads the key set and verifies the ID token against the login's
  // nonce. Refusals: "unknown or reused state" (no login, one this client did not seal, one
  // of another state, or a state already redeemed), "login expired", discovery's,
  // "token: ...", "token status N" (with the provider's "error" code), "token decode: ...",
  // "no id_token in response", the key set's ("jwks: ...", "jwks status N",
  // "jwks decode: ...", "no RSA keys in JWKS") and VerifyToken's.
  base::Expected<Claims, Refusal> Exchange(std::string_view login, std::string_view state,
                                           std::string_view code);

  // VerifyToken checks an RS256 ID token against the held key set, the issuer, the client id,
  // the clock (30 s leeway on exp) and the expected nonce; the first failing check decides:
  // "malformed token", "header: ...", "unsupported alg \"X\" (RS256 only in v0)",
  // "unknown key \"K\"", "signature: ...", "signature invalid", "claims: ...",
  // "issuer mismatch", "audience mismatch", "token expired", "nonce mismatch", "missing sub".
  base::Result<Claims> VerifyToken(std::string_view raw, std::string_view nonce) const;

  // RedeemedCount is the number of redeemed states remembered, for observing the bound.
  size_t RedeemedCount() const;

 private:
  // Login is an opened sealed login.
  struct Login {
    std::string state;
    std::string nonce;
    std::string verifier;
    base::Time created;
  };

  Client(Config cfg, base::Clock clock);

  std::string Seal(const Login& l) const;
  std::optional<Login> Open(std::string_view sealed) const;
  // Redeem remembers state as redeemed until its login, started at created, expires; false
  // when it was redeemed before.
  bool Redeem(const std::string& state, base::Time created);

  // RedeemCode redeems code at the token endpoint with the login's PKCE verifier and returns
  // the ID token the provider answered (Exchange's refusals from the endpoint's address through
  // "no id_token in response").
  base::Expected<std::string, Refusal> RedeemCode(const std::string& endpoint,
                                                  std::string_view code,
                                                  const std::string& verifier);
  // SigningKey reads an ID token's header segment and returns the held key it names
  // (VerifyToken's refusals "header: ..." through "unknown key \"K\"").
  base::Result<RSAKey> SigningKey(std::string_view header_segment) const;

  base::Result<std::shared_ptr<const Discovery>> Discover();
  base::Status Jwks(const std::string& url);
  // Fetch GETs url and returns its body when the status is 200; prefix names the document in
  // the error texts.
  base::Result<std::string> Fetch(const std::string& url, const char* prefix);

  Config cfg_;
  std::shared_ptr<const net::HttpClient> http_;
  const base::Clock clock_;
  // Key that seals logins; empty when the random source failed at construction, and then no
  // login can start.
  std::string seal_key_;

  mutable base::Mutex mu_;
  // State below is protected by mu_.
  std::unordered_set<std::string> redeemed_ GUARDED_BY(mu_);
  // The states of redeemed_ with the end of their login window, in the order redeemed.
  std::deque<std::pair<base::Time, std::string>> redeemed_order_ GUARDED_BY(mu_);

  mutable base::Mutex cache_mu_;
  // State below is protected by cache_mu_.
  std::shared_ptr<const Discovery> disc_ GUARDED_BY(cache_mu_);
  std::shared_ptr<const KeySet> keys_ GUARDED_BY(cache_mu_);
};

// PrincipalID is "prin_" and the first 32 hex digits of SHA-256(issuer + "|" + subject).
std::string PrincipalID(std::string_view issuer, std::string_view subject);

// OperatorFor is the operator identity a sign-in mints for: org, Operator, and the principal id
// of issuer and the claims' subject as its name.
identity::Identity OperatorFor(std::string_view issuer, std::string_view org, const Claims& c);

// RandB64 returns n bytes of the secure random source as base64url without padding.
base::Result<std::string> RandB64(size_t n);

// PkceChallenge is the S256 challenge of a verifier: base64url of its SHA-256, unpadded.
std::string PkceChallenge(std::string_view verifier);

// B64JSON decodes a base64url segment (no padding) and parses it as a JSON object.
base::Result<protocol::Json> B64JSON(std::string_view segment);

// FormEncode writes name=value pairs joined by "&" in the given order, each side escaped as in
// a query (unreserved bytes kept, blank as "+", every other byte %XX).
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& pairs);

// ParseQuery reads a query or form body into its pairs (see net::ParseQuery).
using net::ParseQuery;

}  // namespace vellicor::sso
