// Owner of one file descriptor: closes it when it goes out of scope.
//
// Every descriptor the platform layer opens sits in one of these, so that
// no early return can leak it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace krel::platform {

// `fd`, or, when it is one of the standard streams' numbers (0, 1, 2: the
// program had closed that stream), a copy above them with the same
// close-on-exec flag, the original closed. A descriptor kept there would
// receive whatever the program, or the dump, writes to the stream: the
// region's header first. When no number above is free, `fd` itself.
// Leaves errno alone for a negative `fd`, a failed open's result.
inline int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int flags = ::fcntl(fd, F_GETFD);
  const int moved =
      ::fcntl(fd, flags >= 0 && (flags & FD_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
  if (moved < 0) return fd;
  ::close(fd);
  return moved;
}

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd`, moved above the standard streams (AboveStandardStreams).
  explicit UniqueFd(int fd) : fd_(AboveStandardStreams(fd)) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Gives up the descriptor without closing it; -1 when none is held.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // the descriptor, or -1 when none is held
  int fd_ = -1;
};

}  // namespace krel::platform
