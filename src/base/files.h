#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace vellicor::base {

// ReadFile returns the whole content of path.
base::Result<std::string> ReadFile(const std::string& path);

// WriteTempFile writes data to a new temporary file beside path (".<name>.tmp-XXXXXX" in the
// same directory, created exclusively, owned by the caller, then given mode) and flushes it to
// disk; it returns the temporary file's name, for the caller to rename over path. A failure
// leaves no temporary file.
base::Result<std::string> WriteTempFile(const std::string& path, std::string_view data,
                                        unsigned mode);

// SyncParentDir flushes the directory holding path, so a rename in it survives a crash. A
// failure is ignored: the rename itself has happened.
void SyncParentDir(const std::string& path);

// WriteFileAtomic replaces path with data: it writes a new temporary file in the same directory
// (created exclusively, owned by the caller, then given mode), flushes it to disk, renames it
// over path and flushes the directory, so a reader sees either the old or the new content and
// never a partial file. Whatever stood at path is replaced, not written into: a symlink there
// is replaced by the file (its target is untouched), and another user's file gives way to one
// of the caller's with the given mode. A failure leaves path as it was and no temporary file.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

}  // namespace vellicor::base
