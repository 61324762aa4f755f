// Abstract-namespace datagram sockets for descriptor-mode wake-ups.
#include "platform/event/wake_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/unique_fd.h"
#include "platform/win_errors.h"

namespace krel::platform {
namespace {

std::atomic<uint64_t> g_send_calls{0};

// Fills `addr` with the abstract name; false when it does not fit.
bool MakeAddress(const std::string& name, sockaddr_un* addr, socklen_t* length) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (name.empty() || name.size() > sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return true;
}

}  // namespace

std::string WakeSocketName(const std::string& prefix, uint32_t handle) {
  std::string name(1, '\0');
  name += prefix;
  name += "KRELIUM_SUBSCRIPTION.";
  name += std::to_string(handle);
  return name;
}

WakeSocket::~WakeSocket() { Close(); }

WakeSocket::WakeSocket(WakeSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WakeSocket& WakeSocket::operator=(WakeSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int32_t WakeSocket::Bind(const std::string& name) {
  Close();
  sockaddr_un addr;
  socklen_t length = 0;
  if (!MakeAddress(name, &addr, &length)) return kErrorInvalidParameter;
  int fd = AboveStandardStreams(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd < 0) return WinErrorFromErrno(errno);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    // EADDRINUSE has no entry of its own: it is a name that exists.
    const int32_t code = errno == EADDRINUSE ? kErrorAlreadyExists : WinErrorFromErrno(errno);
    ::close(fd);
    return code;
  }
  fd_ = fd;
  return 0;
}

uint32_t WakeSocket::Drain() const {
  uint32_t from_signallers = 0;
  if (fd_ < 0) return from_signallers;
  // One recvmmsg takes up to kBatch queued bytes in one system call; only a
  // full batch can have left more behind. A loop of recv would need a
  // second call every time just to learn that the queue is empty.
  constexpr unsigned kBatch = 16;
  char bytes[kBatch];
  iovec pieces[kBatch];
  mmsghdr messages[kBatch];
  for (unsigned i = 0; i < kBatch; ++i) {
    pieces[i] = iovec{&bytes[i], 1};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int got = recvmmsg(fd_, messages, kBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < got; ++i) {
      if (messages[i].msg_len == 1 && bytes[i] == kSignallerWakeByte) ++from_signallers;
    }
    if (got == static_cast<int>(kBatch)) continue;
    if (got < 0 && errno == EINTR) continue;
    return from_signallers;  // fewer than a batch, or EAGAIN: empty
  }
}

void WakeSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

WakeSender::WakeSender() {
  fd_ = AboveStandardStreams(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd_ < 0) open_error_ = WinErrorFromErrno(errno);
}

WakeSender::~WakeSender() {
  if (fd_ >= 0) ::close(fd_);
}

int32_t WakeSender::SendWakeByte(const std::string& name, char byte) {
  if (fd_ < 0) return open_error_;
  sockaddr_un addr;
  socklen_t length = 0;
  if (!MakeAddress(name, &addr, &length)) return kErrorInvalidParameter;
  g_send_calls.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    if (sendto(fd_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
               length) == 1) {
      return 0;
    }
    switch (errno) {
      case EINTR: continue;
      case EAGAIN: return 0;  // queue full: the owner has bytes to read already
      case ECONNREFUSED: return kErrorFileNotFound;  // nobody bound: the owner left
      default: return WinErrorFromErrno(errno);
    }
  }
}

uint64_t WakeSender::SendCallCount() { return g_send_calls.load(std::memory_order_relaxed); }

}  // namespace krel::platform
