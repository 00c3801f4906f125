// A loopback stand-in for the outside enforcement tool "brovask", for tests of the daemon.
//
//   brovask version                                  prints "brovask-standin 1.0.0" (and a
//                                                    line on standard error)
//   brovask exec --policy P -- argv...               exits 2 when P denies argv[0] (by its
//                                                    full text or its last path element),
//                                                    else replaces itself with argv
//   brovask check --policy P -- tool args_json       exits 2 when P denies tool, else 0
//
// Policy form: one rule per line, "deny NAME"; blank lines and lines starting with "#" are
// skipped. An unreadable policy or any other line exits 1; a wrong argument shape exits 64.
//
// When BROVASK_STANDIN_LOG names a file, every run first appends one line to it: the
// arguments after the program name joined by tabs (tab, line feed and backslash escaped as
// \t, \n and \\), so tests can see exactly which arguments arrived, empty ones included.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

void LogArgs(const std::vector<std::string>& args) {
  const char* path = std::getenv("BROVASK_STANDIN_LOG");
  if (path == nullptr || *path == '\0') return;
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += '\t';
    for (char c : args[i]) {
      if (c == '\t') {
        line += "\\t";
      } else if (c == '\n') {
        line += "\\n";
      } else if (c == '\\') {
        line += "\\\\";
      } else {
        line += c;
      }
    }
  }
  line += '\n';
  // One write with O_APPEND keeps lines of concurrent runs whole.
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Denied reads the policy file; 1 (with a message) when it cannot be read or parsed.
int ReadPolicy(const std::string& path, std::set<std::string>* denied) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "brovask: policy %s: cannot read\n", path.c_str());
    return 1;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("deny ", 0) == 0 && line.size() > 5) {
      denied->insert(line.substr(5));
      continue;
    }
    std::fprintf(stderr, "brovask: policy %s: bad line: %s\n", path.c_str(), line.c_str());
    return 1;
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: brovask version | exec --policy P -- argv... | "
               "check --policy P -- tool args_json\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  LogArgs(args);
  if (args.size() == 1 && args[0] == "version") {
    std::printf("brovask-standin 1.0.0\n");
    std::fprintf(stderr, "stand-in diagnostics on standard error\n");
    return 0;
  }
  if (args.size() < 5 || args[1] != "--policy" || args[3] != "--") return Usage();
  std::set<std::string> denied;
  if (int rc = ReadPolicy(args[2], &denied); rc != 0) return rc;

  if (args[0] == "check") {
    if (args.size() != 6) return Usage();
    const bool deny = denied.count(args[4]) > 0;
    std::printf("%s %s %s\n", deny ? "deny" : "allow", args[4].c_str(), args[5].c_str());
    return deny ? 2 : 0;
  }
  if (args[0] == "exec") {
    const std::string& cmd = args[4];
    const size_t slash = cmd.rfind('/');
    const std::string base = slash == std::string::npos ? cmd : cmd.substr(slash + 1);
    if (denied.count(cmd) > 0 || denied.count(base) > 0) {
      std::printf("denied: %s\n", cmd.c_str());
      return 2;
    }
    std::fflush(stdout);
    std::vector<char*> child;
    for (size_t i = 4; i < args.size(); ++i) child.push_back(args[i].data());
    child.push_back(nullptr);
    ::execvp(child[0], child.data());
    std::fprintf(stderr, "brovask: exec %s: %s\n", cmd.c_str(), std::strerror(errno));
    return 127;
  }
  return Usage();
}
