// Replacing a file whole or not at all.
//
// Contract: an AtomicFile writes the new contents of a file under a
// temporary name of its own in the same folder, and only once every byte is
// written and on the disk (fsync) renames it over the file's name, then
// syncs the folder so that the rename lasts too. Until the rename the
// previous file stays exactly as it was; after any failure, and when the
// object goes away without Commit, the temporary file is removed. So a
// full disk, a failed write or a crash at any moment leaves either the
// previous file or the complete new one under the name, never a part of
// either (a crash before the rename also leaves the temporary file).
//
// The temporary file is created with O_EXCL | O_NOFOLLOW, so nothing
// planted under its name is followed or reused. The rename replaces
// whatever is under the final name; a symbolic link there is replaced
// itself, its target is never written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/shared_access.h"
#include "platform/unique_fd.h"

namespace krel::platform {

// The steps of a replacement, in order; a failure names the one that
// failed.
enum class AtomicFileStep : int32_t {
  kNone = 0,
  // creating the temporary file and giving it its access
  kCreate = 1,
  // one slice of Write
  kWrite = 2,
  // fsync of the temporary file, and its close
  kSync = 3,
  // the rename over the final name
  kRename = 4,
  // fsync of the folder after the rename
  kFolderSync = 5,
};

class AtomicFile {
 public:
  AtomicFile() = default;
  // Removes the temporary file unless Commit renamed it into place.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file for `path` with access.file_mode (and
  // access.group when access.use_group), given explicitly so that the
  // umask does not decide. 0, or the errno of the failure.
  int Create(const char* path, const SharedAccess& access);
  // Appends `size` bytes. 0, or the errno of the failure (ENOSPC on a full
  // disk, EFBIG past the process's file size limit). REQUIRES: Create
  // succeeded and nothing has failed since.
  int Write(const void* data, size_t size);
  // Syncs the temporary file, renames it over the final name and syncs the
  // folder. 0, or the errno of the failure; a failure of the folder's sync
  // comes after the rename, so the new file is in place then, but may not
  // survive a crash of the system.
  int Commit();

  // The step that failed last, kNone when none has.
  AtomicFileStep failed_step() const { return failed_step_; }
  // The temporary file's path while it exists, else empty.
  const std::string& temporary_path() const { return temporary_; }

 private:
  // Records a failure of `step` with `error`, removes the temporary file,
  // and returns `error`.
  int Fail(AtomicFileStep step, int error);

  UniqueFd fd_;
  std::string final_;
  std::string temporary_;
  AtomicFileStep failed_step_ = AtomicFileStep::kNone;
};

}  // namespace krel::platform
