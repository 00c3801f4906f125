#pragma once

#include <string_view>

namespace vellicor::base {

// kVersion is the release of this build, as `vellicor version` prints it after "vellicor v" and
// as the MCP client introduces itself to upstream servers.
inline constexpr std::string_view kVersion = "0.2.1";

}  // namespace vellicor::base
