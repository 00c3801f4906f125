#include "identity/store.h"

#include <type_traits>

namespace vellicor::identity {
namespace {

using protocol::Json;

// Each record lists its fields once, in declared order; writing and reading both walk that
// list, so the two forms cannot drift apart.
template <class R, class F>
  requires std::is_same_v<std::remove_const_t<R>, AgentRecord>
void Fields(R& r, F&& f) {
  f("ID", r.ID);
  f("OrgID", r.OrgID);
  f("PrincipalID", r.PrincipalID);
  f("Implementation", r.Implementation);
  f("Model", r.Model);
  f("Machine", r.Machine);
  f("Disabled", r.Disabled);
  f("CreatedAt", r.CreatedAt);
}

template <class R, class F>
  requires std::is_same_v<std::remove_const_t<R>, Credential>
void Fields(R& r, F&& f) {
  f("KeyID", r.KeyID);
  f("OrgID", r.OrgID);
  f("AgentID", r.AgentID);
  f("Hash", r.Hash);
  f("CreatedAt", r.CreatedAt);
  f("LastUsed", r.LastUsed);
  f("Revoked", r.Revoked);
}

template <class R, class F>
  requires std::is_same_v<std::remove_const_t<R>, OperatorToken>
void Fields(R& r, F&& f) {
  f("KeyID", r.KeyID);
  f("OrgID", r.OrgID);
  f("Name", r.Name);
  f("Hash", r.Hash);
  f("CreatedAt", r.CreatedAt);
  f("LastUsed", r.LastUsed);
  f("Revoked", r.Revoked);
}

template <class R, class F>
  requires std::is_same_v<std::remove_const_t<R>, OperatorRef>
void Fields(R& r, F&& f) {
  f("KeyID", r.KeyID);
  f("Name", r.Name);
  f("CreatedAt", r.CreatedAt);
}

template <class R, class F>
  requires std::is_same_v<std::remove_const_t<R>, SessionRecord>
void Fields(R& r, F&& f) {
  f("ID", r.ID);
  f("OrgID", r.OrgID);
  f("AgentID", r.AgentID);
  f("PrincipalID", r.PrincipalID);
  f("TaskID", r.TaskID);
  f("ParentSessionID", r.ParentSessionID);
  f("Environment", r.Environment);
  f("Repository", r.Repository);
  f("Branch", r.Branch);
  f("ExpiresAt", r.ExpiresAt);
  f("HasExpiry", r.HasExpiry);
  f("Revoked", r.Revoked);
  f("CreatedAt", r.CreatedAt);
}

template <class R, class F>
  requires std::is_same_v<std::remove_const_t<R>, TaskRecord>
void Fields(R& r, F&& f) {
  f("ID", r.ID);
  f("OrgID", r.OrgID);
  f("SessionID", r.SessionID);
  f("Title", r.Title);
  f("Descript", r.Descript);
  f("Repository", r.Repository);
  f("Branch", r.Branch);
  f("BaseCommit", r.BaseCommit);
  f("CreatedAt", r.CreatedAt);
}

template <class R>
Json Write(const R& r) {
  Json out = Json::object();
  Fields(r, [&](const char* name, const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, base::Time>) {
      out[name] = protocol::TimeJSON(v);
    } else {
      out[name] = v;
    }
  });
  return out;
}

template <class R>
std::expected<R, std::string> Read(const Json& j, const char* what) {
  R r;
  if (j.is_null()) return r;
  if (!j.is_object()) {
    return std::unexpected(std::string("cannot read ") + what + ": not an object");
  }
  std::string err;
  Fields(r, [&](const char* name, auto& v) {
    if (!err.empty()) return;
    std::expected<void, std::string> res;
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, base::Time>) {
      res = protocol::ReadTime(j, name, &v);
    } else if constexpr (std::is_same_v<V, bool>) {
      res = protocol::ReadBool(j, name, &v);
    } else {
      res = protocol::ReadString(j, name, &v);
    }
    if (!res) err = res.error();
  });
  if (!err.empty()) return std::unexpected(std::string("cannot read ") + what + ": " + err);
  return r;
}

}  // namespace


Json AgentRecord::ToJSON() const { return Write(*this); }
Json Credential::ToJSON() const { return Write(*this); }
Json OperatorToken::ToJSON() const { return Write(*this); }
Json OperatorRef::ToJSON() const { return Write(*this); }
Json SessionRecord::ToJSON() const { return Write(*this); }
Json TaskRecord::ToJSON() const { return Write(*this); }

std::expected<AgentRecord, std::string> AgentRecord::FromJSON(const Json& j) {
  return Read<AgentRecord>(j, "agent");
}
std::expected<Credential, std::string> Credential::FromJSON(const Json& j) {
  return Read<Credential>(j, "credential");
}
std::expected<OperatorToken, std::string> OperatorToken::FromJSON(const Json& j) {
  return Read<OperatorToken>(j, "operator token");
}
std::expected<SessionRecord, std::string> SessionRecord::FromJSON(const Json& j) {
  return Read<SessionRecord>(j, "session");
}
std::expected<TaskRecord, std::string> TaskRecord::FromJSON(const Json& j) {
  return Read<TaskRecord>(j, "task");
}

}  // namespace vellicor::identity
