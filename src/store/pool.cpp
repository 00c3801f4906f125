/*
 * Create only checks the connection string. Acquire takes idle connections under mu_ and checks
 * each outside the lock, dropping dead ones, and connects afresh when none is left. A Lease's
 * destructor hands its connection to Release, which keeps it only while it is idle, the pool is
 * open and max_idle is not reached.
 */
#include "store/pool.h"

#include <libpq-fe.h>

namespace vellicor::store {

Lease::~Lease() {
  // A moved-from Lease holds null pointers and hands nothing back.
  if (pool_ && conn_) pool_->Release(std::move(conn_));
}

base::Result<std::shared_ptr<Pool>> Pool::Create(std::string dsn, Options options) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? err : "out of memory";
    if (err) PQfreemem(err);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return std::unexpected(msg);
  }
  // The parsed options are only a syntax check; no connection is opened here.
  PQconninfoFree(opts);
  return std::shared_ptr<Pool>(new Pool(std::move(dsn), options));
}

base::Result<Lease> Pool::Acquire() {
  for (;;) {
    std::unique_ptr<Conn> conn;
    {
      base::MutexLock l(&mu_);
      if (closed_) return std::unexpected("database is closed");
      if (idle_.empty()) break;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    // The check and any closing happen outside the lock.
    if (conn->Alive()) return Lease(shared_from_this(), std::move(conn));
  }
  auto conn = Conn::Connect(dsn_);
  VELLICOR_TRY(conn);
  return Lease(shared_from_this(), std::move(*conn));
}

base::Result<Result> Pool::Exec(std::string_view sql, const std::vector<Param>& params,
                                Format result_format) {
  auto lease = Acquire();
  VELLICOR_TRY(lease);
  return (*lease)->Exec(sql, params, result_format);
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  if (!conn->Idle()) return;  // broken, or left inside a transaction: close it
  {
    base::MutexLock l(&mu_);
    if (!closed_ && idle_.size() < options_.max_idle) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  // Closing sends a message to the server, so it happens after the lock is released.
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    base::MutexLock l(&mu_);
    closed_ = true;
    // Swapping moves the connections out so they are destroyed, and closed, after mu_ is released.
    idle.swap(idle_);
  }
}

}  // namespace vellicor::store
