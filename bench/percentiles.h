#pragma once

// Latency percentiles for the benchmarks that time each iteration themselves.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vellicor::bench {

// ReportPercentiles sorts `us` (iteration latencies in microseconds) and sets the counters
// p50_us and p99_us to its entries at those ranks, with `flags` (kAvgThreads, for one figure per
// thread averaged). Sets nothing when `us` is empty.
inline void ReportPercentiles(benchmark::State& state, std::vector<double>& us,
                              benchmark::Counter::Flags flags = benchmark::Counter::kDefaults) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * us.size()))]; };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), flags);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), flags);
}

}  // namespace vellicor::bench
