// Read, write, read again: the second reading is the same value and writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/json.h"

namespace {

// Prints both written forms and aborts, so the fuzzer keeps the input as a crash.
[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\nfirst:  %s\nsecond: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vellicor::protocol::Marshal;
  using vellicor::protocol::ParseJSON;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = ParseJSON(text);
  if (!first) return 0;
  const std::string once = Marshal(*first);
  auto second = ParseJSON(once);
  // The first written form must itself be readable; the message carries the reader's error and the
  // form that failed.
  if (!second) Fail(("written form does not read back: " + second.error()).c_str(), once, "");
  const std::string twice = Marshal(*second);
  if (once != twice) Fail("written forms differ", once, twice);
  // Equal bytes alone are not enough: the value read back must also equal the value first read.
  if (*first != *second) Fail("values differ", once, twice);
  return 0;
}
