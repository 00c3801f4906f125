#pragma once

// FileStore is the memory store plus one JSON file, "store.json", in a data directory. The
// file is read once at open; after every write the whole store is saved: a new temporary file
// "store-<n>.tmp" (mode 0600) in the data directory is written, flushed to disk and renamed
// over "store.json", and the directory is flushed, so the file is always either the previous
// or the new complete store. Reads and touches never touch the file; last-use stamps reach it
// with the next write of any kind.
//
// A write whose save fails fails with "filestore: save after <op> failed: <error>": memory and
// file both stay as they were before it, and the temporary file is removed. Temporary files
// left by a process killed while saving are removed at open. Last-use stamps (Touch*) live in
// memory until the next write saves them, so they cannot fail.
//
// One writer per directory: the store keeps its tables in memory and saves them whole, so a
// second process writing the same directory would replace the first one's records with its own.
// A store opened for writing holds an exclusive advisory lock (flock) on dir/"store.lock" for
// its lifetime; the kernel drops it when the process ends, however it ends, so no stale lock
// outlives a killed server. A store opened read-only takes no lock and never writes.
//
// File form: one canonical JSON object followed by a newline, with the members "creds",
// "operators", "agents", "sessions", "tasks", "idempotent" in that order, each an object whose
// entries are in ascending byte order of their keys (composite keys hold a NUL, written
// \u0000); idempotency bodies are standard base64 text.
//
// Thread safety: as MemStore. Saves are serialised by the store's save lock, held around the
// snapshot and the write, so a newer snapshot always lands after an older one; readers are
// held up only while the snapshot is copied.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "identity/mem_store.h"

namespace vellicor::identity {

class FileStore;

// OpenFileStore creates dir with its missing parents (mode 0700), takes the directory's lock
// (dir/"store.lock", created with mode 0600) and loads dir/"store.json" when it exists, after
// removing temporary files left by an earlier save that never finished; without the file the
// store starts empty and nothing is written until the first change. A directory whose lock
// another open store holds, in this process or another, fails "data directory <dir> is in use
// by another vellicor process" before anything in it changes. A directory that cannot be
// created or locked, a file that cannot be read and content that does not parse (an empty file
// included) fail the open. clock stamps last use on Touch and defaults to the system clock.
base::Result<std::unique_ptr<FileStore>> OpenFileStore(const std::string& dir,
                                                       base::Clock clock = nullptr);

// OpenFileStoreReadOnly loads dir/"store.json" as it is now, beside a writer that may hold the
// directory: it takes no lock and creates, removes and writes nothing (temporary files may be
// a running writer's save in progress). A missing directory or file reads as an empty store;
// a file that cannot be read or does not parse fails the open. Every write of the store it
// returns fails with "filestore: <op>: store is open read-only" and changes nothing.
base::Result<std::unique_ptr<FileStore>> OpenFileStoreReadOnly(const std::string& dir,
                                                               base::Clock clock = nullptr);

// FileStore reads and touches through the memory store it extends; every write is saved first.
class FileStore : public MemStore {
 public:
  ~FileStore() override;
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // Dir returns the data directory.
  const std::string& Dir() const { return dir_; }

  base::Status PutAgent(const AgentRecord& a) override;
  base::Status PutCredential(const Credential& c) override;
  base::Status PutIdempotent(const std::string& org, const std::string& key,
                             const std::string& body) override;
  base::Status PutOperatorToken(const OperatorToken& t) override;
  base::Status PutSession(const SessionRecord& s) override;
  base::Status PutTask(const TaskRecord& t) override;
  // RevokeCredential and RevokeOperatorToken save the store whatever their answer.
  base::Answer<bool> RevokeCredential(const std::string& kid) override;
  base::Answer<bool> RevokeOperatorToken(const std::string& kid) override;

 private:
  friend base::Result<std::unique_ptr<FileStore>> OpenFileStore(const std::string&, base::Clock);
  friend base::Result<std::unique_ptr<FileStore>> OpenFileStoreReadOnly(const std::string&,
                                                                        base::Clock);
  // Restore changes memory without saving; only the open that loaded the file may call it.
  using MemStore::Restore;
  FileStore(std::string dir, base::Clock clock)
      : MemStore(std::move(clock)), dir_(std::move(dir)) {}

  // Commit saves the store with change applied to a copy of it and, once saved, runs apply to
  // make the same change in memory; op names the write in the error.
  template <class Change, class Apply>
  base::Status Commit(const char* op, Change&& change, Apply&& apply);
  // Revoke commits the revocation of the entry kid of the snapshot's table (the member
  // pointer), then revokes it in memory by revoke; it answers whether the entry was there.
  template <class Table, class Apply>
  base::Answer<bool> Revoke(const char* op, Table MemSnapshot::* table, const std::string& kid,
                            Apply&& revoke);

  const std::string dir_;
  int lock_fd_ = -1;     // holds the directory's lock while open for writing; -1: read-only
  base::Mutex save_mu_;  // held around snapshot and save
};

// EncodeStoreFile writes a snapshot in the file form, final newline included.
std::string EncodeStoreFile(const MemSnapshot& snap);
// DecodeStoreFile reads the file form; member names also match without regard to case,
// unknown members are ignored, and a missing or null member is an empty table.
base::Result<MemSnapshot> DecodeStoreFile(std::string_view content);

}  // namespace vellicor::identity
