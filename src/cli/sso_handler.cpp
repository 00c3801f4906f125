/*
 * Builds the single-organisation OIDC sign-on handler from environment variables, or returns
 * nothing when no issuer is set, so serve mounts the sign-on routes only when they are configured.
 */
#include "cli/sso_handler.h"

#include "base/log.h"
#include "base/time.h"
#include "cli/main.h"

namespace vellicor::cli {

std::optional<sso::Handler> SsoHandler(identity::Store* store) {
  const std::string issuer = Env("VELLICOR_OIDC_ISSUER");
  if (issuer.empty()) return std::nullopt;
  const std::string org = Env("VELLICOR_ORG");
  // An issuer with no organisation ends the process here, before any client is built.
  if (org.empty())
    base::Fatal("VELLICOR_ORG is required with VELLICOR_OIDC_ISSUER (single-org v0)");

  sso::Config cfg;
  cfg.Issuer = issuer;
  cfg.ClientID = Env("VELLICOR_OIDC_CLIENT_ID");
  cfg.ClientSecret = Env("VELLICOR_OIDC_CLIENT_SECRET");
  cfg.RedirectURL = Env("VELLICOR_OIDC_REDIRECT");

  sso::Handler h;
  h.Client = sso::Client::New(std::move(cfg), base::SystemClock());
  h.Store = store;
  h.OrgID = org;
  h.ConsoleBase = Env("VELLICOR_CONSOLE_BASE");
  if (h.ConsoleBase.empty()) h.ConsoleBase = sso::kDefaultConsoleBase;
  return h;
}

}  // namespace vellicor::cli
