// `vellicor verify` run as an operator runs it: the checks in order, each failure's mark and
// detail, the exit status, the store check against a real PostgreSQL, and the probes of the
// sibling tools run for real against stand-ins that answer, fail, stay silent or hang.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "protocol/json.h"
#include "store/pg.h"
#include "support/child_process.h"
#include "support/pg_fixture.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"

namespace vellicor::admin {
namespace {

using testsupport::EnvChanges;
using testsupport::RunResult;
using Lines = std::vector<std::string>;

// Directory holding the sibling-tool programs these tests run; it is the default PATH and also the
// prefix of the tool paths that the expected warn and ok lines quote.
const std::string kSiblings = VELLICOR_SIBLINGS_DIR;
// Expected line for the bundle check with the default demo bundle, which Verify reaches relative
// to its working directory, the source tree.
const std::string kBundleOK = "[ok] bundle: pol_demo_default 2025-03-01.1, 12 rules";
const std::string kAttestOK = "[ok] attest: DSSE sign/verify path ok";
// Store line printed when no DSN is given by flag or by VELLICOR_DSN; the postgres test expects a
// different third line.
const std::string kMemoryOK = "[ok] store: memory (set VELLICOR_DSN for postgres)";

using testsupport::TempDir;

// std::getline drops each '\n', so "a\nb\n" gives {"a", "b"} with no empty last element; whether
// output really ends in a newline is checked on its own.
Lines SplitLines(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Verify runs `vellicor verify ARGS` from the source tree with the stand-in tools as the only
// programs on PATH and none of the tools' variables set, unless env says otherwise.
RunResult Verify(Lines args, EnvChanges env = {}) {
  // try_emplace keeps a key the caller already set, so a case that sets TOLM_STANDIN keeps it
  // while every other tool variable is mapped to nullopt and so is unset for the child.
  for (const char* name : {"TOLM_BIN", "MORVENIC_BIN", "BROVASK_BIN", "TOLM_STANDIN",
                           "MORVENIC_STANDIN", "BROVASK_STANDIN", "STANDIN_PIDS"}) {
    env.try_emplace(name, std::nullopt);
  }
  // PATH defaults to the tool directory alone; a case that passes its own PATH, such as an empty
  // directory, wins for the same reason.
  env.try_emplace("PATH", kSiblings);
  // The binary and subcommand go in front of the caller's flags, and the child runs in the source
  // tree so the relative default bundle path resolves.
  args.insert(args.begin(), {VELLICOR_BINARY, "verify"});
  return testsupport::Run(args, testsupport::VellicorEnv(std::move(env)), VELLICOR_SOURCE_DIR);
}

// Tool lines come after the three fixed lines, in the order tolm, morvenic, brovask, so in a full
// run tolm is index 3 and morvenic index 4.
Lines ToolsOK() {
  return {"[ok] tolm: tolm 1.4.2 (stand-in)", "[ok] morvenic: morvenic 1.4.2 (stand-in)",
          "[ok] brovask: brovask 1.4.2 (stand-in)"};
}

Lines Concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Dead reports whether pid is gone (or a zombie waiting for its reaper).
bool Dead(int pid) {
  // No /proc entry means the process is gone. Otherwise the state letter follows the last ')' of
  // the command name and one space; rfind is used because the name may itself hold ')'. For "1234
  // (sh) Z 1" the ')' sits at 8 and the 'Z' at 10.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  const size_t paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z';
}

// The line order is bundle, attest, signing, store, then the tools. The signing line appears only
// when VELLICOR_KEYS is set. A [FAIL] makes the status 1, while [warn] lines leave it at 0.
TEST(VerifyTest, ChecksInOrderWithTheirMarksAndStatus) {
  TempDir tmp;
  // Two keystores are made with the real keygen command; one stays intact and the other is edited
  // below.
  const std::string good = tmp / "keys.json", retired = tmp / "retired.json";
  for (const std::string& path : {good, retired}) {
    auto kg =
        testsupport::Run({VELLICOR_BINARY, "keygen", "-out", path}, testsupport::VellicorEnv());
    ASSERT_EQ(kg.status, 0) << kg.err;
  }
  {
    // A primary id that names no key leaves the keystore without a live primary.
    auto doc = protocol::ParseJSON(*base::ReadFile(retired));
    ASSERT_TRUE(doc.has_value());
    (*doc)["primary"] = "key_0000000000000000";
    // The edited document is written back atomically with owner-only mode.
    ASSERT_TRUE(base::WriteFileAtomic(retired, protocol::Marshal(*doc), 0600).has_value());
  }
  // An existing but empty directory used as PATH, so that no tool is found.
  ASSERT_TRUE(std::filesystem::create_directory(tmp / "empty"));
  const std::string degraded = " \u2014 degraded, not fatal";

  struct Case {
    std::string name;
    EnvChanges env;
    Lines lines;
    int status;
  } cases[] = {
      {"no keystore variable: no signing line",
       {},
       Concat({{kBundleOK, kAttestOK, kMemoryOK}, ToolsOK()}),
       0},
      {"good keystore",
       {{"VELLICOR_KEYS", good}},
       Concat({{kBundleOK, kAttestOK, "[ok] signing: keystore loads, primary live", kMemoryOK},
               ToolsOK()}),
       0},
      {"keystore without a live primary",
       {{"VELLICOR_KEYS", retired}},
       Concat({{kBundleOK, kAttestOK, "[FAIL] signing: no live primary: no live primary key",
                kMemoryOK},
               ToolsOK()}),
       1},
      {"missing keystore",
       {{"VELLICOR_KEYS", tmp / "none.json"}},
       Concat(
           {{kBundleOK, kAttestOK,
             "[FAIL] signing: keystore: open " + tmp / "none.json" + ": No such file or directory",
             kMemoryOK},
            ToolsOK()}),
       1},
      {"all three tools absent",
       {{"PATH", tmp / "empty"}},
       {kBundleOK, kAttestOK, kMemoryOK, "[warn] tolm: not on PATH (TOLM_BIN override)" + degraded,
        "[warn] morvenic: not on PATH (MORVENIC_BIN override)" + degraded,
        "[warn] brovask: not on PATH (BROVASK_BIN override)" + degraded},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Verify({}, c.env);
    EXPECT_EQ(SplitLines(r.out), c.lines) << r.out;
    // SplitLines cannot tell whether a final newline was printed, so it is checked here.
    EXPECT_TRUE(r.out.ends_with("\n"));
    EXPECT_EQ(r.status, c.status);
    // Even a [FAIL] goes to stdout with the other marks; stderr stays empty.
    EXPECT_EQ(r.err, "");
  }
}

TEST(VerifyTest, FailedProbeRunsWarnWithThePathAndTheCause) {
  TempDir tmp;
  // A shell script with mode 0644 exists but lacks the execute bit, which gives "(not
  // executable)".
  ASSERT_TRUE(base::WriteFileAtomic(tmp / "plain", "#!/bin/sh\necho 1\n", 0644).has_value());
  const std::string tolm = kSiblings + "/tolm", brovask = kSiblings + "/brovask";
  struct Case {
    EnvChanges env;
    std::string line;
  } cases[] = {
      {{{"TOLM_BIN", tmp / "none/tolm"}},
       "[warn] tolm: " + tmp / "none/tolm" + " (does not exist)"},
      {{{"TOLM_BIN", tmp / "plain"}}, "[warn] tolm: " + tmp / "plain" + " (not executable)"},
      {{{"TOLM_BIN", tmp.path()}}, "[warn] tolm: " + tmp.path() + " (not executable)"},
      {{{"TOLM_STANDIN", "fail"}}, "[warn] tolm: " + tolm + " (exit status 3)"},
      {{{"TOLM_STANDIN", "signal"}}, "[warn] tolm: " + tolm + " (killed by signal 15)"},
      // A run that succeeds without output is reported with its path.
      {{{"TOLM_STANDIN", "silent"}}, "[ok] tolm: " + tolm},
      // The variable's path is used as it is, whatever program it names.
      {{{"TOLM_BIN", brovask}}, "[ok] tolm: brovask 1.4.2 (stand-in)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RunResult r = Verify({}, c.env);
    Lines want = Concat({{kBundleOK, kAttestOK, kMemoryOK}, ToolsOK()});
    // Only the tolm line changes; each case keeps the other five lines, and the status stays 0
    // because a warning does not fail the command.
    want[3] = c.line;
    EXPECT_EQ(SplitLines(r.out), want) << r.out;
    EXPECT_EQ(r.status, 0);
  }
}

TEST(VerifyTest, HungToolIsKilledWithItsChildrenAtTheLimit) {
  TempDir tmp;
  const std::string pids = tmp / "pids";
  // The hanging program writes its own pid and a child's pid to this file, so the test can check
  // afterwards that both were ended.
  RunResult r = Verify({}, {{"MORVENIC_STANDIN", "hang"}, {"STANDIN_PIDS", pids}});
  Lines want = Concat({{kBundleOK, kAttestOK, kMemoryOK}, ToolsOK()});
  // Index 4 is the morvenic line; the probe gives up after 10 seconds and reports its path.
  want[4] = "[warn] morvenic: " + kSiblings + "/morvenic (timed out after 10s)";
  EXPECT_EQ(SplitLines(r.out), want) << r.out;
  EXPECT_EQ(r.status, 0);

  std::ifstream in(pids);
  int tool = 0, child = 0;
  // Both pids are read before the checks. If the file is missing or short, the test stops here
  // rather than testing pid 0.
  ASSERT_TRUE(in >> tool >> child) << "the hanging stand-in wrote no pids";
  // Dead also accepts a zombie, since the process may have exited but not yet been reaped.
  EXPECT_TRUE(Dead(tool));
  EXPECT_TRUE(Dead(child));
}

TEST(VerifyTest, EmptyAndRelativePathEntriesAreNotSearched) {
  // Programs named like the tools sit in the directory verify runs in and below it; PATH has an
  // empty entry (the current directory to a careless search) and relative ones. Only the
  // absolute entry may be searched, where just brovask is found.
  TempDir tmp;
  // Each planted script appends to this file when run, so its absence after a run proves none of
  // them ran.
  const std::string marker = tmp / "planted-ran";
  const std::string planted = "#!/bin/sh\necho planted >> " + marker + "\necho planted 9.9\n";
  ASSERT_TRUE(std::filesystem::create_directories(tmp / "bin"));
  ASSERT_TRUE(std::filesystem::create_directories(tmp / "only"));
  // The tolm and brovask scripts sit in the working directory, reached through an empty entry or
  // ".". The morvenic script sits in bin, reached through the relative "bin" entry.
  for (const std::string& path : {tmp / "tolm", tmp / "bin/morvenic", tmp / "brovask"}) {
    ASSERT_TRUE(base::WriteFileAtomic(path, planted, 0755).has_value());
  }
  // The only absolute entry holds just brovask, linked to the real tool, so brovask alone should
  // report ok.
  std::filesystem::create_symlink(kSiblings + "/brovask", tmp / "only/brovask");
  const std::string degraded = " \u2014 degraded, not fatal";

  // The four PATH values cover a leading empty entry, a trailing one, "." with "bin" first, and
  // "bin::." before the absolute entry; the last one expands to "bin::.:<tmp>/only".
  for (const std::string path : {":" + tmp / "only", tmp / "only" + ":", ".:bin:" + tmp / "only",
                                 "bin::." + std::string(":") + tmp / "only"}) {
    SCOPED_TRACE(path);
    EnvChanges env = {{"PATH", path}};
    // The path overrides are unset so that every lookup has to go through PATH.
    for (const char* name : {"TOLM_BIN", "MORVENIC_BIN", "BROVASK_BIN"}) {
      env.emplace(name, std::nullopt);
    }
    // This calls Run directly with tmp as the working directory, where the planted scripts are;
    // the bundle is given as an absolute path because the default is relative to the source tree.
    RunResult r =
        testsupport::Run({VELLICOR_BINARY, "verify", "-bundle",
                          std::string(VELLICOR_SOURCE_DIR) + "/policies/demo/vellicor.policy.toml"},
                         testsupport::VellicorEnv(env), tmp.path());
    EXPECT_EQ(SplitLines(r.out),
              Lines({kBundleOK, kAttestOK, kMemoryOK,
                     "[warn] tolm: not on PATH (TOLM_BIN override)" + degraded,
                     "[warn] morvenic: not on PATH (MORVENIC_BIN override)" + degraded,
                     "[ok] brovask: brovask 1.4.2 (stand-in)"}))
        << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a program in the current directory ran";
  }
}

// Each option error prints the message and then the usage to stderr, with nothing on stdout and
// status 2; -h takes the same path. There is no -keys flag, because the keystore comes only from
// VELLICOR_KEYS.
TEST(VerifyTest, OptionErrorsAndUsage) {
  const std::string usage =
      "Usage of verify:\n"
      "  -bundle string\n    \tpolicy bundle (default \"policies/demo/vellicor.policy.toml\")\n"
      "  -dsn string\n    \tpostgres DSN (empty = memory)\n";
  struct Case {
    Lines args;
    std::string err;
  } cases[] = {
      {{"-h"}, usage},
      {{"-keys", "k.json"}, "flag provided but not defined: -keys\n" + usage},
      {{"-bundle"}, "flag needs an argument: -bundle\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = Verify(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// SchemaPresent tells whether the database behind dsn has been migrated.
bool SchemaPresent(const std::string& dsn) {
  // to_regclass yields NULL for a missing table, so the query returns PostgreSQL's text boolean
  // "t" only once the migrations table exists.
  auto conn = store::Conn::Connect(dsn);
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error());
  if (!conn) return false;
  auto res = (*conn)->Exec("SELECT to_regclass('public.schema_migrations') IS NOT NULL");
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error());
  return res && res->Value(0, 0) == "t";
}

class VerifyStoreTest : public testsupport::PgTest {};

// A bad bundle must stop verify before anything else runs. A tolm that would hang and write its
// pids is set up, so a pids file at the end would show the probes ran, and a schema would show the
// database was touched.
TEST_F(VerifyStoreTest, BadBundleEndsBeforeTheDatabaseAndTheTools) {
  TempDir tmp;
  // A file that exists but does not parse as a bundle, unlike the missing one above.
  ASSERT_TRUE(base::WriteFileAtomic(tmp / "bad.toml", "schema = 2\n", 0644).has_value());
  struct Case {
    std::string bundle, prefix;
  } cases[] = {
      {tmp / "none.toml",
       "[FAIL] bundle: read: open " + tmp / "none.toml" + ": No such file or directory"},
      {tmp / "bad.toml", "[FAIL] bundle: parse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    RunResult r = Verify({"-bundle", c.bundle, "-dsn", dsn()},
                         {{"TOLM_STANDIN", "hang"}, {"STANDIN_PIDS", tmp / "pids"}});
    Lines lines = SplitLines(r.out);
    // Exactly one line: the bundle failure, with no attest, store or tool lines after it.
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_TRUE(lines[0].starts_with(c.prefix)) << lines[0];
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_FALSE(SchemaPresent(dsn()));
  EXPECT_FALSE(std::filesystem::exists(tmp / "pids"));
}

TEST_F(VerifyStoreTest, StoreCheckMigratesTheDatabaseOrFails) {
  // The fixture database must start unmigrated, so that the schema found afterwards can only come
  // from verify.
  ASSERT_FALSE(SchemaPresent(dsn()));
  // Here the DSN comes from the environment, not from a flag.
  RunResult r = Verify({}, {{"VELLICOR_DSN", dsn()}});
  EXPECT_EQ(SplitLines(r.out),
            Concat({{kBundleOK, kAttestOK, "[ok] store: postgres reachable, migrations applied"},
                    ToolsOK()}))
      << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(SchemaPresent(dsn()));

  // An unreachable database fails the command on one line; the probes still run.
  r = Verify({"-dsn", "host=/nonexistent dbname=vellicor"}, {{"VELLICOR_DSN", dsn()}});
  Lines lines = SplitLines(r.out);
  // Six lines are bundle, attest, the failing store line and the three tool lines; the store
  // failure does not stop the probes.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_TRUE(lines[2].starts_with("[FAIL] store: ")) << lines[2];
  EXPECT_NE(lines[2].find("/nonexistent"), std::string::npos) << lines[2];
  EXPECT_EQ(Lines(lines.begin() + 3, lines.end()), ToolsOK());
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace vellicor::admin
