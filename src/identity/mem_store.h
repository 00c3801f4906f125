#pragma once

// MemStore is the in-memory identity store: six tables under one read/write lock. Everything
// in it is lost at exit. Lookups by key are single table lookups; the lists, the live-token
// listing and AgentCredentialHashes visit every entry of their table.
//
// Each organisation's counts are kept beside the tables and moved by every Put and Revoke, so
// CountUsage is one lookup whatever the tables hold.
//
// Thread safety: every operation may run concurrently. Gets, lists and AgentCredentialHashes
// hold the lock shared; Puts, Revokes and Touches hold it exclusively, each for the whole
// operation. Records go in and out as copies.

#include <map>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "base/time.h"
#include "identity/store.h"

namespace vellicor::identity {

// MemSnapshot is a copy of a memory store's six tables, keys in ascending byte order; the file
// store writes and reads it.
struct MemSnapshot {
  std::map<std::string, Credential> Creds;
  std::map<std::string, OperatorToken> Operators;
  std::map<std::string, AgentRecord> Agents;
  std::map<std::string, SessionRecord> Sessions;
  std::map<std::string, TaskRecord> Tasks;
  std::map<std::string, std::string> Idempotent;
};

class MemStore : public Store {
 public:
  // clock stamps last use on Touch; a null clock is the system clock in the host's local zone.
  explicit MemStore(base::Clock clock = nullptr);

  base::Answer<std::map<std::string, std::string>> AgentCredentialHashes(
      const std::string& org) override;
  base::Lookup<AgentRecord> GetAgent(const std::string& org, const std::string& id) override;
  base::Lookup<CredentialHit> GetCredential(const std::string& kid) override;
  base::Lookup<std::string> GetIdempotent(const std::string& org, const std::string& key) override;
  base::Lookup<OperatorHit> GetOperatorToken(const std::string& kid) override;
  base::Lookup<SessionRecord> GetSession(const std::string& org, const std::string& id) override;
  base::Lookup<TaskRecord> GetTask(const std::string& org, const std::string& id) override;
  base::Lookup<std::vector<AgentRecord>> ListAgents(const std::string& org) override;
  base::Lookup<std::vector<OperatorRef>> ListOperatorTokens(const std::string& org) override;
  base::Lookup<std::vector<SessionRecord>> ListSessions(const std::string& org) override;
  base::Lookup<std::vector<TaskRecord>> ListTasks(const std::string& org) override;
  base::Answer<UsageCounts> CountUsage(const std::string& org) override;
  base::Status PutAgent(const AgentRecord& a) override;
  base::Status PutCredential(const Credential& c) override;
  base::Status PutIdempotent(const std::string& org, const std::string& key,
                             const std::string& body) override;
  base::Status PutOperatorToken(const OperatorToken& t) override;
  base::Status PutSession(const SessionRecord& s) override;
  base::Status PutTask(const TaskRecord& t) override;
  base::Answer<bool> RevokeCredential(const std::string& kid) override;
  base::Answer<bool> RevokeOperatorToken(const std::string& kid) override;
  base::Status TouchCredential(const std::string& kid) override;
  base::Status TouchOperatorToken(const std::string& kid) override;

  // Snapshot copies all six tables under the shared lock.
  MemSnapshot Snapshot();
  // Restore replaces all six tables with those of snap under the exclusive lock.
  void Restore(MemSnapshot snap);

 private:
  // Recount rebuilds counts_ from the tables.
  void Recount() REQUIRES(mu_);
  // CountToken moves the live-token count of t's organisation by delta when t is live.
  void CountToken(const OperatorToken& t, int delta) REQUIRES(mu_);

  const base::Clock clock_;

  base::RWMutex mu_;
  // State below is protected by mu_.
  std::unordered_map<std::string, Credential> creds_ GUARDED_BY(mu_);
  std::unordered_map<std::string, OperatorToken> operators_ GUARDED_BY(mu_);
  std::unordered_map<std::string, AgentRecord> agents_ GUARDED_BY(mu_);
  std::unordered_map<std::string, SessionRecord> sessions_ GUARDED_BY(mu_);
  std::unordered_map<std::string, TaskRecord> tasks_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> idempotent_ GUARDED_BY(mu_);
  std::unordered_map<std::string, UsageCounts> counts_ GUARDED_BY(mu_);
};

}  // namespace vellicor::identity
