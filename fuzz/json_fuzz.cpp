// The JSON reader takes any bytes without crashing, and what it accepts the canonical writer
// can write.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = vellicor::protocol::ParseJSON(text);
  if (v) (void)vellicor::protocol::Marshal(*v);
  return 0;
}
