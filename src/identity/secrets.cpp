#include "identity/secrets.h"

#include <crypt.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <set>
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

base::Result<MintedSecret> Mint(std::string_view prefix) {
  auto key_id = base::RandomHex(6);
  VELLICOR_TRY(key_id);
  auto tail = base::RandomHex(24);
  VELLICOR_TRY(tail);
  std::string secret = std::string(prefix) + *key_id + "_" + *tail;
  auto hash = HashSecret(secret);
  VELLICOR_TRY(hash);
  return MintedSecret{std::move(*key_id), std::move(secret), std::move(*hash)};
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

// Flights holds the comparisons under way, one per secret and hash, so that a burst of
// requests under one new secret pays for a single bcrypt comparison: the later requests wait
// for the first to end and then find the secret in the cache (or, when it did not match,
// compare in their own turn). Keys are digests; no secret is held.
//
// Thread safety: every operation may run concurrently; mu_ guards the set of keys.
class Flights {
 public:
  // Board returns true when the caller is to compare key itself (it then calls Land); false
  // when a comparison of key was under way and has ended while the caller waited.
  bool Board(const std::string& key) {
    base::MutexLock lock(&mu_);
    if (under_way_.insert(key).second) return true;
    while (under_way_.contains(key)) cv_.wait(mu_);
    return false;
  }

  void Land(const std::string& key) {
    {
      base::MutexLock lock(&mu_);
      under_way_.erase(key);
    }
    cv_.notify_all();
  }

 private:
  base::Mutex mu_;
  std::condition_variable_any cv_;
  // State below is protected by mu_.
  std::set<std::string> under_way_ GUARDED_BY(mu_);
};

Flights& BcryptFlights() {
  static Flights* flights = new Flights();
  return *flights;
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
  // Requests under a secret that is being compared now wait for that comparison; whichever
  // finds it ended without a match boards next and compares in a turn of its own.
  const std::string flight = base::Sha256(std::string(secret) + '\0' + std::string(hash));
  while (!BcryptFlights().Board(flight)) {
    if (cache.Verified(secret, hash)) return Match::kYes;
  }
  struct Landing {
    const std::string& key;
    ~Landing() { BcryptFlights().Land(key); }
  } landing{flight};
  if (!BcryptGate().Take(wait)) return Match::kBusy;
  struct Turn {
    ~Turn() { BcryptGate().Give(); }
  } turn;
  if (!CheckSecret(secret, hash)) return Match::kNo;
  cache.Remember(secret, hash);
  return Match::kYes;
}

// Check is Authenticate with the wait for a bcrypt turn bounded by wait (when given).
AuthAnswer Check(Store& s, std::string_view secret, std::string_view header_org,
                 std::optional<std::chrono::milliseconds> wait) {
  constexpr std::optional<Identity> kNone;
  const auto store_failed = [](std::string err) {
    return std::unexpected(AuthFailure{false, std::move(err)});
  };
  const auto busy = std::unexpected(AuthFailure{true, ""});
  // A keyed secret has one stored hash to match. A match stamps the last use, which records use
  // and decides nothing: a stamp that cannot be written is logged and the caller is let in.
  auto keyed = [&](const std::string& hash, auto touch, Identity who) -> AuthAnswer {
    switch (Compare(secret, hash, wait)) {
      case Match::kBusy:
        return busy;
      case Match::kNo:
        return kNone;
      case Match::kYes:
        break;
    }
    if (auto st = touch(); !st) base::Log("identity: stamping last use failed: " + st.error());
    return who;
  };
  if (secret.starts_with(kOperatorPrefix)) {
    std::string_view rest = secret.substr(kOperatorPrefix.size());
    size_t us = rest.find('_');
    if (us == std::string_view::npos) return kNone;
    std::string key_id(rest.substr(0, us));
    auto tok = s.GetOperatorToken(key_id);
    if (!tok) return store_failed(tok.error());
    if (!*tok) return kNone;
    return keyed((*tok)->Hash, [&] { return s.TouchOperatorToken(key_id); },
                 Identity{(*tok)->OrgID, "", true, (*tok)->Name, key_id});
  }
  if (!secret.starts_with(kAgentPrefix)) return kNone;
  std::string_view rest = secret.substr(kAgentPrefix.size());
  if (size_t us = rest.find('_'); us != std::string_view::npos) {
    std::string key_id(rest.substr(0, us));
    auto cred = s.GetCredential(key_id);
    if (!cred) return store_failed(cred.error());
    if (!*cred) return kNone;
    return keyed((*cred)->Hash, [&] { return s.TouchCredential(key_id); },
                 Identity{(*cred)->OrgID, (*cred)->AgentID, false, "", key_id});
  }
  if (header_org.empty()) return kNone;
  std::string org(header_org);
  auto hashes = s.AgentCredentialHashes(org);
  if (!hashes) return store_failed(hashes.error());
  // A secret already verified against one of the current hashes is found without any bcrypt.
  for (const auto& [agent_id, hash] : *hashes) {
    if (ProcessSecretCache().Verified(secret, hash)) return Identity{org, agent_id, false, "", ""};
  }
  for (const auto& [agent_id, hash] : *hashes) {
    switch (Compare(secret, hash, wait, false)) {
      case Match::kBusy:
        return busy;
      case Match::kNo:
        continue;
      case Match::kYes:
        return Identity{org, agent_id, false, "", ""};
    }
  }
  return kNone;
}

}  // namespace

base::Result<std::string> HashSecret(std::string_view secret) {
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

base::Result<MintedSecret> MintAgentSecret() { return Mint(kAgentPrefix); }

base::Result<MintedSecret> MintOperatorSecret() { return Mint(kOperatorPrefix); }

base::Expected<MintedSecret, MintFailure> MintOperatorToken(Store& store, const std::string& org,
                                                            const std::string& name,
                                                            const base::Clock& clock) {
  auto minted = MintOperatorSecret();
  if (!minted) return std::unexpected(MintFailure{MintStep::kSecret, std::move(minted.error())});
  const OperatorToken tok{minted->KeyID, org,  name, minted->Hash, clock ? clock() : base::Now(),
                          base::Time{},  false};
  if (auto put = store.PutOperatorToken(tok); !put) {
    return std::unexpected(MintFailure{MintStep::kStore, std::move(put.error())});
  }
  return std::move(*minted);
}

int BcryptTurns() {
  static const int turns = std::max(2, static_cast<int>(std::thread::hardware_concurrency() / 4));
  return turns;
}

base::Lookup<Identity> Authenticate(Store& s, std::string_view secret,
                                    std::string_view header_org) {
  auto found = Check(s, secret, header_org, std::nullopt);
  if (!found) return std::unexpected(std::move(found.error().text));
  return std::move(*found);
}

AuthAnswer AuthenticateBounded(Store& s, std::string_view secret, std::string_view header_org) {
  return Check(s, secret, header_org, kBcryptTurnWait);
}

}  // namespace vellicor::identity
