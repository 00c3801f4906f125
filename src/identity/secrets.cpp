#include "identity/secrets.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <semaphore>

#include "base/encoding.h"
#include "base/log.h"
#include "base/random.h"
#include "identity/store.h"
#include "identity/verified_secret_cache.h"

namespace vellicor::identity {
namespace {

constexpr std::string_view kAgentPrefix = "st_";
constexpr std::string_view kOperatorPrefix = "sto_";

// IsBcryptHash accepts only the bcrypt settings, so a stored hash of another crypt scheme can
// never stand in for a bcrypt comparison.
bool IsBcryptHash(std::string_view hash) {
  return hash.size() == 60 &&
         (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

std::expected<MintedSecret, std::string> Mint(std::string_view prefix) {
  auto keyID = base::RandomHex(6);
  if (!keyID) return std::unexpected(keyID.error());
  auto tail = base::RandomHex(24);
  if (!tail) return std::unexpected(tail.error());
  std::string secret = std::string(prefix) + *keyID + "_" + *tail;
  auto hash = HashSecret(secret);
  if (!hash) return std::unexpected(hash.error());
  return MintedSecret{std::move(*keyID), std::move(secret), std::move(*hash)};
}

// The legacy path compares a secret with the hash of every agent of an organisation, so its
// work is gated here: at most kMaxLegacyComparisons at once, whatever the request rate.
std::counting_semaphore<kMaxLegacyComparisons> legacy_turns(kMaxLegacyComparisons);

bool LegacyCheck(std::string_view secret, std::string_view hash) {
  legacy_turns.acquire();
  const bool ok = CheckSecret(secret, hash);
  legacy_turns.release();
  return ok;
}

}  // namespace

std::expected<std::string, std::string> HashSecret(std::string_view secret) {
  if (secret.find('\0') != std::string_view::npos) {
    return std::unexpected("bcrypt: secret holds a NUL byte");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random buffer makes libxcrypt draw the salt from the operating system itself.
  if (crypt_gensalt_rn("$2a$", BcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return std::unexpected(std::string("bcrypt: salt generation failed: ") + std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();
  std::string key(secret);
  const char* out = crypt_rn(key.c_str(), setting, data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') {
    return std::unexpected(std::string("bcrypt: hashing failed"));
  }
  return std::string(out);
}

bool CheckSecret(std::string_view secret, std::string_view hash) {
  if (!IsBcryptHash(hash) || secret.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string key(secret);
  std::string setting(hash);
  const char* out = crypt_rn(key.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') return false;
  return base::ConstantTimeEqual(out, hash);
}

std::expected<MintedSecret, std::string> MintAgentSecret() { return Mint(kAgentPrefix); }

std::expected<MintedSecret, std::string> MintOperatorSecret() { return Mint(kOperatorPrefix); }

std::string AuthFailureKey(std::string_view secret, std::string_view headerOrg) {
  std::string_view rest;
  if (secret.starts_with(kOperatorPrefix)) {
    rest = secret.substr(kOperatorPrefix.size());
    size_t us = rest.find('_');
    return us == std::string_view::npos ? "" : "key:" + std::string(rest.substr(0, us));
  }
  if (!secret.starts_with(kAgentPrefix)) return "";
  rest = secret.substr(kAgentPrefix.size());
  if (size_t us = rest.find('_'); us != std::string_view::npos) {
    return "key:" + std::string(rest.substr(0, us));
  }
  return headerOrg.empty() ? "" : "org:" + std::string(headerOrg);
}

base::Lookup<Identity> Authenticate(Store& s, std::string_view secret, std::string_view headerOrg) {
  constexpr std::optional<Identity> kNone;
  // A last-use stamp records use and decides nothing: one that cannot be written is logged and
  // the caller is let in.
  auto stamped = [](const base::Status& st) {
    if (!st) base::Log("identity: stamping last use failed: " + st.error());
  };
  if (secret.starts_with(kOperatorPrefix)) {
    std::string_view rest = secret.substr(kOperatorPrefix.size());
    size_t us = rest.find('_');
    if (us == std::string_view::npos) return kNone;
    std::string keyID(rest.substr(0, us));
    auto tok = s.GetOperatorToken(keyID);
    if (!tok) return std::unexpected(tok.error());
    if (!*tok || !ProcessSecretCache().Check(secret, (*tok)->Hash)) return kNone;
    stamped(s.TouchOperatorToken(keyID));
    return Identity{(*tok)->OrgID, "", true, (*tok)->Name, keyID};
  }
  if (!secret.starts_with(kAgentPrefix)) return kNone;
  std::string_view rest = secret.substr(kAgentPrefix.size());
  if (size_t us = rest.find('_'); us != std::string_view::npos) {
    std::string keyID(rest.substr(0, us));
    auto cred = s.GetCredential(keyID);
    if (!cred) return std::unexpected(cred.error());
    if (!*cred || !ProcessSecretCache().Check(secret, (*cred)->Hash)) return kNone;
    stamped(s.TouchCredential(keyID));
    return Identity{(*cred)->OrgID, (*cred)->AgentID, false, "", keyID};
  }
  if (headerOrg.empty()) return kNone;
  std::string org(headerOrg);
  auto hashes = s.AgentCredentialHashes(org);
  if (!hashes) return std::unexpected(hashes.error());
  // A secret already verified against one of the current hashes is found without any bcrypt.
  for (const auto& [agentID, hash] : *hashes) {
    if (ProcessSecretCache().Verified(secret, hash)) return Identity{org, agentID, false, "", ""};
  }
  for (const auto& [agentID, hash] : *hashes) {
    if (LegacyCheck(secret, hash)) {
      ProcessSecretCache().Remember(secret, hash);
      return Identity{org, agentID, false, "", ""};
    }
  }
  return kNone;
}

}  // namespace vellicor::identity
