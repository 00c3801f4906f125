// Identity endpoints: agents, operator keys, usage counts, sessions and tasks.

#include <cstdint>
#include <string>
#include <utility>

#include "api/internal.h"
#include "base/time.h"
#include "gateway/gateway.h"
#include "identity/secrets.h"
#include "identity/service.h"
#include "identity/store.h"
#include "identity/text_caps.h"

namespace vellicor::api {

namespace {

using protocol::Json;

// Request records, each read through its field table (DecodeBody).
struct RegisterAgentBody {
  std::string PrincipalID, Implementation, Model, Machine;
};
// Field tables map each request record's JSON keys for DecodeBody.
template <protocol::RecordOf<RegisterAgentBody> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("principal_id", r.PrincipalID);
  visit("implementation", r.Implementation);
  visit("model", r.Model);
  visit("machine", r.Machine);
}

struct CreateTokenBody {
  std::string Name;
};
template <protocol::RecordOf<CreateTokenBody> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("name", r.Name);
}

struct CreateSessionBody {
  std::string AgentID, TaskID, ParentSessionID, Environment, Repository, Branch;
  int64_t TTLSeconds = 0;
};
template <protocol::RecordOf<CreateSessionBody> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("agent_id", r.AgentID);
  visit("task_id", r.TaskID);
  visit("parent_session_id", r.ParentSessionID);
  visit("environment", r.Environment);
  visit("repository", r.Repository);
  visit("branch", r.Branch);
  visit("ttl_seconds", r.TTLSeconds);
}

struct CreateTaskBody {
  std::string SessionID, Title, Description, Repository, Branch, BaseCommit;
};
template <protocol::RecordOf<CreateTaskBody> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("session_id", r.SessionID);
  visit("title", r.Title);
  visit("description", r.Description);
  visit("repository", r.Repository);
  visit("branch", r.Branch);
  visit("base_commit", r.BaseCommit);
}

// Listed answers an identity store's list under key, or 500 naming op when it could not be read.
template <class T>
net::Response Listed(const Caller& c, const char* key, const char* op,
                     const base::Lookup<std::vector<T>>& list) {
  // A failed read becomes a store failure tagged with op; a successful one is rendered through
  // identity::ListJSON under key.
  if (!list) return WriteIderr(base::StoreFailure(op, list.error()), c.corr);
  Json out = Json::object();
  out[key] = identity::ListJSON(*list);
  return WriteJSON(200, out);
}

net::Response Agents(Core& core, const net::Request& req, const Caller& c) {
  // The operator test precedes the method test, so a non-operator is refused even for an
  // unsupported method.
  if (auto ok = identity::RequireOperator(c.id); !ok) return WriteIderr(ok.error(), c.corr);
  if (req.method == "GET") {
    return Listed(c, "agents", "list agents", core.store->ListAgents(c.id.OrgID));
  }
  if (req.method != "POST") return MethodNotAllowed(c.corr);

  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  auto body = DecodeBody<RegisterAgentBody>(*raw);
  // Undecodable JSON and a missing implementation get the same 400 response.
  if (!body || body->Implementation.empty()) {
    return Refuse(c.corr, 400, "INVALID", "Invalid request", "implementation required.");
  }
  std::string principal = body->PrincipalID;
  if (principal.empty()) {
    // Without principal_id, the caller's own name is used only if it starts with "prin_" and has
    // at least 13 characters; "prin_abc" is refused.
    if (!c.id.Name.starts_with("prin_") || c.id.Name.size() < 13) {
      return Refuse(c.corr, 400, "INVALID", "Invalid request", "principal_id required.");
    }
    principal = c.id.Name;
  }
  auto reg =
      core.svc->RegisterAgent(c.id, principal, body->Implementation, body->Model, body->Machine);
  if (!reg) return WriteIderr(reg.error(), c.corr);
  Json out = Json::object();
  out["agent"] = reg->Agent.ToJSON();
  // The agent secret appears only in this 201 response.
  out["secret"] = reg->Secret;
  return WriteJSON(201, out);
}

net::Response Tokens(Core& core, const net::Request& req, const Caller& c) {
  if (auto ok = identity::RequireOperator(c.id); !ok) return WriteIderr(ok.error(), c.corr);
  if (req.method == "GET") {
    return Listed(c, "tokens", "list operator tokens", core.store->ListOperatorTokens(c.id.OrgID));
  }
  if (req.method != "POST") return MethodNotAllowed(c.corr);

  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  auto body = DecodeBody<CreateTokenBody>(*raw);
  if (!body) return InvalidJSON(c.corr);
  // An empty name becomes "api-key", and the text caps are checked on that effective name.
  const std::string name = body->Name.empty() ? "api-key" : body->Name;
  if (auto ok = identity::CheckTextCaps({{"name", name}}); !ok) {
    return WriteIderr(ok.error(), c.corr);
  }

  // The secret is shown only once its token is stored.
  auto minted =
      identity::MintOperatorToken(*core.store, c.id.OrgID, name, [&core] { return core.Now(); });
  // Only a failure at the secret step is a plain internal error; a failure at any other step is
  // reported as a store failure.
  if (!minted && minted.error().step == identity::MintStep::kSecret) {
    return Internal(c.corr, minted.error().text);
  }
  if (!minted) {
    return WriteIderr(base::StoreFailure("put operator token", minted.error().text), c.corr);
  }

  Json out = Json::object();
  out["key_id"] = minted->KeyID;
  out["name"] = name;
  out["secret"] = minted->Secret;
  return WriteJSON(201, out);
}

net::Response TokenOne(Core& core, const net::Request& req, const Caller& c) {
  if (auto ok = identity::RequireOperator(c.id); !ok) return WriteIderr(ok.error(), c.corr);
  const SubPath p = SplitRest(req, "/v1/tokens/");
  const std::string& key_id = p.id;
  if (key_id.empty()) return NotFoundRefusal(c.corr, "Token not found.");
  if (req.method != "POST" || !p.has_sub || p.sub != "revoke") return MethodNotAllowed(c.corr);
  // Only a live key of the caller's own organisation may be revoked through its operators.
  bool own = false;
  // Ownership is proven by finding key_id among the organisation's listed tokens. A key that is
  // missing, belongs elsewhere or is not listed gets the same 404.
  auto live = core.store->ListOperatorTokens(c.id.OrgID);
  if (!live) {
    return WriteIderr(base::StoreFailure("list operator tokens", live.error()), c.corr);
  }
  // An empty lookup leaves own false, which answers 404.
  if (*live) {
    for (const auto& ref : **live) own = own || ref.KeyID == key_id;
  }
  if (!own) return NotFoundRefusal(c.corr, "Token not found.");
  // Revocation goes by key_id alone, after the ownership check above; a false result means nothing
  // was revoked and also answers 404.
  auto revoked = core.store->RevokeOperatorToken(key_id);
  if (!revoked) {
    return WriteIderr(base::StoreFailure("revoke operator token", revoked.error()), c.corr);
  }
  if (!*revoked) return NotFoundRefusal(c.corr, "Token not found.");
  return WriteJSON(200, Json{{"revoked", true}});
}

net::Response Usage(Core& core, const net::Request& req, const Caller& c) {
  if (auto ok = identity::RequireOperator(c.id); !ok) return WriteIderr(ok.error(), c.corr);
  if (req.method != "GET") return MethodNotAllowed(c.corr);
  gateway::Tally tally;
  // Without a gateway, pending approvals and receipts come from a default Tally; a gateway count
  // error fails the whole request.
  if (core.gw != nullptr) {
    auto counted = core.gw->Count(c.id);
    if (!counted) return WriteIderr(counted.error(), c.corr);
    tally = *counted;
  }
  auto counts = core.store->CountUsage(c.id.OrgID);
  if (!counts) return WriteIderr(base::StoreFailure("count usage", counts.error()), c.corr);
  Json out = Json::object();
  out["agents"] = counts->Agents;
  out["operator_tokens"] = counts->OperatorTokens;
  out["pending_approvals"] = tally.PendingApprovals;
  out["receipts"] = tally.Receipts;
  out["sessions"] = counts->Sessions;
  out["tasks"] = counts->Tasks;
  return WriteJSON(200, out);
}

net::Response Sessions(Core& core, const net::Request& req, const Caller& c) {
  // Only listing needs an operator. POST has no role test here, and CreateSession receives the
  // caller's identity to decide.
  if (req.method == "GET") {
    if (auto ok = identity::RequireOperator(c.id); !ok) return WriteIderr(ok.error(), c.corr);
    return Listed(c, "sessions", "list sessions", core.store->ListSessions(c.id.OrgID));
  }
  if (req.method != "POST") return MethodNotAllowed(c.corr);
  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  auto body = DecodeBody<CreateSessionBody>(*raw);
  if (!body) return InvalidJSON(c.corr);
  // The body is decoded before core.Idempotent, so invalid JSON is refused without entering it.
  // The TTL is validated inside, so a bad TTL returns through the same error path as a failed
  // create.
  return core.Idempotent(req, c, "/v1/sessions", [&]() -> base::ErrorOr<Json> {
    auto ttl = identity::SessionTTL(body->TTLSeconds);
    if (!ttl) return std::unexpected(ttl.error());
    identity::CreateSessionInput in;
    in.AgentID = body->AgentID;
    in.TaskID = body->TaskID;
    in.ParentSessionID = body->ParentSessionID;
    in.Environment = body->Environment;
    in.Repository = body->Repository;
    in.Branch = body->Branch;
    in.TTL = *ttl;
    auto s = core.svc->CreateSession(c.id, in);
    if (!s) return std::unexpected(s.error());
    return s->ToJSON();
  });
}

net::Response SessionOne(Core& core, const net::Request& req, const Caller& c) {
  if (req.method != "GET") return MethodNotAllowed(c.corr);
  // The id is everything after the prefix; an empty one answers 404, and GetSession gets the
  // caller identity to scope the read.
  const std::string id = PathRest(req, "/v1/sessions/");
  if (id.empty()) return NotFoundRefusal(c.corr, "Session not found.");
  auto s = core.svc->GetSession(c.id, id);
  if (!s) return WriteIderr(s.error(), c.corr);
  return WriteJSON(200, s->ToJSON());
}

net::Response Tasks(Core& core, const net::Request& req, const Caller& c) {
  if (req.method == "GET") {
    if (auto ok = identity::RequireOperator(c.id); !ok) return WriteIderr(ok.error(), c.corr);
    return Listed(c, "tasks", "list tasks", core.store->ListTasks(c.id.OrgID));
  }
  if (req.method != "POST") return MethodNotAllowed(c.corr);
  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  auto body = DecodeBody<CreateTaskBody>(*raw);
  if (!body) return InvalidJSON(c.corr);
  // Task creation runs inside core.Idempotent under the "/v1/tasks" key, with the same
  // decode-first order as sessions.
  return core.Idempotent(req, c, "/v1/tasks", [&]() -> base::ErrorOr<Json> {
    identity::CreateTaskInput in;
    in.SessionID = body->SessionID;
    in.Title = body->Title;
    in.Description = body->Description;
    in.Repository = body->Repository;
    in.Branch = body->Branch;
    in.BaseCommit = body->BaseCommit;
    auto t = core.svc->CreateTask(c.id, in);
    if (!t) return std::unexpected(t.error());
    return t->ToJSON();
  });
}

net::Response TaskOne(Core& core, const net::Request& req, const Caller& c) {
  if (req.method != "GET") return MethodNotAllowed(c.corr);
  const std::string id = PathRest(req, "/v1/tasks/");
  if (id.empty()) return NotFoundRefusal(c.corr, "Task not found.");
  auto t = core.svc->GetTask(c.id, id);
  if (!t) return WriteIderr(t.error(), c.corr);
  return WriteJSON(200, t->ToJSON());
}

}  // namespace

void RegisterIdentityRoutes(Core& core) {
  // Wraps each free handler in a lambda holding core by reference, so core must outlive every
  // registered route.
  auto bind = [&core](net::Response (*fn)(Core&, const net::Request&, const Caller&)) {
    return [&core, fn](const net::Request& req, const Caller& c) { return fn(core, req, c); };
  };
  core.Handle("/v1/agents", bind(Agents));
  core.Handle("/v1/tokens", bind(Tokens));
  core.Handle("/v1/tokens/", bind(TokenOne));
  core.Handle("/v1/usage", bind(Usage));
  core.Handle("/v1/sessions", bind(Sessions));
  core.Handle("/v1/sessions/", bind(SessionOne));
  core.Handle("/v1/tasks", bind(Tasks));
  core.Handle("/v1/tasks/", bind(TaskOne));
}

}  // namespace vellicor::api
