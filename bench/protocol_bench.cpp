// Canonical JSON writing and the argument and chain hashes.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/hash.h"
#include "protocol/json.h"
#include "protocol/records.h"

namespace {

using vellicor::protocol::Json;

// An argument map of about 1 KB: nested objects, lists, numbers and text needing escapes.
Json ArgumentMap() {
  // Twelve entries keyed "key_0" to "key_11"; each path holds angle brackets, and line and ratio
  // vary with i, so no two entries are equal.
  Json args = Json::object();
  for (int i = 0; i < 12; i++) {
    std::string k = "key_" + std::to_string(i);
    Json entry = Json::object();
    entry["path"] = "src/module_" + std::to_string(i) + "/file<" + std::to_string(i) + ">.cpp";
    entry["line"] = 100.0 + i;
    entry["ratio"] = 0.125 * i;
    entry["flags"] = Json::array({true, false, nullptr});
    args[k] = entry;
  }
  return vellicor::protocol::FreeForm(args);
}

// Fields get fixed values, so each ChainHash call hashes the same receipt.
vellicor::protocol::Receipt TypicalReceipt() {
  vellicor::protocol::Receipt r;
  r.SchemaVersion = "vellicor/v0";
  r.ID = "rcpt_0123456789abcdef01234567";
  r.OrganizationID = "org_acme0001";
  r.ActionID = "act_0123456789abcdef01234567";
  r.SessionID = "sess_0123456789abcdef01234567";
  r.TaskID = "task_0123456789abcdef01234567";
  r.AgentID = "agent_0123456789abcdef01234567";
  r.Policy.PolicyID = "pol_demo0001";
  r.Policy.Version = "2025-03-01";
  r.Decision = "ALLOW";
  r.BindingDigest = std::string(64, 'a');
  r.Evidence.emplace();
  // The result repeats the receipt's ActionID and BindingDigest, so both places hold the same
  // text.
  r.Result = vellicor::protocol::ExecutionResult{r.ActionID, r.BindingDigest, "executed",
                                                 "{\"content\":[{\"type\":\"text\"}]}",
                                                 "2025-03-01T09:30:00Z"};
  r.PrevReceiptHash = std::string(64, 'b');
  r.CreatedAt = "2025-03-01T09:30:00Z";
  return r;
}

void BM_MarshalArguments(benchmark::State& state) {
  Json args = ArgumentMap();
  // The size is taken once, before timing; SetBytesProcessed multiplies it by the iteration count,
  // so 1000 iterations of a 1000-byte form report 1,000,000 bytes.
  size_t bytes = vellicor::protocol::Marshal(args).size();
  // DoNotOptimize keeps each result alive, so the compiler cannot drop the call.
  for (auto _ : state) benchmark::DoNotOptimize(vellicor::protocol::Marshal(args));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_MarshalArguments);

void BM_HashArguments(benchmark::State& state) {
  // The map is wrapped in std::optional once, which keeps that conversion out of the timed loop.
  std::optional<Json> args = ArgumentMap();
  for (auto _ : state) benchmark::DoNotOptimize(vellicor::protocol::HashArguments(args));
}
BENCHMARK(BM_HashArguments);

void BM_ChainHash(benchmark::State& state) {
  auto r = TypicalReceipt();
  std::string prev(64, 'c');
  for (auto _ : state) benchmark::DoNotOptimize(vellicor::protocol::ChainHash(r, prev));
}
BENCHMARK(BM_ChainHash);

}  // namespace

// BENCHMARK_MAIN supplies main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
