/*
 * Reads whole files, and replaces a file by writing a temporary sibling, flushing it and renaming
 * it over the target. WriteFileAtomic chains WriteTempFile, rename and SyncParentDir. The
 * temporary file sits in the target's own directory because rename replaces a name atomically only
 * within one filesystem. Each failure path unlinks the temporary file it created, and error texts
 * carry the operation, the path and the system's text for errno.
 */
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

// DirOf returns the directory holding path ("." for a bare name).
std::string DirOf(const std::string& path) {
  // "/etc" has its slash at 0 and yields "/"; "a/b" yields "a".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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
      // The text is built before close, which could change errno.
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

base::Result<std::string> WriteTempFile(const std::string& path, std::string_view data,
                                        unsigned mode) {
  const std::string dir = DirOf(path);
  const size_t slash = path.rfind('/');
  // For "/var/x/cfg.json" the template is "/var/x/.cfg.json.tmp-XXXXXX"; mkostemp rewrites the six
  // X's in place, so tmpl then holds the real name.
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // mkostemp creates a new name exclusively (O_CREAT | O_EXCL, mode 0600): an existing file or
  // a symlink planted at the name is never opened, so the temporary file is always the
  // caller's own.
  std::string tmpl = dir + "/." + base + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errno("create temporary file in", dir));
  auto fail = [&](const std::string& err) -> base::Result<std::string> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(err);
  };
  // fchmod is not reduced by the umask, so the file ends with exactly mode.
  if (::fchmod(fd, mode) != 0) return fail(Errno("chmod", tmpl));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // no progress: never loop on it
    if (n <= 0) return fail(Errno("write", tmpl));
    off += static_cast<size_t>(n);
  }
  // Flushing before rename ensures the new name never points at data not yet on disk.
  if (::fsync(fd) != 0) return fail(Errno("sync", tmpl));
  // close can report a deferred write error, so the file is discarded then too.
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return std::unexpected(Errno("close", tmpl));
  }
  return tmpl;
}

void SyncParentDir(const std::string& path) {
  const int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

base::Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  auto tmp = WriteTempFile(path, data, mode);
  if (!tmp) return std::unexpected(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    std::string err = Errno("rename", path);
    ::unlink(tmp->c_str());
    return std::unexpected(err);
  }
  // Runs only after a successful rename.
  SyncParentDir(path);
  return {};
}

}  // namespace vellicor::base
