#include "store/pg.h"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace vellicor::store {
namespace {

void DiscardNotice(void*, const PGresult*) {}

std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string ConnError(PGconn* conn) {
  std::string s = Trimmed(PQerrorMessage(conn));
  return s.empty() ? "connection failed" : s;
}

}  // namespace

bool Result::IsNull(int row, int col) const {
  if (row < 0 || row >= Rows() || col < 0 || col >= Cols()) return true;
  return PQgetisnull(res_.get(), row, col) != 0;
}

std::string_view Result::Value(int row, int col) const {
  if (IsNull(row, col)) return {};
  return std::string_view(PQgetvalue(res_.get(), row, col),
                          static_cast<size_t>(PQgetlength(res_.get(), row, col)));
}

int64_t Result::AffectedRows() const {
  const char* s = PQcmdTuples(res_.get());
  int64_t n = 0;
  if (s == nullptr || *s == '\0') return 0;
  auto [ptr, ec] = std::from_chars(s, s + std::strlen(s), n);
  return ec == std::errc() ? n : 0;
}

base::Result<std::unique_ptr<Conn>> Conn::Connect(const std::string& dsn) {
  PGconn* c = PQconnectdb(dsn.c_str());
  if (c == nullptr) return std::unexpected("out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    std::string err = ConnError(c);
    PQfinish(c);
    return std::unexpected(err);
  }
  // Notices ("relation already exists, skipping", RAISE NOTICE, the server's farewell on
  // shutdown) would otherwise go to standard error.
  PQsetNoticeReceiver(c, DiscardNotice, nullptr);
  return std::unique_ptr<Conn>(new Conn(c));
}

Conn::~Conn() { PQfinish(conn_); }

base::Result<Result> Conn::Check(PGresult* res) {
  if (res == nullptr) return std::unexpected(ConnError(conn_));
  Result r(res);
  switch (PQresultStatus(res)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return r;
    default:
      break;
  }
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) {
    std::string s = Trimmed(PQresultErrorMessage(res));
    return std::unexpected(s.empty() ? ConnError(conn_) : s);
  }
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string msg = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (code != nullptr) msg += std::string(" (SQLSTATE ") + code + ")";
  return std::unexpected(msg);
}

base::Result<Result> Conn::Exec(std::string_view sql, const std::vector<Param>& params,
                                Format result_format) {
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  std::vector<int> formats(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (p.value().size() > static_cast<size_t>(INT32_MAX))
      return std::unexpected("parameter $" + std::to_string(i + 1) + ": value too long");
    if (p.format() == Format::kText && p.value().find('\0') != std::string::npos)
      return std::unexpected("parameter $" + std::to_string(i + 1) + ": text holds a NUL byte");
    values[i] = p.is_null() ? nullptr : p.value().c_str();
    lengths[i] = static_cast<int>(p.value().size());
    formats[i] = static_cast<int>(p.format());
  }
  // The statement text is a C string too.
  if (sql.find('\0') != std::string_view::npos)
    return std::unexpected("statement holds a NUL byte");
  // Statements are prepared once per connection and then only bound and run, which spares the
  // server parsing and planning them again; the set of statements is fixed, and the cache is
  // bounded all the same.
  auto it = prepared_.find(sql);
  if (it == prepared_.end() && prepared_.size() < kMaxPrepared) {
    std::string name = "v" + std::to_string(prepared_.size());
    std::string text(sql);
    auto prep = Check(
        PQprepare(conn_, name.c_str(), text.c_str(), static_cast<int>(params.size()), nullptr));
    VELLICOR_TRY(prep);
    it = prepared_.emplace(std::move(text), std::move(name)).first;
  }
  if (it != prepared_.end()) {
    return Check(PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(params.size()),
                                values.data(), lengths.data(), formats.data(),
                                static_cast<int>(result_format)));
  }
  std::string text(sql);
  return Check(PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr,
                            values.data(), lengths.data(), formats.data(),
                            static_cast<int>(result_format)));
}

base::Result<Result> Conn::ExecScript(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos)
    return std::unexpected("statement holds a NUL byte");
  std::string text(sql);
  return Check(PQexec(conn_, text.c_str()));
}

bool Conn::Alive() {
  // libpq keeps its socket non-blocking and reads only when asked, so whatever the server sent
  // while the connection sat idle (its termination message, then end of file) is taken here.
  // Reading it marks a closed connection bad; an error sent while idle goes to the discarding
  // notice receiver.
  for (int i = 0; i < 16; ++i) {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    int n = poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;  // nothing pending
    if (PQconsumeInput(conn_) == 0) return false;
    (void)PQisBusy(conn_);  // parses what arrived
  }
  return PQstatus(conn_) == CONNECTION_OK;
}

bool Conn::Idle() const {
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

base::Result<Transaction> Transaction::Begin(Conn& conn) {
  auto r = conn.Exec("BEGIN");
  VELLICOR_TRY(r);
  return Transaction(&conn);
}

base::Status Transaction::Commit() {
  if (conn_ == nullptr) return std::unexpected("transaction already ended");
  Conn* c = conn_;
  auto r = c->Exec("COMMIT");
  if (!r) {
    Rollback();
    return std::unexpected(r.error());
  }
  conn_ = nullptr;
  // The server answers COMMIT of an aborted transaction with "ROLLBACK" and no error.
  if (r->CommandTag() != "COMMIT") return std::unexpected("transaction aborted, rolled back");
  return {};
}

void Transaction::Rollback() {
  if (conn_ == nullptr) return;
  (void)conn_->Exec("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace vellicor::store
