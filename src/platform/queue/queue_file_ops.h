// Small file operations shared by the two halves of the queue store
// (queue_store_open.cpp: opening, removal; queue_store.cpp: the operations).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace krel::platform::queue_files {

// Bytes of the control file that carry the open-file-description locks:
// presence and opening (see queue_store.h), and the writer and reader roles
// (see queue_control.h).
inline constexpr off_t kPresenceByte = 0;
inline constexpr off_t kOpeningByte = 1;
inline constexpr off_t kWriterRoleByte = 2;
inline constexpr off_t kReaderRoleByte = 3;

// Sets (F_WRLCK, F_RDLCK) or drops (F_UNLCK) the lock on one byte. 0, or
// the errno of the failure (EAGAIN when another holds a conflicting lock).
inline int LockByte(int fd, short type, off_t byte, bool wait) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return 0;
    if (errno == EINTR) continue;
    return errno;
  }
}

// The size of an open file, or -1.
inline int64_t FileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

// Whether `path` names (without following a link) the file open as `fd`.
inline bool NamesFile(const std::string& path, int fd) {
  struct stat named, open;
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace krel::platform::queue_files
