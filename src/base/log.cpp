/*
 * Writes timestamped lines to standard error under one process-wide mutex; the printf-style
 * helpers format through VFormat first.
 */
#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace vellicor::base {
namespace {

// A function-local static is initialised once, on first use, even across threads.
std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

std::string VFormat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  // A first pass with no buffer measures the length; it needs a copy because a va_list cannot be
  // read twice.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  // One extra byte for the NUL vsnprintf writes, trimmed below.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

void Log(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // Locked only around the single write, so formatting never waits and lines never interleave.
  std::lock_guard<std::mutex> lock(LogMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = VFormat(fmt, ap);
  va_end(ap);
  Log(msg);
}

void Fatal(std::string_view msg) {
  Log(msg);
  std::exit(1);
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = VFormat(fmt, ap);
  va_end(ap);
  return out;
}

}  // namespace vellicor::base
