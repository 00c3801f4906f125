#include "store/pg_store.h"

#include <utility>

#include "base/log.h"
#include "base/time.h"
#include "protocol/hash.h"
#include "protocol/json.h"

namespace vellicor::store {
namespace {

constexpr std::string_view kAgents = "agents";
constexpr std::string_view kSessions = "sessions";
constexpr std::string_view kTasks = "tasks";
constexpr std::string_view kApprovals = "approvals";
constexpr std::string_view kReceipts = "receipts";
constexpr std::string_view kGrants = "credential_grants";
constexpr std::string_view kDelegations = "delegations";

constexpr std::string_view kPutCredential =
    "INSERT INTO credentials (key_id, org_id, data) VALUES ($1, $2, $3)\n"
    "\t\tON CONFLICT (key_id) DO UPDATE SET org_id = EXCLUDED.org_id, data = EXCLUDED.data";
constexpr std::string_view kPutOperatorToken =
    "INSERT INTO operator_tokens (key_id, org_id, data) VALUES ($1, $2, $3)\n"
    "\t\tON CONFLICT (key_id) DO UPDATE SET org_id = EXCLUDED.org_id, data = EXCLUDED.data";
constexpr std::string_view kPutIdempotent =
    "INSERT INTO idempotent_records (org_id, key, body) VALUES ($1, $2, $3)\n"
    "\t\tON CONFLICT (org_id, key) DO NOTHING";
constexpr std::string_view kPutReceipt =
    "INSERT INTO receipts (org_id, id, data) VALUES ($1, $2, $3)\n"
    "\t\tON CONFLICT (org_id, id) DO UPDATE SET data = EXCLUDED.data";
constexpr std::string_view kSetHead =
    "INSERT INTO receipt_heads (org_id, head) VALUES ($1, $2)\n"
    "\t\tON CONFLICT (org_id) DO UPDATE SET head = EXCLUDED.head";
constexpr std::string_view kHead = "SELECT head FROM receipt_heads WHERE org_id = $1";

// Touch and revoke change one member of the stored record in place, in one statement, so that
// a last-use stamp written beside a revocation can never write the old flag back.
constexpr std::string_view kTouchCredential =
    "UPDATE credentials SET data = jsonb_set(data, '{LastUsed}', to_jsonb($1::text))"
    " WHERE key_id = $2 AND jsonb_typeof(data) = 'object'";
constexpr std::string_view kTouchOperatorToken =
    "UPDATE operator_tokens SET data = jsonb_set(data, '{LastUsed}', to_jsonb($1::text))"
    " WHERE key_id = $2 AND jsonb_typeof(data) = 'object'";
constexpr std::string_view kRevokeCredential =
    "UPDATE credentials SET data = jsonb_set(data, '{Revoked}', 'true')"
    " WHERE key_id = $1 AND jsonb_typeof(data) = 'object'";
constexpr std::string_view kRevokeOperatorToken =
    "UPDATE operator_tokens SET data = jsonb_set(data, '{Revoked}', 'true')"
    " WHERE key_id = $1 AND jsonb_typeof(data) = 'object'";

// A receipt and the head it moves to are one statement, hence one transaction. The head only
// moves from the receipt's predecessor: the first link needs the organisation to have no head
// yet, every later one the head it was linked to. When the head is elsewhere nothing is
// inserted, and no receipt either, since the receipt's row is drawn from the head's.
constexpr std::string_view kAppendFirst =
    "WITH head AS (INSERT INTO receipt_heads (org_id, head) VALUES ($1, $4)"
    " ON CONFLICT (org_id) DO NOTHING RETURNING 1)"
    " INSERT INTO receipts (org_id, id, data) SELECT $1::text, $2::text, $3::jsonb FROM head"
    " ON CONFLICT (org_id, id) DO UPDATE SET data = EXCLUDED.data";
constexpr std::string_view kAppendNext =
    "WITH head AS (UPDATE receipt_heads SET head = $4 WHERE org_id = $1 AND head = $5"
    " RETURNING 1)"
    " INSERT INTO receipts (org_id, id, data) SELECT $1::text, $2::text, $3::jsonb FROM head"
    " ON CONFLICT (org_id, id) DO UPDATE SET data = EXCLUDED.data";

void Fail(std::string_view op, std::string_view err) {
  base::Log("store: " + std::string(op) + ": " + std::string(err));
}

Param P(std::string_view v) { return Param::Text(v); }

template <class T>
std::expected<std::string, std::string> Encode(const T& rec) {
  return protocol::TryMarshal(rec.ToJSON());
}

template <class T>
std::expected<T, std::string> Decode(std::string_view text) {
  auto j = protocol::ParseJSON(text);
  if (!j) return std::unexpected(j.error());
  return T::FromJSON(*j);
}

// Run runs one statement and logs its failure under op.
std::optional<Result> Run(Pool& db, std::string_view op, std::string_view sql,
                          const std::vector<Param>& params, Format format = Format::kText) {
  auto res = db.Exec(sql, params, format);
  if (!res) {
    Fail(op, res.error());
    return std::nullopt;
  }
  return std::move(*res);
}

// Write encodes rec and runs sql with the leading params followed by the JSON text.
template <class T>
void Write(Pool& db, std::string_view op, std::string_view sql, std::vector<Param> params,
           const T& rec) {
  auto data = Encode(rec);
  if (!data) {
    Fail(op, data.error());
    return;
  }
  params.push_back(P(*data));
  Run(db, op, sql, params);
}

std::string PutOrgRowSQL(std::string_view table) {
  return "INSERT INTO " + std::string(table) +
         " (org_id, id, data) VALUES ($1, $2, $3)\n"
         "\t\tON CONFLICT (org_id, id) DO UPDATE SET data = EXCLUDED.data";
}

template <class T>
void PutOrgRow(Pool& db, std::string_view op, std::string_view table, std::string_view org,
               std::string_view id, const T& rec) {
  Write(db, op, PutOrgRowSQL(table), {P(org), P(id)}, rec);
}

template <class T>
std::optional<T> GetOrgRow(Pool& db, std::string_view op, std::string_view table,
                           std::string_view org, std::string_view id) {
  const std::string sql =
      "SELECT data FROM " + std::string(table) + " WHERE org_id = $1 AND id = $2";
  auto res = Run(db, op, sql, {P(org), P(id)});
  if (!res || res->Rows() == 0) return std::nullopt;
  auto rec = Decode<T>(res->Value(0, 0));
  if (!rec) {
    Fail(op, std::string(table) + " row " + std::string(id) + ": " + rec.error());
    return std::nullopt;
  }
  return std::move(*rec);
}

// ListRows decodes the first column of each row of sql run for org; rows that do not decode
// are skipped.
template <class T>
std::vector<T> ListRows(Pool& db, std::string_view op, std::string_view sql,
                        std::string_view org) {
  std::vector<T> out;
  auto res = Run(db, op, sql, {P(org)});
  if (!res) return out;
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
  return "SELECT data FROM " + std::string(table) + " WHERE org_id = $1";
}

// AbsentIfEmpty gives the identity store's list form: absent when nothing matches.
template <class T>
std::optional<std::vector<T>> AbsentIfEmpty(std::vector<T> list) {
  if (list.empty()) return std::nullopt;
  return list;
}

// Hit reads a live credential or operator token by key id: the row's org_id column and the
// decoded record, or nothing for no row, a row that does not decode, or a revoked key.
template <class T>
std::optional<std::pair<std::string, T>> LiveKey(Pool& db, std::string_view op,
                                                 std::string_view sql, std::string_view kid) {
  auto res = Run(db, op, sql, {P(kid)});
  if (!res || res->Rows() == 0) return std::nullopt;
  auto rec = Decode<T>(res->Value(0, 1));
  if (!rec) {
    Fail(op, "key " + std::string(kid) + ": " + rec.error());
    return std::nullopt;
  }
  if (rec->Revoked) return std::nullopt;
  return std::make_pair(std::string(res->Value(0, 0)), std::move(*rec));
}

void Touch(Pool& db, std::string_view op, std::string_view sql, std::string_view kid) {
  Run(db, op, sql, {P(base::FormatRFC3339Nano(base::NowUTC())), P(kid)});
}

bool Revoke(Pool& db, std::string_view op, std::string_view sql, std::string_view kid) {
  auto res = Run(db, op, sql, {P(kid)});
  return res && res->AffectedRows() == 1;
}

}  // namespace

std::shared_ptr<PGStore> NewPGStore(std::shared_ptr<Pool> db) {
  return std::make_shared<PGStore>(std::move(db));
}

// ---- identity::Store ----

std::map<std::string, std::string> PGStore::AgentCredentialHashes(const std::string& org) {
  std::map<std::string, std::string> out;
  for (const identity::Credential& c :
       ListRows<identity::Credential>(*db_, "AgentCredentialHashes",
                                      "SELECT data FROM credentials WHERE org_id = $1", org)) {
    if (!c.Revoked) out[c.AgentID] = c.Hash;
  }
  return out;
}

std::optional<identity::CredentialHit> PGStore::GetCredential(const std::string& kid) {
  auto hit = LiveKey<identity::Credential>(
      *db_, "GetCredential", "SELECT org_id, data FROM credentials WHERE key_id = $1", kid);
  if (!hit) return std::nullopt;
  return identity::CredentialHit{std::move(hit->first), std::move(hit->second.AgentID),
                                 std::move(hit->second.Hash)};
}

void PGStore::TouchCredential(const std::string& kid) {
  Touch(*db_, "TouchCredential", kTouchCredential, kid);
}

void PGStore::PutCredential(const identity::Credential& c) {
  Write(*db_, "PutCredential", kPutCredential, {P(c.KeyID), P(c.OrgID)}, c);
}

bool PGStore::RevokeCredential(const std::string& kid) {
  return Revoke(*db_, "RevokeCredential", kRevokeCredential, kid);
}

std::optional<identity::OperatorHit> PGStore::GetOperatorToken(const std::string& kid) {
  auto hit = LiveKey<identity::OperatorToken>(
      *db_, "GetOperatorToken", "SELECT org_id, data FROM operator_tokens WHERE key_id = $1",
      kid);
  if (!hit) return std::nullopt;
  return identity::OperatorHit{std::move(hit->first), std::move(hit->second.Name),
                               std::move(hit->second.Hash)};
}

void PGStore::TouchOperatorToken(const std::string& kid) {
  Touch(*db_, "TouchOperatorToken", kTouchOperatorToken, kid);
}

void PGStore::PutOperatorToken(const identity::OperatorToken& t) {
  Write(*db_, "PutOperatorToken", kPutOperatorToken, {P(t.KeyID), P(t.OrgID)}, t);
}

bool PGStore::RevokeOperatorToken(const std::string& kid) {
  return Revoke(*db_, "RevokeOperatorToken", kRevokeOperatorToken, kid);
}

std::optional<std::vector<identity::OperatorRef>> PGStore::ListOperatorTokens(
    const std::string& org) {
  constexpr std::string_view op = "ListOperatorTokens";
  auto res = Run(*db_, op, "SELECT key_id, data FROM operator_tokens WHERE org_id = $1", {P(org)});
  if (!res) return std::nullopt;
  std::vector<identity::OperatorRef> out;
  for (int i = 0; i < res->Rows(); ++i) {
    auto t = Decode<identity::OperatorToken>(res->Value(i, 1));
    if (!t) {
      Fail(op, "row skipped: " + t.error());
      continue;
    }
    if (t->Revoked) continue;
    out.push_back(identity::OperatorRef{std::string(res->Value(i, 0)), std::move(t->Name),
                                        t->CreatedAt});
  }
  return AbsentIfEmpty(std::move(out));
}

void PGStore::PutAgent(const identity::AgentRecord& a) {
  PutOrgRow(*db_, "PutAgent", kAgents, a.OrgID, a.ID, a);
}
void PGStore::PutSession(const identity::SessionRecord& s) {
  PutOrgRow(*db_, "PutSession", kSessions, s.OrgID, s.ID, s);
}
void PGStore::PutTask(const identity::TaskRecord& t) {
  PutOrgRow(*db_, "PutTask", kTasks, t.OrgID, t.ID, t);
}

std::optional<identity::AgentRecord> PGStore::GetAgent(const std::string& org,
                                                       const std::string& id) {
  return GetOrgRow<identity::AgentRecord>(*db_, "GetAgent", kAgents, org, id);
}
std::optional<identity::SessionRecord> PGStore::GetSession(const std::string& org,
                                                           const std::string& id) {
  return GetOrgRow<identity::SessionRecord>(*db_, "GetSession", kSessions, org, id);
}
std::optional<identity::TaskRecord> PGStore::GetTask(const std::string& org,
                                                     const std::string& id) {
  return GetOrgRow<identity::TaskRecord>(*db_, "GetTask", kTasks, org, id);
}

std::optional<std::vector<identity::AgentRecord>> PGStore::ListAgents(const std::string& org) {
  return AbsentIfEmpty(
      ListRows<identity::AgentRecord>(*db_, "ListAgents", ListOrgSQL(kAgents), org));
}
std::optional<std::vector<identity::SessionRecord>> PGStore::ListSessions(
    const std::string& org) {
  return AbsentIfEmpty(
      ListRows<identity::SessionRecord>(*db_, "ListSessions", ListOrgSQL(kSessions), org));
}
std::optional<std::vector<identity::TaskRecord>> PGStore::ListTasks(const std::string& org) {
  return AbsentIfEmpty(ListRows<identity::TaskRecord>(*db_, "ListTasks", ListOrgSQL(kTasks), org));
}

std::optional<std::string> PGStore::GetIdempotent(const std::string& org,
                                                  const std::string& key) {
  // Bodies are bytes, not text: read in binary form so any byte, NUL included, comes back.
  auto res = Run(*db_, "GetIdempotent",
                 "SELECT body FROM idempotent_records WHERE org_id = $1 AND key = $2",
                 {P(org), P(key)}, Format::kBinary);
  if (!res || res->Rows() == 0) return std::nullopt;
  return std::string(res->Value(0, 0));
}

void PGStore::PutIdempotent(const std::string& org, const std::string& key,
                            const std::string& body) {
  Run(*db_, "PutIdempotent", kPutIdempotent, {P(org), P(key), Param::Binary(body)});
}

// ---- delegation::Store ----

std::optional<delegation::Record> PGStore::GetDelegation(std::string_view org,
                                                         std::string_view id) {
  return GetOrgRow<delegation::Record>(*db_, "GetDelegation", kDelegations, org, id);
}
std::vector<delegation::Record> PGStore::ListDelegations(std::string_view org) {
  return ListRows<delegation::Record>(*db_, "ListDelegations", ListOrgSQL(kDelegations), org);
}
void PGStore::PutDelegation(std::string_view org, std::string_view id,
                            const delegation::Record& rec) {
  PutOrgRow(*db_, "PutDelegation", kDelegations, org, id, rec);
}

// ---- broker::GrantStore ----

std::optional<broker::GrantRecord> PGStore::GetGrant(std::string_view org, std::string_view id) {
  return GetOrgRow<broker::GrantRecord>(*db_, "GetGrant", kGrants, org, id);
}
std::vector<broker::GrantRecord> PGStore::ListGrants(std::string_view org) {
  return ListRows<broker::GrantRecord>(*db_, "ListGrants", ListOrgSQL(kGrants), org);
}
void PGStore::PutGrant(std::string_view org, std::string_view id, const broker::GrantRecord& rec) {
  PutOrgRow(*db_, "PutGrant", kGrants, org, id, rec);
}

// ---- gateway::ApprovalStore ----

std::optional<gateway::ApprovalRecord> PGStore::GetApproval(std::string_view org,
                                                            std::string_view id) {
  return GetOrgRow<gateway::ApprovalRecord>(*db_, "GetApproval", kApprovals, org, id);
}
std::vector<gateway::ApprovalRecord> PGStore::ListApprovals(std::string_view org) {
  return ListRows<gateway::ApprovalRecord>(*db_, "ListApprovals", ListOrgSQL(kApprovals), org);
}
void PGStore::PutApproval(std::string_view org, std::string_view id,
                          const gateway::ApprovalRecord& rec) {
  PutOrgRow(*db_, "PutApproval", kApprovals, org, id, rec);
}

// ---- gateway::ReceiptStore ----

std::optional<protocol::Receipt> PGStore::GetReceipt(std::string_view org, std::string_view id) {
  return GetOrgRow<protocol::Receipt>(*db_, "GetReceipt", kReceipts, org, id);
}

std::vector<protocol::Receipt> PGStore::ListReceipts(std::string_view org) {
  return ListRows<protocol::Receipt>(*db_, "ListReceipts",
                                     "SELECT data FROM receipts WHERE org_id = $1 ORDER BY seq",
                                     org);
}

void PGStore::PutReceipt(std::string_view org, std::string_view id, const protocol::Receipt& r) {
  Write(*db_, "PutReceipt", kPutReceipt, {P(org), P(id)}, r);
}

std::optional<std::string> PGStore::Head(std::string_view org) {
  auto head = ChainHead(org);
  if (!head) return std::nullopt;
  return std::move(*head);
}

void PGStore::SetHead(std::string_view org, std::string_view hash) {
  Run(*db_, "SetHead", kSetHead, {P(org), P(hash)});
}

std::expected<std::optional<std::string>, std::string> PGStore::ChainHead(std::string_view org) {
  auto res = db_->Exec(kHead, {P(org)});
  if (!res) {
    Fail("ChainHead", res.error());
    return std::unexpected(res.error());
  }
  if (res->Rows() == 0) return std::optional<std::string>();
  return std::optional<std::string>(std::string(res->Value(0, 0)));
}

std::expected<void, std::string> PGStore::AppendReceipt(std::string_view org,
                                                        const protocol::Receipt& r,
                                                        std::string_view hash) {
  auto data = Encode(r);
  if (!data) return std::unexpected(data.error());
  const bool first = r.PrevReceiptHash == protocol::kGenesisHash;
  std::vector<Param> params = {P(org), P(r.ID), P(*data), P(hash)};
  if (!first) params.push_back(P(r.PrevReceiptHash));
  auto res = db_->Exec(first ? kAppendFirst : kAppendNext, params);
  if (!res) {
    Fail("AppendReceipt", res.error());
    return std::unexpected(res.error());
  }
  if (res->AffectedRows() != 1) return std::unexpected("chain head moved");
  return {};
}

}  // namespace vellicor::store
