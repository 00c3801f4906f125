#include "sso/client.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <utility>

#include "base/encoding.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/random.h"
#include "net/url.h"

namespace vellicor::sso {

namespace {

using protocol::Json;

constexpr std::string_view kWellKnown = "/.well-known/openid-configuration";

// CleanDecodeError drops the parser's echo of the text it last read, which may be a piece of
// an ID token or of another provider answer.
std::string CleanDecodeError(std::string e) {
  if (auto at = e.find("; last read:"); at != std::string::npos) e.erase(at);
  return e;
}

// DecodeObject reads the first JSON value of text, which must be an object or null (read as
// an empty object), as a typed record decoder would.
base::Result<Json> DecodeObject(std::string_view text, bool first_value_only) {
  auto v = first_value_only ? protocol::ParseFirstJSON(text) : protocol::ParseJSON(text);
  if (!v) return std::unexpected(CleanDecodeError(v.error()));
  if (v->is_null()) return Json::object();
  if (!v->is_object()) {
    return std::unexpected("json: cannot unmarshal " + std::string(v->type_name()) +
                           " into an object");
  }
  return std::move(*v);
}

// ReadStrings reads each named text field of obj into its target; the first failure decides.
base::Status ReadStrings(const Json& obj,
                         std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  for (const auto& [name, out] : fields) {
    if (auto r = protocol::ReadString(obj, name, out); !r) return r;
  }
  return {};
}

// Capped returns at most kMaxProviderBody bytes of a provider answer.
std::string_view Capped(const std::string& body) {
  return std::string_view(body).substr(0, kMaxProviderBody);
}

// ProviderError is the "error" code of a token endpoint's refusal, cut to a bound; empty when
// the body is no JSON object with a text "error".
std::string ProviderError(const std::string& body) {
  auto doc = protocol::ParseFirstJSON(Capped(body));
  if (!doc || !doc->is_object()) return "";
  const Json* e = protocol::Field(*doc, "error");
  if (e == nullptr || !e->is_string()) return "";
  return e->get_ref<const std::string&>().substr(0, kMaxProviderErrorLog);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// MakeRSAKey builds the public key of modulus n and exponent e (big-endian bytes). The key is
// unusable (null) when the modulus is under 1024 bits, the exponent outside [2, 2^31-1], or
// OpenSSL refuses it.
RSAKey MakeRSAKey(std::string_view n, std::string_view e) {
  RSAKey key;
  while (!e.empty() && e.front() == '\0') e.remove_prefix(1);
  if (e.size() > 4) return key;
  uint64_t exp = 0;
  for (unsigned char c : e) exp = exp << 8 | c;
  if (exp < 2 || exp > 0x7fffffff) return key;

  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                           static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_new();
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* pkey = nullptr;
  if (bn_n != nullptr && bn_e != nullptr && bld != nullptr && BN_num_bits(bn_n) >= 1024 &&
      BN_set_word(bn_e, exp) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
      EVP_PKEY_fromdata_init(ctx) == 1 &&
      EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    key.pkey = std::shared_ptr<EVP_PKEY>(pkey, PkeyFree());
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_e);
  BN_free(bn_n);
  ERR_clear_error();
  return key;
}

// VerifyRS256 checks an RSASSA-PKCS1-v1_5 SHA-256 signature over signed.
bool VerifyRS256(const RSAKey& key, std::string_view signed_text, std::string_view sig) {
  if (!key.pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr &&
            EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr,
                                 static_cast<EVP_PKEY*>(key.pkey.get())) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(signed_text.data()),
                             signed_text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

// Refuse is a refused callback: a reason, and the provider's "error" code when it gave one.
std::unexpected<Refusal> Refuse(std::string reason, std::string provider_error = "") {
  return std::unexpected(Refusal{std::move(reason), std::move(provider_error)});
}

// SplitDots splits text at every "." (a text without one is a single part).
std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// IDClaims is the content of an ID token as read, before any check.
struct IDClaims {
  std::string iss, sub, nonce;
  int64_t exp = 0, iat = 0;
  std::optional<std::vector<std::string>> groups;
  Claims claims;  // Email and Name as read; the rest is filled in once every check passed
};

// ReadClaims reads the claims the client uses; the first field of the wrong type decides.
base::Result<IDClaims> ReadClaims(const Json& doc) {
  IDClaims c;
  base::Status read = ReadStrings(doc, {{"iss", &c.iss},
                                        {"sub", &c.sub},
                                        {"nonce", &c.nonce},
                                        {"email", &c.claims.Email},
                                        {"name", &c.claims.Name}});
  if (read) read = protocol::ReadInt64(doc, "exp", &c.exp);
  if (read) read = protocol::ReadInt64(doc, "iat", &c.iat);
  if (read) read = protocol::ReadStringList(doc, "groups", &c.groups);
  VELLICOR_TRY(read);
  return c;
}

// AudienceHolds reports whether the "aud" claim (a text, or a list of texts) names client_id.
bool AudienceHolds(const Json& doc, std::string_view client_id) {
  const Json* aud = protocol::Field(doc, "aud");
  if (aud == nullptr) return false;
  if (aud->is_string())
    return base::ConstantTimeEqual(aud->get_ref<const std::string&>(), client_id);
  bool holds = false;
  if (aud->is_array()) {
    // Every entry is compared, so the time taken says nothing about which one matched.
    for (const Json& a : *aud) {
      if (a.is_string() && base::ConstantTimeEqual(a.get_ref<const std::string&>(), client_id)) {
        holds = true;
      }
    }
  }
  return holds;
}

}  // namespace

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += net::PercentEncode(name, net::Component::kQuery);
    out.push_back('=');
    out += net::PercentEncode(value, net::Component::kQuery);
  }
  return out;
}

base::Result<std::string> RandB64(size_t n) {
  auto bytes = base::RandomBytes(n);
  VELLICOR_TRY(bytes);
  return base::Base64URLEncode(*bytes);
}

std::string PkceChallenge(std::string_view verifier) {
  return base::Base64URLEncode(base::Sha256(verifier));
}

base::Result<protocol::Json> B64JSON(std::string_view segment) {
  auto raw = base::Base64URLDecode(segment);
  VELLICOR_TRY(raw);
  return DecodeObject(*raw, /*first_value_only=*/false);
}

std::string PrincipalID(std::string_view issuer, std::string_view subject) {
  std::string text(issuer);
  text.push_back('|');
  text.append(subject);
  return "prin_" + base::Sha256Hex(text).substr(0, 32);
}

identity::Identity OperatorFor(std::string_view issuer, std::string_view org, const Claims& c) {
  identity::Identity id;
  id.OrgID = std::string(org);
  id.Operator = true;
  id.Name = PrincipalID(issuer, c.Subject);
  return id;
}

Client::Client(Config cfg, base::Clock clock) : cfg_(std::move(cfg)), clock_(std::move(clock)) {
  if (auto key = base::RandomBytes(32)) seal_key_ = std::move(*key);
  http_ = cfg_.HTTP;
  if (!http_) {
    net::HttpClient::Options o;
    o.timeout = kProviderTimeout;
    o.max_response_bytes = kMaxProviderBody;
    http_ = std::make_shared<net::HttpClient>(o);
  }
}

std::shared_ptr<Client> Client::New(Config cfg, base::Clock clock) {
  return std::shared_ptr<Client>(new Client(std::move(cfg), std::move(clock)));
}

size_t Client::RedeemedCount() const {
  base::MutexLock lock(&mu_);
  return redeemed_.size();
}

// A sealed login is its state, nonce, verifier and start time (whole Unix seconds), each
// base64url or decimal and so free of ".", joined by "." and followed by the base64url HMAC of
// everything before it.
std::string Client::Seal(const Login& l) const {
  std::string text =
      l.state + "." + l.nonce + "." + l.verifier + "." + std::to_string(l.created.sec);
  const std::string mac = base::Base64URLEncode(base::HmacSha256(seal_key_, text));
  return text + "." + mac;
}

std::optional<Client::Login> Client::Open(std::string_view sealed) const {
  if (seal_key_.empty()) return std::nullopt;
  const size_t last = sealed.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view text = sealed.substr(0, last);
  const std::string mac = base::Base64URLEncode(base::HmacSha256(seal_key_, text));
  if (!base::ConstantTimeEqual(sealed.substr(last + 1), mac)) return std::nullopt;
  const std::vector<std::string_view> parts = SplitDots(text);
  if (parts.size() != 4) return std::nullopt;
  int64_t created = 0;
  const std::string_view sec = parts[3];
  if (auto [end, ec] = std::from_chars(sec.data(), sec.data() + sec.size(), created);
      ec != std::errc() || end != sec.data() + sec.size()) {
    return std::nullopt;
  }
  return Login{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]),
               base::Time{created, 0, 0}};
}

bool Client::Redeem(const std::string& state, base::Time created) {
  const base::Time now = clock_();
  base::MutexLock lock(&mu_);
  // A state whose login window has closed needs no memory: its login is refused as expired.
  while (!redeemed_order_.empty() &&
         (redeemed_order_.front().first.Before(now) || redeemed_.size() >= kMaxRedeemed)) {
    redeemed_.erase(redeemed_order_.front().second);
    redeemed_order_.pop_front();
  }
  if (!redeemed_.insert(state).second) return false;
  redeemed_order_.emplace_back(created.Add(kLoginWindow), state);
  return true;
}

base::Result<std::string> Client::Fetch(const std::string& url, const char* prefix) {
  auto r = http_->Do("GET", url, {}, "");
  if (!r) return std::unexpected(std::string(prefix) + ": " + r.error());
  if (r->status != 200) return std::unexpected(base::Sprintf("%s status %d", prefix, r->status));
  return std::move(r->body);
}

base::Result<std::shared_ptr<const Discovery>> Client::Discover() {
  {
    base::MutexLock lock(&cache_mu_);
    if (disc_) return disc_;
  }
  std::string url = cfg_.Issuer;
  if (url.ends_with('/')) url.pop_back();
  url += kWellKnown;
  auto body = Fetch(url, "discovery");
  VELLICOR_TRY(body);
  auto doc = DecodeObject(Capped(*body), /*first_value_only=*/true);
  auto d = std::make_shared<Discovery>();
  base::Status read;
  if (doc) {
    read = ReadStrings(*doc, {{"issuer", &d->Issuer},
                              {"authorization_endpoint", &d->AuthorizationEndpoint},
                              {"token_endpoint", &d->TokenEndpoint},
                              {"jwks_uri", &d->JWKSURI}});
  }
  if (!doc || !read)
    return std::unexpected("discovery decode: " + (doc ? read.error() : doc.error()));
  if (d->Issuer != cfg_.Issuer || d->AuthorizationEndpoint.empty() || d->TokenEndpoint.empty() ||
      d->JWKSURI.empty()) {
    return std::unexpected("discovery document incomplete or issuer mismatch");
  }
  base::MutexLock lock(&cache_mu_);
  // A concurrent first fetch may have finished first; either document serves.
  if (!disc_) disc_ = std::move(d);
  return disc_;
}

base::Status Client::Jwks(const std::string& url) {
  auto body = Fetch(url, "jwks");
  VELLICOR_TRY(body);
  auto doc = DecodeObject(Capped(*body), /*first_value_only=*/true);
  if (!doc) return std::unexpected("jwks decode: " + doc.error());
  const Json* list = protocol::Field(*doc, "keys");
  if (list != nullptr && !list->is_null() && !list->is_array()) {
    return std::unexpected("jwks decode: json: \"keys\" is not a list");
  }
  auto set = std::make_shared<KeySet>();
  if (list != nullptr && list->is_array()) {
    for (const Json& k : *list) {
      if (k.is_null()) continue;
      if (!k.is_object()) return std::unexpected("jwks decode: json: a key is not an object");
      std::string kid, kty, use, n, e;
      auto read =
          ReadStrings(k, {{"kid", &kid}, {"kty", &kty}, {"use", &use}, {"n", &n}, {"e", &e}});
      if (!read) return std::unexpected("jwks decode: " + read.error());
      if (kty != "RSA" || kid.empty()) continue;
      auto nb = base::Base64URLDecode(n);
      auto eb = base::Base64URLDecode(e);
      if (!nb || !eb) continue;
      (*set)[kid] = MakeRSAKey(*nb, *eb);
    }
  }
  const bool empty = set->empty();
  {
    base::MutexLock lock(&cache_mu_);
    keys_ = std::move(set);
  }
  if (empty) return std::unexpected("no RSA keys in JWKS");
  return {};
}

base::Result<LoginStart> Client::LoginURL() {
  auto disc = Discover();
  VELLICOR_TRY(disc);
  auto state = RandB64(24);
  VELLICOR_TRY(state);
  auto nonce = RandB64(24);
  VELLICOR_TRY(nonce);
  auto verifier = RandB64(48);
  VELLICOR_TRY(verifier);

  if (seal_key_.empty()) return std::unexpected("random source unavailable");
  const Login login{*state, *nonce, *verifier, base::Time{clock_().sec, 0, 0}};

  const std::string& endpoint = (*disc)->AuthorizationEndpoint;
  LoginStart out;
  out.State = *state;
  out.Login = Seal(login);
  out.URL = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") +
            FormEncode({{"client_id", cfg_.ClientID},
                        {"code_challenge", PkceChallenge(*verifier)},
                        {"code_challenge_method", "S256"},
                        {"nonce", *nonce},
                        {"redirect_uri", cfg_.RedirectURL},
                        {"response_type", "code"},
                        {"scope", "openid email profile"},
                        {"state", *state}});
  return out;
}

base::Expected<Claims, Refusal> Client::Exchange(std::string_view sealed, std::string_view state,
                                                 std::string_view code) {
  // A login this client did not seal, or sealed for another state, is no login of this
  // browser's; the state is redeemed before anything reaches the network.
  const std::optional<Login> p = Open(sealed);
  if (!p || state.empty() || !base::ConstantTimeEqual(p->state, state) ||
      !Redeem(p->state, p->created)) {
    return Refuse("unknown or reused state");
  }
  if (clock_().Sub(p->created) > kLoginWindow) return Refuse("login expired");

  auto disc = Discover();
  if (!disc) return Refuse(disc.error());
  auto id_token = RedeemCode((*disc)->TokenEndpoint, code, p->verifier);
  VELLICOR_TRY(id_token);
  if (auto ok = Jwks((*disc)->JWKSURI); !ok) return Refuse(ok.error());
  auto claims = VerifyToken(*id_token, p->nonce);
  if (!claims) return Refuse(claims.error());
  return std::move(*claims);
}

base::Expected<std::string, Refusal> Client::RedeemCode(const std::string& endpoint,
                                                        std::string_view code,
                                                        const std::string& verifier) {
  if (auto parsed = net::ParseURL(endpoint); !parsed) return Refuse(parsed.error());
  net::HeaderList headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  if (!cfg_.ClientSecret.empty()) {
    // Providers read both halves as form-encoded, so a secret holding "+", "/", "=", "%" or a
    // blank reaches them intact; one of unreserved characters only is sent unchanged.
    std::string user_pass;
    user_pass += net::PercentEncode(cfg_.ClientID, net::Component::kQuery);
    user_pass.push_back(':');
    user_pass += net::PercentEncode(cfg_.ClientSecret, net::Component::kQuery);
    headers.emplace_back("Authorization", "Basic " + base::Base64Encode(user_pass));
  }
  const std::string form = FormEncode({{"client_id", cfg_.ClientID},
                                       {"code", std::string(code)},
                                       {"code_verifier", verifier},
                                       {"grant_type", "authorization_code"},
                                       {"redirect_uri", cfg_.RedirectURL}});
  auto r = http_->Do("POST", endpoint, headers, form);
  if (!r) return Refuse("token: " + r.error());
  if (r->status != 200) {
    return Refuse(base::Sprintf("token status %d", r->status), ProviderError(r->body));
  }
  auto doc = DecodeObject(Capped(r->body), /*first_value_only=*/true);
  std::string id_token;
  base::Status read;
  if (doc) read = protocol::ReadString(*doc, "id_token", &id_token);
  if (!doc || !read) return Refuse("token decode: " + (doc ? read.error() : doc.error()));
  if (id_token.empty()) return Refuse("no id_token in response");
  return id_token;
}

base::Result<RSAKey> Client::SigningKey(std::string_view header_segment) const {
  auto header = B64JSON(header_segment);
  std::string alg, kid;
  base::Status read;
  if (header) read = ReadStrings(*header, {{"alg", &alg}, {"kid", &kid}});
  if (!header || !read)
    return std::unexpected("header: " + (header ? read.error() : header.error()));
  if (alg != "RS256") {
    return std::unexpected("unsupported alg " + base::Quote(alg) + " (RS256 only in v0)");
  }
  std::shared_ptr<const KeySet> keys;
  {
    base::MutexLock lock(&cache_mu_);
    keys = keys_;
  }
  if (keys) {
    if (auto it = keys->find(kid); it != keys->end()) return it->second;
  }
  return std::unexpected("unknown key " + base::Quote(kid));
}

base::Result<Claims> Client::VerifyToken(std::string_view raw, std::string_view nonce) const {
  const std::vector<std::string_view> parts = SplitDots(raw);
  if (parts.size() != 3) return std::unexpected("malformed token");
  auto key = SigningKey(parts[0]);
  VELLICOR_TRY(key);
  auto sig = base::Base64URLDecode(parts[2]);
  if (!sig) return std::unexpected("signature: " + sig.error());
  const std::string_view signed_text = raw.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!VerifyRS256(*key, signed_text, *sig)) return std::unexpected("signature invalid");

  auto doc = B64JSON(parts[1]);
  if (!doc) return std::unexpected("claims: " + doc.error());
  auto read = ReadClaims(*doc);
  if (!read) return std::unexpected("claims: " + read.error());
  IDClaims& c = *read;
  if (c.iss != cfg_.Issuer) return std::unexpected("issuer mismatch");
  if (!AudienceHolds(*doc, cfg_.ClientID)) return std::unexpected("audience mismatch");
  const int64_t now = clock_().sec;
  // exp + leeway < now, written so that no claim value can overflow it.
  if (c.exp == 0 || c.exp < now - kExpiryLeewaySeconds) return std::unexpected("token expired");
  if (c.nonce.empty() || !base::ConstantTimeEqual(c.nonce, nonce)) {
    return std::unexpected("nonce mismatch");
  }
  if (c.sub.empty()) return std::unexpected("missing sub");

  Claims out = std::move(c.claims);
  out.Subject = std::move(c.sub);
  if (c.groups) out.Groups = std::move(*c.groups);
  out.IssuedAt = base::Time{c.iat, 0, 0};
  out.Expires = base::Time{c.exp, 0, 0};
  return out;
}

}  // namespace vellicor::sso
