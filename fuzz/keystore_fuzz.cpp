// The keystore reader takes any file content without crashing; a refusal never quotes the
// content (key material must not reach a log line).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/quotes.h"
#include "provenance/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      vellicor::fuzz::ScratchDir() + "/keys-" + std::to_string(getpid()) + ".json";
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!vellicor::fuzz::WriteFile(path, text)) return 0;
  auto store = vellicor::provenance::Store::Open(path);
  if (!store) {
    vellicor::fuzz::CheckNoQuote(store.error(), text);
    return 0;
  }
  (void)(*store)->Sign(std::string(64, '0'));
  (void)(*store)->SigningPair();
  return 0;
}
