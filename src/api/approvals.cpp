// Approval endpoints: operators list and settle the approvals the action gateway holds; any
// caller of an organisation reads one of them.

#include <string>
#include <utility>

#include "api/internal.h"
#include "gateway/gateway.h"

namespace vellicor::api {

namespace {

using protocol::Json;

// DecisionBody is the request record of a settlement; an empty body carries no comment.
struct DecisionBody {
  // Maps to the JSON key "comment" through the Fields table below.
  std::string Comment;
};
template <protocol::RecordOf<DecisionBody> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("comment", r.Comment);
}

net::Response Approvals(Core& core, const net::Request& req, const Caller& c) {
  // The gateway check comes before the method check, so a server without a gateway refuses every
  // method.
  if (auto ok = core.NeedGateway(c.corr); !ok) return std::move(ok.error());
  if (req.method != "GET") return MethodNotAllowed(c.corr);
  // The listing is scoped by the caller's identity, not by a request parameter.
  auto list = core.gw->ListApprovals(c.id);
  if (!list) return WriteIderr(list.error(), c.corr);
  Json out = Json::object();
  out["approvals"] = ListOrNull(*list);
  return WriteJSON(200, out);
}

net::Response ApprovalOne(Core& core, const net::Request& req, const Caller& c) {
  if (auto ok = core.NeedGateway(c.corr); !ok) return std::move(ok.error());
  const SubPath p = SplitRest(req, "/v1/approvals/");
  if (p.id.empty()) return NotFoundRefusal(c.corr, "Approval not found.");

  // A bare GET on an id reads it; any sub-path on GET falls through to the 405 below.
  if (req.method == "GET" && !p.has_sub) {
    auto rec = core.gw->GetApproval(c.id, p.id);
    if (!rec) return WriteIderr(rec.error(), c.corr);
    return WriteJSON(200, rec->ToJSON());
  }
  // Only POST to the grant or deny sub-path reaches settlement.
  if (req.method != "POST" || !p.has_sub || (p.sub != "grant" && p.sub != "deny")) {
    return MethodNotAllowed(c.corr);
  }

  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  DecisionBody body;
  // An empty body is accepted with no comment; a non-empty one must decode or the request gets an
  // invalid-JSON refusal.
  if (!raw->empty()) {
    auto decoded = DecodeBody<DecisionBody>(*raw);
    if (!decoded) return InvalidJSON(c.corr);
    body = std::move(*decoded);
  }
  // The sub-path chooses the outcome: "grant" passes true and "deny" false.
  auto decision = core.gw->Decide(c.id, p.id, p.sub == "grant", body.Comment);
  if (!decision) return WriteIderr(decision.error(), c.corr);
  return WriteJSON(200, decision->ToJSON());
}

}  // namespace

void RegisterApprovalRoutes(Core& core) {
  core.Handle("/v1/approvals", [&core](const net::Request& req, const Caller& c) {
    return Approvals(core, req, c);
  });
  // Serves the per-id paths, which ApprovalOne splits after the "/v1/approvals/" prefix.
  core.Handle("/v1/approvals/", [&core](const net::Request& req, const Caller& c) {
    return ApprovalOne(core, req, c);
  });
}

}  // namespace vellicor::api
