// Credential endpoints: short-lived credentials from the broker for work inside a live session,
// read by any caller of the organisation and revoked by operators.

#include <cstdint>
#include <string>
#include <utility>

#include "api/internal.h"
#include "base/time.h"
#include "broker/broker.h"
#include "identity/store.h"

namespace vellicor::api {

namespace {

using protocol::Json;

struct IssueCredBody {
  std::string AgentID, SessionID, TaskID, Provider, Scope;
  int64_t TTLSeconds = 0;

  static std::expected<IssueCredBody, std::string> Decode(std::string_view body) {
    auto j = DecodeObject(body);
    if (!j) return std::unexpected(j.error());
    IssueCredBody b;
    for (auto r : {protocol::ReadString(*j, "agent_id", &b.AgentID),
                   protocol::ReadString(*j, "session_id", &b.SessionID),
                   protocol::ReadString(*j, "task_id", &b.TaskID),
                   protocol::ReadString(*j, "provider", &b.Provider),
                   protocol::ReadString(*j, "scope", &b.Scope),
                   protocol::ReadInt64(*j, "ttl_seconds", &b.TTLSeconds)}) {
      if (!r) return std::unexpected(r.error());
    }
    return b;
  }
};

net::Response CredentialsIssue(Core& core, const net::Request& req, const Caller& c) {
  if (auto r = core.NeedBroker(c.corr)) return std::move(*r);
  if (req.method != "POST") return MethodNotAllowed(c.corr);
  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  auto body = IssueCredBody::Decode(*raw);
  if (!body) return InvalidJSON(c.corr);

  // Liveness is decided here, from the identity store: the session must exist in the caller's
  // organisation, be unrevoked and unexpired. An agent may not draw credentials on another
  // agent's session.
  bool live = false;
  if (!body->SessionID.empty()) {
    auto found = core.store->GetSession(c.id.OrgID, body->SessionID);
    if (!found) return WriteIderr(identity::StoreFailure("get session", found.error()), c.corr);
    if (const std::optional<identity::SessionRecord>& s = *found) {
      if (auto e = identity::RequireAgentMatch(c.id, s->AgentID)) return WriteIderr(*e, c.corr);
      live = !s->Revoked && (!s->HasExpiry || base::Now().Before(s->ExpiresAt));
      if (body->TaskID.empty()) body->TaskID = s->TaskID;
    }
  }
  // Saturated lifetimes are the too-long (or non-positive) ones they stand for: the broker
  // grants its maximum instead of a wrapped-around lifetime.
  auto issued = core.broker->Issue(c.id, body->AgentID, body->SessionID, body->TaskID,
                                   body->Provider, body->Scope, Lifetime(body->TTLSeconds), live);
  if (!issued) return WriteIderr(issued.error(), c.corr);
  Json out = Json::object();
  out["grant"] = issued->Grant.ToJSON();
  out["secret"] = issued->Secret;
  return WriteJSON(201, out);
}

net::Response CredentialOne(Core& core, const net::Request& req, const Caller& c) {
  if (auto r = core.NeedBroker(c.corr)) return std::move(*r);
  const SubPath p = SplitRest(req, "/v1/credentials/");
  if (p.id.empty()) return NotFoundRefusal(c.corr, "Grant not found.");

  if (req.method == "GET" && !p.hasSub) {
    auto grant = core.broker->GetGrant(c.id, p.id);
    if (!grant) return WriteIderr(grant.error(), c.corr);
    return WriteJSON(200, grant->ToJSON());
  }
  if (req.method == "POST" && p.hasSub && p.sub == "revoke") {
    auto revoked = core.broker->Revoke(c.id, p.id);
    if (!revoked) return WriteIderr(revoked.error(), c.corr);
    return WriteJSON(200, Json{{"revoked", true}});
  }
  return MethodNotAllowed(c.corr);
}

}  // namespace

void RegisterCredentialRoutes(Core& core) {
  core.Handle("/v1/credentials/issue", [&core](const net::Request& req, const Caller& c) {
    return CredentialsIssue(core, req, c);
  });
  core.Handle("/v1/credentials/", [&core](const net::Request& req, const Caller& c) {
    return CredentialOne(core, req, c);
  });
}

}  // namespace vellicor::api
