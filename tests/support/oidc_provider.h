#pragma once

// A loopback OpenID Connect provider for tests: discovery, a key set, an authorization endpoint
// that hands out codes at once, and a token endpoint that checks the code, the PKCE verifier,
// the redirect address and the client's credentials and answers with an RS256 ID token signed
// by RSA keys it generates. Tests can change the issuer, the token's header and claims, the
// published key set, and each endpoint's status, body and delay.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "net/http.h"
#include "net/server.h"
#include "protocol/json.h"

namespace vellicor::testsupport {

class OidcProvider {
 public:
  enum class Endpoint { kDiscovery, kJwks, kAuthorize, kToken };

  // Received is one request as the provider saw it.
  struct Received {
    std::string method;
    std::string path;
    std::string query;
    net::HeaderList headers;
    std::string body;

    std::string Header(std::string_view name) const { return net::HeaderValue(headers, name); }
  };

  // Edit changes a token's header and claims before it is signed.
  using Edit = std::function<void(protocol::Json& header, protocol::Json& claims)>;

  // Start listens on a free loopback port with one published 2048-bit signing key "key-1",
  // the issuer "http://127.0.0.1:<port>" and the client "vellicor" without a secret; nullptr
  // with the reason in *why when it cannot.
  static std::unique_ptr<OidcProvider> Start(std::string* why);
  ~OidcProvider();
  OidcProvider(const OidcProvider&) = delete;
  OidcProvider& operator=(const OidcProvider&) = delete;

  int Port() const { return server_->Port(); }
  // Base is "http://127.0.0.1:<port>", where every endpoint lives.
  std::string Base() const;

  std::string Issuer() const;
  // SetIssuer changes the issuer that discovery and tokens name.
  void SetIssuer(std::string issuer);
  // SetClient registers the one client; a non-empty secret must come as HTTP Basic
  // authentication with id and secret each form-encoded (a malformed escape is refused
  // "invalid_client"), an empty one means no Authorization header is expected.
  void SetClient(std::string id, std::string secret);
  // SetSubject changes the sub claim of the tokens issued.
  void SetSubject(std::string sub);

  // AddKey generates an RSA key of bits under kid and publishes it.
  void AddKey(const std::string& kid, int bits = 2048);
  // SetSigningKey makes kid sign (and name itself in) the tokens issued.
  void SetSigningKey(const std::string& kid);
  // Withdraw stops publishing kid; it can still sign.
  void Withdraw(const std::string& kid);
  // PublicJWK is the key set entry of kid: {"e","kid","kty","n","use"}.
  protocol::Json PublicJWK(const std::string& kid) const;

  // SetTokenEdit installs an edit applied to every token issued (nullptr removes it).
  void SetTokenEdit(Edit edit);
  // SignToken signs header and claims as they are with kid's key and returns the compact token.
  std::string SignToken(const protocol::Json& header, const protocol::Json& claims,
                        const std::string& kid) const;
  // Token is what the token endpoint would issue now for nonce and audience.
  std::string Token(const std::string& nonce, const std::string& audience) const;

  // SetStatus makes an endpoint answer with status (0 restores its normal behaviour), SetBody
  // with this body (nullopt restores it), SetDelay wait this long before answering.
  void SetStatus(Endpoint e, int status);
  void SetBody(Endpoint e, std::optional<std::string> body);
  void SetDelay(Endpoint e, std::chrono::milliseconds delay);

  // Authorize plays the browser at the authorization address (as LoginURL returned it): the
  // provider issues a code for its parameters and redirects to the redirect address; returns
  // that redirect's query ("code=...&state=..."), or "" when it was refused.
  std::string Authorize(const std::string& authorizationURL);

  size_t Count(Endpoint e) const;
  std::vector<Received> Requests(Endpoint e) const;

 private:
  struct Key;
  struct Grant {
    std::string clientID, redirectURI, nonce, challenge;
  };

  OidcProvider();
  net::Response Handle(const net::Request& req);
  net::Response Answer(Endpoint e, const net::Request& req) REQUIRES(mu_);
  static protocol::Json JWKOf(const Key& key, const std::string& kid);
  std::string SignLocked(const protocol::Json& header, const protocol::Json& claims,
                         const std::string& kid) const REQUIRES(mu_);
  std::string TokenLocked(const std::string& nonce, const std::string& audience) const
      REQUIRES(mu_);

  std::unique_ptr<net::Server> server_;
  std::thread thread_;

  mutable base::Mutex mu_;
  std::condition_variable_any stopped_cv_;
  // State below is protected by mu_.
  bool stopping_ GUARDED_BY(mu_) = false;
  std::string issuer_ GUARDED_BY(mu_);
  std::string clientID_ GUARDED_BY(mu_) = "vellicor";
  std::string clientSecret_ GUARDED_BY(mu_);
  std::string subject_ GUARDED_BY(mu_) = "user-1";
  std::map<std::string, std::shared_ptr<Key>> keys_ GUARDED_BY(mu_);
  std::vector<std::string> published_ GUARDED_BY(mu_);
  std::string signingKid_ GUARDED_BY(mu_);
  Edit edit_ GUARDED_BY(mu_);
  std::map<Endpoint, int> status_ GUARDED_BY(mu_);
  std::map<Endpoint, std::string> body_ GUARDED_BY(mu_);
  std::map<Endpoint, std::chrono::milliseconds> delay_ GUARDED_BY(mu_);
  std::map<std::string, Grant> codes_ GUARDED_BY(mu_);
  std::map<Endpoint, std::vector<Received>> received_ GUARDED_BY(mu_);
};

}  // namespace vellicor::testsupport
