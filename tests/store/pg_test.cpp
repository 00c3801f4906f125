/*
 * Tests the single PostgreSQL connection: text and binary parameters, refusal of text holding a
 * NUL byte, the wording of statement errors, transactions, and keeping server notices off stderr.
 * ConnTest connects to the per-test database that PgTest provides and creates table t with a text
 * key, a text column and a bytea column; Count reads its row count. The transaction test follows
 * the order Transaction::Begin, then Exec on the same connection, then Commit or leaving the
 * scope.
 */
#include "store/pg.h"

#include <gtest/gtest.h>

#include "support/pg_fixture.h"

namespace vellicor::store {
namespace {

using testsupport::PgTest;

class ConnTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto c = Conn::Connect(dsn());
    ASSERT_TRUE(c.has_value()) << c.error();
    conn_ = std::move(*c);
    ASSERT_TRUE(conn_->Exec("CREATE TABLE t (k TEXT, s TEXT, b BYTEA)").has_value());
  }
  // The connection is closed before PgTest's own teardown runs.
  void TearDown() override {
    conn_.reset();
    PgTest::TearDown();
  }
  // Count answers -1 when the query fails, alongside the recorded failure.
  int64_t Count() {
    auto r = conn_->Exec("SELECT count(*) FROM t");
    EXPECT_TRUE(r.has_value());
    return r ? std::stoll(std::string(r->Value(0, 0))) : -1;
  }
  std::unique_ptr<Conn> conn_;
};

TEST_F(ConnTest, ParametersRoundTripInTextAndBinary) {
  std::string bytes;
  // All 256 byte values, NUL included, go through a binary parameter.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // The text holds UTF-8, quotes, a literal $1, a backslash and double quotes; each must arrive
  // unchanged, with no substitution or escaping.
  const std::string text = "caf\xc3\xa9 'quoted' $1 \\ \"x\"";
  auto ins = conn_->Exec("INSERT INTO t (k, s, b) VALUES ($1, $2, $3)",
                         {Param::Text("a"), Param::Text(text), Param::Binary(bytes)});
  ASSERT_TRUE(ins.has_value()) << ins.error();
  EXPECT_EQ(ins->AffectedRows(), 1);
  ASSERT_TRUE(conn_->Exec("INSERT INTO t (k, s, b) VALUES ($1, $2, $3)",
                          {Param::Text("empty"), Param::Text(""), Param::Null()}));

  // Asking for a binary result returns the bytea column as the raw bytes that were sent.
  auto bin = conn_->Exec("SELECT b FROM t WHERE k = $1", {Param::Text("a")}, Format::kBinary);
  ASSERT_TRUE(bin.has_value()) << bin.error();
  ASSERT_EQ(bin->Rows(), 1);
  EXPECT_EQ(bin->Value(0, 0), bytes);

  auto txt = conn_->Exec("SELECT s, b FROM t WHERE k = $1", {Param::Text("a")});
  ASSERT_TRUE(txt.has_value());
  EXPECT_EQ(txt->Value(0, 0), text);

  auto empty = conn_->Exec("SELECT s, b FROM t WHERE k = $1", {Param::Text("empty")});
  ASSERT_TRUE(empty.has_value());
  // An empty string and NULL stay distinct: the empty text is not NULL, but the bytea column is.
  EXPECT_FALSE(empty->IsNull(0, 0));
  EXPECT_EQ(empty->Value(0, 0), "");
  EXPECT_TRUE(empty->IsNull(0, 1));
  EXPECT_TRUE(empty->IsNull(5, 7));  // out of range reads as NULL, not past the result
}

TEST_F(ConnTest, TextWithNulByteIsRefusedBeforeSending) {
  // libpq would send the text cut at the NUL; the store must not write a shortened value.
  auto r = conn_->Exec("INSERT INTO t (k, s) VALUES ($1, $2)",
                       {Param::Text("k"), Param::Text(std::string("ab\0cd", 5))});
  ASSERT_FALSE(r.has_value());
  // The error names the position of the parameter that was refused.
  EXPECT_NE(r.error().find("$2"), std::string::npos) << r.error();
  EXPECT_EQ(Count(), 0);
}

TEST_F(ConnTest, StatementErrorCarriesSeverityAndCode) {
  auto r = conn_->Exec("SELECT * FROM missing_table");
  ASSERT_FALSE(r.has_value());
  // Errors read as severity, message and SQLSTATE code in parentheses.
  EXPECT_EQ(r.error(), "ERROR: relation \"missing_table\" does not exist (SQLSTATE 42P01)");
  // The connection stays usable after a statement error.
  EXPECT_TRUE(conn_->Exec("SELECT 1").has_value());
}

TEST_F(ConnTest, TransactionsCommitOrLeaveNothing) {
  {
    auto tx = Transaction::Begin(*conn_);
    ASSERT_TRUE(tx.has_value());
    // The inserts run on the connection itself; the transaction object only brackets them.
    ASSERT_TRUE(conn_->Exec("INSERT INTO t (k) VALUES ('kept')"));
    ASSERT_TRUE(tx->Commit().has_value());
  }
  EXPECT_EQ(Count(), 1);
  {
    auto tx = Transaction::Begin(*conn_);
    // This transaction is never committed, so leaving the scope rolls it back.
    ASSERT_TRUE(conn_->Exec("INSERT INTO t (k) VALUES ('dropped')"));
  }  // no Commit: rolled back
  EXPECT_EQ(Count(), 1);
  {
    // A failed statement aborts the transaction; the server then answers COMMIT with a
    // rollback, which must not read as success.
    auto tx = Transaction::Begin(*conn_);
    ASSERT_TRUE(conn_->Exec("INSERT INTO t (k) VALUES ('lost')"));
    ASSERT_FALSE(conn_->Exec("SELECT * FROM missing_table"));
    EXPECT_FALSE(tx->Commit().has_value());
  }
  EXPECT_EQ(Count(), 1);
  // After the failed commit the connection is out of any transaction and can be used again.
  EXPECT_TRUE(conn_->Idle());
}

TEST_F(ConnTest, ServerNoticesAreNotPrinted) {
  ::testing::internal::CaptureStderr();
  // ExecScript runs several statements in one string; the NOTICE and WARNING raised in it must not
  // reach stderr.
  auto r1 = conn_->ExecScript(
      "DO $$ BEGIN RAISE NOTICE 'notice-text'; RAISE WARNING 'warning-text'; END $$; "
      "CREATE TABLE IF NOT EXISTS t (k TEXT)");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r1.has_value()) << r1.error();
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace vellicor::store
