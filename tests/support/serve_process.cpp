#include "support/serve_process.h"

#include <cctype>
#include <sstream>

namespace vellicor::testsupport {

namespace {
// Part of serve's start line, written once the server listens and is fully built.
constexpr char kStartLineMark[] = ", console on ";
}  // namespace

EnvChanges VellicorEnv(EnvChanges env) {
  for (const char* name :
       {"VELLICOR_DSN", "VELLICOR_DATA_DIR", "VELLICOR_KEYS", "VELLICOR_BOOTSTRAP_ORG",
        "VELLICOR_BROKER_KEY", "VELLICOR_CONSOLE_BASE", "VELLICOR_OIDC_ISSUER", "VELLICOR_ORG",
        "VELLICOR_OIDC_CLIENT_ID", "VELLICOR_OIDC_CLIENT_SECRET", "VELLICOR_OIDC_REDIRECT",
        "SLACK_WEBHOOK_URL", "VELLICOR_SIEM_URL", "VELLICOR_SIEM_KIND", "VELLICOR_SIEM_TOKEN",
        "VELLICOR_DAEMON_TOKEN", "BROVASK_BIN"}) {
    env.try_emplace(name, std::nullopt);
  }
  return env;
}

std::vector<std::string> StripLogPrefixes(const std::string& log) {
  // "2006/01/02 15:04:05 " with digits where the pattern has them.
  static const std::string kPattern = "0000/00/00 00:00:00 ";
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    bool ok = line.size() >= kPattern.size();
    for (size_t i = 0; ok && i < kPattern.size(); ++i) {
      ok = kPattern[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                              : line[i] == kPattern[i];
    }
    out.push_back(ok ? line.substr(kPattern.size()) : "<no prefix> " + line);
  }
  return out;
}

std::unique_ptr<ServeProcess> ServeProcess::Start(const std::vector<std::string>& args,
                                                  const EnvChanges& env, std::string* why) {
  auto sp = std::make_unique<ServeProcess>();
  // A port picked free can be taken by someone else before the server binds it; try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    sp->port = FreePort();
    std::vector<std::string> argv = {VELLICOR_BINARY, "serve", "-addr",
                                     "127.0.0.1:" + std::to_string(sp->port)};
    argv.insert(argv.end(), args.begin(), args.end());
    sp->child = Child::Start(argv, VellicorEnv(env), VELLICOR_SOURCE_DIR);
    if (!sp->child) {
      *why = "cannot start " VELLICOR_BINARY;
      return nullptr;
    }
    // The listener opens before the first operator is minted and the routes are in place,
    // and the start line follows both: only then is the server ready and its output complete.
    if (sp->child->WaitOutput(kStartLineMark, std::chrono::minutes(2))) return sp;
    if (sp->child->Running()) {
      *why = "serve wrote no start line: " + sp->child->Err();
      return nullptr;
    }
    *why = "serve ended: " + sp->child->Err();
    if (sp->child->Err().find("address already in use") == std::string::npos &&
        sp->child->Err().find("Address already in use") == std::string::npos) {
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace vellicor::testsupport
