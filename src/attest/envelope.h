#pragma once

// DSSE envelopes around attestation statements, signed with Ed25519. Stateless; every function
// is safe to call from any thread. No input makes them stop the process: every malformed key,
// envelope or statement ends in an error.
//
// The signed bytes are "DSSEv1 <len(type)> <type> <len(payload)> <payload> " — note the final
// blank after the payload: envelopes signed elsewhere without it do not verify here, and the
// reverse.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attest/statement.h"
#include "base/status.h"
#include "protocol/json.h"

namespace vellicor::attest {

inline constexpr std::string_view kPayloadType = "application/vnd.in-toto+json";

struct Signature {
  std::string KeyID;  // keyid: the signing key's id
  std::string Sig;    // sig: 64 signature bytes in standard base64

  protocol::Json ToJSON() const;
  static base::Result<Signature> FromJSON(const protocol::Json& j);
  static constexpr protocol::ShapeTexts kShapeTexts = kJSONShapeTexts;
  friend bool operator==(const Signature&, const Signature&) = default;
};

struct Envelope {
  std::string PayloadType;  // payloadType
  std::string Payload;      // payload: the statement's JSON bytes in standard base64
  std::optional<std::vector<Signature>> Signatures;  // signatures; null when absent

  protocol::Json ToJSON() const;
  static base::Result<Envelope> FromJSON(const protocol::Json& j);
  static constexpr protocol::ShapeTexts kShapeTexts = kJSONShapeTexts;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Pae returns the bytes that are signed for a payload of the given type.
std::string Pae(std::string_view payload_type, std::string_view payload);

// Sign wraps st in an envelope signed with a 64-byte Ed25519 private key (seed then public key)
// given as hexadecimal. Refusals: the writer's error for a statement without a JSON form (a NaN
// or infinite number in a free-form map); then texts beginning "private key: " (not
// hexadecimal, or not 64 bytes).
base::Result<Envelope> Sign(const Statement& st, std::string_view key_id,
                            std::string_view private_hex);

// Verify checks env against a 32-byte public key given as hexadecimal and returns the
// statement it carries. Checks in order, the first failing one answering: "payload type %q";
// "want exactly one signature"; "payload: ..." (not base64); "signature: ..." (not base64);
// "public key: ..." (not hexadecimal, or not 32 bytes); "signature invalid"; "statement: ..."
// (payload not a statement); "statement type %q"; "predicate %q"; "subject must carry one
// sha256 digest"; "build type %q". The signature's keyid is not examined.
base::Result<Statement> Verify(const Envelope& env, std::string_view public_hex);

// SelfTest signs and verifies a minimal statement with a fresh key pair; any failure of key
// generation, signing or verification is returned unchanged.
base::Status SelfTest();

}  // namespace vellicor::attest
