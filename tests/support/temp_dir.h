#pragma once

// TempDir is a fresh directory under /tmp for one test, removed with everything in it when the
// object goes away.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vellicor::testsupport {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vellicor-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // operator/ names an entry of the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vellicor::testsupport
