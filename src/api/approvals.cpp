// Approval endpoints: operators list and settle the approvals the action gateway holds; any
// caller of an organisation reads one of them.

#include <string>
#include <utility>

#include "api/internal.h"
#include "gateway/gateway.h"

namespace vellicor::api {

namespace {

using protocol::Json;

net::Response Approvals(Core& core, const net::Request& req, const Caller& c) {
  if (auto r = core.NeedGateway(c.corr)) return std::move(*r);
  if (req.method != "GET") return MethodNotAllowed(c.corr);
  auto list = core.gw->ListApprovals(c.id);
  if (!list) return WriteIderr(list.error(), c.corr);
  Json out = Json::object();
  out["approvals"] = ListOrNull(*list);
  return WriteJSON(200, out);
}

net::Response ApprovalOne(Core& core, const net::Request& req, const Caller& c) {
  if (auto r = core.NeedGateway(c.corr)) return std::move(*r);
  const SubPath p = SplitRest(req, "/v1/approvals/");
  if (p.id.empty()) return NotFoundRefusal(c.corr, "Approval not found.");

  if (req.method == "GET" && !p.hasSub) {
    auto rec = core.gw->GetApproval(c.id, p.id);
    if (!rec) return WriteIderr(rec.error(), c.corr);
    return WriteJSON(200, rec->ToJSON());
  }
  if (req.method != "POST" || !p.hasSub || (p.sub != "grant" && p.sub != "deny")) {
    return MethodNotAllowed(c.corr);
  }

  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  std::string comment;
  if (!raw->empty()) {
    auto j = DecodeObject(*raw);
    if (!j || !protocol::ReadString(*j, "comment", &comment)) return InvalidJSON(c.corr);
  }
  auto decision = core.gw->Decide(c.id, p.id, p.sub == "grant", comment);
  if (!decision) return WriteIderr(decision.error(), c.corr);
  return WriteJSON(200, decision->ToJSON());
}

}  // namespace

void RegisterApprovalRoutes(Core& core) {
  core.Handle("/v1/approvals", [&core](const net::Request& req, const Caller& c) {
    return Approvals(core, req, c);
  });
  core.Handle("/v1/approvals/", [&core](const net::Request& req, const Caller& c) {
    return ApprovalOne(core, req, c);
  });
}

}  // namespace vellicor::api
