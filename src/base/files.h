#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vellicor::base {

// ReadFile returns the whole content of path.
std::expected<std::string, std::string> ReadFile(const std::string& path);

// WriteFileAtomic replaces path with data: it writes a temporary file with the given mode in the
// same directory, flushes it to disk, renames it over path and flushes the directory, so a
// reader sees either the old or the new content and never a partial file.
std::expected<void, std::string> WriteFileAtomic(const std::string& path, std::string_view data,
                                                 unsigned mode);

}  // namespace vellicor::base
