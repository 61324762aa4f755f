// Opening plain regular files only, whatever was planted under their names.
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace krel::platform {

int OpenRegularFile(const char* path, int flags, mode_t mode, UniqueFd* fd) {
  UniqueFd opened;
  for (;;) {
    opened = UniqueFd(::open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
    if (opened.valid() || errno != EINTR) break;
  }
  if (!opened.valid()) {
    // ELOOP is what O_NOFOLLOW gives for a symbolic link; a FIFO without a
    // reader, opened for writing without blocking, gives ENXIO.
    if (errno == ELOOP || errno == ENXIO || errno == EISDIR) return kNotRegularFile;
    return errno;
  }
  struct stat st;
  if (::fstat(opened.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return kNotRegularFile;
  // Non-blocking means nothing for a regular file, but the flag would be
  // inherited by whatever the descriptor is used for later.
  const int status = ::fcntl(opened.get(), F_GETFL);
  if (status < 0 || ::fcntl(opened.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return errno;
  *fd = std::move(opened);
  return 0;
}

}  // namespace krel::platform
