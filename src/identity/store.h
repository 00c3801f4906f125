#pragma once

// The identity store: agents, agent credentials, operator tokens, sessions, tasks and the
// stored bodies of idempotent API creations, behind one interface with interchangeable
// implementations (memory, JSON file, PostgreSQL).
//
// Stored records have no wire names: their JSON form writes each field under its own name in
// declared order, times in the stored form (RFC 3339 with up to nine fraction digits and the
// offset they were taken with; the zero time as 0001-01-01T00:00:00Z).

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/stored.h"
#include "base/time.h"
#include "protocol/json.h"

namespace vellicor::identity {

// AgentRecord is a registered agent. Disabled is never set by any operation.
struct AgentRecord {
  std::string ID;
  std::string OrgID;
  std::string PrincipalID;
  std::string Implementation;
  std::string Model;
  std::string Machine;
  bool Disabled = false;
  base::Time CreatedAt;

  protocol::Json ToJSON() const;
  static base::Result<AgentRecord> FromJSON(const protocol::Json& j);
  friend bool operator==(const AgentRecord&, const AgentRecord&) = default;
};

// Credential is an agent's bearer credential, keyed by its key id. Hash is the bcrypt hash of
// the whole secret; the secret itself is never stored.
struct Credential {
  std::string KeyID;
  std::string OrgID;
  std::string AgentID;
  std::string Hash;
  base::Time CreatedAt;
  base::Time LastUsed;
  bool Revoked = false;

  protocol::Json ToJSON() const;
  static base::Result<Credential> FromJSON(const protocol::Json& j);
  friend bool operator==(const Credential&, const Credential&) = default;
};

// OperatorToken is an operator's bearer token, keyed by its key id.
struct OperatorToken {
  std::string KeyID;
  std::string OrgID;
  std::string Name;
  std::string Hash;
  base::Time CreatedAt;
  base::Time LastUsed;
  bool Revoked = false;

  protocol::Json ToJSON() const;
  static base::Result<OperatorToken> FromJSON(const protocol::Json& j);
  friend bool operator==(const OperatorToken&, const OperatorToken&) = default;
};

// OperatorRef is the listing view of an operator token; it never carries the hash.
struct OperatorRef {
  std::string KeyID;
  std::string Name;
  base::Time CreatedAt;

  protocol::Json ToJSON() const;
  friend bool operator==(const OperatorRef&, const OperatorRef&) = default;
};

// SessionRecord is a stored agent session. ExpiresAt means something only when HasExpiry.
struct SessionRecord {
  std::string ID;
  std::string OrgID;
  std::string AgentID;
  std::string PrincipalID;
  std::string TaskID;
  std::string ParentSessionID;
  std::string Environment;
  std::string Repository;
  std::string Branch;
  base::Time ExpiresAt;
  bool HasExpiry = false;
  bool Revoked = false;
  base::Time CreatedAt;

  protocol::Json ToJSON() const;
  static base::Result<SessionRecord> FromJSON(const protocol::Json& j);
  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// TaskRecord is a stored task; Descript holds its description.
struct TaskRecord {
  std::string ID;
  std::string OrgID;
  std::string SessionID;
  std::string Title;
  std::string Descript;
  std::string Repository;
  std::string Branch;
  std::string BaseCommit;
  base::Time CreatedAt;

  protocol::Json ToJSON() const;
  static base::Result<TaskRecord> FromJSON(const protocol::Json& j);
  friend bool operator==(const TaskRecord&, const TaskRecord&) = default;
};

// CredentialHit is what a lookup of a live credential by key id yields.
struct CredentialHit {
  std::string OrgID;
  std::string AgentID;
  std::string Hash;
};

// OperatorHit is what a lookup of a live operator token by key id yields.
struct OperatorHit {
  std::string OrgID;
  std::string Name;
  std::string Hash;
};

// UsageCounts is how many records of each kind an organisation holds: every agent, session and
// task, and its live (unrevoked) operator tokens.
struct UsageCounts {
  size_t Agents = 0;
  size_t OperatorTokens = 0;
  size_t Sessions = 0;
  size_t Tasks = 0;
  friend bool operator==(const UsageCounts&, const UsageCounts&) = default;
};

// Store is the identity persistence interface. Reads answer the record, an empty optional for
// "not found", or an error text when the store cannot be read; lists are absent (not empty)
// when nothing matches. Writes answer success or an error text, and a write that fails leaves
// the store as it was. Records are never deleted; revocation is a flag.
//
// Key-id lookups (GetCredential, GetOperatorToken) hide revoked entries. GetAgent, GetSession
// and GetTask return the record exactly as stored, whatever its flags. A Put inserts or
// replaces the whole record under its key. Revoke* answer false for an unknown key id and true
// otherwise (also when revoked before). Touch* stamp LastUsed with the current system time,
// revoked or not, and ignore unknown key ids. Lists come in no defined order.
//
// Thread safety: every operation may be called from any thread at once; each is atomic by
// itself, sequences of operations are not.
class Store {
 public:
  virtual ~Store() = default;

  // AgentCredentialHashes maps each agent of org to the hash of one of its live credentials;
  // the table is present and empty when there are none.
  virtual base::Answer<std::map<std::string, std::string>> AgentCredentialHashes(
      const std::string& org) = 0;
  virtual base::Lookup<AgentRecord> GetAgent(const std::string& org, const std::string& id) = 0;
  virtual base::Lookup<CredentialHit> GetCredential(const std::string& kid) = 0;
  virtual base::Lookup<std::string> GetIdempotent(const std::string& org,
                                                  const std::string& key) = 0;
  virtual base::Lookup<OperatorHit> GetOperatorToken(const std::string& kid) = 0;
  virtual base::Lookup<SessionRecord> GetSession(const std::string& org, const std::string& id) = 0;
  virtual base::Lookup<TaskRecord> GetTask(const std::string& org, const std::string& id) = 0;
  virtual base::Lookup<std::vector<AgentRecord>> ListAgents(const std::string& org) = 0;
  // ListOperatorTokens lists the live tokens of org.
  virtual base::Lookup<std::vector<OperatorRef>> ListOperatorTokens(const std::string& org) = 0;
  virtual base::Lookup<std::vector<SessionRecord>> ListSessions(const std::string& org) = 0;
  virtual base::Lookup<std::vector<TaskRecord>> ListTasks(const std::string& org) = 0;
  // CountUsage counts what the four lists above would hold, in one read. The default lists;
  // stores override it to count without copying a record.
  virtual base::Answer<UsageCounts> CountUsage(const std::string& org);
  virtual base::Status PutAgent(const AgentRecord& a) = 0;
  virtual base::Status PutCredential(const Credential& c) = 0;
  virtual base::Status PutIdempotent(const std::string& org, const std::string& key,
                                     const std::string& body) = 0;
  virtual base::Status PutOperatorToken(const OperatorToken& t) = 0;
  virtual base::Status PutSession(const SessionRecord& s) = 0;
  virtual base::Status PutTask(const TaskRecord& t) = 0;
  virtual base::Answer<bool> RevokeCredential(const std::string& kid) = 0;
  virtual base::Answer<bool> RevokeOperatorToken(const std::string& kid) = 0;
  virtual base::Status TouchCredential(const std::string& kid) = 0;
  virtual base::Status TouchOperatorToken(const std::string& kid) = 0;
};

// ListJSON writes a list answer: null when absent, otherwise an array of the records' forms.
template <class T>
protocol::Json ListJSON(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  protocol::Json out = protocol::Json::array();
  for (const auto& r : *list) out.push_back(r.ToJSON());
  return out;
}

}  // namespace vellicor::identity
