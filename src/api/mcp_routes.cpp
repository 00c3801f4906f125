// MCP endpoints: operators register and list upstream MCP servers; agents call their tools,
// and run calls that were parked for approval once an operator granted them.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/internal.h"
#include "base/random.h"
#include "base/time.h"
#include "gateway/gateway.h"
#include "identity/store.h"
#include "mcp/gateway.h"
#include "mcp/parked.h"
#include "policy/bundle.h"
#include "protocol/fields.h"

namespace vellicor::api {

namespace {

using protocol::Json;

// ToolBody is one entry of a registration's tool list; a null entry reads as a tool with every
// field empty, like "{}".
struct ToolBody {
  std::string Name, Description, RiskClass;

  static base::Result<ToolBody> FromJSON(const Json& j);
};

template <protocol::RecordOf<ToolBody> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("name", r.Name);
  visit("description", r.Description);
  visit("risk_class", r.RiskClass);
}

base::Result<ToolBody> ToolBody::FromJSON(const Json& j) {
  return protocol::ReadFields<ToolBody>(j);
}

struct ServerBody {
  std::string Name, URL, Token;
  bool AllowLoopback = false;
  std::vector<ToolBody> Tools;

  // ToolMap keys the listed tools by name (a later entry replaces an earlier one of the same
  // name); a tool without a risk class is read-only.
  mcp::ToolMap ToolMap() const {
    mcp::ToolMap out;
    for (const ToolBody& t : Tools) {
      out[t.Name] = mcp::Tool{t.Name, t.Description, t.RiskClass.empty() ? "read" : t.RiskClass};
    }
    return out;
  }
};

template <protocol::RecordOf<ServerBody> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("name", r.Name);
  visit("url", r.URL);
  visit("token", r.Token);
  visit("allow_loopback", r.AllowLoopback);
  visit("tools", r.Tools);
}

// ExecuteBody names the approval whose parked call is to run.
struct ExecuteBody {
  std::string ApprovalID;
};

template <protocol::RecordOf<ExecuteBody> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("approval_id", r.ApprovalID);
}

// CallBody stays off the field table: the table reads a free-form object in its canonical shape
// (keys in byte order), while the arguments are walked for deny globs in the order the caller
// wrote them, which decides the deny hit a refusal names.
struct CallBody {
  std::string AgentID, SessionID, TaskID, Server, Tool;
  std::optional<Json> Args;

  // Decode reads a tool-call body; the error names what is wrong.
  static base::Result<CallBody> Decode(std::string_view raw) {
    auto j = DecodeObject(raw);
    if (!j) return std::unexpected(std::move(j.error()));
    CallBody b;
    for (auto r : {protocol::ReadString(*j, "agent_id", &b.AgentID),
                   protocol::ReadString(*j, "session_id", &b.SessionID),
                   protocol::ReadString(*j, "task_id", &b.TaskID),
                   protocol::ReadString(*j, "server", &b.Server),
                   protocol::ReadString(*j, "tool", &b.Tool)}) {
      if (!r) return std::unexpected(std::move(r.error()));
    }
    if (const Json* args = protocol::Field(*j, "args"); args != nullptr && !args->is_null()) {
      if (!args->is_object()) return std::unexpected(std::string("args: expected an object"));
      b.Args = *args;
    }
    return b;
  }
};

// MCPRoutes serves the three endpoints and owns the calls parked for approval.
class MCPRoutes {
 public:
  // Parked calls age by the API's clock, read at each use: the clock may be attached after the
  // routes are registered.
  explicit MCPRoutes(Core& core)
      : core_(core), parked_([&core] { return core.Now(); }, gateway::ApprovalTTL) {}

  net::Response Servers(const net::Request& req, const Caller& c) {
    if (auto ok = core_.NeedMCP(c.corr); !ok) return std::move(ok.error());
    if (req.method == "GET") {
      if (auto ok = identity::RequireOperator(c.id); !ok) return WriteIderr(ok.error(), c.corr);
      Json list = nullptr;
      if (auto views = core_.mcp->List(c.id)) {
        list = Json::array();
        for (const auto& v : *views) list.push_back(v.ToJSON());
      }
      Json out = Json::object();
      out["servers"] = std::move(list);
      return WriteJSON(200, out);
    }
    if (req.method != "POST") return MethodNotAllowed(c.corr);
    if (auto ok = identity::RequireOperator(c.id); !ok) return WriteIderr(ok.error(), c.corr);
    auto raw = ReadBody(req, c.corr);
    if (!raw) return std::move(raw.error());
    auto body = DecodeBody<ServerBody>(*raw);
    // The answer names the required fields whatever the decoder found wrong.
    if (!body || body->Name.empty() || body->URL.empty()) {
      return Refuse(c.corr, 400, "INVALID", "Invalid request", "name and url required.");
    }
    mcp::Server s;
    s.OrgID = c.id.OrgID;
    s.Name = body->Name;
    s.URL = std::move(body->URL);
    s.Token = std::move(body->Token);
    s.Tools = body->ToolMap();
    s.AllowLoopback = body->AllowLoopback;
    if (auto ok = core_.mcp->Register(std::move(s)); !ok) {
      return Refuse(c.corr, 400, "INVALID", "Invalid request", ok.error());
    }
    return WriteJSON(201, Json{{"registered", body->Name}});
  }

  net::Response Call(const net::Request& req, const Caller& c) {
    auto raw = CallPreamble(req, c);
    if (!raw) return std::move(raw.error());
    auto body = CallBody::Decode(*raw);
    // The answer names the required fields whatever the decoder found wrong.
    if (!body || body->Server.empty() || body->Tool.empty()) {
      return Refuse(c.corr, 400, "INVALID", "Invalid request", "server and tool required.");
    }
    auto session = FindSession(c.id, body->SessionID);
    if (!session) return WriteIderr(session.error(), c.corr);
    const bool live = Live(c.id, *session);
    auto hex = base::RandomHex(12);
    if (!hex) return Internal(c.corr, hex.error());
    const std::string action_id = "act_" + *hex;
    if (auto ok = core_.RequireBundle(c.corr); !ok) return std::move(ok.error());
    // An agent credential acts for its own agent. A caller without one names the agent it acts
    // for, and on a session of its organisation that can only be the session's agent: whatever
    // is named here is what the approval, the parked call and the signed receipt record.
    const std::string agent_id = !c.id.AgentID.empty() ? c.id.AgentID : body->AgentID;
    if (c.id.AgentID.empty() && !agent_id.empty() && *session && (*session)->AgentID != agent_id) {
      return Refuse(c.corr, 403, "agent_mismatch", "Forbidden",
                    "agent_id is not the session's agent.");
    }

    auto called = core_.mcp->CallTool(mcp::ToolCall{.Caller = c.id,
                                                    .AgentID = agent_id,
                                                    .Bundle = *core_.bundle,
                                                    .SessionID = body->SessionID,
                                                    .TaskID = body->TaskID,
                                                    .ActionID = action_id,
                                                    .Server = body->Server,
                                                    .Tool = body->Tool,
                                                    .Args = body->Args,
                                                    .SessionLive = live});
    if (!called) return WriteIderr(AsIderr(called.error().Error, c.corr));
    if (called->Decision.Decision == protocol::DecisionDeny) return Denied(called->Decision);
    if (called->Decision.Decision == protocol::DecisionRequireApproval) {
      return Park(c, std::move(*called), std::move(body->Args), agent_id, raw->size());
    }
    return Executed(called->Decision, *called->Receipt);
  }

  net::Response Execute(const net::Request& req, const Caller& c) {
    auto raw = CallPreamble(req, c);
    if (!raw) return std::move(raw.error());
    auto body = DecodeBody<ExecuteBody>(*raw);
    if (!body || body->ApprovalID.empty()) {
      return Refuse(c.corr, 400, "INVALID", "Invalid request", "approval_id required.");
    }
    const std::string& approval_id = body->ApprovalID;
    const std::string& org = c.id.OrgID;
    // A claimed call is hidden from concurrent requests, so at most one of them runs it. It is
    // put back when the refusal can be overcome by a later request (approval still pending,
    // another agent asking) and dropped once it has run or can never run.
    auto call = parked_.Claim(org, approval_id);
    if (!call) return NotFoundRefusal(c.corr, "No pending MCP call for this approval.");
    if (auto ok = identity::RequireAgentMatch(c.id, call->AgentID); !ok) {
      parked_.Release(org, approval_id);
      return WriteIderr(ok.error(), c.corr);
    }
    if (auto ok = core_.RequireBundle(c.corr); !ok) {
      parked_.Release(org, approval_id);
      return std::move(ok.error());
    }
    auto rec = core_.gw->GetApproval(c.id, approval_id);
    if (!rec) {
      // An approval that cannot be read may still be approved: the call waits for a retry.
      if (rec.error().HTTPStatus >= 500) {
        parked_.Release(org, approval_id);
      } else {
        parked_.Remove(org, approval_id);
      }
      return WriteIderr(rec.error(), c.corr);
    }
    if (rec->Status != gateway::StatusApproved || !rec->Decision) {
      if (rec->Status == gateway::StatusPending) {
        parked_.Release(org, approval_id);
      } else {
        parked_.Remove(org, approval_id);
      }
      return Refuse(c.corr, 403, "APPROVAL_REQUIRED", "Forbidden",
                    "Approval is " + rec->Status + ".");
    }
    auto session = FindSession(c.id, call->Action.SessionID);
    if (!session) {
      parked_.Release(org, approval_id);
      return WriteIderr(session.error(), c.corr);
    }
    auto ran = core_.mcp->ExecuteParked(c.id, *core_.bundle, std::move(*call), *rec->Decision,
                                        Live(c.id, *session));
    // The call stays claimed while it runs. A store failure before its upstream was called
    // leaves it for a retry; once it may have run, or can never run, it is dropped.
    if (!ran) {
      const base::Error* failed = ran.error().Error.Record();
      if (!ran.error().Ran && failed != nullptr && failed->HTTPStatus >= 500) {
        parked_.Release(org, approval_id);
      } else {
        parked_.Remove(org, approval_id);
      }
      return WriteIderr(AsIderr(ran.error().Error, c.corr));
    }
    parked_.Remove(org, approval_id);
    return Executed(ran->Decision, *ran->Receipt);
  }

 private:
  // CallPreamble runs the checks both call routes make before reading anything, in their order
  // (an MCP gateway, an action gateway, the method POST), and reads the body.
  base::Expected<std::string, net::Response> CallPreamble(const net::Request& req,
                                                          const Caller& c) const {
    VELLICOR_TRY(core_.NeedMCP(c.corr));
    VELLICOR_TRY(core_.NeedGateway(c.corr));
    if (req.method != "POST") return std::unexpected(MethodNotAllowed(c.corr));
    return ReadBody(req, c.corr);
  }

  // Denied answers a DENY: the decision, and a result that names its why. Nothing was stored.
  static net::Response Denied(const protocol::PolicyDecision& d) {
    Json result = Json::object();
    result["detail"] = d.Why;
    result["outcome"] = "denied";
    Json out = Json::object();
    out["decision"] = d.ToJSON();
    out["result"] = std::move(result);
    return WriteJSON(200, out);
  }

  // Park keeps an escalated call, with its real arguments, until its approval is settled, and
  // answers the approval id. The approval stands either way; only keeping the call for
  // execution is bounded, and a call not kept is refused 429.
  net::Response Park(const Caller& c, mcp::Called called, std::optional<Json> args,
                     const std::string& agent_id, size_t bytes) {
    const std::string approval_id = called.Decision.ApprovalID;
    Json out = Json::object();
    out["approval_id"] = approval_id;
    out["decision"] = called.Decision.ToJSON();
    if (!parked_.Park(c.id.OrgID, approval_id,
                      mcp::ParkedCall{std::move(called.Action), std::move(called.Decision),
                                      std::move(args), agent_id},
                      bytes)) {
      const std::string why =
          "Too many calls of this organisation await approval, so this "
          "one was not kept; its approval " +
          approval_id + " was created. Settle pending approvals, then call again.";
      return Refuse(c.corr, 429, "rate_limited", "Too many requests", why);
    }
    return WriteJSON(200, out);
  }

  // Executed answers a call that ran: its decision, its receipt's id and its result.
  static net::Response Executed(const protocol::PolicyDecision& d, const protocol::Receipt& r) {
    Json out = Json::object();
    out["decision"] = d.ToJSON();
    out["receipt_id"] = r.ID;
    // A receipt issued for a run always holds the run's result.
    out["result"] = r.Result->ToJSON();
    return WriteJSON(200, out);
  }

  // FindSession reads the session sid of the caller's organisation: nothing when sid is empty
  // or names none; 500 when the session cannot be read.
  base::ErrorOr<std::optional<identity::SessionRecord>> FindSession(
      const identity::Identity& caller, const std::string& sid) const {
    if (sid.empty()) return std::nullopt;
    auto found = core_.store->GetSession(caller.OrgID, sid);
    if (!found) return std::unexpected(base::StoreFailure("get session", found.error()));
    return std::move(*found);
  }

  // Live tells whether the session exists, is not revoked, is not past its expiry, and belongs
  // to the acting agent (operators act for any).
  bool Live(const identity::Identity& caller,
            const std::optional<identity::SessionRecord>& s) const {
    if (!s || s->Revoked) return false;
    if (s->HasExpiry && !core_.Now().Before(s->ExpiresAt)) return false;
    return s->AgentID.empty() || caller.AgentID.empty() || s->AgentID == caller.AgentID ||
           caller.Operator;
  }

  Core& core_;
  mcp::ParkedCalls parked_;
};

}  // namespace

void RegisterMCPRoutes(Core& core) {
  auto routes = std::make_shared<MCPRoutes>(core);
  core.Handle("/v1/mcp/servers", [routes](const net::Request& req, const Caller& c) {
    return routes->Servers(req, c);
  });
  core.Handle("/v1/mcp/call",
              [routes](const net::Request& req, const Caller& c) { return routes->Call(req, c); });
  core.Handle("/v1/mcp/execute", [routes](const net::Request& req, const Caller& c) {
    return routes->Execute(req, c);
  });
}

}  // namespace vellicor::api
