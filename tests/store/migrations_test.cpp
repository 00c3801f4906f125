#include "store/migrations.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/pg_fixture.h"

namespace vellicor::store {
namespace {

class MigrationsTest : public testsupport::PgTest {
 protected:
  std::shared_ptr<Pool> MustOpen() {
    auto pool = Open(dsn());
    EXPECT_TRUE(pool.has_value()) << pool.error();
    return pool ? *pool : nullptr;
  }
  // Rows runs a query on a connection of its own and joins each row's fields with '|'.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    auto c = Conn::Connect(dsn());
    if (!c) {
      ADD_FAILURE() << c.error();
      return out;
    }
    auto r = (*c)->Exec(sql);
    if (!r) {
      ADD_FAILURE() << sql << ": " << r.error();
      return out;
    }
    for (int i = 0; i < r->Rows(); ++i) {
      std::string row;
      for (int j = 0; j < r->Cols(); ++j) row += (j ? "|" : "") + std::string(r->Value(i, j));
      out.push_back(row);
    }
    return out;
  }
  void Exec(const std::string& sql) {
    auto c = Conn::Connect(dsn());
    ASSERT_TRUE(c.has_value()) << c.error();
    auto r = (*c)->ExecScript(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error();
  }
  std::vector<std::string> Versions() {
    return Rows("SELECT version FROM schema_migrations ORDER BY version");
  }
  static std::vector<std::string> VersionRange(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i <= to; ++i) v.push_back(std::to_string(i));
    return v;
  }
};

TEST_F(MigrationsTest, EmptyDatabaseGetsTheWholeSchema) {
  ASSERT_TRUE(MustOpen());
  EXPECT_EQ(Versions(), VersionRange(1, 12));

  // Columns in order with their types and nullability, and defaults where there are any.
  std::map<std::string, std::string> columns;
  for (const auto& row :
       Rows("SELECT table_name, string_agg(column_name || ' ' || data_type || ' ' || "
            "is_nullable || coalesce(' ' || column_default, ''), ', ' ORDER BY "
            "ordinal_position) FROM information_schema.columns WHERE table_schema = 'public' "
            "GROUP BY table_name")) {
    auto bar = row.find('|');
    columns[row.substr(0, bar)] = row.substr(bar + 1);
  }
  const std::string org_row = "org_id text NO, id text NO, data jsonb NO";
  const std::map<std::string, std::string> want = {
      {"schema_migrations", "version integer NO, applied_at timestamp with time zone NO now()"},
      {"agents", org_row},
      {"credentials", "key_id text NO, org_id text NO, data jsonb NO"},
      {"operator_tokens", "key_id text NO, org_id text NO, data jsonb NO"},
      {"sessions", org_row},
      {"tasks", org_row},
      {"idempotent_records", "org_id text NO, key text NO, body bytea NO"},
      {"approvals", org_row},
      {"receipts", org_row + ", seq bigint NO nextval('receipts_seq_seq'::regclass)"},
      {"receipt_heads", "org_id text NO, head text NO"},
      {"credential_grants", org_row},
      {"delegations", org_row},
      {"live_operator_tokens", "org_id text NO, n bigint NO"},
  };
  EXPECT_EQ(columns, want);

  const std::vector<std::string> indexes = {
      "agents|agents_pkey|(org_id, id)",
      "approvals|approvals_pkey|(org_id, id)",
      "credential_grants|credential_grants_pkey|(org_id, id)",
      "credentials|credentials_org|(org_id)",
      "credentials|credentials_pkey|(key_id)",
      "delegations|delegations_pkey|(org_id, id)",
      "idempotent_records|idempotent_records_pkey|(org_id, key)",
      "live_operator_tokens|live_operator_tokens_pkey|(org_id)",
      "operator_tokens|operator_tokens_org|(org_id)",
      "operator_tokens|operator_tokens_pkey|(key_id)",
      "receipt_heads|receipt_heads_pkey|(org_id)",
      "receipts|receipts_pkey|(org_id, id)",
      "schema_migrations|schema_migrations_pkey|(version)",
      "sessions|sessions_pkey|(org_id, id)",
      "tasks|tasks_pkey|(org_id, id)",
  };
  EXPECT_EQ(Rows("SELECT tablename, indexname, substring(indexdef from '\\(.*\\)$') "
                 "FROM pg_indexes WHERE schemaname = 'public' ORDER BY 1, 2"),
            indexes);
  EXPECT_EQ(Rows("SELECT count(*) FROM pg_constraint WHERE contype = 'f'"),
            std::vector<std::string>{"0"});
}

TEST_F(MigrationsTest, ReopeningChangesNothing) {
  ASSERT_TRUE(MustOpen());
  Exec("INSERT INTO agents (org_id, id, data) VALUES ('o', 'a', '{}')");
  auto before = Rows("SELECT version, applied_at FROM schema_migrations ORDER BY version");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(MustOpen());
  EXPECT_EQ(Rows("SELECT version, applied_at FROM schema_migrations ORDER BY version"), before);
  EXPECT_EQ(Rows("SELECT org_id, id FROM agents"), std::vector<std::string>{"o|a"});
}

TEST_F(MigrationsTest, MissingVersionsAreApplied) {
  struct Case {
    const char* name;
    const char* damage;
  };
  const Case cases[] = {
      {"versions 6 to 11 never applied",
       "DROP TABLE idempotent_records, approvals, receipts, receipt_heads, "
       "credential_grants, delegations; DELETE FROM schema_migrations WHERE version >= 6"},
      {"version row deleted, table kept", "DELETE FROM schema_migrations WHERE version = 3"},
      {"token counts never kept: counted from the tokens already stored",
       "DROP TABLE live_operator_tokens; DROP FUNCTION count_live_operator_tokens CASCADE; "
       "DELETE FROM schema_migrations WHERE version = 12"},
      {"version rows above the list are ignored",
       "INSERT INTO schema_migrations (version) VALUES (13), (40)"},
  };
  ASSERT_TRUE(MustOpen());
  Exec("INSERT INTO operator_tokens (key_id, org_id, data) VALUES ('k', 'o', '{}')");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(c.damage);
    ASSERT_TRUE(MustOpen());
    auto versions = Versions();
    versions.erase(std::remove_if(versions.begin(), versions.end(),
                                  [](const std::string& v) { return std::stoi(v) > 12; }),
                   versions.end());
    EXPECT_EQ(versions, VersionRange(1, 12));
    EXPECT_EQ(Rows("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
              std::vector<std::string>{"13"});
    EXPECT_EQ(Rows("SELECT key_id FROM operator_tokens"), std::vector<std::string>{"k"});
    EXPECT_EQ(Rows("SELECT org_id, n FROM live_operator_tokens"), std::vector<std::string>{"o|1"});
  }
}

TEST_F(MigrationsTest, FailedVersionLeavesNothingAndIsRetried) {
  // A type named like the table makes its creation fail.
  Exec("CREATE DOMAIN receipts AS INT");
  auto failed = Open(dsn());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().rfind("migration 8: ERROR: ", 0), 0u) << failed.error();
  EXPECT_EQ(Versions(), VersionRange(1, 7));
  EXPECT_EQ(Rows("SELECT count(*) FROM pg_tables WHERE tablename IN "
                 "('receipts', 'receipt_heads')"),
            std::vector<std::string>{"0"});

  Exec("DROP DOMAIN receipts");
  ASSERT_TRUE(MustOpen());
  EXPECT_EQ(Versions(), VersionRange(1, 12));
}

TEST_F(MigrationsTest, ProcessesStartingTogetherBothSucceed) {
  constexpr int kOpeners = 6;
  std::vector<std::string> errors(kOpeners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpeners; ++i) {
    threads.emplace_back([&, i] {
      auto pool = Open(dsn());
      if (!pool) errors[i] = pool.error();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kOpeners; ++i) EXPECT_EQ(errors[i], "") << "opener " << i;
  EXPECT_EQ(Versions(), VersionRange(1, 12));
}

TEST(OpenTest, FailsCleanlyWithoutDatabase) {
  struct Case {
    const char* name;
    const char* dsn;
  };
  const Case cases[] = {
      {"malformed connection string", "host='unterminated"},
      {"unknown option", "hots=localhost"},
      {"unreachable server", "host=/nonexistent-vellicor-socket-dir dbname=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = Open(c.dsn);
    ASSERT_FALSE(pool.has_value());
    EXPECT_FALSE(pool.error().empty());
    EXPECT_EQ(pool.error().back() == '\n', false);
  }
}

}  // namespace
}  // namespace vellicor::store
