/*
 * Carries out the Service operations over the Store and builds the wire views they answer with. A
 * create checks the caller, validates text with CheckTextCaps, mints an identifier with
 * protocol::NewID, reads clock_ once and writes through store_; a failed store call is wrapped as
 * base::StoreFailure naming the operation. Every store lookup is keyed by the caller's OrgID.
 * EnsureOperator and the conversion helpers stand outside the class and share only the Store
 * interface and the minting in secrets.h.
 */
#include "identity/service.h"

#include <cstdio>
#include <limits>

#include "base/random.h"
#include "identity/secrets.h"
#include "identity/text_caps.h"
#include "protocol/ids.h"

namespace vellicor::identity {
namespace {

// GetSession, RevokeSession and CreateTask all refuse a missing session with this one record.
const base::Error kSessionNotFound = base::NotFound("Session not found.");

}  // namespace

std::string RFC3339(const base::Time& t) { return base::FormatRFC3339(t); }

// PrincipalID comes from the stored record, which CreateSession took from the agent and not from
// the request.
protocol::AgentSession SessionView(const SessionRecord& r) {
  protocol::AgentSession s;
  s.SchemaVersion = std::string(protocol::SchemaVersion);
  s.ID = r.ID;
  s.OrganizationID = r.OrgID;
  s.AgentID = r.AgentID;
  s.PrincipalID = r.PrincipalID;
  s.TaskID = r.TaskID;
  s.ParentSessionID = r.ParentSessionID;
  s.Environment = r.Environment;
  s.Repository = r.Repository;
  s.Branch = r.Branch;
  // Without an expiry the stored ExpiresAt means nothing, so the wire field keeps its default.
  if (r.HasExpiry) s.ExpiresAt = RFC3339(r.ExpiresAt);
  s.Revoked = r.Revoked;
  s.CreatedAt = RFC3339(r.CreatedAt);
  return s;
}

protocol::TaskContext TaskView(const TaskRecord& r) {
  protocol::TaskContext t;
  t.SchemaVersion = std::string(protocol::SchemaVersion);
  t.ID = r.ID;
  t.OrganizationID = r.OrgID;
  t.SessionID = r.SessionID;
  t.Title = r.Title;
  // The stored field Descript becomes the wire Description.
  t.Description = r.Descript;
  t.Repository = r.Repository;
  t.Branch = r.Branch;
  t.BaseCommit = r.BaseCommit;
  t.CreatedAt = RFC3339(r.CreatedAt);
  return t;
}

std::string NewCorrelationID() {
  auto b = base::RandomBytes(16);
  // Fallback when the random source fails: the time as decimal nanoseconds, e.g. sec 1 and nsec 5
  // give "1000000005".
  if (!b) {
    base::Time now = base::Now();
    // Whole seconds and nanoseconds are added in 128 bits: far dates must not overflow.
    __int128 ns = static_cast<__int128>(now.sec) * 1000000000 + now.nsec;
    return std::to_string(static_cast<long long>(ns));
  }
  auto* u = reinterpret_cast<unsigned char*>(b->data());
  // Version nibble 4: byte 6 keeps its low four bits, e.g. 0xa7 becomes 0x47.
  u[6] = (u[6] & 0x0f) | 0x40;
  // Variant bits 10: byte 8 keeps its low six bits, e.g. 0xff becomes 0xbf.
  u[8] = (u[8] & 0x3f) | 0x80;
  // 32 hex digits and 4 hyphens make 36 characters, plus the terminating NUL.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                u[15]);
  return out;
}

base::ErrorOr<base::Duration> SessionTTL(int64_t ttl_seconds) {
  constexpr int64_t kNanos = 1000000000;
  // Checked before multiplying so the product cannot overflow: 9223372036 seconds is the largest
  // accepted, 9223372037 is refused. Negative values down to the matching minimum pass and, per
  // CreateSessionInput, mean no expiry.
  if (ttl_seconds > std::numeric_limits<int64_t>::max() / kNanos ||
      ttl_seconds < std::numeric_limits<int64_t>::min() / kNanos) {
    return std::unexpected(base::Invalid("ttl_seconds is too large."));
  }
  return base::Duration(ttl_seconds * kNanos);
}

// A null clock becomes base::SystemClock(), so clock_ is always callable.
Service::Service(Store& store, Clock clock)
    : store_(store), clock_(clock ? std::move(clock) : base::SystemClock()) {}

base::ErrorOr<RegisteredAgent> Service::RegisterAgent(const Identity& id,
                                                      const std::string& principal_id,
                                                      const std::string& implementation,
                                                      const std::string& model,
                                                      const std::string& machine) {
  // A non-operator is refused before any of its input is validated.
  VELLICOR_TRY(RequireOperator(id));
  VELLICOR_TRY(CheckTextCaps({{"principal_id", principal_id},
                              {"implementation", implementation},
                              {"model", model},
                              {"machine", machine}}));
  // The ID and the secret are minted before anything is written, so a failure here leaves the
  // store untouched; the reason from MintAgentSecret is dropped.
  auto agent_id = protocol::NewID(protocol::PrefixAgent);
  if (!agent_id) return std::unexpected(base::Internal("ID generation failed."));
  auto minted = MintAgentSecret();
  if (!minted) return std::unexpected(base::Internal("Secret generation failed."));
  // One clock reading stamps both the agent and its credential.
  const base::Time now = clock_();
  AgentRecord agent{*agent_id, id.OrgID, principal_id, implementation, model, machine, false, now};
  // The agent is written first; if the credential write then fails, the agent stays stored without
  // a credential and no secret is returned.
  if (auto st = store_.PutAgent(agent); !st) {
    return std::unexpected(base::StoreFailure("put agent", st.error()));
  }
  // LastUsed is the zero time (never used) and Revoked is false; only the hash goes into the
  // store.
  if (auto st = store_.PutCredential(
          Credential{minted->KeyID, id.OrgID, *agent_id, minted->Hash, now, base::Time{}, false});
      !st) {
    return std::unexpected(base::StoreFailure("put credential", st.error()));
  }
  return RegisteredAgent{std::move(agent), minted->KeyID, minted->Secret};
}

base::ErrorOr<protocol::AgentSession> Service::CreateSession(const Identity& id,
                                                             const CreateSessionInput& in) {
  const std::string agent_id = in.AgentID.empty() ? id.AgentID : in.AgentID;
  VELLICOR_TRY(RequireAgentMatch(id, agent_id));
  // Scoped to the caller's organisation, so an agent of another organisation reads as unknown and
  // is refused 403, not 404.
  auto found = store_.GetAgent(id.OrgID, agent_id);
  if (!found) return std::unexpected(base::StoreFailure("get agent", found.error()));
  const std::optional<AgentRecord>& agent = *found;
  if (!agent) {
    return std::unexpected(
        base::Forbidden("AUTHORITY_EXCEEDED", "Unknown agent: no authority grants."));
  }
  // Environment is the only required field; the others may be empty but are still capped.
  if (in.Environment.empty()) return std::unexpected(base::Invalid("environment is required."));
  VELLICOR_TRY(CheckTextCaps({{"environment", in.Environment},
                              {"repository", in.Repository},
                              {"branch", in.Branch},
                              {"task_id", in.TaskID},
                              {"parent_session_id", in.ParentSessionID}}));
  auto sid = protocol::NewID(protocol::PrefixSession);
  if (!sid) return std::unexpected(base::Internal("ID generation failed."));
  const base::Time now = clock_();
  SessionRecord rec;
  rec.ID = *sid;
  rec.OrgID = id.OrgID;
  rec.AgentID = agent_id;
  rec.PrincipalID = agent->PrincipalID;
  rec.TaskID = in.TaskID;
  rec.ParentSessionID = in.ParentSessionID;
  rec.Environment = in.Environment;
  rec.Repository = in.Repository;
  rec.Branch = in.Branch;
  rec.CreatedAt = now;
  // Only a positive TTL sets an expiry, e.g. a TTL of 3600 seconds gives ExpiresAt one hour after
  // CreatedAt; zero or less leaves HasExpiry false.
  if (in.TTL > base::Duration::zero()) {
    rec.ExpiresAt = now.Add(in.TTL);
    rec.HasExpiry = true;
  }
  if (auto st = store_.PutSession(rec); !st) {
    return std::unexpected(base::StoreFailure("put session", st.error()));
  }
  // The answer is built from the record just written, not read back.
  return SessionView(rec);
}

base::ErrorOr<protocol::AgentSession> Service::GetSession(const Identity& id,
                                                          const std::string& sid) {
  // Read before the agent check, which needs the stored AgentID; a missing session answers 404 to
  // every caller.
  auto rec = store_.GetSession(id.OrgID, sid);
  if (!rec) return std::unexpected(base::StoreFailure("get session", rec.error()));
  if (!*rec) return std::unexpected(kSessionNotFound);
  VELLICOR_TRY(RequireAgentMatch(id, (*rec)->AgentID));
  return SessionView(**rec);
}

base::ErrorOr<void> Service::RevokeSession(const Identity& id, const std::string& sid) {
  VELLICOR_TRY(RequireOperator(id));
  auto rec = store_.GetSession(id.OrgID, sid);
  if (!rec) return std::unexpected(base::StoreFailure("get session", rec.error()));
  if (!*rec) return std::unexpected(kSessionNotFound);
  (*rec)->Revoked = true;
  if (auto st = store_.PutSession(**rec); !st) {
    return std::unexpected(base::StoreFailure("put session", st.error()));
  }
  return {};
}

base::ErrorOr<protocol::TaskContext> Service::CreateTask(const Identity& id,
                                                         const CreateTaskInput& in) {
  // Ownership comes from the session, so it is read first; this order decides which refusal a
  // caller sees when several apply.
  auto found = store_.GetSession(id.OrgID, in.SessionID);
  if (!found) return std::unexpected(base::StoreFailure("get session", found.error()));
  const std::optional<SessionRecord>& sess = *found;
  if (!sess) return std::unexpected(kSessionNotFound);
  VELLICOR_TRY(RequireAgentMatch(id, sess->AgentID));
  // This one reading serves both the expiry check and the task's CreatedAt.
  const base::Time now = clock_();
  if (sess->Revoked) return std::unexpected(base::Forbidden("REVOKED", "Session is revoked."));
  // Before is strict, so at exactly ExpiresAt the session already counts as expired.
  if (sess->HasExpiry && !now.Before(sess->ExpiresAt)) {
    return std::unexpected(base::Forbidden("EXPIRED", "Session has expired."));
  }
  if (in.Title.empty()) return std::unexpected(base::Invalid("title is required."));
  // Only description is given its own cap, kMaxTaskDescriptionBytes.
  VELLICOR_TRY(CheckTextCaps({{"title", in.Title},
                              {"description", in.Description, kMaxTaskDescriptionBytes},
                              {"repository", in.Repository},
                              {"branch", in.Branch},
                              {"base_commit", in.BaseCommit}}));
  auto tid = protocol::NewID(protocol::PrefixTask);
  if (!tid) return std::unexpected(base::Internal("ID generation failed."));
  TaskRecord rec{*tid,          id.OrgID,  in.SessionID,  in.Title, in.Description,
                 in.Repository, in.Branch, in.BaseCommit, now};
  if (auto st = store_.PutTask(rec); !st) {
    return std::unexpected(base::StoreFailure("put task", st.error()));
  }
  return TaskView(rec);
}

base::ErrorOr<protocol::TaskContext> Service::GetTask(const Identity& id, const std::string& tid) {
  auto found = store_.GetTask(id.OrgID, tid);
  if (!found) return std::unexpected(base::StoreFailure("get task", found.error()));
  const std::optional<TaskRecord>& rec = *found;
  if (!rec) return std::unexpected(base::NotFound("Task not found."));
  if (!id.Operator) {
    // An agent reads only tasks of its own sessions; a task whose session is gone has no
    // provable owner and is refused like another agent's.
    auto owner = store_.GetSession(id.OrgID, rec->SessionID);
    if (!owner) return std::unexpected(base::StoreFailure("get session", owner.error()));
    const std::optional<SessionRecord>& sess = *owner;
    // A session with an empty AgentID is refused like a missing one, so it can never match an
    // identity whose AgentID is also empty.
    if (!sess || sess->AgentID.empty()) {
      return std::unexpected(
          base::Forbidden("agent_mismatch", "Credential is bound to another agent."));
    }
    VELLICOR_TRY(RequireAgentMatch(id, sess->AgentID));
  }
  return TaskView(*rec);
}

base::Outcome<EnsuredOperator> EnsureOperator(Store& st, const std::string& org,
                                              const std::string& principal, const Clock& clock) {
  // Shape checks only: "org_" plus eight more bytes is the shortest org accepted, and "prin_" plus
  // eight the shortest principal.
  if (!org.starts_with(protocol::PrefixOrganization) || org.size() < 12) {
    return std::unexpected(base::Invalid("org must be an org_ id."));
  }
  if (!principal.starts_with(protocol::PrefixPrincipal) || principal.size() < 13) {
    return std::unexpected(base::Invalid("principal must be a prin_ id."));
  }
  // Store failures here come back as plain text, unlike the error records of the checks above.
  auto live = st.ListOperatorTokens(org);
  if (!live) return std::unexpected("store: list operator tokens failed: " + live.error());
  // An absent list and an empty one both mean no live token, and only then is one minted; with a
  // live token the answer is an empty secret and Created false.
  if (*live && !(*live)->empty()) return EnsuredOperator{"", false};
  // principal becomes the token's Name.
  auto minted = MintOperatorToken(st, org, principal, clock);
  // Minting failed before anything was stored.
  if (!minted && minted.error().step == MintStep::kSecret) {
    return std::unexpected(base::Internal("Secret generation failed."));
  }
  // The token was not stored, so its minted secret is dropped here.
  if (!minted) return std::unexpected("store: put operator token failed: " + minted.error().text);
  return EnsuredOperator{minted->Secret, true};
}

}  // namespace vellicor::identity
