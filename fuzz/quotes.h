#pragma once

// Helpers shared by the fuzz targets.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vellicor::fuzz {

// ScratchDir is a directory for files the targets write: /dev/shm when there is one (no disk
// flushes), else $TMPDIR or /tmp.
inline std::string ScratchDir() {
  if (FILE* probe = std::fopen("/dev/shm/.vellicor-fuzz", "w")) {
    std::fclose(probe);
    return "/dev/shm";
  }
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

// WriteFile replaces path's content with data (mode 0600 for a new file); false on failure.
inline bool WriteFile(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

// CheckNoQuote aborts when an error text holds a run of 32 or more bytes of the input without
// a blank: key material and stored hashes are such runs, and reading errors must give
// positions, never the content. (Runs with blanks are left out: the fuzzer learns the fixed
// texts of the errors and copies them into its inputs.)
inline void CheckNoQuote(std::string_view error, std::string_view input) {
  constexpr size_t kRun = 32;
  if (input.size() < kRun || error.size() < kRun) return;
  for (size_t i = 0; i + kRun <= error.size(); ++i) {
    std::string_view window = error.substr(i, kRun);
    if (window.find(' ') != std::string_view::npos) continue;
    if (input.find(window) != std::string_view::npos) {
      std::fprintf(stderr, "error quotes the input: %.*s\n", static_cast<int>(error.size()),
                   error.data());
      std::abort();
    }
  }
}

}  // namespace vellicor::fuzz
