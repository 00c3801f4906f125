/*
 * Builds and checks DSSE envelopes for attestation statements. Sign marshals a Statement to JSON,
 * signs the Pae form of those bytes with Ed25519, and stores the bytes base64-encoded with one
 * signature. Verify reverses each step: it checks the signature over the decoded bytes before
 * parsing them, then checks the statement's type, predicate, single sha256 subject and build type.
 * The Fields templates list each record's JSON keys once for both protocol::WriteFields and
 * protocol::ReadFields.
 */
#include "attest/envelope.h"

#include "base/encoding.h"
#include "base/quote.h"
#include "protocol/fields.h"
#include "protocol/ids.h"
#include "provenance/ed25519.h"

namespace vellicor::attest {
namespace {

using protocol::Json;

std::string LengthError(size_t want, size_t got) {
  return "want " + std::to_string(want) + " bytes, got " + std::to_string(got);
}

// True only for exactly one subject whose digest map exists and holds a "sha256" entry accepted by
// protocol::IsHex64. Two subjects, or a subject with no digest map, fail; other digest entries
// beside sha256 are ignored.
bool HasOneSha256Subject(const Statement& st) {
  if (!st.Subject || st.Subject->size() != 1) return false;
  const auto& digest = st.Subject->front().Digest;
  if (!digest) return false;
  auto it = digest->find("sha256");
  return it != digest->end() && protocol::IsHex64(it->second);
}

}  // namespace

// RecordOf lets one key list serve both a const record, when writing, and a mutable one, when
// reading.
template <protocol::RecordOf<Signature> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("keyid", r.KeyID);
  visit("sig", r.Sig);
}

template <protocol::RecordOf<Envelope> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("payloadType", r.PayloadType);
  visit("payload", r.Payload);
  visit("signatures", r.Signatures);
}

Json Signature::ToJSON() const { return protocol::WriteFields(*this); }
base::Result<Signature> Signature::FromJSON(const Json& j) {
  return protocol::ReadFields<Signature>(j);
}

Json Envelope::ToJSON() const { return protocol::WriteFields(*this); }
base::Result<Envelope> Envelope::FromJSON(const Json& j) {
  return protocol::ReadFields<Envelope>(j);
}

// Lengths are byte counts in decimal, so type "ab" with payload "xyz" gives "DSSEv1 2 ab 3 xyz ".
// The length prefixes keep the split between type and payload unambiguous even when either holds
// blanks.
std::string Pae(std::string_view payload_type, std::string_view payload) {
  std::string out = "DSSEv1 ";
  out += std::to_string(payload_type.size());
  out += ' ';
  out += payload_type;
  out += ' ';
  out += std::to_string(payload.size());
  out += ' ';
  out += payload;
  out += ' ';
  return out;
}

base::Result<Envelope> Sign(const Statement& st, std::string_view key_id,
                            std::string_view private_hex) {
  auto payload = protocol::TryMarshal(st.ToJSON());
  if (!payload) return std::unexpected(payload.error());
  auto priv = base::HexDecode(private_hex);
  if (!priv) return std::unexpected("private key: " + priv.error());
  if (priv->size() != provenance::kEd25519PrivateKeySize) {
    return std::unexpected("private key: " +
                           LengthError(provenance::kEd25519PrivateKeySize, priv->size()));
  }
  // The signature covers the marshalled bytes themselves, and Payload carries those same bytes.
  // Verify therefore rebuilds the signed text from the decoded payload without marshalling again.
  auto sig = provenance::Ed25519Sign(*priv, Pae(kPayloadType, *payload));
  if (!sig) return std::unexpected(sig.error());

  Envelope env;
  env.PayloadType = kPayloadType;
  env.Payload = base::Base64Encode(*payload);
  env.Signatures = std::vector<Signature>{{std::string(key_id), base::Base64Encode(*sig)}};
  return env;
}

base::Result<Statement> Verify(const Envelope& env, std::string_view public_hex) {
  if (env.PayloadType != kPayloadType) {
    return std::unexpected("payload type " + base::Quote(env.PayloadType));
  }
  if (!env.Signatures || env.Signatures->size() != 1) {
    return std::unexpected("want exactly one signature");
  }
  auto payload = base::Base64Decode(env.Payload);
  if (!payload) return std::unexpected("payload: " + payload.error());
  auto sig = base::Base64Decode(env.Signatures->front().Sig);
  if (!sig) return std::unexpected("signature: " + sig.error());
  auto pub = base::HexDecode(public_hex);
  if (!pub) return std::unexpected("public key: " + pub.error());
  if (pub->size() != provenance::kEd25519PublicKeySize) {
    return std::unexpected("public key: " +
                           LengthError(provenance::kEd25519PublicKeySize, pub->size()));
  }
  // The signature is checked before the payload is parsed, so an altered payload ends as
  // "signature invalid" and never reaches the JSON parser. Using kPayloadType here matches
  // env.PayloadType, which the first check already required.
  if (!provenance::Ed25519Verify(*pub, Pae(kPayloadType, *payload), *sig)) {
    return std::unexpected("signature invalid");
  }

  auto doc = protocol::ParseJSON(*payload);
  if (!doc) return std::unexpected("statement: " + doc.error());
  auto st = Statement::FromJSON(*doc);
  if (!st) return std::unexpected("statement: " + st.error());
  if (st->Type != kStatementType) return std::unexpected("statement type " + base::Quote(st->Type));
  if (st->PredicateType != kPredicateType) {
    return std::unexpected("predicate " + base::Quote(st->PredicateType));
  }
  if (!HasOneSha256Subject(*st)) return std::unexpected("subject must carry one sha256 digest");
  const std::string& build_type = st->Predicate.BuildDefinition.BuildType;
  if (build_type != kBuildType) return std::unexpected("build type " + base::Quote(build_type));
  return std::move(*st);
}

base::Status SelfTest() {
  auto pair = provenance::GenerateEd25519();
  if (!pair) return std::unexpected(pair.error());

  Statement st;
  st.Type = kStatementType;
  st.PredicateType = kPredicateType;
  // The digest is 64 hexadecimal characters and the three type constants are set because Verify
  // refuses a statement lacking any of them.
  st.Subject = std::vector<Subject>{{"selftest", StringMap{{"sha256", std::string(64, '0')}}}};
  st.Predicate.BuildDefinition.BuildType = kBuildType;

  auto env = Sign(st, "selftest", base::HexEncode(pair->Private));
  if (!env) return std::unexpected(env.error());
  auto verified = Verify(*env, base::HexEncode(pair->Public));
  if (!verified) return std::unexpected(verified.error());
  return {};
}

}  // namespace vellicor::attest
