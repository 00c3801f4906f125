#pragma once

#include <cstddef>
#include <string>

#include "base/status.h"

namespace vellicor::base {

// RandomBytes returns n bytes from the operating system's secure random source, or the reason
// it failed.
base::Result<std::string> RandomBytes(size_t n);

// RandomHex returns 2*n lower-case hex digits of n secure random bytes.
base::Result<std::string> RandomHex(size_t n);

}  // namespace vellicor::base
