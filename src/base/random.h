#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace vellicor::base {

// RandomBytes returns n bytes from the operating system's secure random source, or the reason
// it failed.
std::expected<std::string, std::string> RandomBytes(size_t n);

// RandomHex returns 2*n lower-case hex digits of n secure random bytes.
std::expected<std::string, std::string> RandomHex(size_t n);

}  // namespace vellicor::base
