// Reading a small regular file whole, without ever blocking on a FIFO.
#include "platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace krel::platform {

int ReadWholeFile(const char* path, size_t max_bytes, std::string* bytes) {
  // Looked at before it is opened: opening a device is itself an act (a
  // terminal becomes the controlling terminal of a session that has none,
  // a tape rewinds, a watchdog starts).
  struct stat named;
  if (::stat(path, &named) != 0) return errno;
  if (!S_ISREG(named.st_mode)) return kNotARegularFile;
  // Should the name be replaced in between, O_NOCTTY and O_NONBLOCK keep
  // the open harmless, and the check after it refuses what was opened.
  UniqueFd fd;
  for (;;) {
    fd = UniqueFd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.valid() || errno != EINTR) break;
  }
  if (!fd.valid()) return errno;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
    return kNotARegularFile;
  }
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) return kFileTooLarge;

  // Read to the end rather than trusting st_size: a file that grows
  // meanwhile is still held to the limit.
  bytes->clear();
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    if (bytes->size() + static_cast<size_t>(got) > max_bytes) return kFileTooLarge;
    bytes->append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace krel::platform
