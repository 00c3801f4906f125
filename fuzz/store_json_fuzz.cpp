// The file store reads any store.json without crashing; a refusal never quotes the content
// (stored hashes must not reach a log line).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/quotes.h"
#include "identity/file_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir =
      vellicor::fuzz::ScratchDir() + "/store-" + std::to_string(getpid());
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!vellicor::fuzz::WriteFile(dir + "/store.json", text)) {
    (void)vellicor::identity::OpenFileStore(dir);  // creates the directory
    if (!vellicor::fuzz::WriteFile(dir + "/store.json", text)) return 0;
  }
  auto store = vellicor::identity::OpenFileStore(dir);
  if (!store) {
    vellicor::fuzz::CheckNoQuote(store.error(), text);
    return 0;
  }
  (void)(*store)->ListAgents("org_acme000001");
  return 0;
}
