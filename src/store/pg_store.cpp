/*
 * Stores the records of the identity, delegation, grant, approval and receipt stores in Postgres
 * through a shared Pool, each record as JSON text in a JSONB column keyed by organisation and id
 * (or by key id for credentials and operator tokens). Every call goes through Run, which prefixes
 * errors with the operation name; Write and PutOrgRow encode before running, while GetOrgRow,
 * ListRows and LiveKey decode after. A stored row that fails to decode is logged and treated as
 * missing or skipped, never returned as an error. Conditional writes (revoke, settle, append) are
 * single statements whose affected-row count tells whether they took effect.
 */
#include "store/pg_store.h"

#include <charconv>
#include <utility>

#include "base/log.h"
#include "base/time.h"
#include "protocol/hash.h"
#include "protocol/json.h"

namespace vellicor::store {
namespace {

// These names are spliced into SQL text by PutOrgRowSQL, GetOrgRow and ListOrgSQL, so they must
// stay fixed constants, and each table must have org_id, id and data columns.
constexpr std::string_view kAgents = "agents";
constexpr std::string_view kSessions = "sessions";
constexpr std::string_view kTasks = "tasks";
constexpr std::string_view kApprovals = "approvals";
constexpr std::string_view kReceipts = "receipts";
constexpr std::string_view kGrants = "credential_grants";
constexpr std::string_view kDelegations = "delegations";

// The upsert is keyed on key_id alone, so a repeated put replaces org_id as well as data and can
// move a key to another organisation.
constexpr std::string_view kPutCredential =
    "INSERT INTO credentials (key_id, org_id, data) VALUES ($1, $2, $3)\n"
    "\t\tON CONFLICT (key_id) DO UPDATE SET org_id = EXCLUDED.org_id, data = EXCLUDED.data";
// A put that changes org_id or the Revoked member fires the live_operator_tokens triggers, so
// CountUsage's token count follows puts as well as revocations.
constexpr std::string_view kPutOperatorToken =
    "INSERT INTO operator_tokens (key_id, org_id, data) VALUES ($1, $2, $3)\n"
    "\t\tON CONFLICT (key_id) DO UPDATE SET org_id = EXCLUDED.org_id, data = EXCLUDED.data";
// The first body stored for an organisation and key wins: a later put with another body changes
// nothing and still reports success.
constexpr std::string_view kPutIdempotent =
    "INSERT INTO idempotent_records (org_id, key, body) VALUES ($1, $2, $3)\n"
    "\t\tON CONFLICT (org_id, key) DO NOTHING";
// Unlike AppendReceipt this never moves the head. On conflict only data is replaced, so seq keeps
// its first value and ListReceipts keeps first-insertion order.
constexpr std::string_view kPutReceipt =
    "INSERT INTO receipts (org_id, id, data) VALUES ($1, $2, $3)\n"
    "\t\tON CONFLICT (org_id, id) DO UPDATE SET data = EXCLUDED.data";
// Overwrites the head with no check of what it was, unlike kAppendNext.
constexpr std::string_view kSetHead =
    "INSERT INTO receipt_heads (org_id, head) VALUES ($1, $2)\n"
    "\t\tON CONFLICT (org_id) DO UPDATE SET head = EXCLUDED.head";
// One row at most, since org_id is receipt_heads' primary key.
constexpr std::string_view kHead = "SELECT head FROM receipt_heads WHERE org_id = $1";

// Touch and revoke change one member of the stored record in place, in one statement, so that
// a last-use stamp written beside a revocation can never write the old flag back.
constexpr std::string_view kTouchCredential =
    "UPDATE credentials SET data = jsonb_set(data, '{LastUsed}', to_jsonb($1::text))"
    " WHERE key_id = $2 AND jsonb_typeof(data) = 'object'";
constexpr std::string_view kTouchOperatorToken =
    "UPDATE operator_tokens SET data = jsonb_set(data, '{LastUsed}', to_jsonb($1::text))"
    " WHERE key_id = $2 AND jsonb_typeof(data) = 'object'";
// jsonb_set writes true even when the flag is already true, so revoking a revoked key still
// changes one row and reports true; an unknown key or a non-object record changes none and reports
// false.
constexpr std::string_view kRevokeCredential =
    "UPDATE credentials SET data = jsonb_set(data, '{Revoked}', 'true')"
    " WHERE key_id = $1 AND jsonb_typeof(data) = 'object'";
// The update trigger fires only when Revoked actually differs, so revoking an already revoked
// token leaves the live count alone.
constexpr std::string_view kRevokeOperatorToken =
    "UPDATE operator_tokens SET data = jsonb_set(data, '{Revoked}', 'true')"
    " WHERE key_id = $1 AND jsonb_typeof(data) = 'object'";

// A decision or an expiry replaces an approval only while it is pending; the test and the write
// are one statement, so of two servers settling one approval exactly one changes the row.
constexpr std::string_view kSettleApproval =
    "UPDATE approvals SET data = $3 WHERE org_id = $1 AND id = $2"
    " AND data ->> 'Status' = 'pending'";

// A receipt and the head it moves to are one statement, hence one transaction. The head only
// moves from the receipt's predecessor: the first link needs the organisation to have no head
// yet, every later one the head it was linked to. When the head is elsewhere nothing is
// inserted, and no receipt either, since the receipt's row is drawn from the head's.
constexpr std::string_view kAppendFirst =
    "WITH head AS (INSERT INTO receipt_heads (org_id, head) VALUES ($1, $4)"
    " ON CONFLICT (org_id) DO NOTHING RETURNING 1)"
    " INSERT INTO receipts (org_id, id, data) SELECT $1::text, $2::text, $3::jsonb FROM head"
    " ON CONFLICT (org_id, id) DO UPDATE SET data = EXCLUDED.data";
// $5 is the predecessor's hash. If another writer already moved the head from it, the UPDATE
// matches nothing, the CTE yields no row, nothing is inserted and AppendReceipt reports "chain
// head moved".
constexpr std::string_view kAppendNext =
    "WITH head AS (UPDATE receipt_heads SET head = $4 WHERE org_id = $1 AND head = $5"
    " RETURNING 1)"
    " INSERT INTO receipts (org_id, id, data) SELECT $1::text, $2::text, $3::jsonb FROM head"
    " ON CONFLICT (org_id, id) DO UPDATE SET data = EXCLUDED.data";

// Every count of an organisation in one statement; live operator tokens come from their kept
// count rather than from reading every token.
constexpr std::string_view kCountUsage =
    "SELECT (SELECT count(*) FROM agents WHERE org_id = $1),"
    " COALESCE((SELECT n FROM live_operator_tokens WHERE org_id = $1), 0),"
    " (SELECT count(*) FROM sessions WHERE org_id = $1),"
    " (SELECT count(*) FROM tasks WHERE org_id = $1)";

// Only logs: callers then carry on, returning absent or skipping the row.
void Fail(std::string_view op, std::string_view err) {
  base::Log("store: " + std::string(op) + ": " + std::string(err));
}

// Every value sent through P travels as text, so a NUL byte in it makes Conn::Exec refuse the
// statement; binary bodies use Param::Binary instead.
Param P(std::string_view v) { return Param::Text(v); }

template <class T>
base::Result<std::string> Encode(const T& rec) {
  // Marshalling errors come back bare; each caller prefixes them with its operation name.
  return protocol::TryMarshal(rec.ToJSON());
}

template <class T>
base::Result<T> Decode(std::string_view text) {
  // Either a JSON parse error or a FromJSON error ends the decode.
  auto j = protocol::ParseJSON(text);
  VELLICOR_TRY(j);
  return T::FromJSON(*j);
}

// ReadCount reads column col of a one-row answer as a count.
base::Answer<size_t> ReadCount(std::string_view op, const Result& res, int col) {
  // Exactly one row is required. A NULL field reads as empty, which from_chars rejects as an
  // unreadable count.
  if (res.Rows() != 1 || col >= res.Cols()) return std::unexpected(std::string(op) + ": no row");
  std::string_view v = res.Value(0, col);
  size_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Digits must fill the field: "42" gives 42, while "42x" stops early and "-1" cannot parse as
  // size_t, so both fail.
  if (ec != std::errc() || ptr != v.data() + v.size()) {
    return std::unexpected(std::string(op) + ": unreadable count");
  }
  return n;
}

// Run runs one statement; its failure is the error, prefixed with op.
base::Result<Result> Run(Pool& db, std::string_view op, std::string_view sql,
                         const std::vector<Param>& params, Format format = Format::kText) {
  // An error reads e.g. "GetAgent: ERROR: <message> (SQLSTATE <code>)".
  auto res = db.Exec(sql, params, format);
  if (!res) return std::unexpected(std::string(op) + ": " + res.error());
  return std::move(*res);
}

// Write encodes rec and runs sql with the leading params followed by the JSON text.
template <class T>
base::Status Write(Pool& db, std::string_view op, std::string_view sql, std::vector<Param> params,
                   const T& rec) {
  auto data = Encode(rec);
  if (!data) return std::unexpected(std::string(op) + ": " + data.error());
  // The JSON text is always the last parameter: with two leading params, as in PutCredential, it
  // binds to $3, so sql must place data there.
  params.push_back(P(*data));
  auto res = Run(db, op, sql, params);
  VELLICOR_TRY(res);
  return {};
}

std::string PutOrgRowSQL(std::string_view table) {
  // The conflict target is (org_id, id), so only data is replaced on a repeat put.
  return "INSERT INTO " + std::string(table) +
         " (org_id, id, data) VALUES ($1, $2, $3)\n"
         "\t\tON CONFLICT (org_id, id) DO UPDATE SET data = EXCLUDED.data";
}

template <class T>
base::Status PutOrgRow(Pool& db, std::string_view op, std::string_view table, std::string_view org,
                       std::string_view id, const T& rec) {
  return Write(db, op, PutOrgRowSQL(table), {P(org), P(id)}, rec);
}

template <class T>
base::Lookup<T> GetOrgRow(Pool& db, std::string_view op, std::string_view table,
                          std::string_view org, std::string_view id) {
  const std::string sql =
      "SELECT data FROM " + std::string(table) + " WHERE org_id = $1 AND id = $2";
  auto res = Run(db, op, sql, {P(org), P(id)});
  VELLICOR_TRY(res);
  // A missing row and an undecodable row both come back as absent; only the log tells them apart.
  if (res->Rows() == 0) return std::optional<T>();
  auto rec = Decode<T>(res->Value(0, 0));
  if (!rec) {
    Fail(op, std::string(table) + " row " + std::string(id) + ": " + rec.error());
    return std::optional<T>();
  }
  return std::optional<T>(std::move(*rec));
}

// ListRows decodes the first column of each row of sql run for org; rows that do not decode
// are skipped.
template <class T>
base::Answer<std::vector<T>> ListRows(Pool& db, std::string_view op, std::string_view sql,
                                      std::string_view org) {
  std::vector<T> out;
  auto res = Run(db, op, sql, {P(org)});
  VELLICOR_TRY(res);
  // Rows is only an upper bound, since undecodable rows are skipped.
  out.reserve(res->Rows());
  for (int i = 0; i < res->Rows(); ++i) {
    auto rec = Decode<T>(res->Value(i, 0));
    if (!rec) {
      Fail(op, "row skipped: " + rec.error());
      continue;
    }
    out.push_back(std::move(*rec));
  }
  return out;
}

std::string ListOrgSQL(std::string_view table) {
  // No ORDER BY, so list order is whatever the server returns.
  return "SELECT data FROM " + std::string(table) + " WHERE org_id = $1";
}

// AbsentIfEmpty gives the identity store's list form: absent when nothing matches.
template <class T>
base::Lookup<std::vector<T>> AbsentIfEmpty(base::Answer<std::vector<T>> list) {
  VELLICOR_TRY(list);
  // Errors pass through unchanged; only an empty successful list becomes absent.
  if (list->empty()) return std::optional<std::vector<T>>();
  return std::optional<std::vector<T>>(std::move(*list));
}

// Hit reads a live credential or operator token by key id: the row's org_id column and the
// decoded record, or nothing for no row, a row that does not decode, or a revoked key.
template <class T>
base::Lookup<std::pair<std::string, T>> LiveKey(Pool& db, std::string_view op, std::string_view sql,
                                                std::string_view kid) {
  using Hit = std::optional<std::pair<std::string, T>>;
  // sql must select org_id as column 0 and data as column 1.
  auto res = Run(db, op, sql, {P(kid)});
  VELLICOR_TRY(res);
  if (res->Rows() == 0) return Hit();
  auto rec = Decode<T>(res->Value(0, 1));
  if (!rec) {
    Fail(op, "key " + std::string(kid) + ": " + rec.error());
    return Hit();
  }
  // A revoked key reads the same as an unknown one.
  if (rec->Revoked) return Hit();
  return Hit(std::make_pair(std::string(res->Value(0, 0)), std::move(*rec)));
}

base::Status Touch(Pool& db, std::string_view op, std::string_view sql, std::string_view kid,
                   base::Time now) {
  // The time is stored as an RFC 3339 string under LastUsed. Affected rows are not checked, so
  // touching an unknown key succeeds.
  auto res = Run(db, op, sql, {P(base::FormatRFC3339Nano(now)), P(kid)});
  VELLICOR_TRY(res);
  return {};
}

base::Answer<bool> Revoke(Pool& db, std::string_view op, std::string_view sql,
                          std::string_view kid) {
  auto res = Run(db, op, sql, {P(kid)});
  VELLICOR_TRY(res);
  // False when the key is unknown or its record is not a JSON object.
  return res->AffectedRows() == 1;
}

}  // namespace

std::shared_ptr<PGStore> NewPGStore(std::shared_ptr<Pool> db) {
  // The store shares ownership of the pool with the caller.
  return std::make_shared<PGStore>(std::move(db));
}

// ---- identity::Store ----

base::Answer<std::map<std::string, std::string>> PGStore::AgentCredentialHashes(
    const std::string& org) {
  // Results are keyed by AgentID: if several live credentials share an agent, the later row
  // overwrites the earlier, and the query has no ORDER BY to fix which.
  auto creds = ListRows<identity::Credential>(
      *db_, "AgentCredentialHashes", "SELECT data FROM credentials WHERE org_id = $1", org);
  VELLICOR_TRY(creds);
  std::map<std::string, std::string> out;
  for (const identity::Credential& c : *creds) {
    if (!c.Revoked) out[c.AgentID] = c.Hash;
  }
  return out;
}

base::Lookup<identity::CredentialHit> PGStore::GetCredential(const std::string& kid) {
  auto hit = LiveKey<identity::Credential>(
      *db_, "GetCredential", "SELECT org_id, data FROM credentials WHERE key_id = $1", kid);
  VELLICOR_TRY(hit);
  if (!*hit) return std::optional<identity::CredentialHit>();
  auto& [org, c] = **hit;
  // The record is a local copy, so its fields can be moved out.
  return identity::CredentialHit{std::move(org), std::move(c.AgentID), std::move(c.Hash)};
}

base::Status PGStore::TouchCredential(const std::string& kid) {
  // clock_ supplies the stamp, so a test clock controls LastUsed.
  return Touch(*db_, "TouchCredential", kTouchCredential, kid, clock_());
}

base::Status PGStore::PutCredential(const identity::Credential& c) {
  // KeyID and OrgID become $1 and $2; the JSON is $3.
  return Write(*db_, "PutCredential", kPutCredential, {P(c.KeyID), P(c.OrgID)}, c);
}

base::Answer<bool> PGStore::RevokeCredential(const std::string& kid) {
  return Revoke(*db_, "RevokeCredential", kRevokeCredential, kid);
}

base::Lookup<identity::OperatorHit> PGStore::GetOperatorToken(const std::string& kid) {
  auto hit = LiveKey<identity::OperatorToken>(
      *db_, "GetOperatorToken", "SELECT org_id, data FROM operator_tokens WHERE key_id = $1", kid);
  VELLICOR_TRY(hit);
  if (!*hit) return std::optional<identity::OperatorHit>();
  auto& [org, t] = **hit;
  return identity::OperatorHit{std::move(org), std::move(t.Name), std::move(t.Hash)};
}

base::Status PGStore::TouchOperatorToken(const std::string& kid) {
  return Touch(*db_, "TouchOperatorToken", kTouchOperatorToken, kid, clock_());
}

base::Status PGStore::PutOperatorToken(const identity::OperatorToken& t) {
  return Write(*db_, "PutOperatorToken", kPutOperatorToken, {P(t.KeyID), P(t.OrgID)}, t);
}

base::Answer<bool> PGStore::RevokeOperatorToken(const std::string& kid) {
  return Revoke(*db_, "RevokeOperatorToken", kRevokeOperatorToken, kid);
}

base::Lookup<std::vector<identity::OperatorRef>> PGStore::ListOperatorTokens(
    const std::string& org) {
  constexpr std::string_view op = "ListOperatorTokens";
  // Column 0 is key_id, column 1 the data decoded below.
  auto res = Run(*db_, op, "SELECT key_id, data FROM operator_tokens WHERE org_id = $1", {P(org)});
  VELLICOR_TRY(res);
  std::vector<identity::OperatorRef> out;
  for (int i = 0; i < res->Rows(); ++i) {
    auto t = Decode<identity::OperatorToken>(res->Value(i, 1));
    if (!t) {
      Fail(op, "row skipped: " + t.error());
      continue;
    }
    // Revoked tokens are left out, matching the tokens the live count includes.
    if (t->Revoked) continue;
    out.push_back(
        identity::OperatorRef{std::string(res->Value(i, 0)), std::move(t->Name), t->CreatedAt});
  }
  // An organisation whose tokens are all revoked reads as absent, as does one with none.
  return AbsentIfEmpty(base::Answer<std::vector<identity::OperatorRef>>(std::move(out)));
}

base::Answer<identity::UsageCounts> PGStore::CountUsage(const std::string& org) {
  constexpr std::string_view op = "CountUsage";
  // The columns come back in the order agents, live operator tokens, sessions, tasks, and fill
  // UsageCounts positionally.
  auto res = Run(*db_, op, kCountUsage, {P(org)});
  VELLICOR_TRY(res);
  size_t n[4];
  // Any unreadable column fails the whole call rather than reporting a partial count.
  for (int i = 0; i < 4; ++i) {
    auto c = ReadCount(op, *res, i);
    VELLICOR_TRY(c);
    n[i] = *c;
  }
  return identity::UsageCounts{n[0], n[1], n[2], n[3]};
}

base::Status PGStore::PutAgent(const identity::AgentRecord& a) {
  // Organisation and id come from the record itself, unlike the delegation and grant puts, which
  // take them as arguments.
  return PutOrgRow(*db_, "PutAgent", kAgents, a.OrgID, a.ID, a);
}
base::Status PGStore::PutSession(const identity::SessionRecord& s) {
  return PutOrgRow(*db_, "PutSession", kSessions, s.OrgID, s.ID, s);
}
base::Status PGStore::PutTask(const identity::TaskRecord& t) {
  return PutOrgRow(*db_, "PutTask", kTasks, t.OrgID, t.ID, t);
}

base::Lookup<identity::AgentRecord> PGStore::GetAgent(const std::string& org,
                                                      const std::string& id) {
  return GetOrgRow<identity::AgentRecord>(*db_, "GetAgent", kAgents, org, id);
}
base::Lookup<identity::SessionRecord> PGStore::GetSession(const std::string& org,
                                                          const std::string& id) {
  return GetOrgRow<identity::SessionRecord>(*db_, "GetSession", kSessions, org, id);
}
base::Lookup<identity::TaskRecord> PGStore::GetTask(const std::string& org, const std::string& id) {
  return GetOrgRow<identity::TaskRecord>(*db_, "GetTask", kTasks, org, id);
}

base::Lookup<std::vector<identity::AgentRecord>> PGStore::ListAgents(const std::string& org) {
  return AbsentIfEmpty(
      ListRows<identity::AgentRecord>(*db_, "ListAgents", ListOrgSQL(kAgents), org));
}
base::Lookup<std::vector<identity::SessionRecord>> PGStore::ListSessions(const std::string& org) {
  return AbsentIfEmpty(
      ListRows<identity::SessionRecord>(*db_, "ListSessions", ListOrgSQL(kSessions), org));
}
base::Lookup<std::vector<identity::TaskRecord>> PGStore::ListTasks(const std::string& org) {
  return AbsentIfEmpty(ListRows<identity::TaskRecord>(*db_, "ListTasks", ListOrgSQL(kTasks), org));
}

base::Lookup<std::string> PGStore::GetIdempotent(const std::string& org, const std::string& key) {
  // Bodies are bytes, not text: read in binary form so any byte, NUL included, comes back.
  auto res = Run(*db_, "GetIdempotent",
                 "SELECT body FROM idempotent_records WHERE org_id = $1 AND key = $2",
                 {P(org), P(key)}, Format::kBinary);
  VELLICOR_TRY(res);
  if (res->Rows() == 0) return std::optional<std::string>();
  // In a binary result a BYTEA field's Value is the raw bytes; building a string from the view
  // keeps any NUL bytes.
  return std::optional<std::string>(std::string(res->Value(0, 0)));
}

base::Status PGStore::PutIdempotent(const std::string& org, const std::string& key,
                                    const std::string& body) {
  // The body goes as binary so a NUL byte inside it is not refused as it would be in a text
  // parameter.
  auto res = Run(*db_, "PutIdempotent", kPutIdempotent, {P(org), P(key), Param::Binary(body)});
  VELLICOR_TRY(res);
  return {};
}

// ---- delegation::Store ----

base::Lookup<delegation::Record> PGStore::GetDelegation(std::string_view org, std::string_view id) {
  return GetOrgRow<delegation::Record>(*db_, "GetDelegation", kDelegations, org, id);
}
base::Answer<std::vector<delegation::Record>> PGStore::ListDelegations(std::string_view org) {
  // Unlike the identity lists, an empty list stays empty rather than becoming absent.
  return ListRows<delegation::Record>(*db_, "ListDelegations", ListOrgSQL(kDelegations), org);
}
base::Status PGStore::PutDelegation(std::string_view org, std::string_view id,
                                    const delegation::Record& rec) {
  return PutOrgRow(*db_, "PutDelegation", kDelegations, org, id, rec);
}

// ---- broker::GrantStore ----

base::Lookup<broker::GrantRecord> PGStore::GetGrant(std::string_view org, std::string_view id) {
  return GetOrgRow<broker::GrantRecord>(*db_, "GetGrant", kGrants, org, id);
}
base::Answer<std::vector<broker::GrantRecord>> PGStore::ListGrants(std::string_view org) {
  return ListRows<broker::GrantRecord>(*db_, "ListGrants", ListOrgSQL(kGrants), org);
}
base::Status PGStore::PutGrant(std::string_view org, std::string_view id,
                               const broker::GrantRecord& rec) {
  return PutOrgRow(*db_, "PutGrant", kGrants, org, id, rec);
}

// ---- gateway::ApprovalStore ----

base::Lookup<gateway::ApprovalRecord> PGStore::GetApproval(std::string_view org,
                                                           std::string_view id) {
  return GetOrgRow<gateway::ApprovalRecord>(*db_, "GetApproval", kApprovals, org, id);
}
base::Answer<std::vector<gateway::ApprovalRecord>> PGStore::ListApprovals(std::string_view org) {
  return ListRows<gateway::ApprovalRecord>(*db_, "ListApprovals", ListOrgSQL(kApprovals), org);
}
base::Answer<std::vector<gateway::ApprovalRecord>> PGStore::ListPendingApprovals(
    std::string_view org) {
  // The pending filter runs in SQL on the Status member, so only matching rows are decoded.
  return ListRows<gateway::ApprovalRecord>(
      *db_, "ListPendingApprovals",
      "SELECT data FROM approvals WHERE org_id = $1 AND data ->> 'Status' = 'pending'", org);
}
base::Status PGStore::PutApproval(std::string_view org, std::string_view id,
                                  const gateway::ApprovalRecord& rec) {
  // An unconditional upsert that can overwrite a settled approval; SettleApproval is the
  // conditional path.
  return PutOrgRow(*db_, "PutApproval", kApprovals, org, id, rec);
}
base::Answer<bool> PGStore::SettleApproval(std::string_view org, std::string_view id,
                                           const gateway::ApprovalRecord& rec) {
  constexpr std::string_view op = "SettleApproval";
  auto data = Encode(rec);
  if (!data) return std::unexpected(std::string(op) + ": " + data.error());
  // False when the approval does not exist or is no longer pending, e.g. when another server
  // settled it first.
  auto res = Run(*db_, op, kSettleApproval, {P(org), P(id), P(*data)});
  VELLICOR_TRY(res);
  return res->AffectedRows() == 1;
}

// ---- gateway::ReceiptStore ----

base::Lookup<protocol::Receipt> PGStore::GetReceipt(std::string_view org, std::string_view id) {
  return GetOrgRow<protocol::Receipt>(*db_, "GetReceipt", kReceipts, org, id);
}

base::Answer<size_t> PGStore::CountReceipts(std::string_view org) {
  constexpr std::string_view op = "CountReceipts";
  // count(*) comes back as text, which ReadCount parses.
  auto res = Run(*db_, op, "SELECT count(*) FROM receipts WHERE org_id = $1", {P(org)});
  VELLICOR_TRY(res);
  return ReadCount(op, *res, 0);
}
base::Answer<std::vector<protocol::Receipt>> PGStore::ListReceipts(std::string_view org) {
  // seq is assigned at first insertion, so this is append order.
  return ListRows<protocol::Receipt>(
      *db_, "ListReceipts", "SELECT data FROM receipts WHERE org_id = $1 ORDER BY seq", org);
}

base::Status PGStore::PutReceipt(std::string_view org, std::string_view id,
                                 const protocol::Receipt& r) {
  // Bypasses the head check; the head is left as it was.
  return Write(*db_, "PutReceipt", kPutReceipt, {P(org), P(id)}, r);
}

base::Lookup<std::string> PGStore::Head(std::string_view org) {
  auto res = Run(*db_, "Head", kHead, {P(org)});
  VELLICOR_TRY(res);
  // No head row means the organisation has no receipts appended yet through AppendReceipt or
  // SetHead.
  if (res->Rows() == 0) return std::optional<std::string>();
  return std::optional<std::string>(std::string(res->Value(0, 0)));
}

base::Status PGStore::SetHead(std::string_view org, std::string_view hash) {
  auto res = Run(*db_, "SetHead", kSetHead, {P(org), P(hash)});
  VELLICOR_TRY(res);
  return {};
}

base::Status PGStore::AppendReceipt(std::string_view org, const protocol::Receipt& r,
                                    std::string_view hash) {
  auto data = Encode(r);
  if (!data) return std::unexpected("AppendReceipt: " + data.error());
  // Example: head H1; a receipt with predecessor H1 and hash H2 moves the head to H2. A concurrent
  // append also naming H1 then finds H2 and inserts nothing.
  const bool first = r.PrevReceiptHash == protocol::kGenesisHash;
  std::vector<Param> params = {P(org), P(r.ID), P(*data), P(hash)};
  // kAppendFirst binds four parameters and kAppendNext five, the fifth being the predecessor hash.
  if (!first) params.push_back(P(r.PrevReceiptHash));
  auto res = Run(*db_, "AppendReceipt", first ? kAppendFirst : kAppendNext, params);
  VELLICOR_TRY(res);
  // Zero rows means the head was not where the receipt expects: already set for a first link, or
  // elsewhere for a later one.
  if (res->AffectedRows() != 1) return std::unexpected("chain head moved");
  return {};
}

}  // namespace vellicor::store
