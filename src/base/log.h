#pragma once

#include <string>
#include <string_view>

namespace vellicor::base {

// Log writes one line to standard error: the local date as YYYY/MM/DD, a blank, the local time
// as HH:MM:SS, a blank and the message. A trailing newline in msg is not doubled. Thread-safe.
void Log(std::string_view msg);

// Logf formats like printf and logs the result.
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Fatal logs msg and exits the process with status 1.
[[noreturn]] void Fatal(std::string_view msg);

// Sprintf formats like printf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vellicor::base
