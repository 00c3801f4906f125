#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace vellicor::base {

// ReadFile returns the whole content of path.
base::Result<std::string> ReadFile(const std::string& path);

// WriteFileAtomic replaces path with data: it writes a temporary file with the given mode in the
// same directory, flushes it to disk, renames it over path and flushes the directory, so a
// reader sees either the old or the new content and never a partial file.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

}  // namespace vellicor::base
