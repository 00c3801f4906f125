#include "store/migrations.h"

#include <array>
#include <cstdint>

namespace vellicor::store {
namespace {

constexpr std::array<std::string_view, 13> kMigrations = {
    // 0
    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
    "applied_at TIMESTAMPTZ NOT NULL DEFAULT now())",
    // 1
    "CREATE TABLE IF NOT EXISTS agents (org_id TEXT NOT NULL, id TEXT NOT NULL, "
    "data JSONB NOT NULL, PRIMARY KEY (org_id, id))",
    // 2
    "CREATE TABLE IF NOT EXISTS credentials (key_id TEXT PRIMARY KEY, org_id TEXT NOT NULL, "
    "data JSONB NOT NULL); "
    "CREATE INDEX IF NOT EXISTS credentials_org ON credentials (org_id)",
    // 3
    "CREATE TABLE IF NOT EXISTS operator_tokens (key_id TEXT PRIMARY KEY, "
    "org_id TEXT NOT NULL, data JSONB NOT NULL); "
    "CREATE INDEX IF NOT EXISTS operator_tokens_org ON operator_tokens (org_id)",
    // 4
    "CREATE TABLE IF NOT EXISTS sessions (org_id TEXT NOT NULL, id TEXT NOT NULL, "
    "data JSONB NOT NULL, PRIMARY KEY (org_id, id))",
    // 5
    "CREATE TABLE IF NOT EXISTS tasks (org_id TEXT NOT NULL, id TEXT NOT NULL, "
    "data JSONB NOT NULL, PRIMARY KEY (org_id, id))",
    // 6
    "CREATE TABLE IF NOT EXISTS idempotent_records (org_id TEXT NOT NULL, key TEXT NOT NULL, "
    "body BYTEA NOT NULL, PRIMARY KEY (org_id, key))",
    // 7
    "CREATE TABLE IF NOT EXISTS approvals (org_id TEXT NOT NULL, id TEXT NOT NULL, "
    "data JSONB NOT NULL, PRIMARY KEY (org_id, id))",
    // 8
    "CREATE TABLE IF NOT EXISTS receipts (org_id TEXT NOT NULL, id TEXT NOT NULL, "
    "data JSONB NOT NULL, seq BIGSERIAL, PRIMARY KEY (org_id, id))",
    // 9
    "CREATE TABLE IF NOT EXISTS receipt_heads (org_id TEXT PRIMARY KEY, head TEXT NOT NULL)",
    // 10
    "CREATE TABLE IF NOT EXISTS credential_grants (org_id TEXT NOT NULL, id TEXT NOT NULL, "
    "data JSONB NOT NULL, PRIMARY KEY (org_id, id))",
    // 11
    "CREATE TABLE IF NOT EXISTS delegations (org_id TEXT NOT NULL, id TEXT NOT NULL, "
    "data JSONB NOT NULL, PRIMARY KEY (org_id, id))",
    // 12: each organisation's count of live operator tokens, kept by a trigger so that it is
    // read in one row instead of counted over every token. A last-use stamp, which moves
    // neither the organisation nor the flag, never touches the count. The trigger is created
    // before the count is filled in: creating it locks out writers until this commits.
    "CREATE TABLE IF NOT EXISTS live_operator_tokens (org_id TEXT PRIMARY KEY, "
    "n BIGINT NOT NULL); "
    "CREATE OR REPLACE FUNCTION count_live_operator_tokens() RETURNS trigger "
    "LANGUAGE plpgsql AS $$ BEGIN "
    "IF TG_OP <> 'INSERT' AND NOT COALESCE(OLD.data -> 'Revoked' = 'true', false) THEN "
    "UPDATE live_operator_tokens SET n = n - 1 WHERE org_id = OLD.org_id; "
    "END IF; "
    "IF TG_OP <> 'DELETE' AND NOT COALESCE(NEW.data -> 'Revoked' = 'true', false) THEN "
    "INSERT INTO live_operator_tokens (org_id, n) VALUES (NEW.org_id, 1) "
    "ON CONFLICT (org_id) DO UPDATE SET n = live_operator_tokens.n + 1; "
    "END IF; "
    "RETURN NULL; END $$; "
    "CREATE OR REPLACE TRIGGER live_operator_tokens_added AFTER INSERT OR DELETE "
    "ON operator_tokens FOR EACH ROW EXECUTE FUNCTION count_live_operator_tokens(); "
    "CREATE OR REPLACE TRIGGER live_operator_tokens_changed AFTER UPDATE ON operator_tokens "
    "FOR EACH ROW WHEN (OLD.org_id IS DISTINCT FROM NEW.org_id OR "
    "(OLD.data -> 'Revoked') IS DISTINCT FROM (NEW.data -> 'Revoked')) "
    "EXECUTE FUNCTION count_live_operator_tokens(); "
    "DELETE FROM live_operator_tokens; "
    "INSERT INTO live_operator_tokens (org_id, n) SELECT org_id, count(*) FROM operator_tokens "
    "WHERE NOT COALESCE(data -> 'Revoked' = 'true', false) GROUP BY org_id",
};

// The advisory lock key shared by every process migrating a database: "vellicor" in ASCII.
constexpr int64_t kMigrationLockKey = 0x76656c6c69636f72;

std::string Prefixed(const char* what, size_t v, const std::string& err) {
  return std::string(what) + " " + std::to_string(v) + ": " + err;
}

// ApplyVersion runs text v and records it, in one transaction.
base::Status ApplyVersion(Conn& conn, size_t v) {
  auto tx = Transaction::Begin(conn);
  VELLICOR_TRY(tx);
  // A text of two statements goes in one execution; texts have no parameters.
  if (auto r = conn.ExecScript(kMigrations[v]); !r)
    return std::unexpected(Prefixed("migration", v, r.error()));
  if (auto r = conn.Exec("INSERT INTO schema_migrations (version) VALUES ($1)",
                         {Param::Int(static_cast<int64_t>(v))});
      !r)
    return std::unexpected(Prefixed("migration record", v, r.error()));
  return tx->Commit();
}

}  // namespace

std::span<const std::string_view> Migrations() { return kMigrations; }

base::Status Migrate(Conn& conn) {
  // Concurrent CREATE ... IF NOT EXISTS of one name can still collide in the catalogue, and
  // two processes could both find a version pending; the lock makes them take turns.
  if (auto r = conn.Exec("SELECT pg_advisory_lock($1)", {Param::Int(kMigrationLockKey)}); !r)
    return std::unexpected("migration lock: " + r.error());

  auto migrate = [&]() -> base::Status {
    if (auto r = conn.ExecScript(kMigrations[0]); !r)
      return std::unexpected("migrations table: " + r.error());
    for (size_t v = 1; v < kMigrations.size(); ++v) {
      auto r = conn.Exec("SELECT true FROM schema_migrations WHERE version = $1",
                         {Param::Int(static_cast<int64_t>(v))});
      if (!r) return std::unexpected(Prefixed("migration check", v, r.error()));
      if (r->Rows() > 0) continue;
      if (auto a = ApplyVersion(conn, v); !a) return a;
    }
    return {};
  }();
  if (!migrate) return migrate;

  if (auto r = conn.Exec("SELECT pg_advisory_unlock($1)", {Param::Int(kMigrationLockKey)}); !r)
    return std::unexpected("migration lock: " + r.error());
  return {};
}

base::Result<std::shared_ptr<Pool>> Open(const std::string& dsn) {
  auto pool = Pool::Create(dsn);
  VELLICOR_TRY(pool);
  auto fail = [&](std::string err) -> base::Result<std::shared_ptr<Pool>> {
    (*pool)->Close();
    return std::unexpected(std::move(err));
  };
  auto lease = (*pool)->Acquire();
  if (!lease) return fail(lease.error());
  if (auto m = Migrate(**lease); !m) {
    // The connection may still hold the lock or an aborted transaction: it must not be
    // reused. Close first so that handing it back closes it.
    (*pool)->Close();
    return std::unexpected(m.error());
  }
  return std::move(*pool);
}

}  // namespace vellicor::store
