// Receipt and attestation endpoints: the organisation's receipt chain (listed by operators, read
// and verified by any caller), attestations of single receipts signed with the keystore's
// primary key, and verification of an attestation envelope against a public key.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/internal.h"
#include "attest/envelope.h"
#include "attest/statement.h"
#include "gateway/gateway.h"
#include "provenance/store.h"

namespace vellicor::api {

namespace {

using protocol::Json;

constexpr std::string_view kReceiptsPrefix = "/v1/receipts/";
constexpr std::string_view kAttestSuffix = "/attest";

struct AttestBody {
  std::string Agent, Environment, Tool, Operation, RepoState;
};
template <protocol::RecordOf<AttestBody> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("agent", r.Agent);
  visit("environment", r.Environment);
  visit("tool", r.Tool);
  visit("operation", r.Operation);
  visit("repo_state", r.RepoState);
}

net::Response Receipts(Core& core, const net::Request& req, const Caller& c) {
  if (auto ok = core.NeedGateway(c.corr); !ok) return std::move(ok.error());
  if (req.method != "GET") return MethodNotAllowed(c.corr);
  if (auto ok = identity::RequireOperator(c.id); !ok) return WriteIderr(ok.error(), c.corr);
  const auto list = core.gw->Receipts(c.id);
  if (!list) return WriteIderr(list.error(), c.corr);
  Json out = Json::object();
  out["receipts"] = ListOrNull(*list);
  return WriteJSON(200, out);
}

net::Response ReceiptsVerify(Core& core, const net::Request& req, const Caller& c) {
  if (auto ok = core.NeedGateway(c.corr); !ok) return std::move(ok.error());
  if (req.method != "GET") return MethodNotAllowed(c.corr);
  // A broken chain is an answer about the chain, not a refusal of the request.
  auto ok = core.gw->VerifyChain(c.id);
  // A store that cannot be read says nothing about the chain.
  if (!ok && ok.error().IsRecord()) return WriteIderr(*ok.error().Record(), c.corr);
  Json out = Json::object();
  if (!ok) out["error"] = ok.error().Text();
  out["verified"] = ok.has_value();
  return WriteJSON(200, out);
}

net::Response ReceiptOne(Core& core, const net::Request& req, const Caller& c) {
  if (auto ok = core.NeedGateway(c.corr); !ok) return std::move(ok.error());
  if (req.method != "GET") return MethodNotAllowed(c.corr);
  const std::string id = PathRest(req, kReceiptsPrefix);
  if (id.empty()) return NotFoundRefusal(c.corr, "Receipt not found.");
  auto rec = core.gw->GetReceipt(c.id, id);
  if (!rec) return WriteIderr(rec.error(), c.corr);
  return WriteJSON(200, rec->ToJSON());
}

// AttestReceipt signs a fresh attestation of one receipt; nothing is stored.
net::Response AttestReceipt(Core& core, const net::Request& req, const Caller& c) {
  if (auto ok = core.NeedGateway(c.corr); !ok) return std::move(ok.error());
  if (auto ok = core.NeedSigner(c.corr); !ok) return std::move(ok.error());
  if (req.method != "POST") return MethodNotAllowed(c.corr);

  std::string_view trimmed = req.path;
  trimmed.remove_suffix(kAttestSuffix.size());
  net::Request id_path;
  id_path.path = std::string(trimmed);
  const std::string id =
      PathRest(id_path, trimmed.starts_with(kReceiptsPrefix) ? kReceiptsPrefix : "");
  if (id.empty()) return NotFoundRefusal(c.corr, "Receipt not found.");

  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  auto body = DecodeBody<AttestBody>(*raw);
  if (!body) return InvalidJSON(c.corr);

  auto rec = core.gw->GetReceipt(c.id, id);
  if (!rec) return WriteIderr(rec.error(), c.corr);
  // The statement's builder is signed with the control plane's key, so it may name only the
  // agent the receipt itself records (or, left empty, the control plane).
  if (!body->Agent.empty() && body->Agent != rec->AgentID) {
    return Refuse(c.corr, 400, "INVALID", "Invalid request",
                  "agent does not match the receipt's agent.");
  }
  auto st = attest::FromReceipt(*rec, body->Agent, body->Environment, body->Tool, body->Operation,
                                body->RepoState);
  if (!st) return Refuse(c.corr, 400, "INVALID", "Invalid request", st.error());
  auto pair = core.keys->SigningPair();
  if (!pair) return Internal(c.corr, pair.error());
  auto env = attest::Sign(*st, pair->ID, pair->Private);
  if (!env) return Internal(c.corr, env.error());
  return WriteJSON(200, env->ToJSON());
}

// AttestVerifyBody is an envelope to verify and the public key to verify it with; a missing or
// null envelope is the empty one.
struct AttestVerifyBody {
  std::string PublicKey;
  std::optional<attest::Envelope> Envelope;
};
template <protocol::RecordOf<AttestVerifyBody> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("public_key", r.PublicKey);
  visit("envelope", r.Envelope);
}

net::Response AttestVerify(const net::Request& req, const Caller& c) {
  if (req.method != "POST") return MethodNotAllowed(c.corr);
  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  // The answer names both fields whatever the decoder found wrong.
  auto body = DecodeBody<AttestVerifyBody>(*raw);
  if (!body || body->PublicKey.empty()) {
    return Refuse(c.corr, 400, "INVALID", "Invalid request", "envelope and public_key required.");
  }

  // A bad envelope or key is an answer, not a refusal.
  auto st = attest::Verify(body->Envelope.value_or(attest::Envelope{}), body->PublicKey);
  Json out = Json::object();
  if (!st) {
    out["error"] = st.error();
    out["verified"] = false;
  } else {
    out["statement"] = st->ToJSON();
    out["verified"] = true;
  }
  return WriteJSON(200, out);
}

}  // namespace

void RegisterReceiptRoutes(Core& core) {
  core.Handle("/v1/receipts",
              [&core](const net::Request& req, const Caller& c) { return Receipts(core, req, c); });
  core.Handle("/v1/receipts/verify", [&core](const net::Request& req, const Caller& c) {
    return ReceiptsVerify(core, req, c);
  });
  // An attestation request is recognised by its path alone, before the pipeline runs, so that
  // it is never taken for a receipt read whatever its method.
  core.HandleRaw("/v1/receipts/", [&core](const net::Request& req) {
    auto caller = core.Auth(req);
    if (!caller) return std::move(caller.error());
    net::Response resp = std::string_view(req.path).ends_with(kAttestSuffix)
                             ? AttestReceipt(core, req, *caller)
                             : ReceiptOne(core, req, *caller);
    resp.Set("X-Correlation-Id", caller->corr);
    return resp;
  });
  core.Handle("/v1/attestations/verify", AttestVerify);
}

}  // namespace vellicor::api
