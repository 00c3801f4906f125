#include "identity/secrets.h"

#include <crypt.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>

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

// Turns is the gate on bcrypt comparisons of secrets not in the cache, one for the process.
//
// Thread safety: every operation may run concurrently; mu_ guards the count of free turns.
class Turns {
 public:
  explicit Turns(int n) : free_(n) {}

  // Take takes a turn, waiting for one as long as it takes (wait absent) or at most wait;
  // false when none came free in time.
  bool Take(std::optional<std::chrono::milliseconds> wait) {
    const auto until =
        std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
    base::MutexLock lock(&mu_);
    while (free_ == 0) {
      if (!wait) {
        cv_.wait(mu_);
      } else if (cv_.wait_until(mu_, until) == std::cv_status::timeout && free_ == 0) {
        return false;
      }
    }
    --free_;
    return true;
  }

  void Give() {
    {
      base::MutexLock lock(&mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  base::Mutex mu_;
  std::condition_variable_any cv_;
  // State below is protected by mu_.
  int free_ GUARDED_BY(mu_);
};

Turns& BcryptGate() {
  static Turns* turns = new Turns(BcryptTurns());
  return *turns;
}

enum class Match { kYes, kNo, kBusy };

// Compare compares secret with a stored hash, from the cache when secret was verified against
// this very hash before, else by bcrypt in one of the process's turns (waiting for it at most
// wait when given), remembering a match.
Match Compare(std::string_view secret, std::string_view hash,
              std::optional<std::chrono::milliseconds> wait, bool consult_cache = true) {
  VerifiedSecretCache& cache = ProcessSecretCache();
  if (consult_cache && cache.Verified(secret, hash)) return Match::kYes;
  // What can never match costs no comparison, so it needs no turn.
  if (!IsBcryptHash(hash) || secret.find('\0') != std::string_view::npos) return Match::kNo;
  // A burst of requests under one new secret waits here while the first of them is compared;
  // each looks at the cache again once it has waited, so only the first pays for bcrypt.
  if (!BcryptGate().Take(wait)) {
    return cache.Verified(secret, hash) ? Match::kYes : Match::kBusy;
  }
  struct Turn {
    ~Turn() { BcryptGate().Give(); }
  } turn;
  if (cache.Verified(secret, hash)) return Match::kYes;
  if (!CheckSecret(secret, hash)) return Match::kNo;
  cache.Remember(secret, hash);
  return Match::kYes;
}

// Check is Authenticate with the wait for a bcrypt turn bounded by wait (when given).
AuthAnswer Check(Store& s, std::string_view secret, std::string_view headerOrg,
                 std::optional<std::chrono::milliseconds> wait) {
  constexpr std::optional<Identity> kNone;
  const auto store_failed = [](std::string err) {
    return std::unexpected(AuthFailure{false, std::move(err)});
  };
  const auto busy = std::unexpected(AuthFailure{true, ""});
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
    if (!tok) return store_failed(tok.error());
    if (!*tok) return kNone;
    switch (Compare(secret, (*tok)->Hash, wait)) {
      case Match::kBusy:
        return busy;
      case Match::kNo:
        return kNone;
      case Match::kYes:
        break;
    }
    stamped(s.TouchOperatorToken(keyID));
    return Identity{(*tok)->OrgID, "", true, (*tok)->Name, keyID};
  }
  if (!secret.starts_with(kAgentPrefix)) return kNone;
  std::string_view rest = secret.substr(kAgentPrefix.size());
  if (size_t us = rest.find('_'); us != std::string_view::npos) {
    std::string keyID(rest.substr(0, us));
    auto cred = s.GetCredential(keyID);
    if (!cred) return store_failed(cred.error());
    if (!*cred) return kNone;
    switch (Compare(secret, (*cred)->Hash, wait)) {
      case Match::kBusy:
        return busy;
      case Match::kNo:
        return kNone;
      case Match::kYes:
        break;
    }
    stamped(s.TouchCredential(keyID));
    return Identity{(*cred)->OrgID, (*cred)->AgentID, false, "", keyID};
  }
  if (headerOrg.empty()) return kNone;
  std::string org(headerOrg);
  auto hashes = s.AgentCredentialHashes(org);
  if (!hashes) return store_failed(hashes.error());
  // A secret already verified against one of the current hashes is found without any bcrypt.
  for (const auto& [agentID, hash] : *hashes) {
    if (ProcessSecretCache().Verified(secret, hash)) return Identity{org, agentID, false, "", ""};
  }
  for (const auto& [agentID, hash] : *hashes) {
    switch (Compare(secret, hash, wait, false)) {
      case Match::kBusy:
        return busy;
      case Match::kNo:
        continue;
      case Match::kYes:
        return Identity{org, agentID, false, "", ""};
    }
  }
  return kNone;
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

int BcryptTurns() {
  static const int turns = std::max(2, static_cast<int>(std::thread::hardware_concurrency() / 4));
  return turns;
}

base::Lookup<Identity> Authenticate(Store& s, std::string_view secret, std::string_view headerOrg) {
  auto found = Check(s, secret, headerOrg, std::nullopt);
  if (!found) return std::unexpected(std::move(found.error().text));
  return std::move(*found);
}

AuthAnswer AuthenticateBounded(Store& s, std::string_view secret, std::string_view headerOrg) {
  return Check(s, secret, headerOrg, kBcryptTurnWait);
}

}  // namespace vellicor::identity
