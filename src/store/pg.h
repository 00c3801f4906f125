#pragma once

// A thin RAII layer over libpq: one connection, its results, positional parameters ($1..$n) in
// text or binary form, and transactions. Errors are plain text; nothing here throws or logs.

#include <libpq-fe.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vellicor::store {

// Format is the wire form of a parameter or of a whole result: text, or the type's binary form
// (for BYTEA the raw bytes).
enum class Format { kText = 0, kBinary = 1 };

// Param is one positional parameter. Text parameters travel as C strings, so a text holding a
// NUL byte cannot be sent faithfully: Conn::Exec refuses it instead of cutting it short.
class Param {
 public:
  static Param Text(std::string_view v) { return Param(std::string(v), Format::kText, false); }
  static Param Binary(std::string_view v) { return Param(std::string(v), Format::kBinary, false); }
  static Param Int(int64_t v) { return Text(std::to_string(v)); }
  static Param Null() { return Param(std::string(), Format::kText, true); }

  const std::string& value() const { return value_; }
  Format format() const { return format_; }
  bool is_null() const { return null_; }

 private:
  Param(std::string v, Format f, bool null) : value_(std::move(v)), format_(f), null_(null) {}
  std::string value_;
  Format format_;
  bool null_;
};

// Result owns one successful PGresult. Accessors never read past the result: a row or column
// out of range reads as an empty NULL value.
class Result {
 public:
  explicit Result(PGresult* res) : res_(res) {}

  int Rows() const { return PQntuples(res_.get()); }
  int Cols() const { return PQnfields(res_.get()); }
  bool IsNull(int row, int col) const;
  // Value is the field's bytes in the result's format (text, or binary for a binary result).
  std::string_view Value(int row, int col) const;
  // AffectedRows is the row count of an INSERT, UPDATE, DELETE (and similar) command, else 0.
  int64_t AffectedRows() const;
  // CommandTag is the command status text, e.g. "COMMIT" or "UPDATE 1".
  std::string_view CommandTag() const { return PQcmdStatus(res_.get()); }

 private:
  struct Clear {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  std::unique_ptr<PGresult, Clear> res_;
};

// Conn is one libpq connection. It is not thread-safe: one thread uses it at a time (the pool
// hands each out exclusively). Server notices are discarded, never printed.
class Conn {
 public:
  // Connect opens a connection for the connection string, which is handed to libpq unchanged
  // (URL or key=value form; libpq's environment variables and password file apply). Fails with
  // libpq's message.
  static base::Result<std::unique_ptr<Conn>> Connect(const std::string& dsn);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Exec runs one statement with positional parameters ($1..$n) and returns its result in
  // result_format. Refuses a text parameter holding a NUL byte before sending anything. A
  // statement error is returned as "<severity>: <message> (SQLSTATE <code>)".
  base::Result<Result> Exec(std::string_view sql, const std::vector<Param>& params,
                            Format result_format = Format::kText);
  base::Result<Result> Exec(std::string_view sql) { return Exec(sql, {}); }

  // ExecScript runs a parameterless text that may hold several statements separated by
  // semicolons, in one round trip; the result is the last statement's.
  base::Result<Result> ExecScript(std::string_view sql);

  // Alive reads whatever the server has sent without blocking and reports whether the
  // connection is still usable; a connection closed by the server (restart, termination) reads
  // as dead.
  bool Alive();
  // Idle reports whether the connection is usable and outside any transaction, so it can be
  // handed to another user.
  bool Idle() const;
  // BackendPID is the server process serving this connection.
  int BackendPID() const { return PQbackendPID(conn_); }

 private:
  explicit Conn(PGconn* conn) : conn_(conn) {}

  static constexpr size_t kMaxPrepared = 256;
  // Statement text -> name of its prepared statement on this connection.
  std::map<std::string, std::string, std::less<>> prepared_;
  base::Result<Result> Check(PGresult* res);

  PGconn* conn_;
};

// Transaction is one transaction on a connection: Begin starts it, Commit ends it, and
// destruction without a successful Commit rolls it back. Commit fails (and nothing is kept)
// when the transaction was aborted by an earlier error, rather than reporting the server's
// silent rollback as success. Not thread-safe, like its connection, which must outlive it.
class Transaction {
 public:
  static base::Result<Transaction> Begin(Conn& conn);

  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { Rollback(); }

  base::Status Commit();
  // Rollback ends the transaction, discarding its work; a no-op once it has ended.
  void Rollback();

 private:
  explicit Transaction(Conn* conn) : conn_(conn) {}
  Conn* conn_;
};

}  // namespace vellicor::store
