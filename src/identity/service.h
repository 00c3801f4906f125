#pragma once

// Service registers agents and creates and reads the sessions and tasks under which agents
// act. It holds no state of its own: it checks the caller, validates, mints identifiers, stamps
// times from its clock and writes through the Store. Every refusal is a base::Error record with an
// empty correlation id (the API fills it in), and a refusal writes nothing.
//
// Thread safety: the service takes no lock; each store operation locks for itself. A create is
// a sequence of store operations, so a check sees the store as it was at its lookup.

#include <expected>
#include <optional>
#include <string>

#include "base/status.h"
#include "base/time.h"
#include "identity/identity.h"
#include "identity/store.h"
#include "protocol/records.h"

namespace vellicor::identity {

// Clock returns the current time; start-up passes the system clock in the host's local zone.
using Clock = base::Clock;

// CreateSessionInput is a session creation request. An empty AgentID means the caller's own
// agent; a TTL of zero or less means the session never expires.
struct CreateSessionInput {
  std::string AgentID;
  std::string TaskID;
  std::string ParentSessionID;
  std::string Environment;
  std::string Repository;
  std::string Branch;
  base::Duration TTL{0};
};

// CreateTaskInput is a task creation request; SessionID must name a session of the caller's
// organisation.
struct CreateTaskInput {
  std::string SessionID;
  std::string Title;
  std::string Description;
  std::string Repository;
  std::string Branch;
  std::string BaseCommit;
};

// RegisteredAgent is the result of a registration: the stored agent, the key id of its first
// credential and the secret, which is shown once and never stored.
struct RegisteredAgent {
  AgentRecord Agent;
  std::string KeyID;
  std::string Secret;
};

// EnsuredOperator is the result of EnsureOperator: the new secret when one was minted.
struct EnsuredOperator {
  std::string Secret;
  bool Created = false;
};

class Service {
 public:
  // store must outlive the service. A null clock is the system clock.
  Service(Store& store, Clock clock = nullptr);

  // RegisterAgent stores a new agent of the caller's organisation and its first credential
  // (agent first). Refusals: 403 operator_required; 500 "ID generation failed." or
  // "Secret generation failed."; 500 "store: put agent failed" or "store: put credential
  // failed" when a write fails (no secret is handed out then).
  base::ErrorOr<RegisteredAgent> RegisterAgent(const Identity& id, const std::string& principal_id,
                                               const std::string& implementation,
                                               const std::string& model,
                                               const std::string& machine);

  // CreateSession opens a session for in.AgentID (or the caller's agent). Refusals in order:
  // 403 agent_mismatch; 403 AUTHORITY_EXCEEDED "Unknown agent: no authority grants." (an
  // operator naming no agent included); 400 "environment is required."; 500 "ID generation
  // failed."; 500 "store: get agent failed" or "store: put session failed".
  base::ErrorOr<protocol::AgentSession> CreateSession(const Identity& id,
                                                      const CreateSessionInput& in);

  // GetSession returns a session of the caller's organisation, revoked or expired ones
  // included. Refusals: 404 "Session not found."; 403 agent_mismatch for another agent's
  // session (operators read every session); 500 "store: get session failed".
  base::ErrorOr<protocol::AgentSession> GetSession(const Identity& id, const std::string& sid);

  // RevokeSession marks a session revoked; revoking it again succeeds. Refusals: 403
  // operator_required; 404 "Session not found."; 500 "store: get session failed" or "store: put
  // session failed" (the session then stays as it was).
  base::ErrorOr<void> RevokeSession(const Identity& id, const std::string& sid);

  // CreateTask adds a task to a live session. Refusals in order: 404 "Session not found.";
  // 403 agent_mismatch; 403 REVOKED "Session is revoked."; 403 EXPIRED "Session has expired."
  // (from the instant of expiry on); 400 "title is required."; 500 "ID generation failed.";
  // 500 "store: get session failed" or "store: put task failed".
  base::ErrorOr<protocol::TaskContext> CreateTask(const Identity& id, const CreateTaskInput& in);

  // GetTask returns a task of the caller's organisation. An agent reads only tasks of its own
  // sessions; an operator reads any. Refusals: 404 "Task not found."; 403 agent_mismatch; 500
  // "store: get task failed" or "store: get session failed".
  base::ErrorOr<protocol::TaskContext> GetTask(const Identity& id, const std::string& tid);

 private:
  Store& store_;
  const Clock clock_;
};

// EnsureOperator mints the first operator secret of org unless org already has a live token.
// Refusals (as records): 400 "org must be an org_ id." (org_ prefix, at least 12 bytes); 400
// "principal must be a prin_ id." (prin_ prefix, at least 13 bytes); 500 "Secret generation
// failed.". A store that cannot be read or written fails with a plain-text error naming the
// operation, and no secret is handed out then. clock stamps the token's CreatedAt and defaults to
// the system clock.
base::Outcome<EnsuredOperator> EnsureOperator(Store& st, const std::string& org,
                                              const std::string& principal,
                                              const Clock& clock = nullptr);

// SessionTTL turns a request's ttl_seconds into a session lifetime. A value whose nanosecond
// count does not fit in 64 bits is refused 400 "ttl_seconds is too large.".
base::ErrorOr<base::Duration> SessionTTL(int64_t ttl_seconds);

// NewCorrelationID returns a random version 4 UUID in lower case; should the random source fail,
// the current time in decimal nanoseconds since 1970.
std::string NewCorrelationID();

// RFC3339 writes the wire form of a time: UTC, whole seconds (fraction cut), "Z".
std::string RFC3339(const base::Time& t);

// SessionView and TaskView are the wire views of stored records.
protocol::AgentSession SessionView(const SessionRecord& r);
protocol::TaskContext TaskView(const TaskRecord& r);

}  // namespace vellicor::identity
