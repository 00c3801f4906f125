// The option parser takes any argument list (NUL-separated in the input) without crashing, and
// the value it keeps for an option is one of the texts it was given or the default.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t nul = in.find('\0', start);
    args.emplace_back(in.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  vellicor::cli::FlagSet fs("fuzz");
  fs.String("addr", "127.0.0.1:8080", "listen address");
  fs.String("dsn", "postgres://u:secret@h/db", "connection", "postgres://u:xxxxx@h/db");
  fs.String("x", "", "");
  auto given = [&](std::string_view text) {
    for (const auto& a : args) {
      if (a.find(text) != std::string::npos) return true;
    }
    return false;
  };
  std::string out;
  if (fs.Parse(args, &out) != vellicor::cli::FlagSet::Status::kOk) {
    // The usage listing shows the masked default, never the password inside it.
    if (out.find("secret") != std::string::npos && !given("secret")) std::abort();
    return 0;
  }
  (void)vellicor::cli::MaskDSNPassword(fs.Get("dsn"));
  const std::string addr = fs.Get("addr");
  if (addr != "127.0.0.1:8080" && !given(addr)) std::abort();
  return 0;
}
