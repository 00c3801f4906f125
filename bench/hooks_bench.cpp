// What SIEM forwarding costs a tool call: the latency of POST /v1/mcp/call through the real
// `vellicor serve` (a loopback MCP upstream, every receipt forwarded in the generic form) with
//
//   ToolCallWithCollector/working  a collector that answers every event at once
//   ToolCallWithCollector/silent   a collector that accepts connections and never answers
//   ToolCallWithCollector/none     no SIEM address: forwarding off
//
// One agent on one keep-alive connection, 100 calls one after another (within the agent's 120
// requests a minute); each run reports the p50 and p99 latency of its calls in microseconds. The
// calls include the agent's bcrypt authentication, the decision, the upstream call and the receipt.
// Build the binary in release mode for figures.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "percentiles.h"
#include "protocol/json.h"
#include "support/bundles.h"
#include "support/hook_endpoint.h"
#include "support/http_conn.h"
#include "support/mcp_upstream.h"
#include "support/serve_process.h"

namespace vellicor {
namespace {

using protocol::Json;
using Clock = std::chrono::steady_clock;

constexpr char kOrg[] = "org_hookbench1";

// Served is one running server with an agent ready to call "demo/read_file".
struct Served {
  std::string dir;
  std::unique_ptr<testsupport::McpUpstream> upstream;
  std::unique_ptr<testsupport::ServeProcess> server;
  std::string secret, session, task;

  ~Served() {
    server.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::expected<Json, std::string> Call(int port, const std::string& method,
                                      const std::string& target, const std::string& secret,
                                      const Json& body, const std::string& key = "") {
  testsupport::Headers headers = {{"Authorization", "Bearer " + secret}};
  if (!key.empty()) headers.emplace_back("Idempotency-Key", key);
  auto r = testsupport::HttpDo(port, method, target, headers, protocol::Marshal(body));
  if (!r) return std::unexpected(r.error());
  if (r->status != 200 && r->status != 201) return std::unexpected(r->body);
  auto j = protocol::ParseJSON(r->body);
  if (!j) return std::unexpected(j.error());
  return *j;
}

std::expected<std::unique_ptr<Served>, std::string> Start(const std::string& siem_url) {
  auto s = std::make_unique<Served>();
  char tmpl[] = "/tmp/vellicor-hookbench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return std::unexpected("mkdtemp");
  s->dir = tmpl;
  const std::string bundle = s->dir + "/bundle.toml";
  if (!base::WriteFileAtomic(bundle, testsupport::ReviewWritesBundle("pol_hookbench"), 0644)) {
    return std::unexpected("cannot write the bundle");
  }
  std::string why;
  s->upstream = testsupport::McpUpstream::Start(&why);
  if (!s->upstream) return std::unexpected(why);
  s->upstream->SetRecording(false);
  testsupport::EnvChanges env;
  if (!siem_url.empty()) env["VELLICOR_SIEM_URL"] = siem_url;
  s->server =
      testsupport::ServeProcess::Start({"-bundle", bundle, "-bootstrap-org", kOrg}, env, &why);
  if (!s->server) return std::unexpected(why);
  s->server->child->WaitOutput(" api on ");
  const std::string out = s->server->child->Out();
  const size_t at = out.find("sto_");
  if (at == std::string::npos) return std::unexpected("no operator secret: " + out);
  const std::string op = out.substr(at, out.find('\n', at) - at);
  const int port = s->server->port;
  auto reg =
      Call(port, "POST", "/v1/mcp/servers", op,
           Json{{"name", "demo"},
                {"url", s->upstream->URL()},
                {"allow_loopback", true},
                {"tools", Json::array({Json{{"name", "read_file"}, {"risk_class", "read"}}})}});
  if (!reg) return std::unexpected(reg.error());
  auto agent = Call(port, "POST", "/v1/agents", op, Json{{"implementation", "bench"}});
  if (!agent) return std::unexpected(agent.error());
  s->secret = (*agent)["secret"].get<std::string>();
  auto session = Call(port, "POST", "/v1/sessions", s->secret, Json{{"environment", "dev"}}, "s1");
  if (!session) return std::unexpected(session.error());
  s->session = (*session)["id"].get<std::string>();
  auto task = Call(port, "POST", "/v1/tasks", s->secret,
                   Json{{"session_id", s->session}, {"title", "bench"}}, "t1");
  if (!task) return std::unexpected(task.error());
  s->task = (*task)["id"].get<std::string>();
  return s;
}

enum Collector { kWorking = 0, kSilent = 1, kNone = 2 };

void BM_ToolCallWithCollector(benchmark::State& state) {
  std::string why;
  std::unique_ptr<testsupport::HookEndpoint> working;
  std::unique_ptr<testsupport::SilentEndpoint> silent;
  std::string url;
  switch (state.range(0)) {
    case kWorking:
      working = testsupport::HookEndpoint::Start(&why);
      if (working) url = working->Base() + "/collector";
      state.SetLabel("working");
      break;
    case kSilent:
      silent = testsupport::SilentEndpoint::Start(&why);
      if (silent) url = silent->Base() + "/collector";
      state.SetLabel("silent");
      break;
    default:
      state.SetLabel("none");
  }
  if (state.range(0) != kNone && url.empty()) {
    state.SkipWithError(("collector: " + why).c_str());
    return;
  }
  auto served = Start(url);
  if (!served) {
    state.SkipWithError(served.error().c_str());
    return;
  }
  Served& s = **served;
  auto conn = testsupport::HttpConn::Connect(s.server->port);
  if (!conn) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  const std::string body = protocol::Marshal(Json{{"session_id", s.session},
                                                  {"task_id", s.task},
                                                  {"server", "demo"},
                                                  {"tool", "read_file"},
                                                  {"args", Json{{"path", "src/a.txt"}}}});
  const testsupport::Headers headers = {{"Authorization", "Bearer " + s.secret},
                                        {"Content-Type", "application/json"}};
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = (*conn)->Do("POST", "/v1/mcp/call", headers, body);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!r || r->status != 200) {
      state.SkipWithError(r ? r->body.c_str() : r.error().c_str());
      break;
    }
  }
  bench::ReportPercentiles(state, us);
}
BENCHMARK(BM_ToolCallWithCollector)
    ->Arg(kWorking)
    ->Arg(kSilent)
    ->Arg(kNone)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vellicor

BENCHMARK_MAIN();
