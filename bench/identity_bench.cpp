// Costs of authentication, the rate limiter and the memory store.
//
//   Authenticate        one authentication by an agent secret with a key id (one bcrypt
//                       comparison at cost 10 plus a lookup and a last-use stamp)
//   LimiterAllow        one Allow on a warm map of 10,000 keys, single thread
//   MemStoreGetSession  concurrent session reads (8 threads)
//   MemStorePutSession  concurrent session writes (8 threads)
//   EncodeStoreFile     the file store's whole-store write form for n idempotency bodies;
//                       every write of the file store pays it, so it must stay linear in n
//   FileStoreWriteAfterCappedSessions
//                       one small session write to a file store (temporary directory, so
//                       with its fsyncs) that already holds 40 sessions, each with a task,
//                       every text at its cap, and their idempotent answers: the largest
//                       sessions a client can store, and what every later write pays

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/org_map.h"
#include "identity/file_store.h"
#include "identity/limiter.h"
#include "identity/mem_store.h"
#include "identity/secrets.h"
#include "identity/text_caps.h"
#include "protocol/json.h"

namespace vellicor::identity {
namespace {

void BM_Authenticate(benchmark::State& state) {
  MemStore store;
  auto minted = MintAgentSecret();
  if (!minted) {
    state.SkipWithError(minted.error().c_str());
    return;
  }
  if (auto put = store.PutCredential(Credential{
          minted->KeyID, "org_bench001", "agent_bench001", minted->Hash, base::Now(), {}, false});
      !put) {
    state.SkipWithError(put.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto id = Authenticate(store, minted->Secret, "");
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_Authenticate)->Unit(benchmark::kMillisecond);

void BM_LimiterAllow(benchmark::State& state) {
  Limiter lim(1 << 30, std::chrono::seconds(60));
  std::vector<std::string> keys;
  for (int i = 0; i < 10000; ++i) {
    keys.push_back("st_" + std::to_string(100000000000 + i) + "_0123456789abcdef");
    keys.back().resize(32, 'x');
    lim.Allow(keys.back());
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lim.Allow(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimiterAllow);

SessionRecord BenchSession(const std::string& id) {
  SessionRecord s;
  s.ID = id;
  s.OrgID = "org_bench001";
  s.AgentID = "agent_bench001";
  s.PrincipalID = "prin_bench001";
  s.Environment = "prod";
  s.CreatedAt = base::Now();
  return s;
}

MemStore* SharedStore() {
  static MemStore* store = [] {
    auto* st = new MemStore;
    // A memory store's writes cannot fail.
    for (int i = 0; i < 10000; ++i) {
      (void)st->PutSession(BenchSession("sess_" + std::to_string(i)));
    }
    return st;
  }();
  return store;
}

void BM_MemStoreGetSession(benchmark::State& state) {
  MemStore* st = SharedStore();
  int i = state.thread_index() * 1237;
  for (auto _ : state) {
    auto s = st->GetSession("org_bench001", "sess_" + std::to_string(i % 10000));
    benchmark::DoNotOptimize(s);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemStoreGetSession)->Threads(1)->Threads(8)->UseRealTime();

void BM_MemStorePutSession(benchmark::State& state) {
  MemStore* st = SharedStore();
  int i = state.thread_index() * 1237;
  for (auto _ : state) {
    (void)st->PutSession(BenchSession("sess_" + std::to_string(i % 10000)));  // cannot fail
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemStorePutSession)->Threads(1)->Threads(8)->UseRealTime();

void BM_EncodeStoreFile(benchmark::State& state) {
  MemSnapshot snap;
  for (int64_t i = 0; i < state.range(0); ++i) {
    snap.Idempotent[base::OrgKey("org_bench001", "key-" + std::to_string(i))] =
        R"({"id":"sess_1"})";
  }
  for (auto _ : state) benchmark::DoNotOptimize(EncodeStoreFile(snap));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EncodeStoreFile)->RangeMultiplier(4)->Range(1000, 64000)->Complexity();

void BM_FileStoreWriteAfterCappedSessions(benchmark::State& state) {
  char tmpl[] = "/tmp/vellicor-bench-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (made == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string dir = made;
  {
    auto store = OpenFileStore(dir, nullptr);
    if (!store) {
      state.SkipWithError(store.error().c_str());
      return;
    }
    const std::string text(kMaxTextBytes, 'x');
    for (int i = 0; i < 40; ++i) {
      SessionRecord s = BenchSession("sess_big" + std::to_string(i));
      s.Environment = s.Repository = s.Branch = s.TaskID = s.ParentSessionID = text;
      TaskRecord t{"task_big" + std::to_string(i),
                   s.OrgID,
                   s.ID,
                   text,
                   std::string(kMaxTaskDescriptionBytes, 'd'),
                   text,
                   text,
                   text,
                   base::Now()};
      // The API keeps each creation's answer for idempotent replays: about the record again.
      if (!(*store)->PutSession(s) || !(*store)->PutTask(t) ||
          !(*store)->PutIdempotent(s.OrgID, "s" + std::to_string(i),
                                   protocol::Marshal(s.ToJSON())) ||
          !(*store)->PutIdempotent(s.OrgID, "t" + std::to_string(i),
                                   protocol::Marshal(t.ToJSON()))) {
        state.SkipWithError("preload failed");
        return;
      }
    }
    int i = 0;
    for (auto _ : state) {
      SessionRecord small = BenchSession("sess_small" + std::to_string(i++ % 100));
      small.OrgID = "org_other001";
      if (!(*store)->PutSession(small)) state.SkipWithError("write failed");
    }
  }
  state.counters["store_bytes"] =
      static_cast<double>(std::filesystem::file_size(dir + "/store.json"));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileStoreWriteAfterCappedSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vellicor::identity

BENCHMARK_MAIN();
