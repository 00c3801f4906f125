/*
 * Implements a loopback OpenID Connect provider: discovery, a JWKS, an authorization endpoint that
 * issues codes bound to PKCE, and a token endpoint that returns RS256-signed ID tokens. Handle
 * maps the path to an Endpoint, records the request, applies any delay and any status or body
 * override, then lets Answer build the normal response, all with mu_ held. Start sets the issuer
 * to the provider's own base URL, then creates and selects key "key-1" before serving. keys_ holds
 * keys by kid, published_ decides which appear in the JWKS, and signingKid_ decides which one
 * signs, so rotation and withdrawal can be staged separately.
 */
#include "support/oidc_provider.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <ctime>
#include <stdexcept>
#include <utility>

#include "base/encoding.h"
#include "base/random.h"
#include "sso/client.h"

namespace vellicor::testsupport {

using protocol::Json;

struct OidcProvider::Key {
  // Owns the key and frees it on destruction. keys_ holds each Key through a shared_ptr.
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

std::string BigParam(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) throw std::runtime_error("no RSA parameter");
  // BN_num_bytes gives the minimal big-endian length, so no leading zero bytes reach the JWK
  // values.
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::string QueryValue(std::string_view query, std::string_view name) {
  for (const auto& [k, v] : sso::ParseQuery(query)) {
    // The first match wins. A missing name and an empty value both give "".
    if (k == name) return v;
  }
  return "";
}

net::Response JSONAnswer(int status, const std::string& body) {
  net::Response r;
  r.status = status;
  r.Set("Content-Type", "application/json");
  r.body = body;
  return r;
}

net::Response TokenError(const char* code) {
  return JSONAnswer(400, std::string("{\"error\":\"") + code + "\"}");
}

// FormDecode reads one form-encoded component ("+" a blank, %XX a byte); nothing when an
// escape is malformed, as certified providers refuse such credentials.
std::optional<std::string> FormDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else {
      // An escape needs two hex digits after "%". "a%2Fb+c" decodes to "a/b c", while "%4" at the
      // end or "%zz" give nothing.
      if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    }
  }
  return out;
}

// BasicClient reads HTTP Basic client authentication as RFC 6749 section 2.3.1 has it: id and
// secret each form-encoded, then joined by ":" and base64-encoded. Nothing when it does not
// decode.
std::optional<std::pair<std::string, std::string>> BasicClient(std::string_view auth) {
  if (!auth.starts_with("Basic ")) return std::nullopt;
  auto raw = base::Base64Decode(auth.substr(6));
  if (!raw) return std::nullopt;
  // The split is at the first colon, so the secret may contain a colon but the id may not.
  const size_t colon = raw->find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto id = FormDecode(std::string_view(*raw).substr(0, colon));
  auto secret = FormDecode(std::string_view(*raw).substr(colon + 1));
  if (!id || !secret) return std::nullopt;
  return std::make_pair(std::move(*id), std::move(*secret));
}

}  // namespace

OidcProvider::OidcProvider() = default;

std::unique_ptr<OidcProvider> OidcProvider::Start(std::string* why) {
  std::unique_ptr<OidcProvider> p(new OidcProvider());
  OidcProvider* self = p.get();
  p->server_ =
      std::make_unique<net::Server>([self](const net::Request& req) { return self->Handle(req); });
  if (auto ok = p->server_->Listen("127.0.0.1:0"); !ok) {
    if (why) *why = ok.error();
    return nullptr;
  }
  // Listening first fixes the port, which the issuer and discovery URLs embed. The key is made
  // before the serving thread starts, so the first request already finds it.
  p->SetIssuer(p->Base());
  p->AddKey("key-1");
  p->SetSigningKey("key-1");
  p->thread_ = std::thread([self] { (void)self->server_->Serve(); });
  return p;
}

OidcProvider::~OidcProvider() {
  {
    base::MutexLock lock(&mu_);
    // Setting stopping_ and notifying wakes any handler sleeping in a delay, so Stop and join do
    // not wait the delay out.
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
}

std::string OidcProvider::Base() const { return "http://127.0.0.1:" + std::to_string(Port()); }

std::string OidcProvider::Issuer() const {
  base::MutexLock lock(&mu_);
  return issuer_;
}

void OidcProvider::SetIssuer(std::string issuer) {
  base::MutexLock lock(&mu_);
  issuer_ = std::move(issuer);
}

void OidcProvider::SetClient(std::string id, std::string secret) {
  base::MutexLock lock(&mu_);
  clientID_ = std::move(id);
  clientSecret_ = std::move(secret);
}

void OidcProvider::SetSubject(std::string sub) {
  base::MutexLock lock(&mu_);
  subject_ = std::move(sub);
}

void OidcProvider::AddKey(const std::string& kid, int bits) {
  auto key = std::make_shared<Key>();
  // Generation runs before mu_ is taken, which keeps the slow step out of the lock.
  key->pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (key->pkey == nullptr) throw std::runtime_error("RSA key generation failed");
  base::MutexLock lock(&mu_);
  keys_[kid] = key;
  // Re-adding a kid replaces its key and moves it to the end of published_, so it is never listed
  // twice.
  std::erase(published_, kid);
  published_.push_back(kid);
}

void OidcProvider::SetSigningKey(const std::string& kid) {
  base::MutexLock lock(&mu_);
  signingKid_ = kid;
}

void OidcProvider::Withdraw(const std::string& kid) {
  base::MutexLock lock(&mu_);
  // The key stays in keys_, so it can still sign tokens after the JWKS stops listing it.
  std::erase(published_, kid);
}

Json OidcProvider::PublicJWK(const std::string& kid) const {
  base::MutexLock lock(&mu_);
  return JWKOf(*keys_.at(kid), kid);
}

Json OidcProvider::JWKOf(const Key& key, const std::string& kid) {
  Json j = Json::object();
  j["e"] = base::Base64URLEncode(BigParam(key.pkey, OSSL_PKEY_PARAM_RSA_E));
  j["kid"] = kid;
  j["kty"] = "RSA";
  j["n"] = base::Base64URLEncode(BigParam(key.pkey, OSSL_PKEY_PARAM_RSA_N));
  j["use"] = "sig";
  return j;
}

void OidcProvider::SetTokenEdit(Edit edit) {
  base::MutexLock lock(&mu_);
  edit_ = std::move(edit);
}

std::string OidcProvider::SignToken(const Json& header, const Json& claims,
                                    const std::string& kid) const {
  base::MutexLock lock(&mu_);
  return SignLocked(header, claims, kid);
}

std::string OidcProvider::SignLocked(const Json& header, const Json& claims,
                                     const std::string& kid) const {
  // The signature covers the header and claims text exactly as joined here. It is appended as a
  // third base64url part.
  const std::string signedText = base::Base64URLEncode(protocol::Marshal(header)) + "." +
                                 base::Base64URLEncode(protocol::Marshal(claims));
  EVP_PKEY* pkey = keys_.at(kid)->pkey;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // EVP_DigestSign is called twice. With a null buffer it reports the maximum length; the second
  // call fills sig and sets len to the actual size, which the final resize keeps.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signedText.data()),
                     signedText.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(signedText.data()),
                       signedText.size()) != 1) {
      sig.clear();
    }
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  // Any failure leaves sig empty and becomes an exception, never an unsigned token.
  if (sig.empty()) throw std::runtime_error("RS256 signing failed");
  return signedText + "." + base::Base64URLEncode(sig);
}

std::string OidcProvider::Token(const std::string& nonce, const std::string& audience) const {
  base::MutexLock lock(&mu_);
  return TokenLocked(nonce, audience);
}

std::string OidcProvider::TokenLocked(const std::string& nonce, const std::string& audience) const {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  Json header = Json::object();
  header["alg"] = "RS256";
  header["kid"] = signingKid_;
  header["typ"] = "JWT";
  Json claims = Json::object();
  claims["iss"] = issuer_;
  claims["sub"] = subject_;
  claims["aud"] = audience;
  claims["exp"] = now + 300;
  claims["iat"] = now;
  claims["nonce"] = nonce;
  claims["email"] = "ada@example.com";
  claims["name"] = "Ada";
  claims["groups"] = Json::array({"ops"});
  // The edit runs after the defaults and before signing, so tests can change or drop any field.
  // Signing still uses signingKid_, so editing the header's kid changes only the key the token
  // names, not the key that signed it.
  if (edit_) edit_(header, claims);
  return SignLocked(header, claims, signingKid_);
}

void OidcProvider::SetStatus(Endpoint e, int status) {
  base::MutexLock lock(&mu_);
  // Status 0 removes the override and returns the endpoint to its normal answer.
  if (status == 0) {
    status_.erase(e);
  } else {
    status_[e] = status;
  }
}

void OidcProvider::SetBody(Endpoint e, std::optional<std::string> body) {
  base::MutexLock lock(&mu_);
  if (body) {
    body_[e] = std::move(*body);
  } else {
    body_.erase(e);
  }
}

void OidcProvider::SetDelay(Endpoint e, std::chrono::milliseconds delay) {
  base::MutexLock lock(&mu_);
  // A zero or negative delay is stored but has no effect, because Handle waits only when count()
  // is above 0.
  delay_[e] = delay;
}

size_t OidcProvider::Count(Endpoint e) const {
  base::MutexLock lock(&mu_);
  auto it = received_.find(e);
  return it == received_.end() ? 0 : it->second.size();
}

std::vector<OidcProvider::Received> OidcProvider::Requests(Endpoint e) const {
  base::MutexLock lock(&mu_);
  auto it = received_.find(e);
  return it == received_.end() ? std::vector<Received>{} : it->second;
}

std::string OidcProvider::Authorize(const std::string& authorizationURL) {
  net::Request req;
  req.method = "GET";
  const size_t q = authorizationURL.find('?');
  req.query = q == std::string::npos ? "" : authorizationURL.substr(q + 1);
  req.path = "/authorize";
  req.target = req.path + "?" + req.query;
  // The request goes straight to Handle without HTTP. It is still recorded under kAuthorize and is
  // subject to that endpoint's delay and overrides.
  net::Response r = Handle(req);
  const std::string loc = r.Header("Location");
  // Any answer but 302, an overridden status included, yields "". On success a Location of
  // "/cb?code=ab&state=x" returns "code=ab&state=x".
  if (r.status != 302) return "";
  const size_t lq = loc.find('?');
  return lq == std::string::npos ? "" : loc.substr(lq + 1);
}

net::Response OidcProvider::Handle(const net::Request& req) {
  Endpoint e;
  if (req.path == "/.well-known/openid-configuration") {
    e = Endpoint::kDiscovery;
  } else if (req.path == "/jwks") {
    e = Endpoint::kJwks;
  } else if (req.path == "/authorize") {
    e = Endpoint::kAuthorize;
  } else if (req.path == "/token") {
    e = Endpoint::kToken;
  } else {
    // Unknown paths are answered before locking and are not recorded.
    return net::PlainText(404, "not found");
  }
  base::MutexLock lock(&mu_);
  // Recording comes before the delay, so Count already sees a request that is still waiting.
  received_[e].push_back({req.method, req.path, req.query, req.headers, req.body});
  if (auto d = delay_.find(e); d != delay_.end() && d->second.count() > 0) {
    const auto until = std::chrono::steady_clock::now() + d->second;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      // The wait releases mu_ while sleeping. The loop resumes after early wakeups until the
      // deadline passes or the provider is stopping.
      stopped_cv_.wait_until(mu_, until);
    }
  }
  auto st = status_.find(e);
  auto bd = body_.find(e);
  // Either override alone replaces the normal answer. SetStatus(kToken, 500) with no body gives
  // 500 with "{}", and SetBody alone gives 200 with that body.
  if (st != status_.end() || bd != body_.end()) {
    return JSONAnswer(st != status_.end() ? st->second : 200,
                      bd != body_.end() ? bd->second : "{}");
  }
  return Answer(e, req);
}

// Called with mu_ held, so it reads issuer_, published_, codes_ and the client fields directly.
net::Response OidcProvider::Answer(Endpoint e, const net::Request& req) {
  const std::string base = Base();
  switch (e) {
    case Endpoint::kDiscovery: {
      Json d = Json::object();
      d["authorization_endpoint"] = base + "/authorize";
      d["id_token_signing_alg_values_supported"] = Json::array({"RS256"});
      d["issuer"] = issuer_;
      d["jwks_uri"] = base + "/jwks";
      d["token_endpoint"] = base + "/token";
      return JSONAnswer(200, protocol::Marshal(d));
    }
    case Endpoint::kJwks: {
      Json keys = Json::array();
      // Only published kids appear, in the order they were added.
      for (const auto& kid : published_) keys.push_back(JWKOf(*keys_.at(kid), kid));
      Json set = Json::object();
      set["keys"] = std::move(keys);
      return JSONAnswer(200, protocol::Marshal(set));
    }
    case Endpoint::kAuthorize: {
      const std::string q = req.query;
      // Only the configured client, the code flow and S256 PKCE are accepted. redirect_uri is not
      // checked here, but it is stored and must match at the token endpoint.
      if (QueryValue(q, "client_id") != clientID_ || QueryValue(q, "response_type") != "code" ||
          QueryValue(q, "code_challenge_method") != "S256") {
        return net::PlainText(400, "bad authorization request");
      }
      auto code = base::RandomHex(16);
      // The grant keeps what the token request must repeat (client, redirect URI and PKCE
      // challenge), plus the nonce for the ID token.
      codes_[*code] = Grant{clientID_, QueryValue(q, "redirect_uri"), QueryValue(q, "nonce"),
                            QueryValue(q, "code_challenge")};
      const std::string redirect = QueryValue(q, "redirect_uri");
      net::Response r;
      r.status = 302;
      // The code and state are appended with "&" when the redirect URI already has a query, and
      // with "?" otherwise.
      r.Set("Location", redirect + (redirect.find('?') == std::string::npos ? "?" : "&") +
                            sso::FormEncode({{"code", *code}, {"state", QueryValue(q, "state")}}));
      return r;
    }
    case Endpoint::kToken: {
      const std::string& f = req.body;
      if (req.method != "POST" ||
          req.Header("Content-Type") != "application/x-www-form-urlencoded") {
        return TokenError("invalid_request");
      }
      const std::string auth = req.Header("Authorization");
      const auto client = BasicClient(auth);
      // With no secret set, the client is public and any Authorization header is refused. With a
      // secret, Basic credentials must match both the id and the secret.
      if (clientSecret_.empty()
              ? !auth.empty()
              : !client || client->first != clientID_ || client->second != clientSecret_) {
        return JSONAnswer(401, "{\"error\":\"invalid_client\"}");
      }
      // The form body uses the same encoding as a query string, so QueryValue reads its fields.
      auto it = codes_.find(QueryValue(f, "code"));
      if (QueryValue(f, "grant_type") != "authorization_code" || it == codes_.end()) {
        return TokenError("invalid_grant");
      }
      const Grant g = it->second;
      // The code is erased before the remaining checks, so it is spent even when they fail and can
      // never be redeemed twice.
      codes_.erase(it);
      if (QueryValue(f, "client_id") != g.clientID ||
          QueryValue(f, "redirect_uri") != g.redirectURI ||
          sso::PkceChallenge(QueryValue(f, "code_verifier")) != g.challenge) {
        return TokenError("invalid_grant");
      }
      Json out = Json::object();
      out["access_token"] = "opaque-access-token";
      // The ID token's audience is the client id, and it carries the nonce from the authorization
      // request.
      out["id_token"] = TokenLocked(g.nonce, g.clientID);
      out["token_type"] = "Bearer";
      return JSONAnswer(200, protocol::Marshal(out));
    }
  }
  return net::PlainText(500, "unreachable");
}

}  // namespace vellicor::testsupport
