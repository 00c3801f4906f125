#include "identity/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "base/org_map.h"
#include "base/random.h"

namespace vellicor::identity {
namespace {

using protocol::Json;

constexpr const char* kFileName = "store.json";
constexpr const char* kLockName = "store.lock";

std::string Errno(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

// MkdirAll creates dir and its missing parents with mode 0700; existing ones keep their mode.
base::Status MkdirAll(const std::string& dir) {
  // An empty name is no directory; taking it as one would put the store at "/store.json".
  if (dir.empty()) {
    errno = ENOENT;
    return std::unexpected(Errno("mkdir", dir));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    errno = ENOTDIR;
    return std::unexpected(Errno("mkdir", dir));
  }
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(Errno("mkdir", part));
    }
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (errno == 0) errno = ENOTDIR;
    return std::unexpected(Errno("mkdir", dir));
  }
  return {};
}

// AppendUnique adds a member known to be new. Object insertion by key searches the members
// one by one, which makes writing a table of n entries cost n^2; the snapshot's keys are unique
// and already in byte order, so they go straight to the end.
void AppendUnique(Json& obj, const std::string& key, Json value) {
  auto& members =
      static_cast<std::vector<std::pair<const std::string, Json>>&>(obj.get_ref<Json::object_t&>());
  members.emplace_back(key, std::move(value));
}

template <class T>
Json Table(const std::map<std::string, T>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) AppendUnique(out, k, v.ToJSON());
  return out;
}

template <class T>
base::Status ReadTable(const Json& root, const char* name, std::map<std::string, T>* out) {
  const Json* t = protocol::Field(root, name);
  if (t == nullptr || t->is_null()) return {};
  if (!t->is_object())
    return std::unexpected(std::string("store file: ") + name + ": not an object");
  for (const auto& [k, v] : t->items()) {
    auto rec = T::FromJSON(v);
    if (!rec) return std::unexpected(std::string("store file: ") + name + ": " + rec.error());
    (*out)[k] = std::move(*rec);
  }
  return {};
}

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("write", path));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// CreateTemp creates a new file "store-<random decimal>.tmp" in dir, exclusively, mode 0600.
base::Result<std::pair<int, std::string>> CreateTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto r = base::RandomBytes(8);
    if (!r) return std::unexpected("create temporary file: " + r.error());
    uint64_t n = 0;
    std::memcpy(&n, r->data(), sizeof n);
    std::string path = dir + "/store-" + std::to_string(n % 10000000000ULL) + ".tmp";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    if (errno != EEXIST) return std::unexpected(Errno("create", path));
  }
  return std::unexpected("create temporary file in " + dir + ": too many name clashes");
}

base::Status Save(const std::string& dir, const MemSnapshot& snap) {
  VELLICOR_TRY(MkdirAll(dir));
  const std::string data = EncodeStoreFile(snap);
  auto tmp = CreateTemp(dir);
  VELLICOR_TRY(tmp);
  auto [fd, path] = *tmp;
  auto fail = [&, fd = fd, path = path](std::string err) -> base::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(std::move(err));
  };
  if (auto r = WriteAll(fd, data, path); !r) return fail(r.error());
  // The umask may have narrowed the creation mode; the file must end up exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail(Errno("chmod", path));
  if (::fsync(fd) != 0) return fail(Errno("sync", path));
  if (::close(fd) != 0) {
    std::string err = Errno("close", path);
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  const std::string target = dir + "/" + kFileName;
  if (::rename(path.c_str(), target.c_str()) != 0) {
    std::string err = Errno("rename", target);
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(Errno("open", dir));
  int rc = ::fsync(dfd);
  std::string err = rc != 0 ? Errno("sync", dir) : "";
  ::close(dfd);
  if (rc != 0) return std::unexpected(err);
  return {};
}

// IsTempName tells the names CreateTemp gives: "store-", decimal digits, ".tmp".
bool IsTempName(std::string_view name) {
  constexpr std::string_view kPrefix = "store-", kSuffix = ".tmp";
  if (name.size() <= kPrefix.size() + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  for (char c : name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// RemoveStaleTemps removes the temporary files a process killed while saving left behind;
// none of them is ever the store, which changes only by the rename over "store.json".
base::Status RemoveStaleTemps(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(Errno("open", dir));
  std::vector<std::string> stale;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (IsTempName(e->d_name)) stale.emplace_back(e->d_name);
  }
  const bool failed = errno != 0;
  std::string err = failed ? Errno("read", dir) : "";
  ::closedir(d);
  if (failed) return std::unexpected(err);
  for (const std::string& name : stale) {
    const std::string path = dir + "/" + name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(Errno("remove", path));
    }
  }
  return {};
}

// LockDir takes the exclusive lock of dir and returns the descriptor that holds it. The lock
// file itself is never removed: a lock on a file that another process might unlink and create
// anew would lock nothing. The descriptor is not inherited by child processes, which would
// otherwise keep the directory locked after the store's process ends.
base::Result<int> LockDir(const std::string& dir) {
  const std::string path = dir + "/" + kLockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Errno("open", path));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return std::unexpected("data directory " + dir + " is in use by another vellicor process");
    }
    errno = err;
    return std::unexpected(Errno("lock", path));
  }
  return fd;
}

// LoadSnapshot reads dir/"store.json"; a missing file is an empty store.
base::Result<MemSnapshot> LoadSnapshot(const std::string& dir) {
  const std::string path = dir + "/" + kFileName;
  errno = 0;
  auto content = base::ReadFile(path);
  if (!content) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return MemSnapshot{};
    return std::unexpected(content.error());
  }
  return DecodeStoreFile(*content);
}

}  // namespace

std::string EncodeStoreFile(const MemSnapshot& snap) {
  Json root = Json::object();
  root["creds"] = Table(snap.Creds);
  root["operators"] = Table(snap.Operators);
  root["agents"] = Table(snap.Agents);
  root["sessions"] = Table(snap.Sessions);
  root["tasks"] = Table(snap.Tasks);
  Json bodies = Json::object();
  for (const auto& [k, v] : snap.Idempotent) AppendUnique(bodies, k, base::Base64Encode(v));
  root["idempotent"] = std::move(bodies);
  std::string out = protocol::Marshal(root);
  out.push_back('\n');
  return out;
}

base::Result<MemSnapshot> DecodeStoreFile(std::string_view content) {
  auto root = protocol::ParseJSON(content);
  VELLICOR_TRY(root);
  MemSnapshot snap;
  if (root->is_null()) return snap;
  if (!root->is_object()) return std::unexpected(std::string("store file: not an object"));
  VELLICOR_TRY(ReadTable(*root, "creds", &snap.Creds));
  VELLICOR_TRY(ReadTable(*root, "operators", &snap.Operators));
  VELLICOR_TRY(ReadTable(*root, "agents", &snap.Agents));
  VELLICOR_TRY(ReadTable(*root, "sessions", &snap.Sessions));
  VELLICOR_TRY(ReadTable(*root, "tasks", &snap.Tasks));
  const Json* bodies = protocol::Field(*root, "idempotent");
  if (bodies != nullptr && !bodies->is_null()) {
    if (!bodies->is_object()) {
      return std::unexpected(std::string("store file: idempotent: not an object"));
    }
    for (const auto& [k, v] : bodies->items()) {
      std::string body;
      if (v.is_string()) {
        auto b = base::Base64Decode(v.get_ref<const std::string&>());
        if (!b) return std::unexpected("store file: idempotent: " + b.error());
        body = std::move(*b);
      } else if (!v.is_null()) {
        return std::unexpected(std::string("store file: idempotent: body is not text"));
      }
      snap.Idempotent[k] = std::move(body);
    }
  }
  return snap;
}

base::Result<std::unique_ptr<FileStore>> OpenFileStore(const std::string& dir, base::Clock clock) {
  VELLICOR_TRY(MkdirAll(dir));
  std::unique_ptr<FileStore> fs(new FileStore(dir, std::move(clock)));
  auto lock = LockDir(dir);
  VELLICOR_TRY(lock);
  fs->lock_fd_ = *lock;
  // Only the lock's holder may clear temporary files: another process's may be a save under way.
  VELLICOR_TRY(RemoveStaleTemps(dir));
  auto snap = LoadSnapshot(dir);
  VELLICOR_TRY(snap);
  fs->Restore(std::move(*snap));
  return fs;
}

base::Result<std::unique_ptr<FileStore>> OpenFileStoreReadOnly(const std::string& dir,
                                                               base::Clock clock) {
  // An empty name is no directory; taking it as one would read "/store.json".
  if (dir.empty()) {
    errno = ENOENT;
    return std::unexpected(Errno("open", dir));
  }
  std::unique_ptr<FileStore> fs(new FileStore(dir, std::move(clock)));
  auto snap = LoadSnapshot(dir);
  VELLICOR_TRY(snap);
  fs->Restore(std::move(*snap));
  return fs;
}

FileStore::~FileStore() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

template <class Change, class Apply>
base::Status FileStore::Commit(const char* op, Change&& change, Apply&& apply) {
  // Only the holder of the directory's lock writes; a store opened read-only holds none.
  if (lock_fd_ < 0) {
    return std::unexpected(std::string("filestore: ") + op + ": store is open read-only");
  }
  base::MutexLock lock(&save_mu_);
  // The change is saved from a copy first and reaches memory only once it is on disk, so a
  // failed save leaves both as they were and no reader ever sees an unsaved record. Writers
  // hold the save lock throughout, so the copy differs from memory by nothing but last-use
  // stamps, which memory keeps.
  MemSnapshot snap = Snapshot();
  change(snap);
  if (auto r = Save(dir_, snap); !r) {
    return std::unexpected(std::string("filestore: save after ") + op + " failed: " + r.error());
  }
  apply();
  return {};
}

// Each write is saved first and then made in memory by the memory store's own write, which
// cannot fail: its result is discarded.
base::Status FileStore::PutAgent(const AgentRecord& a) {
  return Commit(
      "put-agent", [&](MemSnapshot& s) { s.Agents[base::OrgKey(a.OrgID, a.ID)] = a; },
      [&] { (void)MemStore::PutAgent(a); });
}
base::Status FileStore::PutCredential(const Credential& c) {
  return Commit(
      "put-credential", [&](MemSnapshot& s) { s.Creds[c.KeyID] = c; },
      [&] { (void)MemStore::PutCredential(c); });
}
base::Status FileStore::PutIdempotent(const std::string& org, const std::string& key,
                                      const std::string& body) {
  return Commit(
      "put-idempotent", [&](MemSnapshot& s) { s.Idempotent[base::OrgKey(org, key)] = body; },
      [&] { (void)MemStore::PutIdempotent(org, key, body); });
}
base::Status FileStore::PutOperatorToken(const OperatorToken& t) {
  return Commit(
      "put-operator", [&](MemSnapshot& s) { s.Operators[t.KeyID] = t; },
      [&] { (void)MemStore::PutOperatorToken(t); });
}
base::Status FileStore::PutSession(const SessionRecord& r) {
  return Commit(
      "put-session", [&](MemSnapshot& s) { s.Sessions[base::OrgKey(r.OrgID, r.ID)] = r; },
      [&] { (void)MemStore::PutSession(r); });
}
base::Status FileStore::PutTask(const TaskRecord& t) {
  return Commit(
      "put-task", [&](MemSnapshot& s) { s.Tasks[base::OrgKey(t.OrgID, t.ID)] = t; },
      [&] { (void)MemStore::PutTask(t); });
}

template <class Table, class Apply>
base::Answer<bool> FileStore::Revoke(const char* op, Table MemSnapshot::* table,
                                     const std::string& kid, Apply&& revoke) {
  bool found = false;
  VELLICOR_TRY(Commit(
      op,
      [&](MemSnapshot& s) {
        if (auto it = (s.*table).find(kid); it != (s.*table).end()) {
          it->second.Revoked = true;
          found = true;
        }
      },
      revoke));
  return found;
}

base::Answer<bool> FileStore::RevokeCredential(const std::string& kid) {
  return Revoke("revoke-credential", &MemSnapshot::Creds, kid,
                [&] { (void)MemStore::RevokeCredential(kid); });
}
base::Answer<bool> FileStore::RevokeOperatorToken(const std::string& kid) {
  return Revoke("revoke-operator", &MemSnapshot::Operators, kid,
                [&] { (void)MemStore::RevokeOperatorToken(kid); });
}

}  // namespace vellicor::identity
