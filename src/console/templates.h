#pragma once

#include <string_view>
#include <vector>

namespace vellicor::console::internal {

// EmbeddedTemplate is one template file of the console, carried inside the executable.
struct EmbeddedTemplate {
  std::string_view name;  // file name without extension ("layout")
  std::string_view text;
};

// kTemplates lists the console's template files (generated at build time from templates/).
extern const std::vector<EmbeddedTemplate> kTemplates;

}  // namespace vellicor::console::internal
