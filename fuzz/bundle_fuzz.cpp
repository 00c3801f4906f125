// The policy bundle parser takes any text without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "policy/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vellicor::policy::Parse(text);
  return 0;
}
