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

// Readers of request records: each fills its fields from a decoded body and fails on the
// first value of the wrong type.
struct RegisterAgentBody {
  std::string PrincipalID, Implementation, Model, Machine;

  static std::expected<RegisterAgentBody, std::string> Decode(std::string_view body) {
    auto j = DecodeObject(body);
    if (!j) return std::unexpected(j.error());
    RegisterAgentBody b;
    for (auto r : {protocol::ReadString(*j, "principal_id", &b.PrincipalID),
                   protocol::ReadString(*j, "implementation", &b.Implementation),
                   protocol::ReadString(*j, "model", &b.Model),
                   protocol::ReadString(*j, "machine", &b.Machine)}) {
      if (!r) return std::unexpected(r.error());
    }
    return b;
  }
};

struct CreateSessionBody {
  std::string AgentID, TaskID, ParentSessionID, Environment, Repository, Branch;
  int64_t TTLSeconds = 0;

  static std::expected<CreateSessionBody, std::string> Decode(std::string_view body) {
    auto j = DecodeObject(body);
    if (!j) return std::unexpected(j.error());
    CreateSessionBody b;
    for (auto r : {protocol::ReadString(*j, "agent_id", &b.AgentID),
                   protocol::ReadString(*j, "task_id", &b.TaskID),
                   protocol::ReadString(*j, "parent_session_id", &b.ParentSessionID),
                   protocol::ReadString(*j, "environment", &b.Environment),
                   protocol::ReadString(*j, "repository", &b.Repository),
                   protocol::ReadString(*j, "branch", &b.Branch),
                   protocol::ReadInt64(*j, "ttl_seconds", &b.TTLSeconds)}) {
      if (!r) return std::unexpected(r.error());
    }
    return b;
  }
};

struct CreateTaskBody {
  std::string SessionID, Title, Description, Repository, Branch, BaseCommit;

  static std::expected<CreateTaskBody, std::string> Decode(std::string_view body) {
    auto j = DecodeObject(body);
    if (!j) return std::unexpected(j.error());
    CreateTaskBody b;
    for (auto r : {protocol::ReadString(*j, "session_id", &b.SessionID),
                   protocol::ReadString(*j, "title", &b.Title),
                   protocol::ReadString(*j, "description", &b.Description),
                   protocol::ReadString(*j, "repository", &b.Repository),
                   protocol::ReadString(*j, "branch", &b.Branch),
                   protocol::ReadString(*j, "base_commit", &b.BaseCommit)}) {
      if (!r) return std::unexpected(r.error());
    }
    return b;
  }
};

net::Response Agents(Core& core, const net::Request& req, const Caller& c) {
  if (auto e = identity::RequireOperator(c.id)) return WriteIderr(*e, c.corr);
  if (req.method == "GET") {
    auto list = core.store->ListAgents(c.id.OrgID);
    if (!list) return WriteIderr(identity::StoreFailure("list agents", list.error()), c.corr);
    Json out = Json::object();
    out["agents"] = identity::ListJSON(*list);
    return WriteJSON(200, out);
  }
  if (req.method != "POST") return MethodNotAllowed(c.corr);

  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  auto body = RegisterAgentBody::Decode(*raw);
  if (!body || body->Implementation.empty()) {
    return Refuse(c.corr, 400, "INVALID", "Invalid request", "implementation required.");
  }
  std::string principal = body->PrincipalID;
  if (principal.empty()) {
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
  out["secret"] = reg->Secret;
  return WriteJSON(201, out);
}

net::Response Tokens(Core& core, const net::Request& req, const Caller& c) {
  if (auto e = identity::RequireOperator(c.id)) return WriteIderr(*e, c.corr);
  if (req.method == "GET") {
    auto list = core.store->ListOperatorTokens(c.id.OrgID);
    if (!list) {
      return WriteIderr(identity::StoreFailure("list operator tokens", list.error()), c.corr);
    }
    Json out = Json::object();
    out["tokens"] = identity::ListJSON(*list);
    return WriteJSON(200, out);
  }
  if (req.method != "POST") return MethodNotAllowed(c.corr);

  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  auto j = DecodeObject(*raw);
  std::string name;
  if (!j || !protocol::ReadString(*j, "name", &name)) return InvalidJSON(c.corr);
  if (name.empty()) name = "api-key";
  if (auto ok = identity::CheckTextCaps({{"name", name}}); !ok) {
    return WriteIderr(ok.error(), c.corr);
  }

  auto minted = identity::MintOperatorSecret();
  if (!minted) return Internal(c.corr, minted.error());
  identity::OperatorToken tok;
  tok.KeyID = minted->KeyID;
  tok.OrgID = c.id.OrgID;
  tok.Name = name;
  tok.Hash = minted->Hash;
  tok.CreatedAt = base::Now();
  if (auto st = core.store->PutOperatorToken(tok); !st) {
    return WriteIderr(identity::StoreFailure("put operator token", st.error()), c.corr);
  }

  Json out = Json::object();
  out["key_id"] = minted->KeyID;
  out["name"] = name;
  out["secret"] = minted->Secret;
  return WriteJSON(201, out);
}

net::Response TokenOne(Core& core, const net::Request& req, const Caller& c) {
  if (auto e = identity::RequireOperator(c.id)) return WriteIderr(*e, c.corr);
  const SubPath p = SplitRest(req, "/v1/tokens/");
  const std::string& keyID = p.id;
  if (keyID.empty()) return NotFoundRefusal(c.corr, "Token not found.");
  if (req.method != "POST" || !p.hasSub || p.sub != "revoke") return MethodNotAllowed(c.corr);
  // Only a live key of the caller's own organisation may be revoked through its operators.
  bool own = false;
  auto live = core.store->ListOperatorTokens(c.id.OrgID);
  if (!live) {
    return WriteIderr(identity::StoreFailure("list operator tokens", live.error()), c.corr);
  }
  if (*live) {
    for (const auto& ref : **live) own = own || ref.KeyID == keyID;
  }
  if (!own) return NotFoundRefusal(c.corr, "Token not found.");
  auto revoked = core.store->RevokeOperatorToken(keyID);
  if (!revoked) {
    return WriteIderr(identity::StoreFailure("revoke operator token", revoked.error()), c.corr);
  }
  if (!*revoked) return NotFoundRefusal(c.corr, "Token not found.");
  return WriteJSON(200, Json{{"revoked", true}});
}

net::Response Usage(Core& core, const net::Request& req, const Caller& c) {
  if (auto e = identity::RequireOperator(c.id)) return WriteIderr(*e, c.corr);
  if (req.method != "GET") return MethodNotAllowed(c.corr);
  gateway::Tally tally;
  if (core.gw != nullptr) {
    auto counted = core.gw->Count(c.id);
    if (!counted) return WriteIderr(counted.error(), c.corr);
    tally = *counted;
  }
  auto counts = core.store->CountUsage(c.id.OrgID);
  if (!counts) return WriteIderr(identity::StoreFailure("count usage", counts.error()), c.corr);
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
  if (req.method == "GET") {
    if (auto e = identity::RequireOperator(c.id)) return WriteIderr(*e, c.corr);
    auto list = core.store->ListSessions(c.id.OrgID);
    if (!list) return WriteIderr(identity::StoreFailure("list sessions", list.error()), c.corr);
    Json out = Json::object();
    out["sessions"] = identity::ListJSON(*list);
    return WriteJSON(200, out);
  }
  if (req.method != "POST") return MethodNotAllowed(c.corr);
  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  auto body = CreateSessionBody::Decode(*raw);
  if (!body) return InvalidJSON(c.corr);
  return core.Idempotent(req, c, "/v1/sessions", [&]() -> std::expected<Json, identity::Error> {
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
  const std::string id = PathRest(req, "/v1/sessions/");
  if (id.empty()) return NotFoundRefusal(c.corr, "Session not found.");
  auto s = core.svc->GetSession(c.id, id);
  if (!s) return WriteIderr(s.error(), c.corr);
  return WriteJSON(200, s->ToJSON());
}

net::Response Tasks(Core& core, const net::Request& req, const Caller& c) {
  if (req.method == "GET") {
    if (auto e = identity::RequireOperator(c.id)) return WriteIderr(*e, c.corr);
    auto list = core.store->ListTasks(c.id.OrgID);
    if (!list) return WriteIderr(identity::StoreFailure("list tasks", list.error()), c.corr);
    Json out = Json::object();
    out["tasks"] = identity::ListJSON(*list);
    return WriteJSON(200, out);
  }
  if (req.method != "POST") return MethodNotAllowed(c.corr);
  auto raw = ReadBody(req, c.corr);
  if (!raw) return std::move(raw.error());
  auto body = CreateTaskBody::Decode(*raw);
  if (!body) return InvalidJSON(c.corr);
  return core.Idempotent(req, c, "/v1/tasks", [&]() -> std::expected<Json, identity::Error> {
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
