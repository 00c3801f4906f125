/*
 * Implements the in-memory store as six hash tables plus per-organisation counts, all behind one
 * read/write lock. Agents, sessions, tasks and idempotency bodies are keyed by base::OrgKey of
 * organisation and id; credentials and operator tokens are keyed by key id alone and carry their
 * organisation in a field. Lookups and lists return copies of the stored records. Puts and the
 * operator-token revoke move counts_ as they go, and Restore rebuilds counts_ from scratch, since
 * snapshots carry only the six tables.
 */
#include "identity/mem_store.h"

#include "base/org_map.h"

namespace vellicor::identity {
namespace {

// Returns a copy of the entry, or nullopt when the key is absent.
template <class T>
std::optional<T> Find(const std::unordered_map<std::string, T>& table, const std::string& key) {
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Selects entries whose key starts with OrgKey(org, ""). When nothing matches it returns nullopt
// rather than an empty vector, and the order follows the hash table's iteration.
template <class T>
std::optional<std::vector<T>> ListOrg(const std::unordered_map<std::string, T>& table,
                                      const std::string& org) {
  const std::string prefix = base::OrgKey(org, "");
  std::optional<std::vector<T>> out;
  for (const auto& [k, v] : table) {
    if (!k.starts_with(prefix)) continue;
    if (!out) out.emplace();
    out->push_back(v);
  }
  return out;
}

// Moves each value out of m, so the snapshot maps passed in keep only moved-from values.
template <class M>
std::unordered_map<std::string, typename M::mapped_type> ToUnordered(M&& m) {
  std::unordered_map<std::string, typename std::decay_t<M>::mapped_type> out;
  out.reserve(m.size());
  for (auto& [k, v] : m) out.emplace(k, std::move(v));
  return out;
}

// std::map orders the copied keys by std::string comparison, which gives the snapshot its sorted
// key order.
template <class U>
std::map<std::string, typename U::mapped_type> ToOrdered(const U& u) {
  return std::map<std::string, typename U::mapped_type>(u.begin(), u.end());
}

}  // namespace

// A null clock is replaced here, so clock_ can always be called.
MemStore::MemStore(base::Clock clock) : clock_(clock ? std::move(clock) : base::SystemClock()) {}

// Only the sign of delta counts: a positive delta adds one and any other value subtracts one. A
// revoked token is never counted, so revoking it again or replacing it changes nothing.
void MemStore::CountToken(const OperatorToken& t, int delta) {
  if (t.Revoked) return;
  size_t& n = counts_[t.OrgID].OperatorTokens;
  n = delta > 0 ? n + 1 : n - 1;
}

// The organisation is the key up to its first NUL. For example, a key "acme\0a1" counts toward
// "acme".
void MemStore::Recount() {
  counts_.clear();
  for (const auto& [kid, t] : operators_) CountToken(t, 1);
  // The lists go by the organisation in the key, and so do these counts.
  auto org = [](const std::string& key) { return key.substr(0, key.find('\0')); };
  for (const auto& [k, a] : agents_) ++counts_[org(k)].Agents;
  for (const auto& [k, s] : sessions_) ++counts_[org(k)].Sessions;
  for (const auto& [k, t] : tasks_) ++counts_[org(k)].Tasks;
}

// The result holds one hash per agent id. If an agent has several live credentials, the one
// visited last is kept.
base::Answer<std::map<std::string, std::string>> MemStore::AgentCredentialHashes(
    const std::string& org) {
  base::ReaderLock lock(&mu_);
  std::map<std::string, std::string> out;
  for (const auto& [kid, c] : creds_) {
    if (c.OrgID == org && !c.Revoked) out[c.AgentID] = c.Hash;
  }
  return out;
}

base::Lookup<AgentRecord> MemStore::GetAgent(const std::string& org, const std::string& id) {
  base::ReaderLock lock(&mu_);
  return Find(agents_, base::OrgKey(org, id));
}

base::Lookup<CredentialHit> MemStore::GetCredential(const std::string& kid) {
  base::ReaderLock lock(&mu_);
  auto it = creds_.find(kid);
  // A revoked credential answers exactly like a missing one.
  if (it == creds_.end() || it->second.Revoked) return std::optional<CredentialHit>();
  return CredentialHit{it->second.OrgID, it->second.AgentID, it->second.Hash};
}

base::Lookup<std::string> MemStore::GetIdempotent(const std::string& org, const std::string& key) {
  base::ReaderLock lock(&mu_);
  return Find(idempotent_, base::OrgKey(org, key));
}

base::Lookup<OperatorHit> MemStore::GetOperatorToken(const std::string& kid) {
  base::ReaderLock lock(&mu_);
  auto it = operators_.find(kid);
  if (it == operators_.end() || it->second.Revoked) return std::optional<OperatorHit>();
  return OperatorHit{it->second.OrgID, it->second.Name, it->second.Hash};
}

base::Lookup<SessionRecord> MemStore::GetSession(const std::string& org, const std::string& id) {
  base::ReaderLock lock(&mu_);
  return Find(sessions_, base::OrgKey(org, id));
}

base::Lookup<TaskRecord> MemStore::GetTask(const std::string& org, const std::string& id) {
  base::ReaderLock lock(&mu_);
  return Find(tasks_, base::OrgKey(org, id));
}

base::Lookup<std::vector<AgentRecord>> MemStore::ListAgents(const std::string& org) {
  base::ReaderLock lock(&mu_);
  return ListOrg(agents_, org);
}

// Operator tokens are keyed by key id, so the organisation is matched on the OrgID field, not on a
// key prefix.
base::Lookup<std::vector<OperatorRef>> MemStore::ListOperatorTokens(const std::string& org) {
  base::ReaderLock lock(&mu_);
  std::optional<std::vector<OperatorRef>> out;
  for (const auto& [kid, t] : operators_) {
    if (t.OrgID != org || t.Revoked) continue;
    if (!out) out.emplace();
    out->push_back(OperatorRef{t.KeyID, t.Name, t.CreatedAt});
  }
  return out;
}

base::Lookup<std::vector<SessionRecord>> MemStore::ListSessions(const std::string& org) {
  base::ReaderLock lock(&mu_);
  return ListOrg(sessions_, org);
}

base::Lookup<std::vector<TaskRecord>> MemStore::ListTasks(const std::string& org) {
  base::ReaderLock lock(&mu_);
  return ListOrg(tasks_, org);
}

base::Answer<UsageCounts> MemStore::CountUsage(const std::string& org) {
  base::ReaderLock lock(&mu_);
  auto it = counts_.find(org);
  // An organisation with no entry reads as all-zero counts.
  return it == counts_.end() ? UsageCounts{} : it->second;
}

// Records of agents, sessions and tasks are keyed by their organisation, so only a new key
// moves a count.
base::Status MemStore::PutAgent(const AgentRecord& a) {
  base::WriterLock lock(&mu_);
  // insert_or_assign reports true only for a new key, so replacing a record leaves the count
  // unchanged.
  if (agents_.insert_or_assign(base::OrgKey(a.OrgID, a.ID), a).second) ++counts_[a.OrgID].Agents;
  return {};
}

base::Status MemStore::PutCredential(const Credential& c) {
  base::WriterLock lock(&mu_);
  // Credentials are not counted, so this write touches only the table.
  creds_[c.KeyID] = c;
  return {};
}

base::Status MemStore::PutIdempotent(const std::string& org, const std::string& key,
                                     const std::string& body) {
  base::WriterLock lock(&mu_);
  idempotent_[base::OrgKey(org, key)] = body;
  return {};
}

base::Status MemStore::PutOperatorToken(const OperatorToken& t) {
  base::WriterLock lock(&mu_);
  // When a token is replaced, the old token's count is taken away before the new one's is added.
  // For example, a revoked token replaced by a live one goes 0 then +1, a net gain of 1.
  auto [it, inserted] = operators_.try_emplace(t.KeyID, t);
  if (!inserted) {
    CountToken(it->second, -1);
    it->second = t;
  }
  CountToken(t, 1);
  return {};
}

base::Status MemStore::PutSession(const SessionRecord& s) {
  base::WriterLock lock(&mu_);
  if (sessions_.insert_or_assign(base::OrgKey(s.OrgID, s.ID), s).second) {
    ++counts_[s.OrgID].Sessions;
  }
  return {};
}

base::Status MemStore::PutTask(const TaskRecord& t) {
  base::WriterLock lock(&mu_);
  if (tasks_.insert_or_assign(base::OrgKey(t.OrgID, t.ID), t).second) ++counts_[t.OrgID].Tasks;
  return {};
}

base::Answer<bool> MemStore::RevokeCredential(const std::string& kid) {
  base::WriterLock lock(&mu_);
  auto it = creds_.find(kid);
  // Only an unknown kid answers false; revoking an already revoked credential answers true.
  if (it == creds_.end()) return false;
  it->second.Revoked = true;
  return true;
}

base::Answer<bool> MemStore::RevokeOperatorToken(const std::string& kid) {
  base::WriterLock lock(&mu_);
  auto it = operators_.find(kid);
  if (it == operators_.end()) return false;
  // The count is taken away while Revoked is still the old value. An already revoked token
  // therefore is not subtracted twice.
  CountToken(it->second, -1);
  it->second.Revoked = true;
  return true;
}

base::Status MemStore::TouchCredential(const std::string& kid) {
  // The clock is read before the lock is taken, which keeps the exclusive hold short. An unknown
  // kid is ignored and still succeeds.
  const base::Time now = clock_();
  base::WriterLock lock(&mu_);
  if (auto it = creds_.find(kid); it != creds_.end()) it->second.LastUsed = now;
  return {};
}

base::Status MemStore::TouchOperatorToken(const std::string& kid) {
  const base::Time now = clock_();
  base::WriterLock lock(&mu_);
  if (auto it = operators_.find(kid); it != operators_.end()) it->second.LastUsed = now;
  return {};
}

MemSnapshot MemStore::Snapshot() {
  base::ReaderLock lock(&mu_);
  return MemSnapshot{ToOrdered(creds_),    ToOrdered(operators_), ToOrdered(agents_),
                     ToOrdered(sessions_), ToOrdered(tasks_),     ToOrdered(idempotent_)};
}

// counts_ is not part of the snapshot, so Recount must run after the tables are replaced.
void MemStore::Restore(MemSnapshot snap) {
  base::WriterLock lock(&mu_);
  creds_ = ToUnordered(std::move(snap.Creds));
  operators_ = ToUnordered(std::move(snap.Operators));
  agents_ = ToUnordered(std::move(snap.Agents));
  sessions_ = ToUnordered(std::move(snap.Sessions));
  tasks_ = ToUnordered(std::move(snap.Tasks));
  idempotent_ = ToUnordered(std::move(snap.Idempotent));
  Recount();
}

}  // namespace vellicor::identity
