#pragma once

// The signing keystore: the Ed25519 key pairs that sign receipts and attestations, kept in one
// JSON file. Keys are rotated by appending a new primary key and retiring the former one; a
// retired key stays in the list with both halves so its signatures remain checkable.
//
// File form: {"primary": <key id>, "keys": [<Key>...]} indented by two blanks, one member per
// line, ": " after each key, one line feed at the end; key members in the order of Key below,
// "retired_at" and "private_hex" only when set. Reading matches member names without regard to
// letter case and ignores unknown members. Every save writes the whole document to a temporary
// file with mode 0600 in the same directory and renames it over the target, so a crash never
// leaves a truncated keystore and the replaced file never keeps a wider mode.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/time.h"
#include "protocol/fields.h"
#include "protocol/json.h"
#include "provenance/ed25519.h"

namespace vellicor::provenance {

// Key is one Ed25519 key pair as stored, every text as written in the file.
struct Key {
  std::string ID;         // "id": "key_" and 16 lower-case hex digits
  std::string CreatedAt;  // "created_at": UTC RFC 3339, whole seconds
  std::string RetiredAt;  // "retired_at": same form; empty while the key is primary
  std::string Public;     // "public_hex": 32 bytes as 64 lower-case hex digits
  std::string Private;    // "private_hex": seed then public key, 128 lower-case hex digits

  protocol::Json ToJSON() const;
  static base::Result<Key> FromJSON(const protocol::Json& v);
  static constexpr protocol::ShapeTexts kShapeTexts{.object = "key must be a JSON object"};

  friend bool operator==(const Key&, const Key&) = default;
};

// LinkSignature is what signing a receipt link yields: the signature as 128 lower-case hex
// digits and the id of the key that made it.
struct LinkSignature {
  std::string Signature;
  std::string KeyID;
};

// SigningKey is the live primary key as stored: id and both halves in hexadecimal.
struct SigningKey {
  std::string ID;
  std::string Public;
  std::string Private;
};

// Store is the keystore in memory.
//
// The live primary key is the first key whose id equals the primary id and which is not
// retired; a store without one cannot sign.
//
// Thread safety: every method may be called concurrently; one lock serialises Rotate, Sign,
// SigningPair and Public for their whole run. Callers may hold their own lock while calling
// Sign (theirs first, the keystore's second); the keystore calls out to nothing while locked
// except its own file write in Rotate.
class Store {
 public:
  // A store with no keys for path; an empty path means the store is never written.
  explicit Store(std::string path = "");

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Generate creates a keystore at path with one primary key minted at clock's now (the system
  // clock when absent), replacing any file there. Errors of the random source or the file write
  // are returned.
  static base::Result<std::unique_ptr<Store>> Generate(const std::string& path,
                                                       const base::Clock& clock = nullptr);

  // Open reads the keystore at path. Refusals: the read error unchanged (it names the path);
  // "keystore parse: ..." when the file is not a keystore document; "keystore empty" when the
  // primary id is empty or there are no keys. Key material is not checked until it is used.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

  // Rotate mints a new primary key at now and retires the current primary. A failure of the
  // random source changes nothing. A save failure is returned, but the new key stays in memory.
  base::Result<Key> Rotate(const base::Time& now);

  // Sign signs the 32 raw bytes of a link hash given as 64 hex digits (either case) with the
  // live primary key. Refusals: "link must be SHA-256 hex", "no live primary key",
  // "key material corrupt".
  base::Result<LinkSignature> Sign(std::string_view link_hex);

  // SigningPair returns the live primary key, or "no live primary key".
  base::Result<SigningKey> SigningPair();

  // Public returns the public half of the first key with that id, retired keys included.
  std::optional<std::string> Public(std::string_view id);

 private:
  // Returns the live primary key, or nullptr.
  const Key* LivePrimary() const REQUIRES(mu_);
  base::Status Save() REQUIRES(mu_);

  const std::string path_;

  base::Mutex mu_;
  // State below is protected by mu_.
  std::vector<Key> keys_ GUARDED_BY(mu_);  // in the order they were minted
  std::string primary_ GUARDED_BY(mu_);
  // The live primary prepared for signing, with the id and key text it was built from.
  std::optional<Ed25519Signer> signer_ GUARDED_BY(mu_);
  std::string signer_id_ GUARDED_BY(mu_);
  std::string signer_private_ GUARDED_BY(mu_);
};

// CheckSigning proves that the live primary key can sign and that its own public half verifies
// the signature, by signing a fixed test link. Refusals: those of Sign, and "primary key cannot
// verify its own signature: " followed by Verify's refusal. No key material appears in them.
base::Status CheckSigning(Store& store);

// Verify checks a receipt signature: link, signature and public key all in hexadecimal.
// Refusals, in this order: "link must be SHA-256 hex", "signature malformed", "public key
// malformed", "signature invalid" (a signature that is not 64 bytes included). Stateless.
base::Status Verify(std::string_view link_hex, std::string_view signature_hex,
                    std::string_view public_hex);

}  // namespace vellicor::provenance
