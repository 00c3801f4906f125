/*
 * Keeps Ed25519 signing keys as hex strings in a JSON file of the form {"primary": id, "keys":
 * [...]}, written with mode 0600. Generate and Rotate create keys, and Open reloads a saved file.
 * Rotate retires the current primary before appending the new one. Sign signs a 32-byte link hash
 * with the live primary, meaning the primary whose retired_at is empty. Public returns any stored
 * key's hex public key, retired or not, for checking with Verify. mu_ guards the key list, the
 * primary id and the cached signer; Save and LivePrimary read them without locking, so callers
 * must hold it.
 */
#include "provenance/store.h"

#include <utility>

#include "base/encoding.h"
#include "base/files.h"
#include "base/random.h"
#include "protocol/fields.h"
#include "provenance/ed25519.h"

namespace vellicor::provenance {
namespace {

constexpr unsigned kFileMode = 0600;

// Decodes hex that must yield exactly n bytes.
std::optional<std::string> DecodeHexOfSize(std::string_view hex, size_t n) {
  auto raw = base::HexDecode(hex);
  if (!raw || raw->size() != n) return std::nullopt;
  return std::move(*raw);
}

base::Result<std::string> NewKeyID() {
  auto hex = base::RandomHex(8);
  if (!hex) return std::unexpected(hex.error());
  return "key_" + *hex;
}

}  // namespace

// The visit order fixes the key order of the written JSON; retired_at and private_hex are left out
// when empty.
template <protocol::RecordOf<Key> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("id", r.ID);
  visit("created_at", r.CreatedAt);
  visit("retired_at", r.RetiredAt, protocol::kOmitEmpty);
  visit("public_hex", r.Public);
  visit("private_hex", r.Private, protocol::kOmitEmpty);
}

protocol::Json Key::ToJSON() const { return protocol::WriteFields(*this); }

base::Result<Key> Key::FromJSON(const protocol::Json& v) { return protocol::ReadFields<Key>(v); }

Store::Store(std::string path) : path_(std::move(path)) {}

base::Result<std::unique_ptr<Store>> Store::Generate(const std::string& path,
                                                     const base::Clock& clock) {
  auto store = std::make_unique<Store>(path);
  const base::Time now = clock ? clock() : base::Now();
  // Rotate takes mu_ itself, so the lock is only taken afterwards, for Save, which expects it
  // held.
  VELLICOR_TRY(store->Rotate(now));
  base::MutexLock lock(&store->mu_);
  VELLICOR_TRY(store->Save());
  return store;
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto doc = protocol::ParseJSON(*text);
  if (!doc) return std::unexpected("keystore parse: " + doc.error());

  std::string primary;
  std::vector<Key> keys;
  // A file holding just null, or one with no "keys" list, parses without error and then fails
  // below as "keystore empty".
  if (!doc->is_null()) {
    if (!doc->is_object()) return std::unexpected("keystore parse: keystore must be a JSON object");
    if (auto r = protocol::ReadString(*doc, "primary", &primary); !r) {
      return std::unexpected("keystore parse: " + r.error());
    }
    if (const protocol::Json* list = protocol::Field(*doc, "keys"); list && !list->is_null()) {
      if (!list->is_array())
        return std::unexpected("keystore parse: \"keys\" must be a JSON array");
      for (const auto& item : *list) {
        auto k = Key::FromJSON(item);
        if (!k) return std::unexpected("keystore parse: " + k.error());
        keys.push_back(std::move(*k));
      }
    }
  }
  // A primary that names no stored key, or a retired one, still loads; Sign and SigningPair then
  // answer "no live primary key".
  if (primary.empty() || keys.empty()) return std::unexpected("keystore empty");

  auto store = std::make_unique<Store>(path);
  base::MutexLock lock(&store->mu_);
  store->keys_ = std::move(keys);
  store->primary_ = std::move(primary);
  return store;
}

base::Result<Key> Store::Rotate(const base::Time& now) {
  base::MutexLock lock(&mu_);
  auto pair = GenerateEd25519();
  if (!pair) return std::unexpected(pair.error());
  auto id = NewKeyID();
  if (!id) return std::unexpected(id.error());
  std::string ts = base::FormatRFC3339(now);

  // Only the current primary is retired, and only if not already retired, so an existing
  // retired_at keeps its original time.
  for (Key& k : keys_) {
    if (k.ID == primary_ && k.RetiredAt.empty()) k.RetiredAt = ts;
  }
  Key key{.ID = *id,
          .CreatedAt = ts,
          .RetiredAt = "",
          .Public = base::HexEncode(pair->Public),
          .Private = base::HexEncode(pair->Private)};
  keys_.push_back(key);
  primary_ = key.ID;
  // With an empty path the store lives only in memory; if saving fails, the new key is already
  // primary in memory when the error is returned.
  if (!path_.empty()) {
    VELLICOR_TRY(Save());
  }
  return key;
}

base::Result<LinkSignature> Store::Sign(std::string_view link_hex) {
  base::MutexLock lock(&mu_);
  // The link is 64 hex characters decoding to the 32 raw bytes that are signed, not the hex text.
  auto link = DecodeHexOfSize(link_hex, 32);
  if (!link) return std::unexpected("link must be SHA-256 hex");
  const Key* key = LivePrimary();
  if (key == nullptr) return std::unexpected("no live primary key");
  // The prepared key is kept for the live primary; it is rebuilt when the primary changes.
  if (!signer_ || signer_id_ != key->ID || signer_private_ != key->Private) {
    auto priv = DecodeHexOfSize(key->Private, kEd25519PrivateKeySize);
    if (!priv) return std::unexpected("key material corrupt");
    auto signer = Ed25519Signer::Create(*priv);
    if (!signer) return std::unexpected(signer.error());
    signer_ = std::move(*signer);
    signer_id_ = key->ID;
    signer_private_ = key->Private;
  }
  auto sig = signer_->Sign(*link);
  if (!sig) return std::unexpected(sig.error());
  return LinkSignature{base::HexEncode(*sig), key->ID};
}

base::Result<SigningKey> Store::SigningPair() {
  base::MutexLock lock(&mu_);
  const Key* key = LivePrimary();
  if (key == nullptr) return std::unexpected("no live primary key");
  return SigningKey{key->ID, key->Public, key->Private};
}

std::optional<std::string> Store::Public(std::string_view id) {
  base::MutexLock lock(&mu_);
  for (const Key& k : keys_) {
    if (k.ID == id) return k.Public;
  }
  return std::nullopt;
}

// Caller must hold mu_. When the primary is retired or absent this returns null even if other
// unretired keys exist.
const Key* Store::LivePrimary() const {
  for (const Key& k : keys_) {
    if (k.ID == primary_ && k.RetiredAt.empty()) return &k;
  }
  return nullptr;
}

// Caller must hold mu_. The document is indented, ends in a newline and is written through
// WriteFileAtomic with owner-only mode 0600.
base::Status Store::Save() {
  protocol::Json keys = protocol::Json::array();
  for (const Key& k : keys_) keys.push_back(k.ToJSON());
  protocol::Json doc = protocol::Json::object();
  doc["primary"] = primary_;
  doc["keys"] = std::move(keys);
  return base::WriteFileAtomic(path_, protocol::MarshalIndent(doc) + "\n", kFileMode);
}

base::Status CheckSigning(Store& store) {
  // Signs 32 zero bytes (64 '0' hex digits) and checks the result against the public key stored
  // under the returned id, so a stored public half that does not match the private seed fails
  // here.
  const std::string link(64, '0');
  auto sig = store.Sign(link);
  if (!sig) return std::unexpected(sig.error());
  auto pub = store.Public(sig->KeyID);
  if (!pub) return std::unexpected("no live primary key");
  if (auto ok = Verify(link, sig->Signature, *pub); !ok) {
    return std::unexpected("primary key cannot verify its own signature: " + ok.error());
  }
  return {};
}

base::Status Verify(std::string_view link_hex, std::string_view signature_hex,
                    std::string_view public_hex) {
  auto link = DecodeHexOfSize(link_hex, 32);
  if (!link) return std::unexpected("link must be SHA-256 hex");
  // The signature length is not checked here; Ed25519Verify treats any length other than 64 bytes
  // as invalid.
  auto sig = base::HexDecode(signature_hex);
  if (!sig) return std::unexpected("signature malformed");
  auto pub = DecodeHexOfSize(public_hex, kEd25519PublicKeySize);
  if (!pub) return std::unexpected("public key malformed");
  if (!Ed25519Verify(*pub, *link, *sig)) return std::unexpected("signature invalid");
  return {};
}

}  // namespace vellicor::provenance
