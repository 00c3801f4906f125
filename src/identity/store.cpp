/*
 * Gives each stored identity record its JSON form and its reading, and supplies Store's default
 * CountUsage. Each record's Fields function names its members in order; protocol::WriteFields and
 * protocol::ReadFields walk that same list, so writing and reading agree on keys and order. Every
 * FromJSON goes through Read, which puts the record kind into its error. CountUsage runs on the
 * four List calls of whichever Store it is called on.
 */
#include "identity/store.h"

#include "protocol/fields.h"

namespace vellicor::identity {

using protocol::Json;

// Each stored record lists its fields once, in declared order, each under its own name; writing
// and reading both walk that list. The tables live in this namespace, beside the records, where
// the field-table functions find them.

template <protocol::RecordOf<AgentRecord> R, class Visit>
void Fields(R& r, Visit&& visit) {
  // The name given to visit is the JSON key; renaming it changes the key under which the field is
  // written and read, so records already stored no longer carry it.
  visit("ID", r.ID);
  visit("OrgID", r.OrgID);
  visit("PrincipalID", r.PrincipalID);
  visit("Implementation", r.Implementation);
  visit("Model", r.Model);
  visit("Machine", r.Machine);
  visit("Disabled", r.Disabled);
  visit("CreatedAt", r.CreatedAt);
}

template <protocol::RecordOf<Credential> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("KeyID", r.KeyID);
  visit("OrgID", r.OrgID);
  visit("AgentID", r.AgentID);
  visit("Hash", r.Hash);
  visit("CreatedAt", r.CreatedAt);
  visit("LastUsed", r.LastUsed);
  visit("Revoked", r.Revoked);
}

template <protocol::RecordOf<OperatorToken> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("KeyID", r.KeyID);
  visit("OrgID", r.OrgID);
  visit("Name", r.Name);
  visit("Hash", r.Hash);
  visit("CreatedAt", r.CreatedAt);
  visit("LastUsed", r.LastUsed);
  visit("Revoked", r.Revoked);
}

// No Hash is listed, so a written OperatorRef never carries one; it has ToJSON but no FromJSON.
template <protocol::RecordOf<OperatorRef> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("KeyID", r.KeyID);
  visit("Name", r.Name);
  visit("CreatedAt", r.CreatedAt);
}

template <protocol::RecordOf<SessionRecord> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("ID", r.ID);
  visit("OrgID", r.OrgID);
  visit("AgentID", r.AgentID);
  visit("PrincipalID", r.PrincipalID);
  visit("TaskID", r.TaskID);
  visit("ParentSessionID", r.ParentSessionID);
  visit("Environment", r.Environment);
  visit("Repository", r.Repository);
  visit("Branch", r.Branch);
  // ExpiresAt is written even when HasExpiry is false, so readers must look at HasExpiry first.
  visit("ExpiresAt", r.ExpiresAt);
  visit("HasExpiry", r.HasExpiry);
  visit("Revoked", r.Revoked);
  visit("CreatedAt", r.CreatedAt);
}

template <protocol::RecordOf<TaskRecord> R, class Visit>
void Fields(R& r, Visit&& visit) {
  visit("ID", r.ID);
  visit("OrgID", r.OrgID);
  visit("SessionID", r.SessionID);
  visit("Title", r.Title);
  // The key is the member name Descript, not the wire name Description.
  visit("Descript", r.Descript);
  visit("Repository", r.Repository);
  visit("Branch", r.Branch);
  visit("BaseCommit", r.BaseCommit);
  visit("CreatedAt", r.CreatedAt);
}

namespace {

template <class R>
base::Result<R> Read(const Json& j, const char* what) {
  // A JSON null passes on to ReadFields; any other non-object is refused before fields are read.
  // Errors read like "cannot read session: not an object".
  if (!j.is_null() && !j.is_object()) {
    return std::unexpected(std::string("cannot read ") + what + ": not an object");
  }
  auto r = protocol::ReadFields<R>(j);
  if (!r) return std::unexpected(std::string("cannot read ") + what + ": " + r.error());
  return r;
}

}  // namespace

Json AgentRecord::ToJSON() const { return protocol::WriteFields(*this); }
Json Credential::ToJSON() const { return protocol::WriteFields(*this); }
Json OperatorToken::ToJSON() const { return protocol::WriteFields(*this); }
Json OperatorRef::ToJSON() const { return protocol::WriteFields(*this); }
Json SessionRecord::ToJSON() const { return protocol::WriteFields(*this); }
Json TaskRecord::ToJSON() const { return protocol::WriteFields(*this); }

base::Result<AgentRecord> AgentRecord::FromJSON(const Json& j) {
  return Read<AgentRecord>(j, "agent");
}
base::Result<Credential> Credential::FromJSON(const Json& j) {
  return Read<Credential>(j, "credential");
}
base::Result<OperatorToken> OperatorToken::FromJSON(const Json& j) {
  return Read<OperatorToken>(j, "operator token");
}
base::Result<SessionRecord> SessionRecord::FromJSON(const Json& j) {
  return Read<SessionRecord>(j, "session");
}
base::Result<TaskRecord> TaskRecord::FromJSON(const Json& j) { return Read<TaskRecord>(j, "task"); }

base::Answer<UsageCounts> Store::CountUsage(const std::string& org) {
  // An absent list counts as zero, since lists are absent rather than empty when nothing matches.
  auto size = [](const auto& list) -> size_t { return *list ? (*list)->size() : 0; };
  // Four separate reads, each ended early by its error, so the counts need not describe a single
  // moment.
  auto agents = ListAgents(org);
  VELLICOR_TRY(agents);
  auto tokens = ListOperatorTokens(org);
  VELLICOR_TRY(tokens);
  auto sessions = ListSessions(org);
  VELLICOR_TRY(sessions);
  auto tasks = ListTasks(org);
  VELLICOR_TRY(tasks);
  // The token count takes only live tokens, because ListOperatorTokens lists only those.
  return UsageCounts{size(agents), size(tokens), size(sessions), size(tasks)};
}

}  // namespace vellicor::identity
