// `vellicor export` run as an operator runs it: one organisation's records written from
// PostgreSQL after real API traffic (agents, sessions, tasks, approvals and receipts made
// through MCP calls to a loopback upstream), from the file store and from memory; the exact
// file forms, the manifest, a broken chain, an existing directory, and the refusals.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "base/time.h"
#include "protocol/json.h"
#include "store/pg.h"
#include "support/bundles.h"
#include "support/child_process.h"
#include "support/http_conn.h"
#include "support/mcp_upstream.h"
#include "support/pg_fixture.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"

namespace vellicor::admin {
namespace {

using protocol::Json;
using testsupport::EnvChanges;
using testsupport::HttpAnswer;
using testsupport::RunResult;
using Lines = std::vector<std::string>;

constexpr char kOrg[] = "org_export00001";
const char* const kFiles[] = {"agents.json",    "sessions.json", "tasks.json",
                              "approvals.json", "receipts.json", "manifest.json"};

const std::string kBundle = testsupport::ReviewWritesBundle("pol_export00001");

using testsupport::TempDir;

RunResult Export(Lines args, EnvChanges env = {}) {
  args.insert(args.begin(), {VELLICOR_BINARY, "export"});
  return testsupport::Run(args, testsupport::VellicorEnv(std::move(env)), VELLICOR_SOURCE_DIR);
}

std::string Read(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
  return text ? *text : std::string();
}

Json ParseFile(const std::string& path) {
  auto j = protocol::ParseJSON(Read(path));
  EXPECT_TRUE(j.has_value()) << path;
  return j ? *j : Json();
}

// Doc is the exact form of an export file holding v.
std::string Doc(const Json& v) { return protocol::MarshalIndent(v) + "\n"; }

// SortedBy returns a list ordered by the text at ptr of each element, for lists that come in
// no defined order.
Json SortedBy(Json list, const std::string& ptr) {
  if (!list.is_array()) return list;
  std::sort(list.begin(), list.end(), [&](const Json& a, const Json& b) {
    return a.at(Json::json_pointer(ptr)).get<std::string>() <
           b.at(Json::json_pointer(ptr)).get<std::string>();
  });
  return list;
}

// ManifestText is the exact manifest file for these values.
std::string ManifestText(int agents, int approvals, const std::string& chainError,
                         const std::string& head, bool verified, const std::string& at,
                         int receipts) {
  Json m = Json::object();
  m["agents"] = agents;
  m["approvals"] = approvals;
  m["chain_error"] = chainError;
  m["chain_head"] = head;
  m["chain_verified"] = verified;
  m["exported_at"] = at;
  m["org"] = kOrg;
  m["receipts"] = receipts;
  return Doc(m);
}

// ExportedAt reads the manifest's time and checks that it was written within [before, after].
std::string ExportedAt(const std::string& dir, const base::Time& before) {
  const std::string at = ParseFile(dir + "/manifest.json").value("exported_at", "");
  auto t = base::ParseRFC3339(at);
  EXPECT_TRUE(t.has_value()) << at;
  EXPECT_TRUE(at.ends_with("Z")) << at;
  EXPECT_EQ(at.size(), 20u) << at;
  if (t) {
    EXPECT_FALSE(t->Before(before.TruncateToSecond())) << at;
    EXPECT_FALSE(base::NowUTC().Before(*t)) << at;
  }
  return at;
}

// Api drives a running server as its bootstrapped operator and one agent.
struct Api {
  int port = 0;
  std::string op, agentSecret;

  HttpAnswer Do(const std::string& method, const std::string& target, const std::string& secret,
                const std::string& body = "", testsupport::Headers headers = {}) const {
    headers.emplace_back("Authorization", "Bearer " + secret);
    auto r = testsupport::HttpDo(port, method, target, headers, body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : HttpAnswer{};
  }
  Json Ok(const HttpAnswer& r, int status = 200) const {
    EXPECT_EQ(r.status, status) << r.body;
    auto j = protocol::ParseJSON(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j ? *j : Json();
  }
  Json List(const std::string& target, const std::string& key) const {
    return Ok(Do("GET", target, op))[key];
  }
};

// StartServe runs serve with args and the test bundle, bootstrapping kOrg's operator.
std::unique_ptr<testsupport::ServeProcess> StartServe(const TempDir& tmp, Lines args,
                                                      std::string* op) {
  EXPECT_TRUE(base::WriteFileAtomic(tmp / "bundle.toml", kBundle, 0644).has_value());
  args.insert(args.end(), {"-bundle", tmp / "bundle.toml", "-bootstrap-org", kOrg});
  std::string why;
  auto sp = testsupport::ServeProcess::Start(args, {}, &why);
  EXPECT_NE(sp, nullptr) << why;
  if (!sp) return nullptr;
  sp->child->WaitOutput(" api on ");
  const std::string out = sp->child->Out();
  const size_t at = out.find("sto_");
  EXPECT_NE(at, std::string::npos) << out;
  if (at != std::string::npos) *op = out.substr(at, out.find('\n', at) - at);
  return sp;
}

// AgentWithTask registers an agent and opens a session and a task for it; returns them.
std::array<std::string, 3> AgentWithTask(Api& api) {
  Json agent = api.Ok(api.Do("POST", "/v1/agents", api.op, R"({"implementation":"bot"})"), 201);
  api.agentSecret = agent.value("secret", "");
  Json session = api.Ok(api.Do("POST", "/v1/sessions", api.agentSecret, R"({"environment":"dev"})",
                               {{"Idempotency-Key", "export-session"}}),
                        201);
  const std::string sid = session.value("id", "");
  Json task = api.Ok(api.Do("POST", "/v1/tasks", api.agentSecret,
                            R"({"session_id":")" + sid + R"(","title":"export me"})",
                            {{"Idempotency-Key", "export-task"}}),
                     201);
  return {agent["agent"].value("ID", ""), sid, task.value("id", "")};
}

class ExportPgTest : public testsupport::PgTest {};

TEST_F(ExportPgTest, WritesEveryRecordOfThePostgresStoreAndReportsABrokenChain) {
  TempDir tmp;
  std::string op;
  auto server = StartServe(tmp, {"-dsn", dsn()}, &op);
  ASSERT_NE(server, nullptr);
  std::string why;
  auto upstream = testsupport::McpUpstream::Start(&why);
  ASSERT_NE(upstream, nullptr) << why;
  Api api{server->port, op, ""};
  api.Ok(api.Do("POST", "/v1/mcp/servers", op,
                protocol::Marshal(Json{{"name", "demo"},
                                       {"url", upstream->URL()},
                                       {"allow_loopback", true},
                                       {"tools", Json::array({Json{{"name", "read_file"}},
                                                              Json{{"name", "write_file"}}})}})),
         201);
  const auto [agent, session, task] = AgentWithTask(api);
  auto call = [&](const std::string& tool) {
    return api.Ok(api.Do("POST", "/v1/mcp/call", api.agentSecret,
                         protocol::Marshal(Json{{"session_id", session},
                                                {"task_id", task},
                                                {"server", "demo"},
                                                {"tool", tool},
                                                {"args", Json{{"path", "src/a.txt"}}}})));
  };
  ASSERT_TRUE(call("read_file").contains("receipt_id"));
  const std::string granted = call("write_file").value("approval_id", "");
  ASSERT_FALSE(granted.empty());
  api.Ok(api.Do("POST", "/v1/approvals/" + granted + "/grant", op));
  api.Ok(api.Do("POST", "/v1/mcp/execute", api.agentSecret,
                R"({"approval_id":")" + granted + R"("})"));
  ASSERT_FALSE(call("write_file").value("approval_id", "").empty());  // stays pending

  const Json agents = api.List("/v1/agents", "agents"),
             sessions = api.List("/v1/sessions", "sessions"),
             tasks = api.List("/v1/tasks", "tasks"),
             approvals = api.List("/v1/approvals", "approvals"),
             receipts = api.List("/v1/receipts", "receipts");
  ASSERT_EQ(agents.size(), 1u);
  ASSERT_EQ(approvals.size(), 2u);
  ASSERT_EQ(receipts.size(), 2u);
  server->child->Kill();

  const std::string out = tmp / "out";
  const base::Time before = base::NowUTC();
  RunResult r = Export({"-org", kOrg, "-out", out, "-dsn", dsn()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "exported " + std::string(kOrg) + " to " + out + "\n");
  EXPECT_EQ(r.err, "");

  // Lists in no defined order are compared in a fixed one; each file must be in the exact
  // indented form of what it holds, and receipts come in issue order.
  struct File {
    std::string name;
    Json want;
    std::string key;
  } files[] = {
      {"agents.json", agents, "/ID"},
      {"sessions.json", sessions, "/ID"},
      {"tasks.json", tasks, "/ID"},
      {"approvals.json", approvals, "/Request/id"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string text = Read(out + "/" + f.name);
    const Json got = ParseFile(out + "/" + f.name);
    EXPECT_EQ(text, Doc(got));
    EXPECT_EQ(SortedBy(got, f.key), SortedBy(f.want, f.key));
  }
  EXPECT_TRUE(Read(out + "/agents.json").starts_with("[\n  {\n    \"ID\": \"agent_"));
  EXPECT_TRUE(Read(out + "/approvals.json").starts_with("[\n  {\n    \"Request\": {\n"));
  EXPECT_EQ(Read(out + "/receipts.json"), Doc(receipts));
  const std::string head = receipts.back().value("id", "");
  EXPECT_EQ(Read(out + "/manifest.json"),
            ManifestText(1, 2, "", head, true, ExportedAt(out, before), 2));

  // A receipt altered in the database breaks the chain at its successor.
  auto conn = store::Conn::Connect(dsn());
  ASSERT_TRUE(conn.has_value()) << conn.error();
  const std::string first = receipts.front().value("id", "");
  auto upd = (*conn)->Exec(
      "UPDATE receipts SET data = jsonb_set(data, '{binding_digest}', to_jsonb(repeat('0', 64))) "
      "WHERE org_id = $1 AND id = $2",
      {store::Param::Text(kOrg), store::Param::Text(first)});
  ASSERT_TRUE(upd.has_value()) << upd.error();
  ASSERT_EQ(upd->AffectedRows(), 1);
  r = Export({"-org", kOrg, "-out", out}, {{"VELLICOR_DSN", dsn()}});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json manifest = ParseFile(out + "/manifest.json");
  EXPECT_EQ(manifest["chain_verified"], false);
  EXPECT_EQ(manifest["chain_error"], "receipt " + head + " breaks the chain");
  EXPECT_EQ(manifest["chain_head"], head);
  EXPECT_EQ(ParseFile(out + "/receipts.json")[0]["binding_digest"], std::string(64, '0'));
}

TEST(ExportTest, FileStoreExportsIdentityRecordsOnly) {
  TempDir tmp;
  std::string op;
  auto server = StartServe(tmp, {"-data-dir", tmp / "data"}, &op);
  ASSERT_NE(server, nullptr);
  Api api{server->port, op, ""};
  AgentWithTask(api);
  const Json agents = api.List("/v1/agents", "agents"),
             sessions = api.List("/v1/sessions", "sessions"),
             tasks = api.List("/v1/tasks", "tasks");
  server->child->Kill();

  const base::Time before = base::NowUTC();
  RunResult r = Export({"-org", kOrg, "-out", tmp / "out"}, {{"VELLICOR_DATA_DIR", tmp / "data"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read(tmp / "out/agents.json"), Doc(agents));
  EXPECT_EQ(Read(tmp / "out/sessions.json"), Doc(sessions));
  EXPECT_EQ(Read(tmp / "out/tasks.json"), Doc(tasks));
  EXPECT_EQ(Read(tmp / "out/approvals.json"), "null\n");
  EXPECT_EQ(Read(tmp / "out/receipts.json"), "null\n");
  EXPECT_EQ(Read(tmp / "out/manifest.json"),
            ManifestText(1, 0, "", "", true, ExportedAt(tmp / "out", before), 0));
}

// ExpectExportersOwnFiles checks that each export file in dir is a regular file of the
// exporter's own with mode 0600.
void ExpectExportersOwnFiles(const std::string& dir) {
  for (const char* name : kFiles) {
    SCOPED_TRACE(name);
    struct stat st{};
    ASSERT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
}

TEST(ExportTest, MemoryExportOverwritesItsFilesAndLeavesOthersAlone) {
  TempDir tmp;
  const std::string out = tmp / "out";
  ASSERT_TRUE(std::filesystem::create_directory(out));
  ASSERT_TRUE(base::WriteFileAtomic(out + "/keep.txt", "mine\n", 0600).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(out + "/agents.json", std::string(4096, 'x'), 0644));

  const base::Time before = base::NowUTC();
  RunResult r = Export({"-org", kOrg, "-out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : kFiles) {
    if (std::string(name) == "manifest.json") continue;
    EXPECT_EQ(Read(out + "/" + name), "null\n") << name;
  }
  EXPECT_EQ(Read(out + "/manifest.json"),
            ManifestText(0, 0, "", "", true, ExportedAt(out, before), 0));
  EXPECT_EQ(Read(out + "/keep.txt"), "mine\n");
  // Every file is replaced by one of the exporter's own, mode 0600 whatever the umask.
  ExpectExportersOwnFiles(out);

  // Missing parents are created.
  r = Export({"-org", kOrg, "-out", tmp / "a/b/c"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : kFiles) EXPECT_TRUE(std::filesystem::exists(tmp / "a/b/c/" + name));
}

// DirNames lists a directory's entries in name order.
Lines DirNames(const std::string& dir) {
  Lines names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExportTest, WorldWritableDirectoryNeverRedirectsOrLeaksTheFiles) {
  // Another user of the machine has planted a symlink at one name, pointing at a file the
  // exporter owns, and created another name as a world-readable file of their own.
  TempDir tmp;
  const std::string out = tmp / "shared", target = tmp / "precious";
  ASSERT_TRUE(std::filesystem::create_directory(out));
  ASSERT_EQ(chmod(out.c_str(), 01777), 0);
  ASSERT_TRUE(base::WriteFileAtomic(target, "precious\n", 0600).has_value());
  ASSERT_EQ(symlink(target.c_str(), (out + "/manifest.json").c_str()), 0);
  const std::string theirs = out + "/receipts.json";
  ASSERT_TRUE(base::WriteFileAtomic(theirs, "planted\n", 0666).has_value());
  ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
  // Tests run as root in CI, where the planted file can belong to another user for real.
  if (geteuid() == 0) ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);  // nobody

  RunResult r = Export({"-org", kOrg, "-out", out});
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(Read(target), "precious\n");
  EXPECT_EQ(Read(theirs), "null\n");
  EXPECT_TRUE(ParseFile(out + "/manifest.json").is_object());
  ExpectExportersOwnFiles(out);
  // Nothing else is left in the directory: no temporary files.
  Lines names(std::begin(kFiles), std::end(kFiles));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(DirNames(out), names);
}

TEST(ExportTest, RefusalsAreFatal) {
  TempDir tmp;
  ASSERT_TRUE(base::WriteFileAtomic(tmp / "afile", "x", 0644).has_value());
  ASSERT_TRUE(std::filesystem::create_directories(tmp / "blocked/agents.json"));
  const std::string usage =
      "Usage of export:\n"
      "  -data-dir string\n    \tfile-store directory (empty = memory)\n"
      "  -dsn string\n    \tpostgres DSN (empty = memory)\n"
      "  -org string\n    \torganization id\n"
      "  -out string\n    \toutput directory\n";
  const std::string required = "export: org and out are required";
  struct Case {
    Lines args;
    EnvChanges env;
    int status;
    std::string err;  // the whole standard error (status 2) or the log line's beginning
  } cases[] = {
      {{}, {}, 1, required},
      {{"-org", kOrg}, {}, 1, required},
      {{"-out", tmp / "x"}, {}, 1, required},
      {{"-org=", "-out", tmp / "x"}, {}, 1, required},
      {{"-org", kOrg, "-out", tmp / "afile/sub"}, {}, 1, "export: mkdir " + tmp / "afile"},
      {{"-org", kOrg, "-out", tmp / "blocked"},
       {},
       1,
       "export: agents.json: rename " + tmp / "blocked/agents.json" + ": Is a directory"},
      {{"-org", kOrg, "-out", tmp / "x"}, {{"VELLICOR_DSN", "host=/nonexistent"}}, 1, "store: "},
      {{"-h"}, {}, 2, usage},
      {{"-keys", "k"}, {}, 2, "flag provided but not defined: -keys\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = Export(c.args, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.status == 2) {
      EXPECT_EQ(r.err, c.err);
    } else {
      Lines log = testsupport::StripLogPrefixes(r.err);
      ASSERT_EQ(log.size(), 1u) << r.err;
      EXPECT_TRUE(log[0].starts_with(c.err)) << log[0];
    }
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "x"));
}

}  // namespace
}  // namespace vellicor::admin
