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
  if (list->empty()) {
    out["approvals"] = nullptr;
  } else {
    Json arr = Json::array();
    for (const auto& rec : *list) arr.push_back(rec.ToJSON());
    out["approvals"] = std::move(arr);
  }
  return WriteJSON(200, out);
}

net::Response ApprovalOne(Core& core, const net::Request& req, const Caller& c) {
  if (auto r = core.NeedGateway(c.corr)) return std::move(*r);
  const std::string rest = PathRest(req, "/v1/approvals/");
  const size_t slash = rest.find('/');
  const std::string id = rest.substr(0, slash);
  if (id.empty()) return NotFoundRefusal(c.corr, "Approval not found.");

  if (req.method == "GET" && slash == std::string::npos) {
    auto rec = core.gw->GetApproval(c.id, id);
    if (!rec) return WriteIderr(rec.error(), c.corr);
    return WriteJSON(200, rec->ToJSON());
  }
  const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (req.method != "POST" || slash == std::string::npos ||
      (action != "grant" && action != "deny")) {
    return MethodNotAllowed(c.corr);
  }

  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  std::string comment;
  if (!raw->empty()) {
    auto j = DecodeObject(*raw);
    if (!j || !protocol::ReadString(*j, "comment", &comment)) return InvalidJSON(c.corr);
  }
  auto decision = core.gw->Decide(c.id, id, action == "grant", comment);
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
