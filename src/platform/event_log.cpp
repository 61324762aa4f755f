// Event-log notices as RFC 5424 datagrams to the system log socket.
#include "platform/event_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace krel::platform {
namespace {

// RFC 5424 PRINTUSASCII: what app-name and hostname may hold.
bool IsPrintUsAscii(char c) { return c >= 33 && c <= 126; }

bool FitsField(const char* text, size_t limit) {
  const size_t length = std::strlen(text);
  if (length == 0 || length > limit) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!IsPrintUsAscii(text[i])) return false;
  }
  return true;
}

// Facility user (1) times 8 plus the severity of the event type.
int Priority(uint16_t type) {
  constexpr int kUser = 1 << 3;
  switch (type) {
    case kEventLogErrorType: return kUser | 3;    // err
    case kEventLogWarningType: return kUser | 4;  // warning
    default: return kUser | 6;                    // info
  }
}

}  // namespace

bool EventSource::Register(const char* name) {
  Deregister();
  if (name == nullptr || !FitsField(name, sizeof name_ - 1)) return false;
  const char* path = std::getenv(kEventLogSocketVariable);
  if (path == nullptr || path[0] == '\0') path = kDefaultEventLogSocket;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  std::strcpy(name_, name);
  return true;
}

bool EventSource::Report(uint16_t type, uint16_t /*category*/, uint32_t eventId,
                         const char* text) {
  if (fd_ < 0) return false;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc;
  // Room for any year gmtime_r can give, so the stamp is never cut.
  char stamp[96] = "-";
  if (gmtime_r(&now.tv_sec, &utc) != nullptr) {
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long>(now.tv_nsec / 1000));
  }
  char host[256] = "-";
  if (::gethostname(host, sizeof host) != 0 || !FitsField(host, 255)) std::strcpy(host, "-");
  // The callers' texts are at most 1024 bytes; what does not fit is cut.
  char message[1536];
  const int length =
      std::snprintf(message, sizeof message, "<%d>1 %s %s %s %d %u - %s", Priority(type), stamp,
                    host, name_, static_cast<int>(::getpid()), eventId, text ? text : "");
  if (length < 0) return false;
  const size_t size = static_cast<size_t>(length) < sizeof message ? static_cast<size_t>(length)
                                                                   : sizeof message - 1;
  for (;;) {
    if (::send(fd_, message, size, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(size)) {
      return true;
    }
    if (errno != EINTR) return false;
  }
}

void EventSource::Deregister() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  name_[0] = '\0';
}

}  // namespace krel::platform
