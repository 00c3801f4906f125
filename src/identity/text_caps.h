#pragma once

// Caps on the free text that stored records keep from requests: agents' implementation, model
// and machine; sessions' environment, repository and branch; tasks' texts; server and tool
// names and descriptions; key names; decision comments. Every text is written whole into the
// stores and the console's pages, so one oversized record would slow every write of a file
// store and every page that lists it.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vellicor::identity {

// kMaxTextBytes caps each stored free-text field.
inline constexpr size_t kMaxTextBytes = 4096;
// kMaxTaskDescriptionBytes caps a task's description, the one field meant for longer text.
inline constexpr size_t kMaxTaskDescriptionBytes = 65536;

// TooLongWhy is the reason given for a text longer than its cap, naming the field as the
// request names it: "<field> is too long (at most <max> bytes).".
inline std::string TooLongWhy(std::string_view field, size_t max) {
  return std::string(field) + " is too long (at most " + std::to_string(max) + " bytes).";
}

// TextField is one text of a request, its name as the request gives it and its cap.
struct TextField {
  std::string_view name;
  std::string_view value;
  size_t max = kMaxTextBytes;
};

// CheckTextCaps refuses the first field longer than its cap: 400 INVALID with TooLongWhy.
// A text exactly at its cap passes.
inline base::ErrorOr<void> CheckTextCaps(std::initializer_list<TextField> fields) {
  for (const TextField& f : fields) {
    if (f.value.size() > f.max) return std::unexpected(base::Invalid(TooLongWhy(f.name, f.max)));
  }
  return {};
}

}  // namespace vellicor::identity
