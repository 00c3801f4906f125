// The vellicor executable run as a user runs it: dispatch, option errors and usage listings,
// version, the start lines and fatal start-up failures of serve, bootstrap and keygen.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "identity/file_store.h"
#include "protocol/json.h"
#include "provenance/store.h"
#include "support/child_process.h"
#include "support/http_conn.h"
#include "support/must.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"

namespace vellicor::cli {

using ::vellicor::testsupport::Must;
namespace {

using testsupport::EnvChanges;
using testsupport::RunResult;
using testsupport::StripLogPrefixes;
using Lines = std::vector<std::string>;

// The opening of serve's start line for the demo bundle; tests use it to find where the start line
// begins after any lines printed before it.
constexpr char kDemoStartPrefix[] = "vellicor: policy ";
constexpr char kDash[] = "\u2014";

// Runs the built binary with args, putting its path in front as argv[0], in the environment from
// VellicorEnv with env applied, and in the source directory so relative default paths such as the
// demo bundle resolve.
RunResult Vellicor(std::vector<std::string> args, EnvChanges env = {}) {
  args.insert(args.begin(), VELLICOR_BINARY);
  return testsupport::Run(args, testsupport::VellicorEnv(std::move(env)), VELLICOR_SOURCE_DIR);
}

// Each non-empty argument adds a (default "...") suffix to its flag's line, which is how a value
// taken from the environment shows; an empty one leaves that line with no default.
std::string ServeUsage(const std::string& dsn = "", const std::string& dir = "",
                       const std::string& keys = "", const std::string& org = "") {
  auto def = [](const std::string& v) {
    return v.empty() ? std::string() : " (default \"" + v + "\")";
  };
  return "Usage of serve:\n"
         "  -addr string\n    \tlisten address (default \"127.0.0.1:8080\")\n"
         "  -bootstrap-org string\n    \tmint first operator if org empty (printed once)" +
         def(org) +
         "\n"
         "  -bootstrap-principal string\n    \tprincipal for bootstrapped operator (default "
         "\"prin_root00001\")\n"
         "  -bundle string\n    \tpolicy bundle (default \"policies/demo/vellicor.policy.toml\")\n"
         "  -data-dir string\n    \tfile-store directory (empty = memory; desktop sets per-user)" +
         def(dir) + "\n  -dsn string\n    \tpostgres DSN (empty = memory)" + def(dsn) +
         "\n  -keys string\n    \tsigning keystore path (empty = unsigned receipts)" + def(keys) +
         "\n  -max-connections string\n    \tconnections served at once (0 = derived from the "
         "open-file limit) (default \"0\")\n";
}

// Has no part that depends on the environment, unlike ServeUsage.
const char kBootstrapUsage[] =
    "Usage of bootstrap:\n"
    "  -data-dir string\n    \tfile-store directory (empty = memory)\n"
    "  -dsn string\n    \tpostgres DSN (empty = memory)\n"
    "  -org string\n    \torganization id (org_...)\n"
    "  -principal string\n    \toperator principal id (prin_...) (default \"prin_root00001\")\n";

const char kKeygenUsage[] = "Usage of keygen:\n  -out string\n    \tkeystore output path\n";

using testsupport::TempDir;

TEST(DispatchTest, VersionIgnoresFurtherArguments) {
  // Extra arguments after version, including ones that look like flags or a subcommand, change
  // neither the output nor the exit status.
  for (const Lines& args : {Lines{"version"}, Lines{"version", "-x", "serve"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Vellicor(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "vellicor v0.2.1\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(DispatchTest, UnknownSubcommandIsFatal) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"", "\"\""},
      {"Serve", "\"Serve\""},
      {"a\"b\\c\n", "\"a\\\"b\\\\c\\n\""},
  };
  // The quoted form escapes quotes, backslashes and newlines; the empty name and a capitalised
  // serve are both unknown, so matching is exact and case-sensitive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    // The trailing -addr x shows the subcommand is refused before any options are parsed, with
    // status 1 rather than the option-error status 2.
    RunResult r = Vellicor({c.arg, "-addr", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(StripLogPrefixes(r.err),
              Lines{"unknown subcommand " + c.quoted +
                    " (serve, verify, export, daemon, bootstrap, keygen, version)"});
  }
}

// Help requests and option errors both exit 2 and write usage to stderr, after the parse error
// when there is one. With no subcommand, or with help, the arguments are parsed as serve's
// options, so those forms print serve's usage.
TEST(DispatchTest, UsageRequestsAndOptionErrorsExitTwo) {
  struct Case {
    Lines args;
    std::string err;
  } cases[] = {
      {{"-h"}, ServeUsage()},
      {{"--help"}, ServeUsage()},
      {{"serve", "-help"}, ServeUsage()},
      {{"help", "-h"}, ServeUsage()},
      {{"-addr", "127.0.0.1:1", "-h"}, ServeUsage()},
      {{"-nope"}, "flag provided but not defined: -nope\n" + ServeUsage()},
      {{"serve", "-addr"}, "flag needs an argument: -addr\n" + ServeUsage()},
      {{"serve", "---addr"}, "bad flag syntax: ---addr\n" + ServeUsage()},
      {{"bootstrap", "-h"}, kBootstrapUsage},
      {{"bootstrap", "-org"}, std::string("flag needs an argument: -org\n") + kBootstrapUsage},
      {{"keygen", "--help"}, kKeygenUsage},
      {{"keygen", "-o=x"}, std::string("flag provided but not defined: -o\n") + kKeygenUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = Vellicor(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Usage defaults come from the VELLICOR_ variables; the password in a URL-form DSN is replaced by
// xxxxx.
TEST(DispatchTest, UsageShowsEnvironmentDefaultsWithThePasswordMasked) {
  RunResult r = Vellicor({"-h"}, {{"VELLICOR_DSN", "postgres://app:hunter2@db:5432/v"},
                                  {"VELLICOR_DATA_DIR", "/var/lib/v"},
                                  {"VELLICOR_KEYS", "/etc/v/keys.json"},
                                  {"VELLICOR_BOOTSTRAP_ORG", "org_acme000001"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, ServeUsage("postgres://app:xxxxx@db:5432/v", "/var/lib/v", "/etc/v/keys.json",
                              "org_acme000001"));
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos);

  // In a key=value DSN the quoted password containing a space is replaced whole, quotes included.
  r = Vellicor({"bootstrap", "-h"}, {{"VELLICOR_DSN", "host=db password='s e' user=app"}});
  EXPECT_NE(r.err.find("(default \"host=db password=xxxxx user=app\")"), std::string::npos)
      << r.err;
}

// StartLine is serve's start line for the demo bundle on addr.
std::string StartLine(const std::string& addr) {
  return std::string(kDemoStartPrefix) + "pol_demo_default 2025-03-01.1 " + kDash + " api on " +
         addr + ", console on " + addr + "/console/\n";
}

// AddressIn returns the address that a start line in out names, or "".
std::string AddressIn(const std::string& out) {
  const size_t from = out.find(" api on ");
  const size_t to = out.find(", console on ");
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  // 8 is the length of " api on ", so the address runs from just after it up to the comma.
  return out.substr(from + 8, to - from - 8);
}

// Every way of reaching serve listens on the address its options name; the start line names
// it, with the port chosen for port 0. The default 127.0.0.1:8080 may be held on the machine
// that runs the test: then the fatal listen line names it instead, and nothing is printed.
TEST(ServeTest, DispatchFormsReachServeWithTheirOptions) {
  struct Case {
    Lines args;
    std::string addr;
  } cases[] = {
      {{"serve", "-addr", "127.0.0.1:0"}, "127.0.0.1:0"},
      {{"help", "-addr", "127.0.0.1:0"}, "127.0.0.1:0"},
      {{"-addr", "127.0.0.1:0"}, "127.0.0.1:0"},
      {{"--addr=127.0.0.1:0", "--", "-nope"}, "127.0.0.1:0"},
      {{"serve", "word", "-addr", "127.0.0.1:0"}, "127.0.0.1:8080"},
      {{}, "127.0.0.1:8080"},
  };
  // A positional word ends option parsing, so the -addr after it is ignored and the default
  // address is expected; -- likewise ends options, so -nope after it is not refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Lines argv = c.args;
    argv.insert(argv.begin(), VELLICOR_BINARY);
    auto child = testsupport::Child::Start(argv, testsupport::VellicorEnv(), VELLICOR_SOURCE_DIR);
    ASSERT_NE(child, nullptr);
    // Only the default-address cases may miss the start line, because another process on the
    // machine may hold that port.
    if (!child->WaitOutput("/console/\n")) {
      ASSERT_EQ(c.addr, "127.0.0.1:8080") << child->Out() << child->Err();
      EXPECT_EQ(child->Wait(), 1);
      EXPECT_EQ(child->Out(), "");
      EXPECT_NE(child->Err().find("listen 127.0.0.1:8080: "), std::string::npos) << child->Err();
      continue;
    }
    // The server is stopped once the start line appears; the checks below use only what it
    // printed.
    child->Kill();
    const std::string served = AddressIn(child->Out());
    if (c.addr == "127.0.0.1:0") {
      EXPECT_TRUE(served.starts_with("127.0.0.1:")) << served;
      EXPECT_NE(served, c.addr);
    } else {
      EXPECT_EQ(served, c.addr);
    }
    EXPECT_EQ(child->Out(), StartLine(served));
  }
}

// The start line comes once the listener is open and names the port it holds: a connection
// made as soon as the line appears is answered, start after start. A host left open stays so.
TEST(ServeTest, StartLineNamesThePortServedOnceItListens) {
  struct Case {
    std::string addr, host;
    int starts;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1", 6},
      {":0", "", 1},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.starts; ++i) {
      SCOPED_TRACE(c.addr + " start " + std::to_string(i + 1));
      auto child = testsupport::Child::Start({VELLICOR_BINARY, "serve", "-addr", c.addr},
                                             testsupport::VellicorEnv(), VELLICOR_SOURCE_DIR);
      ASSERT_NE(child, nullptr);
      ASSERT_TRUE(child->WaitOutput("/console/\n")) << child->Out() << child->Err();
      const std::string served = AddressIn(child->Out());
      ASSERT_TRUE(served.starts_with(c.host + ":")) << served;
      // The port follows the host and its colon, e.g. ":41234" gives 0 + 1 = 1 as the start and
      // 41234 as the port; atoi returns 0 for anything unparsable, which the next check refuses.
      const int port = std::atoi(served.substr(c.host.size() + 1).c_str());
      ASSERT_GT(port, 0) << served;
      EXPECT_EQ(child->Out(), StartLine(served));
      // The request is sent as soon as the line is read, with no retry, so it fails if the line
      // came before the listener accepted connections.
      auto health = testsupport::HttpDo(port, "GET", "/health");
      ASSERT_TRUE(health.has_value()) << health.error();
      EXPECT_EQ(health->status, 200) << health->body;
    }
  }
}

TEST(ServeTest, MemoryStartLogsItsChoicesInOrder) {
  std::string why;
  // With no options and no extra environment, serve picks memory storage, unsigned receipts and a
  // generated broker key, and stderr names those choices in that order.
  auto sp = testsupport::ServeProcess::Start({}, {}, &why);
  ASSERT_NE(sp, nullptr) << why;
  sp->child->Kill();
  EXPECT_EQ(StripLogPrefixes(sp->child->Err()),
            (Lines{"storage: memory (set -dsn for postgres)",
                   "receipts: unsigned (set -keys for signed provenance)",
                   "warning: ephemeral broker key (tokens die on restart; set "
                   "VELLICOR_BROKER_KEY)"}));
}

TEST(ServeTest, FileStoreKeysAndBrokerKeyFromTheEnvironment) {
  TempDir tmp;
  // keygen runs first so -keys has a valid keystore to load.
  ASSERT_EQ(Vellicor({"keygen", "-out", tmp / "keys.json"}).status, 0);
  std::string why;
  auto sp = testsupport::ServeProcess::Start({},
                                             {{"VELLICOR_DATA_DIR", tmp / "data"},
                                              {"VELLICOR_KEYS", tmp / "keys.json"},
                                              {"VELLICOR_BROKER_KEY", std::string(64, 'A')}},
                                             &why);
  ASSERT_NE(sp, nullptr) << why;
  sp->child->Kill();
  EXPECT_EQ(StripLogPrefixes(sp->child->Err()),
            (Lines{"storage: file (" + tmp / "data" + ")", "receipts: signed (ADR-005)"}));
}

TEST(ServeTest, BootstrapOrgPrintsTheFirstOperatorOnce) {
  TempDir tmp;
  const Lines args = {"-data-dir", tmp.path(), "-bootstrap-org", "org_acme000001"};
  std::string why;
  auto first = testsupport::ServeProcess::Start(args, {}, &why);
  ASSERT_NE(first, nullptr) << why;
  first->child->Kill();
  const std::string out = first->child->Out();
  const std::string head = std::string("first operator for org_acme000001 ") + kDash +
                           " secret shown once, never stored:\n";
  ASSERT_TRUE(out.starts_with(head)) << out;
  // The secret is the rest of the line after the head; its 65 characters include the sto_ prefix.
  const std::string secret = out.substr(head.size(), out.find('\n', head.size()) - head.size());
  EXPECT_TRUE(secret.starts_with("sto_")) << secret;
  EXPECT_EQ(secret.size(), 65u);
  EXPECT_TRUE(out.substr(head.size() + secret.size() + 1).starts_with(kDemoStartPrefix)) << out;

  // The second start on the same data directory finds the operator already there and prints only
  // the start line.
  auto second = testsupport::ServeProcess::Start(args, {}, &why);
  ASSERT_NE(second, nullptr) << why;
  second->child->Kill();
  EXPECT_TRUE(second->child->Out().starts_with(kDemoStartPrefix)) << second->child->Out();

  // Reading the file store after both servers have stopped shows that exactly one operator token
  // was kept.
  auto st = identity::OpenFileStore(tmp.path());
  ASSERT_TRUE(st.has_value()) << st.error();
  auto ops = Must((*st)->ListOperatorTokens("org_acme000001"));
  ASSERT_TRUE(ops.has_value());
  EXPECT_EQ(ops->size(), 1u);
}

TEST(ServeTest, StartFailuresAreFatal) {
  TempDir tmp;
  ASSERT_TRUE(base::WriteFileAtomic(tmp / "afile", "x", 0600).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(tmp / "bad.toml", "schema = 2\n", 0600).has_value());
  ASSERT_EQ(Vellicor({"keygen", "-out", tmp / "retired.json"}).status, 0);
  {
    // A keystore whose primary id names no key has no live primary key.
    auto doc = protocol::ParseJSON(*base::ReadFile(tmp / "retired.json"));
    ASSERT_TRUE(doc.has_value());
    (*doc)["primary"] = "key_0000000000000000";
    ASSERT_TRUE(base::WriteFileAtomic(tmp / "retired.json", protocol::Marshal(*doc), 0600));
  }
  // Keystores whose primary key material cannot sign or whose public half does not verify,
  // and one cut short in the middle of its private key.
  ASSERT_EQ(Vellicor({"keygen", "-out", tmp / "good.json"}).status, 0);
  const std::string goodKeys = *base::ReadFile(tmp / "good.json");
  // badpub and badpriv start as copies of a good keystore and are rewritten in the block below.
  ASSERT_TRUE(base::WriteFileAtomic(tmp / "badpub.json", goodKeys, 0600).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(tmp / "badpriv.json", goodKeys, 0600).has_value());
  ASSERT_TRUE(
      base::WriteFileAtomic(tmp / "corrupt.json", goodKeys.substr(0, goodKeys.size() - 30), 0600)
          .has_value());
  {
    auto doc = protocol::ParseJSON(goodKeys);
    ASSERT_TRUE(doc.has_value());
    (*doc)["keys"][0]["public_hex"] = "00";
    ASSERT_TRUE(base::WriteFileAtomic(tmp / "badpub.json", protocol::Marshal(*doc), 0600));
    (*doc)["keys"][0]["private_hex"] = std::string(128, 'a');
    (*doc)["keys"][0]["public_hex"] = std::string(64, 'b');
    // Well-formed halves of 128 and 64 hex characters that do not belong together pass parsing and
    // fail on the signature itself.
    ASSERT_TRUE(base::WriteFileAtomic(tmp / "badpriv.json", protocol::Marshal(*doc), 0600));
  }
  // 31 bytes is 62 hex characters; 63 characters is an odd length and a trailing g is not hex, and
  // all three get this same refusal.
  const std::string kBrokerRefusal = "broker key: VELLICOR_BROKER_KEY must be 32+ bytes hex";
  struct Case {
    std::string name;
    Lines args;
    EnvChanges env;
    std::string fatal_prefix;  // the last log line begins with it
  } cases[] = {
      {"missing bundle", {"-bundle", tmp / "none.toml"}, {}, "bundle: "},
      {"invalid bundle", {"-bundle", tmp / "bad.toml"}, {}, "bundle: "},
      {"data dir is a file", {"-data-dir", tmp / "afile" + "/sub"}, {}, "store: "},
      {"postgres", {}, {{"VELLICOR_DSN", "host=/nonexistent"}}, "store: "},
      {"missing keystore", {"-keys", tmp / "none.json"}, {}, "keystore: "},
      {"no live primary key", {"-keys", tmp / "retired.json"}, {}, "keystore: no live primary key"},
      {"public key cannot verify",
       {"-keys", tmp / "badpub.json"},
       {},
       "keystore: primary key cannot verify its own signature: public key malformed"},
      {"key pair mismatch",
       {"-keys", tmp / "badpriv.json"},
       {},
       "keystore: primary key cannot verify its own signature: signature invalid"},
      {"corrupt keystore", {"-keys", tmp / "corrupt.json"}, {}, "keystore: keystore parse: "},
      {"broker key 31 bytes", {}, {{"VELLICOR_BROKER_KEY", std::string(62, 'a')}}, kBrokerRefusal},
      {"broker key odd length",
       {},
       {{"VELLICOR_BROKER_KEY", std::string(63, 'a')}},
       kBrokerRefusal},
      {"broker key not hex",
       {},
       {{"VELLICOR_BROKER_KEY", std::string(63, 'a') + "g"}},
       kBrokerRefusal},
      {"bad bootstrap org", {"-bootstrap-org", "acme"}, {}, "bootstrap: "},
      {"bad bootstrap principal",
       {"-bootstrap-org", "org_acme000001", "-bootstrap-principal", "root"},
       {},
       "bootstrap: "},
      {"unusable address", {"-addr", "127.0.0.1:99999"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines args = {"serve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Every case but the address one listens on a free port, so a bind failure on the default port
    // cannot be the failure observed.
    if (c.name != "unusable address") {
      args.insert(args.end(), {"-addr", "127.0.0.1:0"});
    }
    RunResult r = Vellicor(args, c.env);
    EXPECT_EQ(r.status, 1);
    Lines log = StripLogPrefixes(r.err);
    ASSERT_FALSE(log.empty());
    // The address case has an empty prefix, which any last line matches, so only its exit status
    // is checked.
    EXPECT_TRUE(log.back().starts_with(c.fatal_prefix)) << r.err;
    // No secret on stdout shows that no operator was announced before the failure.
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
    // No fatal line quotes key material.
    auto doc = protocol::ParseJSON(goodKeys);
    const std::string priv = (*doc)["keys"][0]["private_hex"].get<std::string>();
    // A prefix and a suffix of 16 characters each catch a quote of either end of the private key.
    EXPECT_EQ(r.err.find(priv.substr(0, 16)), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(priv.substr(priv.size() - 16)), std::string::npos) << r.err;
  }
}

// A server that cannot listen ends before it mints or prints anything: no secret is handed
// to whatever holds the address, and none is left valid in the store. The organisation still
// has no operator, so the next start that listens mints its first one.
TEST(ServeTest, ListenerFailureEndsBeforeAnythingIsMintedOrPrinted) {
  std::string why;
  // holder keeps a port busy, so the first case's bind fails with that address in use.
  auto holder = testsupport::ServeProcess::Start({}, {}, &why);
  ASSERT_NE(holder, nullptr) << why;
  const std::string held = "127.0.0.1:" + std::to_string(holder->port);
  TempDir tmp;
  const Lines bootstrap = {"-data-dir", tmp.path(), "-bootstrap-org", "org_acme000001"};
  struct Case {
    std::string addr, fatal_prefix;
  } cases[] = {
      {held, "listen " + held + ": bind: "},
      {"127.0.0.1:", "listen 127.0.0.1:: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Lines args = {"serve", "-addr", c.addr};
    args.insert(args.end(), bootstrap.begin(), bootstrap.end());
    RunResult r = Vellicor(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(StripLogPrefixes(r.err).back().substr(0, c.fatal_prefix.size()), c.fatal_prefix)
        << r.err;
  }
  // The failed starts must leave the holder running.
  EXPECT_TRUE(holder->child->Running());

  // The same bootstrap options with a port picked by ServeProcess; the first operator is minted
  // now, so the failed starts left none behind.
  auto next = testsupport::ServeProcess::Start(bootstrap, {}, &why);
  ASSERT_NE(next, nullptr) << why;
  EXPECT_TRUE(
      next->child->Out().starts_with(std::string("first operator for org_acme000001 ") + kDash))
      << next->child->Out();
}

TEST(BootstrapTest, RefusalsAreFatal) {
  TempDir tmp;
  const std::string no_storage =
      "bootstrap needs -dsn or -data-dir: a key minted in memory is lost when the command ends";
  struct Case {
    Lines args;
    std::string line;
    EnvChanges env;
  } cases[] = {
      {{}, "-org is required"},
      {{"-org="}, "-org is required"},
      {{"-org", "org_acme000001", "-principal", "prin_short1"}, "-principal must be a prin_ id"},
      {{"-org", "org_acme000001", "-principal", "root_00000001"}, "-principal must be a prin_ id"},
      // Nothing would keep the key: no secret is minted that could never work.
      {{"-org", "org_acme000001"}, no_storage},
      {{"-org", "org_acme000001", "-data-dir=", "-dsn="},
       no_storage,
       {{"VELLICOR_DATA_DIR", tmp / "data"}, {"VELLICOR_DSN", "host=/nonexistent"}}},
  };
  // The last case sets both storage variables but passes both options empty; the explicit empty
  // options win over the environment, so storage is still memory and refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Lines args = {"bootstrap"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Vellicor(args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(StripLogPrefixes(r.err), Lines{c.line});
  }
  // With a DSN that cannot connect, argument checks pass and the failure comes from opening the
  // store.
  RunResult r =
      Vellicor({"bootstrap", "-org", "org_acme000001"}, {{"VELLICOR_DSN", "host=/nonexistent"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(StripLogPrefixes(r.err).back().starts_with("store: ")) << r.err;
}

TEST(BootstrapTest, EachRunAddsOneOperatorKeyThatAuthenticates) {
  TempDir tmp;
  std::vector<std::string> secrets;
  for (int i = 0; i < 2; ++i) {
    // Unlike serve's bootstrap, this command mints a new key on every run, so two runs give two
    // distinct secrets and two tokens; an org of acme is accepted here, while serve refuses it as
    // a bootstrap org.
    RunResult r = Vellicor({"bootstrap", "-org", "acme", "-principal", "prin_ops000001"},
                           {{"VELLICOR_DATA_DIR", tmp.path()}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string head = std::string("operator prin_ops000001 for acme ") + kDash +
                             " secret shown once, never stored:\n";
    ASSERT_TRUE(r.out.starts_with(head)) << r.out;
    secrets.push_back(r.out.substr(head.size()));
    ASSERT_TRUE(secrets.back().ends_with("\n"));
    secrets.back().pop_back();
    EXPECT_EQ(secrets.back().size(), 65u);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(secrets[0], secrets[1]);

  auto st = identity::OpenFileStore(tmp.path());
  ASSERT_TRUE(st.has_value()) << st.error();
  auto ops = Must((*st)->ListOperatorTokens("acme"));
  ASSERT_TRUE(ops.has_value());
  EXPECT_EQ(ops->size(), 2u);
  const std::string file = *base::ReadFile(tmp / "store.json");
  // Neither secret may appear in the store file's text.
  for (const auto& s : secrets) EXPECT_EQ(file.find(s), std::string::npos);
}

// SecretIn returns the operator secret that serve or bootstrap printed: the line after the head.
std::string SecretIn(const std::string& out) {
  // The secret is the line that starts with sto_; when no newline follows it, find returns npos
  // and substr takes the rest of the output.
  const size_t at = out.find("\nsto_");
  if (at == std::string::npos) return "";
  return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

// The file store keeps its tables in memory and saves them whole, so a second process writing
// the same data directory would lose the first one's records or its own.
TEST(DataDirectoryTest, OneWriterAtATimeAndTheLockEndsWithItsHolder) {
  TempDir tmp;
  const std::string data = tmp / "data";
  std::string why;
  auto holder = testsupport::ServeProcess::Start(
      {"-data-dir", data, "-bootstrap-org", "org_acme000001"}, {}, &why);
  ASSERT_NE(holder, nullptr) << why;
  const std::string op = SecretIn(holder->child->Out());
  ASSERT_TRUE(op.starts_with("sto_")) << holder->child->Out();
  // The operator secret registers an agent, giving a record that later steps expect to survive.
  auto reg =
      testsupport::HttpDo(holder->port, "POST", "/v1/agents", {{"Authorization", "Bearer " + op}},
                          R"({"implementation":"i","model":"m"})");
  ASSERT_TRUE(reg.has_value()) << reg.error();
  ASSERT_EQ(reg->status, 201) << reg->body;
  const std::string agent_id =
      Must(protocol::ParseJSON(reg->body))["agent"]["ID"].get<std::string>();
  // A snapshot of store.json, so the refused writers can be shown to have changed nothing.
  const std::string before = *base::ReadFile(data + "/store.json");

  // A second writer ends before it writes anything, and serve before it listens.
  const std::string busy =
      "store: data directory " + data + " is in use by another vellicor process";
  // A free port means serve would listen if it got that far; the busy refusal must come before
  // that.
  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  for (const Lines& args : {Lines{"bootstrap", "-org", "org_acme000001", "-data-dir", data},
                            Lines{"serve", "-addr", addr, "--data-dir=" + data}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = Vellicor(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(StripLogPrefixes(r.err), Lines{busy});
    EXPECT_EQ(*base::ReadFile(data + "/store.json"), before);
  }

  // Export only reads: it works meanwhile, and leaves alone what may be a save under way.
  ASSERT_TRUE(base::WriteFileAtomic(data + "/store-42.tmp", "a save under way", 0600));
  RunResult exported =
      Vellicor({"export", "-org", "org_acme000001", "-out", tmp / "out", "-data-dir", data});
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_NE(base::ReadFile(tmp / "out/agents.json").value_or("").find(agent_id), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(data + "/store-42.tmp"));
  EXPECT_EQ(*base::ReadFile(data + "/store.json"), before);
  EXPECT_TRUE(holder->child->Running());

  // A holder killed with -9 leaves no lock behind: the next writer starts at once, and its key
  // and the earlier records are there for the restarted server.
  holder->child->Kill();
  RunResult boot = Vellicor({"bootstrap", "-org", "org_acme000001", "-data-dir", data});
  ASSERT_EQ(boot.status, 0) << boot.err;
  const std::string minted = SecretIn(boot.out);
  ASSERT_TRUE(minted.starts_with("sto_")) << boot.out;
  // The restarted server must accept both the newly bootstrapped key and the first secret, and
  // both must see the agent registered before the kill.
  auto restarted = testsupport::ServeProcess::Start({"-data-dir", data}, {}, &why);
  ASSERT_NE(restarted, nullptr) << why;
  for (const std::string& secret : {minted, op}) {
    auto agents = testsupport::HttpDo(restarted->port, "GET", "/v1/agents",
                                      {{"Authorization", "Bearer " + secret}});
    ASSERT_TRUE(agents.has_value()) << agents.error();
    EXPECT_EQ(agents->status, 200) << agents->body;
    EXPECT_NE(agents->body.find(agent_id), std::string::npos) << agents->body;
  }
}

// Missing -out and a missing parent directory fail with status 1; an existing file with mode 0644
// is replaced by a keystore with mode 0600 that opens and yields a signing pair.
TEST(KeygenTest, WritesAPrivateKeystoreWithALivePrimary) {
  TempDir tmp;
  RunResult r = Vellicor({"keygen"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(StripLogPrefixes(r.err), Lines{"-out is required"});

  r = Vellicor({"keygen", "-out", tmp / "nodir/keys.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(StripLogPrefixes(r.err).back().starts_with("keygen: ")) << r.err;

  const std::string path = tmp / "keys.json";
  ASSERT_TRUE(base::WriteFileAtomic(path, "old", 0644).has_value());
  r = Vellicor({"keygen", "-out", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "keystore initialized at " + path + " (0600, primary minted)\n");
  struct stat sb{};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  // Only the permission bits are compared; the file-type bits in st_mode are masked off.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto ks = provenance::Store::Open(path);
  ASSERT_TRUE(ks.has_value()) << ks.error();
  EXPECT_TRUE((*ks)->SigningPair().has_value());
}

}  // namespace
}  // namespace vellicor::cli
