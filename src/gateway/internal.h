#pragma once

// Helpers shared by the gateway's source files; not part of its interface.

#include <exception>
#include <string>
#include <utility>

#include "base/log.h"
#include "identity/error.h"

namespace vellicor::gateway::internal {

inline identity::Error Invalid(std::string why) {
  return identity::NewError(400, "INVALID", "Invalid request", std::move(why), "");
}

inline identity::Error Internal(std::string why) {
  return identity::NewError(500, "INVALID", "Internal error", std::move(why), "");
}

inline identity::Error Forbidden(std::string code, std::string why) {
  return identity::NewError(403, std::move(code), "Forbidden", std::move(why), "");
}

inline identity::Error NotFound(std::string why) {
  return identity::NewError(404, "NOT_FOUND", "Not found", std::move(why), "");
}

// RunHook calls fn and contains anything it throws: the work before a hook stands whatever the
// hook does, so a failure is only logged.
template <class Fn>
void RunHook(const char* name, Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const std::exception& e) {
    base::Logf("gateway: %s hook failed: %s", name, e.what());
  } catch (...) {
    base::Logf("gateway: %s hook failed", name);
  }
}

}  // namespace vellicor::gateway::internal
