// Log file appends through open(O_APPEND), one write per line.
//
// O_APPEND makes every write land at the file's end as one piece, so lines
// written this way never tear, even if two writers shared a file. The log
// folder may be open to everyone and the file name is easy to guess (the
// program and its pid), so the file is opened only as a plain regular file
// of this process's user: a link, FIFO or another user's file planted under
// its name loses the line instead of sending it, or a truncation, elsewhere.
#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/regular_file.h"
#include "platform/unique_fd.h"

namespace krel::platform {
namespace {

// The folder gets every permission the umask leaves, so that processes of
// every user may keep their logs in it, and the sticky bit: when the umask
// leaves it open to everyone, nobody may then remove or replace another
// user's log in it; otherwise the bit does nothing. A file is written only
// by the process it is named after, so nobody else may write to it: a log
// that others can write to can be made to say anything. The umask may
// take more away.
constexpr mode_t kFolderMode = 01777;
constexpr mode_t kFileMode = 0644;

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

void CreateFolder(const char* path) { (void)::mkdir(path, kFolderMode); }

bool AppendLine(const char* path, const char* line, size_t size, size_t sizeCap) {
  UniqueFd fd;
  if (OpenRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, kFileMode, &fd) != 0) return false;
  // Only a log of this process's own user: a file another user planted
  // under the name would let that user read the lines and add to them.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (!WriteAll(fd.get(), line, size)) return false;
  const off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
  if (end >= 0 && static_cast<size_t>(end) > sizeCap) {
    // Emptying rather than overwriting from the start: overwriting would
    // leave the tail of an older line after the newest one.
    if (::ftruncate(fd.get(), 0) != 0) return true;
    return WriteAll(fd.get(), line, size);
  }
  return true;
}

}  // namespace krel::platform
