#include "daemon/daemon.h"

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "cli/flags.h"
#include "cli/main.h"
#include "net/server.h"

namespace vellicor::cli {

namespace {

// The daemon and its server are reached through this pointer and never destroyed: connection
// threads use them until the process ends, and a fatal exit must not run their destructors
// under them.
struct DaemonObjects {
  std::unique_ptr<daemon::Daemon> daemon;
  std::unique_ptr<net::Server> server;
};
DaemonObjects* daemon_objects = nullptr;

}  // namespace

int RunDaemon(const std::vector<std::string>& args) {
  FlagSet fs("daemon");
  fs.String("addr", "127.0.0.1:18901", "loopback listen address");
  fs.String("policy", "", "rendered brovask.policy.toml path");
  // The token is a secret: the usage listing shows only that a default is set.
  const std::string env_token = Env("VELLICOR_DAEMON_TOKEN");
  fs.String("token", env_token, "API token (generated+printed when empty)",
            env_token.empty() ? std::nullopt : std::optional<std::string>("****"));
  if (auto status = ParseOrStatus(fs, args)) return *status;

  const std::string policy = fs.Get("policy");
  if (policy.empty()) base::Fatal("-policy is required (rendered brovask.policy.toml)");
  // Whoever holds the token can run commands through the daemon over plain HTTP, so it never
  // listens beyond this machine.
  const std::string addr = fs.Get("addr");
  if (!daemon::IsLoopbackAddress(addr)) base::Fatal("daemon: -addr must be a loopback address");

  auto bin = daemon::ResolveBrovask();
  if (!bin) base::Fatal("brovask: " + bin.error() + " (no enforcement, no daemon)");

  std::string token = fs.Get("token");
  if (token.empty()) {
    auto generated = daemon::GenerateToken();
    if (!generated) base::Fatal("token: " + generated.error());
    token = std::move(*generated);
    Out("daemon token (printed once, never logged again):\n" + token + "\n");
  }

  auto d = daemon::Daemon::New(*bin, policy, std::move(token));
  if (!d) base::Fatal("daemon: " + d.error());
  daemon_objects = new DaemonObjects();
  DaemonObjects& w = *daemon_objects;
  w.daemon = std::move(*d);

  Out("vellicord on " + addr + " (loopback only)\n");

  net::Server::Options opts;
  opts.max_body = daemon::kMaxBody;
  w.server = std::make_unique<net::Server>(w.daemon->AsHandler(), opts);
  if (auto ok = w.server->Listen(addr); !ok) base::Fatal(ok.error());
  auto served = w.server->Serve();
  base::Fatal(served ? std::string("server stopped") : served.error());
}

}  // namespace vellicor::cli
