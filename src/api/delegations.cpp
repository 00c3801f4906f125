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

struct IssueDelegationBody {
  std::string ChildAgent, SessionID, ParentDelegationID;
  std::vector<protocol::AuthorityScope> Scopes;
  int64_t TTLSeconds = 0;

  static std::expected<IssueDelegationBody, std::string> Decode(std::string_view body) {
    auto j = DecodeObject(body);
    if (!j) return std::unexpected(j.error());
    IssueDelegationBody b;
    for (auto r : {protocol::ReadString(*j, "child_agent", &b.ChildAgent),
                   protocol::ReadString(*j, "session_id", &b.SessionID),
                   protocol::ReadString(*j, "parent_delegation_id", &b.ParentDelegationID),
                   protocol::ReadInt64(*j, "ttl_seconds", &b.TTLSeconds)}) {
      if (!r) return std::unexpected(r.error());
    }
    if (const Json* scopes = protocol::Field(*j, "scopes"); scopes && !scopes->is_null()) {
      if (!scopes->is_array()) return std::unexpected(std::string("scopes: not a list"));
      for (const Json& s : *scopes) {
        auto scope = protocol::AuthorityScope::FromJSON(s);
        if (!scope) return std::unexpected(scope.error());
        b.Scopes.push_back(std::move(*scope));
      }
    }
    return b;
  }
};

net::Response Delegations(Core& core, const net::Request& req, const Caller& c) {
  if (auto r = core.NeedDelegations(c.corr)) return std::move(*r);
  if (req.method != "POST") return MethodNotAllowed(c.corr);
  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  auto body = IssueDelegationBody::Decode(*raw);
  if (!body) return InvalidJSON(c.corr);
  auto rec = core.dlg->Issue(c.id, body->ChildAgent, std::move(body->Scopes),
                             Lifetime(body->TTLSeconds), body->SessionID, body->ParentDelegationID);
  if (!rec) return WriteIderr(rec.error(), c.corr);
  return WriteJSON(201, rec->ToJSON());
}

net::Response DelegationOne(Core& core, const net::Request& req, const Caller& c) {
  if (auto r = core.NeedDelegations(c.corr)) return std::move(*r);
  const SubPath p = SplitRest(req, "/v1/delegations/");
  if (p.id.empty()) return NotFoundRefusal(c.corr, "Delegation not found.");

  if (req.method == "GET" && !p.hasSub) {
    auto rec = core.dlg->Verify(c.id, p.id);
    if (!rec) return WriteIderr(rec.error(), c.corr);
    return WriteJSON(200, rec->ToJSON());
  }
  if (req.method == "GET" && p.hasSub && p.sub == "chain") {
    auto chain = core.dlg->Chain(c.id, p.id);
    if (!chain) return WriteIderr(chain.error(), c.corr);
    Json ids = Json::array();
    for (const auto& link : *chain) ids.push_back(link);
    return WriteJSON(200, Json{{"chain", std::move(ids)}});
  }
  if (req.method == "POST" && p.hasSub && p.sub == "revoke") {
    auto revoked = core.dlg->Revoke(c.id, p.id);
    if (!revoked) return WriteIderr(revoked.error(), c.corr);
    return WriteJSON(200, Json{{"revoked", true}});
  }
  return MethodNotAllowed(c.corr);
}

}  // namespace

void RegisterDelegationRoutes(Core& core) {
  core.Handle("/v1/delegations", [&core](const net::Request& req, const Caller& c) {
    return Delegations(core, req, c);
  });
  core.Handle("/v1/delegations/", [&core](const net::Request& req, const Caller& c) {
    return DelegationOne(core, req, c);
  });
}

}  // namespace vellicor::api
