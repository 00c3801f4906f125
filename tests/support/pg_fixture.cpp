/*
 * PostgreSQL helpers for tests, driven by environment variables. ScratchDatabase and PgTest give
 * each test a randomly named database made through the admin DSN and dropped with FORCE
 * afterwards. ScratchServer builds a private cluster in a temporary directory by running initdb
 * and then pg_ctl as child processes, prefixed with runuser when the tests run as root. Start must
 * finish initdb before Resume can start the server. The destructor stops a running server and then
 * deletes the directory.
 */
#include "support/pg_fixture.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/random.h"

// posix_spawnp passes this to each child so that initdb and pg_ctl inherit the test's environment,
// including PATH for the runuser lookup.
extern char** environ;

namespace vellicor::testsupport {
namespace {

// Opens a new connection for each statement and closes it on every path. Only PGRES_COMMAND_OK
// counts as success, and the error text is prefixed with the SQL that failed.
std::expected<void, std::string> AdminExec(const std::string& dsn, const std::string& sql) {
  PGconn* c = PQconnectdb(dsn.c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) err = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  if (!err.empty()) return std::unexpected(sql + ": " + err);
  return {};
}

// Quotes a libpq key=value value.
std::string ConnValue(const std::string& v) {
  // Every value is quoted, so empty values and values with spaces stay one value; for example it's
  // becomes 'it\'s'.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Run runs argv (no shell) with its output discarded and returns its exit status.
std::expected<void, std::string> Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Redirecting all three standard streams to /dev/null keeps the tools' chatter out of the test
  // output.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected("spawn " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other error gives up.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("waitpid: " + std::string(std::strerror(errno)));
  }
  // Death by a signal counts as a failure, just as a non-zero exit does.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    return std::unexpected("command failed: " + cmd);
  }
  return {};
}

std::vector<std::string> AsPostgres(std::vector<std::string> argv) {
  // PostgreSQL refuses to run as root, so a root test process prefixes runuser to run the command
  // as postgres.
  if (geteuid() != 0) return argv;
  std::vector<std::string> out = {"runuser", "-u", "postgres", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string PgBin() {
  const char* bin = std::getenv("VELLICOR_TEST_PGBIN");
  return bin ? bin : "";
}

}  // namespace

std::string TestDSN() {
  const char* dsn = std::getenv("VELLICOR_TEST_DSN");
  return dsn ? dsn : "";
}

bool RequireServer() {
  if (!TestDSN().empty()) return true;
  if (std::getenv("CI") != nullptr) {
    // Fatal, so that a fixture's SetUp stops the test body from running.
    GTEST_MESSAGE_("VELLICOR_TEST_DSN is not set (run scripts/test)",
                   ::testing::TestPartResult::kFatalFailure);
  } else {
    GTEST_MESSAGE_("VELLICOR_TEST_DSN is not set", ::testing::TestPartResult::kSkip);
  }
  return false;
}

std::expected<std::string, std::string> WithDatabase(const std::string& dsn,
                                                     const std::string& dbname) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? err : "out of memory";
    if (err) PQfreemem(err);
    return std::unexpected(msg);
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // Options the DSN did not set have a null val and are dropped, and dbname is always appended
    // last. For example, host=h dbname=app becomes host='h' dbname='vt_…'.
    if (std::string(o->keyword) == "dbname" || o->val == nullptr) continue;
    out += std::string(o->keyword) + "=" + ConnValue(o->val) + " ";
  }
  PQconninfoFree(opts);
  return out + "dbname=" + ConnValue(dbname);
}

std::expected<std::unique_ptr<ScratchDatabase>, std::string> ScratchDatabase::Create(
    const std::string& admin_dsn) {
  // The DSN is built before CREATE DATABASE, so a DSN that fails to parse leaves no database
  // behind.
  auto suffix = base::RandomHex(8);
  if (!suffix) return std::unexpected(suffix.error());
  std::string name = "vt_" + *suffix;
  auto dsn = WithDatabase(admin_dsn, name);
  if (!dsn) return std::unexpected(dsn.error());
  if (auto r = AdminExec(admin_dsn, "CREATE DATABASE " + name); !r)
    return std::unexpected(r.error());
  return std::unique_ptr<ScratchDatabase>(new ScratchDatabase(admin_dsn, name, *dsn));
}

ScratchDatabase::~ScratchDatabase() {
  (void)AdminExec(admin_dsn_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

void PgTest::SetUp() {
  // On skip or fatal failure db_ stays empty, and gtest does not run the test body.
  if (!RequireServer()) return;
  auto db = ScratchDatabase::Create(TestDSN());
  ASSERT_TRUE(db.has_value()) << db.error();
  db_ = std::move(*db);
}

// libpq treats a host that starts with a slash as a Unix socket directory, which is where Resume
// puts the socket.
ScratchServer::ScratchServer(std::string dir)
    : dir_(std::move(dir)), dsn_("host=" + dir_ + " user=postgres dbname=postgres") {}

std::expected<std::unique_ptr<ScratchServer>, std::string> ScratchServer::Start() {
  if (PgBin().empty()) return std::unexpected("VELLICOR_TEST_PGBIN is not set");
  char tmpl[] = "/tmp/vellicor-pgs.XXXXXX";
  // mkdtemp rewrites the X's in place, so tmpl now holds the created path.
  if (mkdtemp(tmpl) == nullptr) return std::unexpected("mkdtemp failed");
  std::unique_ptr<ScratchServer> s(new ScratchServer(tmpl));
  // As root, the directory is handed to postgres so that initdb, run as that user, can create data
  // inside it.
  if (geteuid() == 0) {
    struct passwd* pw = getpwnam("postgres");
    if (pw == nullptr || chown(tmpl, pw->pw_uid, pw->pw_gid) != 0)
      return std::unexpected("cannot hand the server directory to the postgres user");
  }
  if (auto r = Run(AsPostgres(
          {PgBin() + "/initdb", "-D", s->dir_ + "/data", "-A", "trust", "-U", "postgres"}));
      !r)
    return std::unexpected(r.error());
  if (auto r = s->Resume(); !r) return std::unexpected(r.error());
  return s;
}

std::expected<void, std::string> ScratchServer::Resume() {
  // -k puts the socket in dir_, an empty listen_addresses turns TCP off, and fsync=off speeds up
  // tests.
  return PgCtl(
      {"-l", dir_ + "/log", "-o", "-k " + dir_ + " -c listen_addresses='' -c fsync=off", "start"});
}

std::expected<void, std::string> ScratchServer::PgCtl(std::initializer_list<std::string> args) {
  // -w makes pg_ctl wait until the start, stop or restart has completed.
  std::vector<std::string> argv = {PgBin() + "/pg_ctl", "-D", dir_ + "/data", "-w"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(AsPostgres(argv));
}

std::expected<void, std::string> ScratchServer::Restart() {
  return PgCtl({"-m", "fast", "restart"});
}

std::expected<void, std::string> ScratchServer::Stop() {
  return PgCtl({"-m", "immediate", "stop"});
}

ScratchServer::~ScratchServer() {
  // pg_ctl runs only when the pid file is present. Its errors, like those of remove_all, are
  // ignored so that the destructor never throws.
  if (std::filesystem::exists(dir_ + "/data/postmaster.pid")) (void)Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace vellicor::testsupport
