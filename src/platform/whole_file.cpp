// Reading a small regular file whole, without ever blocking on a FIFO.
#include "platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace krel::platform {

int ReadWholeFile(const char* path, size_t max_bytes, std::string* bytes) {
  UniqueFd fd;
  for (;;) {
    fd = UniqueFd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.valid() || errno != EINTR) break;
  }
  if (!fd.valid()) return errno;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return kNotARegularFile;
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
