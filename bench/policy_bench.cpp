// Policy bundle costs: parsing a large bundle, tool-rule look-ups against 1,000 rules, the deny
// floor with 1,000 globs, and a path glob over a 1 MiB path of "/" characters.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/log.h"
#include "policy/bundle.h"
#include "policy/match.h"

namespace {

using vellicor::policy::Bundle;

std::string BundleText(int rules) {
  std::string text =
      "schema = 1\n[paths]\ndeny = [\"*.pem\", \"secrets/**\"]\n"
      "[vellicor]\npolicy_id = \"pol_bench_0001\"\nversion = \"v1\"\n";
  for (int i = 0; i < rules; ++i) {
    const std::string n = std::to_string(i);
    // Alternate exact and prefix patterns over distinct servers.
    const std::string pattern = i % 2 ? "mcp/server" + n + "/*" : "mcp/server" + n + "/tool";
    text += "[[rule]]\nid = \"rule-" + n + "\"\nkind = \"mcp_tool\"\npattern = \"" + pattern +
            "\"\ndecision = \"DENY\"\nreason_code = \"R" + n + "\"\nwhy = \"Rule " + n + ".\"\n";
  }
  return text;
}

Bundle Parsed(int rules) {
  auto b = vellicor::policy::Parse(BundleText(rules));
  if (!b) vellicor::base::Fatal(b.error());
  return std::move(*b);
}

void BM_Parse1000Rules(benchmark::State& state) {
  const std::string text = BundleText(1000);
  for (auto _ : state) {
    auto b = vellicor::policy::Parse(text);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Parse1000Rules);

void BM_EvaluateToolLastOf1000(benchmark::State& state) {
  const Bundle b = Parsed(1000);
  // Rule 999 is a prefix rule for server999; no earlier rule matches it.
  if (b.EvaluateTool("mcp_tool", "mcp", "server999/anything") != &b.Rules[999]) {
    vellicor::base::Fatal("wrong rule");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.EvaluateTool("mcp_tool", "mcp", "server999/anything"));
  }
}
BENCHMARK(BM_EvaluateToolLastOf1000);

void BM_EvaluateToolNoneOf1000(benchmark::State& state) {
  const Bundle b = Parsed(1000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.EvaluateTool("mcp_tool", "mcp", "unknown/tool"));
  }
}
BENCHMARK(BM_EvaluateToolNoneOf1000);

// A deny list of 1,000 globs of the shapes bundles use, none of which matches the paths below,
// so every glob is tried.
Bundle DenyFloor(int globs) {
  Bundle b;
  const char* shapes[] = {"*.k%d", "secrets%d/**", ".ssh%d/*", "**/.aws%d/credentials",
                          ".git/config%d"};
  char buf[64];
  for (int i = 0; i < globs; ++i) {
    std::snprintf(buf, sizeof buf, shapes[i % 5], i);
    b.Deny.emplace_back(buf);
  }
  return b;
}

// The deny floor at 1,000 globs for a plain path, one spelled with "//" and "./" pieces, a
// deep path, and a file URI with an escape (tried as written, then as the path it names).
void BM_DeniedByPaths1000(benchmark::State& state, const char* path) {
  const Bundle b = DenyFloor(1000);
  if (b.DeniedByPaths(path)) vellicor::base::Fatal("unexpected deny");
  for (auto _ : state) benchmark::DoNotOptimize(b.DeniedByPaths(path));
}
BENCHMARK_CAPTURE(BM_DeniedByPaths1000, plain, "src/app/main.c");
BENCHMARK_CAPTURE(BM_DeniedByPaths1000, spelled, "src//app/./lib/../main.c");
BENCHMARK_CAPTURE(BM_DeniedByPaths1000, deep,
                  "/home/user/work/repo/services/api/internal/handlers/v2/users/profile.go");
BENCHMARK_CAPTURE(BM_DeniedByPaths1000, file_uri, "file:///srv/app/src/a%20b.txt");

void BM_MatchFileSlashes1MiB(benchmark::State& state) {
  const std::string path(1 << 20, '/');
  for (auto _ : state) {
    benchmark::DoNotOptimize(vellicor::policy::MatchFile("**/.aws/credentials", path));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(path.size()));
}
BENCHMARK(BM_MatchFileSlashes1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
