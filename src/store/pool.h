#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "store/pg.h"

namespace vellicor::store {

class Pool;

// Lease is exclusive use of one pooled connection; destruction hands it back. A connection
// that broke, or that is still inside a transaction, is closed instead of being reused.
class Lease {
 public:
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// Pool is the database handle: connections to one database, opened on demand and kept idle
// for reuse. A connection is never used by two threads at once. Before an idle connection is
// handed out it is checked without blocking, so connections cut by a server restart are
// dropped and replaced and the next statement after the restart succeeds. A statement whose
// connection breaks while it runs fails and is not retried: it may have taken effect.
//
// Thread safety: every method may be called from any thread. Leases keep the pool alive.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  struct Options {
    // Idle connections kept for reuse; more are closed when handed back. It covers the
    // statements a busy server runs at once, so that load never turns into a connection
    // opened and closed per statement.
    size_t max_idle = 64;
  };

  // Create checks the connection string's syntax with libpq and returns a pool that has not
  // connected yet; a malformed string fails with libpq's message.
  static base::Result<std::shared_ptr<Pool>> Create(std::string dsn, Options options);
  static base::Result<std::shared_ptr<Pool>> Create(std::string dsn) {
    return Create(std::move(dsn), Options{});
  }

  // Acquire leases an idle live connection or opens a new one. Fails with libpq's connection
  // error, or "database is closed" after Close.
  base::Result<Lease> Acquire();

  // Exec runs one statement on a leased connection (see Conn::Exec).
  base::Result<Result> Exec(std::string_view sql, const std::vector<Param>& params,
                            Format result_format = Format::kText);
  base::Result<Result> Exec(std::string_view sql) { return Exec(sql, {}); }

  // Close closes the idle connections and refuses further leases; leased connections are
  // closed when handed back.
  void Close();

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  friend class Lease;
  Pool(std::string dsn, Options options) : dsn_(std::move(dsn)), options_(options) {}
  void Release(std::unique_ptr<Conn> conn);

  const std::string dsn_;
  const Options options_;

  base::Mutex mu_;
  // State below is protected by mu_.
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace vellicor::store
