// Prints how many bcrypt cost-10 verifications per second libxcrypt achieves on every core
// together: the ceiling for requests that each verify one secret.
//
// Usage: bcrypt_rate [seconds]

#include <crypt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  // Defaults to 5 seconds; std::atof yields 0 for text that is not a number.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A "$2a$" salt at cost 10; the null random source leaves libxcrypt to draw its own bytes.
  if (crypt_gensalt_rn("$2a$", 10, nullptr, 0, salt, sizeof salt) == nullptr) {
    std::fprintf(stderr, "crypt_gensalt_rn failed\n");
    return 1;
  }
  const char* secret = "sto_0123456789ab_0123456789abcdef0123456789abcdef0123456789abcdef";
  crypt_data ref{};
  const char* h = crypt_rn(secret, salt, &ref, sizeof ref);
  // A result beginning with '*' is crypt's failure marker.
  if (h == nullptr || h[0] == '*') {
    std::fprintf(stderr, "crypt_rn failed\n");
    return 1;
  }
  const std::string hash = h;

  // One worker per hardware thread. If hardware_concurrency returns 0, no thread starts and the
  // program prints 0.0.
  const unsigned n = std::thread::hardware_concurrency();
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      crypt_data d{};
      while (!stop.load(std::memory_order_relaxed)) {
        const char* out = crypt_rn(secret, hash.c_str(), &d, sizeof d);
        // Aborting on a mismatch means the count includes only correct verifications.
        if (out == nullptr || hash != out) std::abort();
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The rate is completions divided by elapsed time: 400 in 5.0 s prints 80.0. Elapsed includes
  // the join, which waits for hashes still in progress.
  std::printf("%.1f\n", static_cast<double>(done.load()) / elapsed);
  return 0;
}
