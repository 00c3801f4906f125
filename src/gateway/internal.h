#pragma once

// Helpers shared by the gateway's source files; not part of its interface.

#include <exception>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/status.h"

namespace vellicor::gateway::internal {

using base::Forbidden;
using base::Internal;
using base::Invalid;
using base::NotFound;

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
