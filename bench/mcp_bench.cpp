// Costs of the MCP road.
//
//   ToolCallThroughAPI   POST /v1/mcp/call of an allowed tool, served in-process by the API
//                        (authentication with bcrypt cost 10, decision, upstream call over loopback
//                        HTTP, receipt); one agent per thread, 8 and 64 threads
//   VerifyChainAfterCalls  the chain those calls left, verified once
//   WideArgsCall/N       POST /v1/mcp/call of an allowed tool whose arguments hold N short members
//                        (N = 2 is an ordinary call), served in-process by the API, one agent,
//                        single thread: every step a free-form value passes through must cost
//                        time linear in its size
//   EchoedSecretCall/A/S/V  POST /v1/mcp/call of an allowed tool whose upstream repeats the
//                        call's argument "a" in its answer A: 0 a small result without it, 1 a
//                        JSON-RPC error of 4 MiB of "a", 2 an "isError" result of 4 MiB of "a", 3
//                        and 4 a result of 4 MiB whose text is JSON text writing a run of "a" as
//                        \u0061 one level and three levels down (the argument is then "aa"), 5
//                        and 6 a result whose text is 4 MiB and 1 MiB of "a". With V = 0 that
//                        argument is the only one beside the path; with V = 1, 2 and 3 a long
//                        value of random letters (about 1 MiB, 256 KiB and 60 KiB) comes with it.
//                        With S = 1 the argument is the secret "password" and the long value the
//                        secret "token"; with S = 0 they are the plain "note" and "memo".
//                        Served in process by the API, one agent, single thread; reports the
//                        serving thread's CPU per call and the process's peak memory. Run each
//                        case in a process of its own (--benchmark_filter=EchoedSecretCall/1/1/0/)
//                        for its peak_rise_mb: how far the case raised the peak above what the
//                        process held before it
//   GatewayRoad          CallTool (authorization, execution and receipt) for one call, without
//                        authentication, single thread
//   UpstreamOnly         the bare JSON-RPC call to the same loopback upstream, single thread
//   SdkGatewayRoad       GatewayRoad against a real MCP server with sessions, built with the
//                        official SDK (tests/support/mcp_sdk; needs node and npm ci there)
//   SdkDirect            a client's own tools/call to that server in the session it opened,
//                        read from the event stream, single thread
//
// GatewayRoad minus UpstreamOnly, and SdkGatewayRoad minus SdkDirect, are the gateway's own
// cost per call. Each benchmark reports the
// p50 and p99 latency of its iterations in microseconds (for the threaded one, the mean over
// threads of each thread's percentile).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/server.h"
#include "base/status.h"
#include "gateway/gateway.h"
#include "identity/limiter.h"
#include "identity/mem_store.h"
#include "identity/service.h"
#include "mcp/gateway.h"
#include "percentiles.h"
#include "policy/bundle.h"
#include "protocol/json.h"
#include "support/mcp_sdk_server.h"
#include "support/mcp_upstream.h"

namespace vellicor::mcp {
namespace {

using protocol::Json;
using Clock = std::chrono::steady_clock;

constexpr char kOrg[] = "org_bench00001";
constexpr char kBundle[] = R"(schema = 1
[paths]
deny = ["*.pem", "secrets/**"]
[vellicor]
policy_id = "pol_bench0001"
version = "v1"
[[rule]]
id = "m-read"
kind = "mcp_tool"
pattern = "mcp/fs/read"
decision = "ALLOW"
reason_code = "FS_READ"
why = "Reading is fine."
[[rule]]
id = "m-echo-read"
kind = "mcp_tool"
pattern = "mcp/echo/read"
decision = "ALLOW"
reason_code = "ECHO_READ"
why = "Reading is fine."
[[rule]]
id = "m-sdk-read"
kind = "mcp_tool"
pattern = "mcp/sdk/read_file"
decision = "ALLOW"
reason_code = "SDK_READ"
why = "Reading is fine."
)";

// World is one process's worth of components, shared by the benchmark threads.
struct World {
  identity::MemStore store;
  identity::Service svc{store};
  identity::Limiter limiter{1 << 30, std::chrono::seconds(60)};
  std::unique_ptr<gateway::Gateway> gw =
      gateway::NewWithStores(nullptr, gateway::ApprovalTTL, nullptr, nullptr);
  Gateway mcp{gw.get()};
  policy::Bundle bundle = *policy::Parse(kBundle);
  std::unique_ptr<testsupport::McpUpstream> upstream;
  std::unique_ptr<testsupport::McpSdkServer> sdk;
  std::string sdkWhy;
  std::unique_ptr<api::Server> server;
  std::string op;

  World() {
    std::string why;
    upstream = testsupport::McpUpstream::Start(&why);
    upstream->SetRecording(false);
    Server s;
    s.OrgID = kOrg;
    s.Name = "fs";
    s.URL = upstream->URL();
    s.Token = "up-token";
    s.AllowLoopback = true;
    s.Tools = {{"read", {"read", "Read a file", "read"}}};
    (void)mcp.Register(s);
    sdk = testsupport::McpSdkServer::Start(testsupport::McpSdkServer::Mode::kStateful, 0, &sdkWhy);
    if (sdk) {
      s.Name = "sdk";
      s.URL = sdk->URL();
      s.Token.clear();
      s.Tools = {{"read_file", {"read_file", "Read a file", "read"}}};
      (void)mcp.Register(s);
    }
    server = api::New(&svc, &store, &limiter);
    server->AttachGateway(gw.get());
    server->AttachMCP(&mcp);
    server->AttachPolicy(bundle);
    op = identity::EnsureOperator(store, kOrg, "prin_bench0001")->Secret;
  }

  net::Response Do(const std::string& method, const std::string& path, const std::string& secret,
                   std::string body, net::HeaderList headers = {}) {
    net::Request req;
    req.method = method;
    req.target = req.path = path;
    headers.emplace_back("Authorization", "Bearer " + secret);
    req.headers = std::move(headers);
    req.body = std::move(body);
    return server->Serve(req);
  }

  // DoBackingOff retries a request answered 429 after a short pause, as a client backing off
  // would: a secret's first use takes one of the few process-wide bcrypt turns, and many new
  // agents at once queue for them.
  net::Response DoBackingOff(const std::string& method, const std::string& path,
                             const std::string& secret, const std::string& body,
                             const net::HeaderList& headers = {}) {
    for (int tries = 1;; ++tries) {
      net::Response r = Do(method, path, secret, body, headers);
      if (r.status != 429 || tries == 200) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // NewAgentCall returns an agent secret and the body of an allowed call on its session, or the
  // answer of the step that failed.
  base::Result<std::pair<std::string, std::string>> NewAgentCall(int i) {
    auto id_of = [](const net::Response& r, const char* key) -> base::Result<std::string> {
      auto j = protocol::ParseJSON(r.body);
      const Json* v = j ? protocol::Field(*j, key) : nullptr;
      if (r.status / 100 != 2 || v == nullptr || !v->is_string()) {
        return std::unexpected(std::to_string(r.status) + " " + r.body);
      }
      return v->get<std::string>();
    };
    auto secret =
        id_of(DoBackingOff("POST", "/v1/agents", op, R"({"implementation":"bench"})"), "secret");
    VELLICOR_TRY(secret);
    auto sid = id_of(DoBackingOff("POST", "/v1/sessions", *secret, R"({"environment":"dev"})",
                                  {{"Idempotency-Key", "s" + std::to_string(i)}}),
                     "id");
    VELLICOR_TRY(sid);
    auto tid = id_of(DoBackingOff("POST", "/v1/tasks", *secret,
                                  protocol::Marshal(Json{{"session_id", *sid}, {"title", "t"}}),
                                  {{"Idempotency-Key", "t" + std::to_string(i)}}),
                     "id");
    VELLICOR_TRY(tid);
    return std::pair{*secret,
                     protocol::Marshal(Json{{"session_id", *sid},
                                            {"task_id", *tid},
                                            {"server", "fs"},
                                            {"tool", "read"},
                                            {"args", {{"path", "src/main.go"}, {"n", 1}}}})};
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

void BM_ToolCallThroughAPI(benchmark::State& state) {
  World& w = TheWorld();
  auto call = w.NewAgentCall(1000 + state.thread_index());
  if (!call) {
    state.SkipWithError(call.error().c_str());
    return;
  }
  const auto& [secret, body] = *call;
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    net::Response r = w.Do("POST", "/v1/mcp/call", secret, body);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      break;
    }
  }
  bench::ReportPercentiles(state, us, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ToolCallThroughAPI)->Threads(8)->Threads(64)->UseRealTime()->MinTime(3);

// WideArgsBody is the body of an allowed call on the given session and task whose arguments
// hold `members` short members ("path" and "n" for two, as an ordinary call has).
std::string WideArgsBody(const std::string& sid, const std::string& tid, int members) {
  std::string args = R"({"path":"src/main.go","n":1)";
  // Four-character names in base 36 ("0002", "0003", ...), each member nine bytes as written.
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 2; i < members; ++i) {
    char name[4];
    for (int k = 3, v = i; k >= 0; --k, v /= 36) name[k] = kDigits[v % 36];
    args += ",\"" + std::string(name, 4) + "\":1";
  }
  args += "}";
  return R"({"session_id":")" + sid + R"(","task_id":")" + tid +
         R"(","server":"fs","tool":"read","args":)" + args + "}";
}

void BM_WideArgsCall(benchmark::State& state) {
  World& w = TheWorld();
  auto call = w.NewAgentCall(2000 + static_cast<int>(state.range(0)));
  if (!call) {
    state.SkipWithError(call.error().c_str());
    return;
  }
  const std::string& secret = call->first;
  auto ids = protocol::ParseJSON(call->second);
  const std::string body =
      WideArgsBody(ids->at("session_id").get<std::string>(), ids->at("task_id").get<std::string>(),
                   static_cast<int>(state.range(0)));
  auto faults = [](int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_minflt + u.ru_majflt);
  };
  const double thread_faults = faults(RUSAGE_THREAD);
  const double all_faults = faults(RUSAGE_SELF);
  for (auto _ : state) {
    net::Response r = w.Do("POST", "/v1/mcp/call", secret, body);
    if (r.status != 200 || r.body.find("\"outcome\":\"executed\"") == std::string::npos) {
      state.SkipWithError(r.body.substr(0, 300).c_str());
      break;
    }
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  // Page faults per call: of the thread serving the call, and of the whole process (the
  // loopback upstream's thread included).
  state.counters["faults_serving"] =
      benchmark::Counter(faults(RUSAGE_THREAD) - thread_faults, benchmark::Counter::kAvgIterations);
  state.counters["faults_all"] =
      benchmark::Counter(faults(RUSAGE_SELF) - all_faults, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WideArgsCall)
    ->Arg(2)
    ->Arg(20000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

// EchoAnswer is the upstream answer of EchoedSecretCall's case `answer`, just under the
// upstream client's 4 MiB body cap for the large ones.
std::string EchoAnswer(int64_t answer) {
  if (answer == 0)
    return R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}]}})";
  const std::string a((4 << 20) - 200, 'a');
  if (answer == 1)
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":")" + a + R"("}})";
  if (answer == 2) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" + a +
           R"("}],"isError":true}})";
  }
  if (answer >= 5) {
    const size_t size = answer == 5 ? a.size() : (1 << 20) - 200;
    return R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" +
           a.substr(0, size) + R"("}]}})";
  }
  // "a" as \u0061 in JSON text inside the text (one level down), or inside JSON text inside
  // JSON text inside the text (three levels down): each level doubles the backslashes.
  const std::string unit = answer == 3 ? R"(\\u0061)" : R"(\\\\\\\\u0061)";
  std::string text;
  while (text.size() + unit.size() <= a.size()) text += unit;
  return R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" + text +
         R"("}]}})";
}

void BM_EchoedSecretCall(benchmark::State& state) {
  World& w = TheWorld();
  const int64_t answer = state.range(0);
  const bool secret = state.range(1) != 0;
  const int64_t value = state.range(2);
  std::string why;
  static auto* echo = testsupport::McpUpstream::Start(&why).release();
  if (echo == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  echo->SetRecording(false);
  echo->SetAnswer(200, EchoAnswer(answer));
  Server s;
  s.OrgID = kOrg;
  s.Name = "echo";
  s.URL = echo->URL();
  s.AllowLoopback = true;
  s.Tools = {{"read", {"read", "Read a file", "read"}}};
  (void)w.mcp.Register(s);
  auto call = w.NewAgentCall(3000 + static_cast<int>((answer * 2 + state.range(1)) * 4 + value));
  if (!call) {
    state.SkipWithError(call.error().c_str());
    return;
  }
  const std::string& agent_secret = call->first;
  auto ids = protocol::ParseJSON(call->second);
  Json args{{"path", "src/main.go"},
            {secret ? "password" : "note", answer == 3 || answer == 4 ? "aa" : "a"}};
  if (value > 0) {
    // Letters other than "a", so that the long value is never found in the answer.
    std::string v(value == 1 ? 1000000 : value == 2 ? 256 << 10 : 60 << 10, 'b');
    uint32_t x = 2463534242u;
    for (char& c : v) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>('b' + x % 25);
    }
    args[secret ? "token" : "memo"] = v;
  }
  const std::string body = protocol::Marshal(Json{{"session_id", ids->at("session_id")},
                                                  {"task_id", ids->at("task_id")},
                                                  {"server", "echo"},
                                                  {"tool", "read"},
                                                  {"args", args}});
  const int want = answer == 1 ? 500 : 200;
  auto peak_kib = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss);
  };
  // The framework runs a case several times over: the rise is over the peak before its first
  // run.
  static const double peak_before = peak_kib();
  // A first call brings the server's session up, so that every timed call is a tools/call.
  (void)w.Do("POST", "/v1/mcp/call", agent_secret, body);
  auto cpu_ns = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
  };
  const double cpu_before = cpu_ns();
  for (auto _ : state) {
    net::Response r = w.Do("POST", "/v1/mcp/call", agent_secret, body);
    if (r.status != want) {
      state.SkipWithError(r.body.substr(0, 300).c_str());
      break;
    }
  }
  state.counters["cpu_ms"] =
      benchmark::Counter((cpu_ns() - cpu_before) / 1e6, benchmark::Counter::kAvgIterations);
  state.counters["peak_mb"] = peak_kib() / 1024;
  state.counters["peak_rise_mb"] = (peak_kib() - peak_before) / 1024;
}
BENCHMARK(BM_EchoedSecretCall)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}, {0}})
    ->ArgsProduct({{5}, {0, 1}, {1, 2}})
    ->ArgsProduct({{0}, {0, 1}, {1}})
    ->ArgsProduct({{6}, {0, 1}, {3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

// VerifyChainAfterCalls verifies the organisation's chain once the calls above have left their
// receipts, and reports how many it walked; it fails when the chain does not verify.
void BM_VerifyChainAfterCalls(benchmark::State& state) {
  World& w = TheWorld();
  const identity::Identity op{kOrg, "", true, "prin_bench0001", ""};
  for (auto _ : state) {
    if (auto ok = w.gw->VerifyChain(op); !ok) {
      state.SkipWithError(ok.error().Text().c_str());
      break;
    }
  }
  auto receipts = w.gw->Receipts(op);
  state.counters["receipts"] = receipts ? static_cast<double>(receipts->size()) : 0;
}
BENCHMARK(BM_VerifyChainAfterCalls)->Iterations(1)->Unit(benchmark::kMillisecond);

// TimeGatewayRoad times CallTool of server/tool with args, one call an iteration, each under an
// action id of its own: the count padded to 24 characters with `pad`, so that benchmarks with
// different pads never repeat one another's ids.
void TimeGatewayRoad(benchmark::State& state, World& w, char pad, const std::string& server,
                     const std::string& tool, const std::optional<Json>& args) {
  const identity::Identity agent{kOrg, "agent_bench0001", false, "", "akey_1"};
  std::vector<double> us;
  int64_t n = 0;
  for (auto _ : state) {
    const std::string action_id =
        "act_" + std::string(24 - std::to_string(n).size(), pad) + std::to_string(n);
    ++n;
    const auto t0 = Clock::now();
    CallOutcome called = w.mcp.CallTool({.Caller = agent,
                                         .AgentID = "",
                                         .Bundle = w.bundle,
                                         .SessionID = "sess_bench000001",
                                         .TaskID = "task_bench000001",
                                         .ActionID = action_id,
                                         .Server = server,
                                         .Tool = tool,
                                         .Args = args,
                                         .SessionLive = true});
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!called || !called->Receipt) {
      state.SkipWithError(called ? "no receipt" : called.error().Error.Text().c_str());
      break;
    }
  }
  bench::ReportPercentiles(state, us, benchmark::Counter::kAvgThreads);
}

void BM_GatewayRoad(benchmark::State& state) {
  TimeGatewayRoad(state, TheWorld(), '0', "fs", "read", Json{{"path", "src/main.go"}, {"n", 1}});
}
BENCHMARK(BM_GatewayRoad)->UseRealTime()->MinTime(2);

void BM_UpstreamOnly(benchmark::State& state) {
  World& w = TheWorld();
  Server s;
  s.URL = w.upstream->URL();
  s.Token = "up-token";
  s.AllowLoopback = true;
  const Json params = {{"arguments", {{"n", 1.0}, {"path", "src/main.go"}}}, {"name", "read"}};
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = w.mcp.CallUpstream(s, "tools/call", params);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
  bench::ReportPercentiles(state, us, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_UpstreamOnly)->UseRealTime()->MinTime(2);

void BM_SdkGatewayRoad(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.sdk) {
    state.SkipWithError(w.sdkWhy.c_str());
    return;
  }
  TimeGatewayRoad(state, w, '1', "sdk", "read_file", Json{{"path", "hello.txt"}});
}
BENCHMARK(BM_SdkGatewayRoad)->UseRealTime()->MinTime(2);

void BM_SdkDirect(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.sdk) {
    state.SkipWithError(w.sdkWhy.c_str());
    return;
  }
  net::HttpClient client(net::HttpClient::Options{.timeout = std::chrono::seconds(15)});
  net::HeaderList headers = {{"Content-Type", "application/json"},
                             {"Accept", "application/json, text/event-stream"}};
  auto init = client.Do("POST", w.sdk->URL(), headers,
                        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                        R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"},)"
                        R"("protocolVersion":"2025-06-18"}})");
  if (!init || init->status != 200) {
    state.SkipWithError("initialize failed");
    return;
  }
  headers.emplace_back("Mcp-Session-Id", init->Header("Mcp-Session-Id"));
  headers.emplace_back("MCP-Protocol-Version", "2025-06-18");
  (void)client.Do("POST", w.sdk->URL(), headers,
                  R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  std::vector<double> us;
  int64_t id = 2;
  for (auto _ : state) {
    const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                             R"(,"method":"tools/call","params":{"arguments":{"path":"hello.txt"},)"
                             R"("name":"read_file"}})";
    const auto t0 = Clock::now();
    auto r = client.Do("POST", w.sdk->URL(), headers, body);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r || r->status != 200 || r->body.find("hello from the SDK server") == std::string::npos) {
      state.SkipWithError("call failed");
      break;
    }
  }
  bench::ReportPercentiles(state, us, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_SdkDirect)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace vellicor::mcp

BENCHMARK_MAIN();
