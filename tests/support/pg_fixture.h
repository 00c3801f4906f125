#pragma once

// PostgreSQL for tests. The server comes from the test script, which exports
// VELLICOR_TEST_DSN (libpq key=value or URL for a database with rights to create databases)
// and VELLICOR_TEST_PGBIN (the server's binary directory). Without VELLICOR_TEST_DSN a test
// using these helpers is skipped, or fails when CI is set.

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace vellicor::testsupport {

// TestDSN returns VELLICOR_TEST_DSN, or "" when it is unset.
std::string TestDSN();

// WithDatabase returns dsn with its database name replaced by dbname (any libpq form in, the
// key=value form out).
std::expected<std::string, std::string> WithDatabase(const std::string& dsn,
                                                     const std::string& dbname);

// ScratchDatabase is a database of its own (vt_<random>) on the test server, created on
// construction and dropped, with any connections still open to it, on destruction.
class ScratchDatabase {
 public:
  static std::expected<std::unique_ptr<ScratchDatabase>, std::string> Create(
      const std::string& admin_dsn);
  ~ScratchDatabase();

  const std::string& dsn() const { return dsn_; }
  const std::string& name() const { return name_; }

 private:
  ScratchDatabase(std::string admin_dsn, std::string name, std::string dsn)
      : admin_dsn_(std::move(admin_dsn)), name_(std::move(name)), dsn_(std::move(dsn)) {}
  std::string admin_dsn_, name_, dsn_;
};

// PgTest gives each test a fresh scratch database: dsn() names it.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { db_.reset(); }
  const std::string& dsn() const { return db_->dsn(); }

 private:
  std::unique_ptr<ScratchDatabase> db_;
};

// ScratchServer is a PostgreSQL server of its own (initdb in a temporary directory, Unix
// socket only), for tests that restart or stop the server without disturbing tests running
// beside them. Runs the server as the postgres user when the tests run as root. Stopped and
// removed on destruction.
class ScratchServer {
 public:
  static std::expected<std::unique_ptr<ScratchServer>, std::string> Start();
  ~ScratchServer();

  // dsn connects to its "postgres" database as the superuser "postgres".
  const std::string& dsn() const { return dsn_; }
  // Restart stops the server (fast mode: sessions are cut) and starts it again.
  std::expected<void, std::string> Restart();
  // Stop stops the server in immediate mode, as a crash would; Resume starts it again.
  std::expected<void, std::string> Stop();
  std::expected<void, std::string> Resume();

 private:
  explicit ScratchServer(std::string dir);
  std::expected<void, std::string> PgCtl(std::initializer_list<std::string> args);
  std::string dir_, dsn_;
};

// RequireServer skips the test (or fails it when CI is set) when no test server is
// configured; use as `if (!RequireServer()) return;`.
bool RequireServer();

}  // namespace vellicor::testsupport
