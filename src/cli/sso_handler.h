#pragma once

#include <optional>

#include "identity/store.h"
#include "sso/handler.h"

namespace vellicor::cli {

// SsoHandler builds the sign-on routes from the environment: nothing when VELLICOR_OIDC_ISSUER
// is empty; a fatal line when VELLICOR_ORG is empty; otherwise a handler for that organisation
// over store, with the client id, secret and redirect address from VELLICOR_OIDC_CLIENT_ID,
// VELLICOR_OIDC_CLIENT_SECRET and VELLICOR_OIDC_REDIRECT and the console address from
// VELLICOR_CONSOLE_BASE ("/console/" when empty).
std::optional<sso::Handler> SsoHandler(identity::Store* store);

}  // namespace vellicor::cli
