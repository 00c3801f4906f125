#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellicor::base {
namespace {

std::string Errno(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errno("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = Errno("read", path);
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string dir = ".";
  std::string base = path;
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  // mkostemp creates a new name exclusively (O_CREAT | O_EXCL, mode 0600): an existing file or
  // a symlink planted at the name is never opened, so the temporary file is always the
  // caller's own.
  std::string tmpl = dir + "/." + base + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errno("create temporary file in", dir));
  auto fail = [&](const std::string& err) -> base::Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(err);
  };
  if (::fchmod(fd, mode) != 0) return fail(Errno("chmod", tmpl));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errno("write", tmpl));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(Errno("sync", tmpl));
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return std::unexpected(Errno("close", tmpl));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    std::string err = Errno("rename", path);
    ::unlink(tmpl.c_str());
    return std::unexpected(err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace vellicor::base
