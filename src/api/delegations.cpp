// Delegation endpoints: issue, read (only while live), walk and revoke delegation chains. Every
// role test is the delegation service's own.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/internal.h"
#include "delegation/service.h"

namespace vellicor::api {

namespace {

using protocol::Json;

// Request record for issuing a delegation; an absent field stays empty or zero for the service to
// judge.
struct IssueDelegationBody {
  std::string ChildAgent, SessionID, ParentDelegationID;
  int64_t TTLSeconds = 0;
  std::vector<protocol::AuthorityScope> Scopes;
};
// Field table DecodeBody uses to map JSON keys onto the record.
template <protocol::RecordOf<IssueDelegationBody> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("child_agent", r.ChildAgent);
  visit("session_id", r.SessionID);
  visit("parent_delegation_id", r.ParentDelegationID);
  visit("ttl_seconds", r.TTLSeconds);
  visit("scopes", r.Scopes);
}

net::Response Delegations(Core& core, const net::Request& req, const Caller& c) {
  // The delegation service check comes first, so without it every method is refused.
  if (auto ok = core.NeedDelegations(c.corr); !ok) return std::move(ok.error());
  if (req.method != "POST") return MethodNotAllowed(c.corr);
  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  auto body = DecodeBody<IssueDelegationBody>(*raw);
  if (!body) return InvalidJSON(c.corr);
  // Scopes are moved into Issue because the body is not read afterwards. The raw TTL goes through
  // Lifetime before reaching the service.
  auto rec = core.dlg->Issue(c.id, body->ChildAgent, std::move(body->Scopes),
                             Lifetime(body->TTLSeconds), body->SessionID, body->ParentDelegationID);
  if (!rec) return WriteIderr(rec.error(), c.corr);
  return WriteJSON(201, rec->ToJSON());
}

net::Response DelegationOne(Core& core, const net::Request& req, const Caller& c) {
  if (auto ok = core.NeedDelegations(c.corr); !ok) return std::move(ok.error());
  const SubPath p = SplitRest(req, "/v1/delegations/");
  // An empty id after the prefix is a 404, not a 405.
  if (p.id.empty()) return NotFoundRefusal(c.corr, "Delegation not found.");

  if (req.method == "GET" && !p.has_sub) {
    // A single delegation is read through Verify rather than a plain lookup, so a delegation that
    // fails verification answers with Verify's error.
    auto rec = core.dlg->Verify(c.id, p.id);
    if (!rec) return WriteIderr(rec.error(), c.corr);
    return WriteJSON(200, rec->ToJSON());
  }
  if (req.method == "GET" && p.has_sub && p.sub == "chain") {
    auto chain = core.dlg->Chain(c.id, p.id);
    if (!chain) return WriteIderr(chain.error(), c.corr);
    Json ids = Json::array();
    // Links are emitted in the order Chain returns them, as a JSON array of ids.
    for (const auto& link : *chain) ids.push_back(link);
    return WriteJSON(200, Json{{"chain", std::move(ids)}});
  }
  // Revocation is only POST to the revoke sub-path; the service decides whether the caller may
  // revoke.
  if (req.method == "POST" && p.has_sub && p.sub == "revoke") {
    auto revoked = core.dlg->Revoke(c.id, p.id);
    if (!revoked) return WriteIderr(revoked.error(), c.corr);
    return WriteJSON(200, Json{{"revoked", true}});
  }
  // Every other method and sub-path pair, including GET with an unknown sub-path, lands here.
  return MethodNotAllowed(c.corr);
}

}  // namespace

void RegisterDelegationRoutes(Core& core) {
  core.Handle("/v1/delegations", [&core](const net::Request& req, const Caller& c) {
    return Delegations(core, req, c);
  });
  // Serves the per-id paths, which DelegationOne splits after the "/v1/delegations/" prefix.
  core.Handle("/v1/delegations/", [&core](const net::Request& req, const Caller& c) {
    return DelegationOne(core, req, c);
  });
}

}  // namespace vellicor::api
