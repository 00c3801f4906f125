#include "cli/main.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/quote.h"

namespace vellicor::cli {

constexpr const char* kVersion = "vellicor v0.2.1";

int Main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "serve";
  if (cmd == "version") {
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (cmd == "help" || cmd.starts_with("-")) cmd = "serve";
  if (cmd == "serve" || cmd == "verify" || cmd == "export" || cmd == "daemon" ||
      cmd == "bootstrap" || cmd == "keygen") {
    base::Log(std::string(cmd) + ": not available in this build");
    return 1;
  }
  base::Log("unknown subcommand " + base::Quote(cmd) +
            " (serve, verify, export, daemon, bootstrap, keygen, version)");
  return 2;
}

}  // namespace vellicor::cli
