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
};
template <protocol::RecordOf<IssueCredBody> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("agent_id", r.AgentID);
  visit("session_id", r.SessionID);
  visit("task_id", r.TaskID);
  visit("provider", r.Provider);
  visit("scope", r.Scope);
  visit("ttl_seconds", r.TTLSeconds);
}

net::Response CredentialsIssue(Core& core, const net::Request& req, const Caller& c) {
  if (auto ok = core.NeedBroker(c.corr); !ok) return std::move(ok.error());
  if (req.method != "POST") return MethodNotAllowed(c.corr);
  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  auto body = DecodeBody<IssueCredBody>(*raw);
  if (!body) return InvalidJSON(c.corr);

  // Liveness is decided here, from the identity store: the session must exist in the caller's
  // organisation, be unrevoked and unexpired. An agent may not draw credentials on another
  // agent's session.
  bool live = false;
  if (!body->SessionID.empty()) {
    auto found = core.store->GetSession(c.id.OrgID, body->SessionID);
    if (!found) return WriteIderr(base::StoreFailure("get session", found.error()), c.corr);
    if (const std::optional<identity::SessionRecord>& s = *found) {
      if (auto ok = identity::RequireAgentMatch(c.id, s->AgentID); !ok) {
        return WriteIderr(ok.error(), c.corr);
      }
      live = !s->Revoked && (!s->HasExpiry || core.Now().Before(s->ExpiresAt));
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
  if (auto ok = core.NeedBroker(c.corr); !ok) return std::move(ok.error());
  const SubPath p = SplitRest(req, "/v1/credentials/");
  if (p.id.empty()) return NotFoundRefusal(c.corr, "Grant not found.");

  if (req.method == "GET" && !p.has_sub) {
    auto grant = core.broker->GetGrant(c.id, p.id);
    if (!grant) return WriteIderr(grant.error(), c.corr);
    return WriteJSON(200, grant->ToJSON());
  }
  if (req.method == "POST" && p.has_sub && p.sub == "revoke") {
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
