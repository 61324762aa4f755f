// Log file appends through open(O_APPEND), one write per line.
//
// O_APPEND makes every write land at the file's end as one piece, so lines
// written this way never tear, even if two writers shared a file.
#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace krel::platform {
namespace {

// Folders and files get every permission the umask leaves, as the files
// that the C runtime's fopen creates do.
constexpr mode_t kFolderMode = 0777;
constexpr mode_t kFileMode = 0666;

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
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode));
  if (!fd.valid()) return false;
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
