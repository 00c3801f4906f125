// A stand-in for one of the sibling command-line tools that `vellicor verify` probes. It is
// built once per tool name (SIBLING_NAME) and answers only `--version`. The variable
// <NAME>_STANDIN (the name in upper case) picks how it behaves, so a test can make one tool
// misbehave while the others answer:
//   unset    the version line on standard output (with white space around it) and a line of
//            noise on standard error; exit 0
//   silent   prints nothing; exit 0
//   fail     prints a line; exit 3
//   signal   ends itself with SIGTERM
//   hang     starts a child process and both wait for ever; when STANDIN_PIDS names a file,
//            the pids of both are written there, one a line, before waiting
// Any other arguments: a usage line on standard error, exit 2.

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Mode() {
  std::string var = SIBLING_NAME;
  for (char& c : var) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* v = std::getenv((var + "_STANDIN").c_str());
  return v == nullptr ? std::string() : std::string(v);
}

[[noreturn]] void Hang() {
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  if (const char* file = std::getenv("STANDIN_PIDS"); file != nullptr && child > 0) {
    if (std::FILE* f = std::fopen(file, "w")) {
      std::fprintf(f, "%d\n%d\n", static_cast<int>(::getpid()), static_cast<int>(child));
      std::fclose(f);
    }
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) {
    std::fprintf(stderr, "usage: %s --version\n", SIBLING_NAME);
    return 2;
  }
  const std::string mode = Mode();
  if (mode == "silent") return 0;
  if (mode == "fail") {
    std::printf("%s: broken install\n", SIBLING_NAME);
    return 3;
  }
  if (mode == "signal") {
    std::fflush(stdout);
    ::raise(SIGTERM);
    return 0;
  }
  if (mode == "hang") Hang();
  std::printf("\n  %s 1.4.2 (stand-in)  \n\n", SIBLING_NAME);
  std::fprintf(stderr, "%s: stand-in noise on standard error\n", SIBLING_NAME);
  return 0;
}
