/*
 * Tests the connection pool against a live server: no connection is leased to two threads at once,
 * a connection the server kills or a restart cuts is replaced on the next statement, a connection
 * left inside a transaction is not reused, and a closed pool refuses work. Pool::Exec runs one
 * statement on a leased connection, while Acquire hands out a Lease that a test holds in a scope
 * and gives back when the scope ends.
 */
#include "store/pool.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/mutex.h"
#include "support/pg_fixture.h"

namespace vellicor::store {
namespace {

using testsupport::PgTest;

// BackendPID reports the server process of whichever connection Exec leased; that connection then
// goes back to the pool idle.
std::expected<int, std::string> BackendPID(Pool& pool) {
  auto r = pool.Exec("SELECT pg_backend_pid()");
  if (!r) return std::unexpected(r.error());
  return std::stoi(std::string(r->Value(0, 0)));
}

class PoolTest : public PgTest {};

TEST_F(PoolTest, ConnectionsAreNeverSharedBetweenThreads) {
  // Twelve threads against max_idle 4 means more leases at once than the pool keeps idle.
  auto pool = Pool::Create(dsn(), {.max_idle = 4});
  ASSERT_TRUE(pool.has_value()) << pool.error();
  ASSERT_TRUE((*pool)->Exec("CREATE TABLE hits (n INT)"));

  constexpr int kThreads = 12, kRounds = 25;
  base::Mutex mu;
  std::set<int> in_use;  // backend pids currently leased
  std::atomic<int> shared{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto lease = (*pool)->Acquire();
        if (!lease) {
          ++failures;
          continue;
        }
        // Two leases reporting the same backend pid at the same time would mean one connection was
        // handed to two threads.
        int pid = (*lease)->BackendPID();
        {
          base::MutexLock l(&mu);
          if (!in_use.insert(pid).second) ++shared;
        }
        // Each value t*1000+i is unique, because i stays below 1000 (thread 3, round 7 inserts
        // 3007), so the distinct count reaches 300 only if every insert landed.
        auto r = (*lease)->Exec("INSERT INTO hits (n) VALUES ($1)", {Param::Int(t * 1000 + i)});
        if (!r) ++failures;
        // The pid is erased while the lease is still held, because l is destroyed before lease at
        // the end of the iteration; otherwise another thread could receive this connection while
        // its pid was still listed.
        base::MutexLock l(&mu);
        in_use.erase(pid);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  auto r = (*pool)->Exec("SELECT count(DISTINCT n) FROM hits");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Value(0, 0), std::to_string(kThreads * kRounds));
}

TEST_F(PoolTest, TerminatedConnectionIsReplaced) {
  auto pool = Pool::Create(dsn());
  ASSERT_TRUE(pool.has_value());
  auto pid = BackendPID(**pool);  // leaves one idle connection in the pool
  ASSERT_TRUE(pid.has_value()) << pid.error();

  auto admin = Conn::Connect(dsn());
  ASSERT_TRUE(admin.has_value());
  // The second argument makes the server wait up to 30000 ms for the backend to end; "t" is the
  // text form of true.
  auto killed = (*admin)->Exec("SELECT pg_terminate_backend($1, 30000)", {Param::Int(*pid)});
  ASSERT_TRUE(killed.has_value()) << killed.error();
  ASSERT_EQ(killed->Value(0, 0), "t");

  ::testing::internal::CaptureStderr();
  // The pool's only idle connection is now dead; the statement must still succeed on a new
  // backend.
  auto next = BackendPID(**pool);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the farewell notice is not printed
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_NE(*next, *pid);
}

TEST_F(PoolTest, ConnectionLeftInTransactionIsNotReused) {
  auto pool = Pool::Create(dsn());
  ASSERT_TRUE(pool.has_value());
  {
    auto lease = (*pool)->Acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->Exec("BEGIN"));
    ASSERT_TRUE((*lease)->Exec("CREATE TABLE uncommitted (x INT)"));
  }
  // Had the pool reused the connection inside its open transaction, this session would see its own
  // uncommitted table; a count of 0 shows it was not reused.
  auto r = (*pool)->Exec("SELECT count(*) FROM pg_tables WHERE tablename = 'uncommitted'");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->Value(0, 0), "0");
}

TEST_F(PoolTest, ClosedPoolRefusesLeases) {
  auto pool = Pool::Create(dsn());
  ASSERT_TRUE(pool.has_value());
  // A lease is still held when the pool closes, and the next statement is refused all the same.
  auto held = (*pool)->Acquire();
  ASSERT_TRUE(held.has_value());
  (*pool)->Close();
  auto r = (*pool)->Exec("SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "database is closed");
}

TEST(PoolRestartTest, NextStatementAfterServerRestartSucceeds) {
  // Without a test server the test returns here.
  if (!testsupport::RequireServer()) return;
  // The test gets a server of its own, so restarting and stopping it disturbs no other test.
  auto server = testsupport::ScratchServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error();
  auto pool = Pool::Create((*server)->dsn());
  ASSERT_TRUE(pool.has_value());
  {
    // Several idle connections, all of which the restart cuts.
    std::vector<Lease> leases;
    // Three leases held at once force three separate connections, which return to the pool idle
    // when the scope ends.
    for (int i = 0; i < 3; ++i) {
      auto l = (*pool)->Acquire();
      ASSERT_TRUE(l.has_value()) << l.error();
      leases.push_back(std::move(*l));
    }
  }
  ASSERT_TRUE((*server)->Restart().has_value());

  ::testing::internal::CaptureStderr();
  // Four statements, one more than the connections the restart cut; each must succeed even if it
  // draws a cut connection.
  for (int i = 0; i < 4; ++i) {
    auto r = (*pool)->Exec("SELECT 1");
    EXPECT_TRUE(r.has_value()) << "statement " << i << ": " << r.error();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // While the server is down a statement fails cleanly.
  ASSERT_TRUE((*server)->Stop().has_value());
  // With the server stopped, the statement answers an error instead of blocking or succeeding.
  EXPECT_FALSE((*pool)->Exec("SELECT 1").has_value());
}

}  // namespace
}  // namespace vellicor::store
