/*
 * Catches event-log datagrams on a Unix socket and splits them into fields: Take empties the
 * socket's queue without waiting, and ParseNotice works on one of the strings it returns.
 */
#include "support/notice_sink.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/event_log.h"

namespace krel::test {

NoticeSink::NoticeSink(const std::string& folder)
    : path_(folder + "/eventlog.sock"),
      env_(platform::kEventLogSocketVariable, path_.c_str()) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

NoticeSink::~NoticeSink() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::vector<std::string> NoticeSink::Take() {
  std::vector<std::string> got;
  char buffer[4096];
  for (;;) {
    // Each recv takes one datagram, of which at most 4096 bytes are kept. With MSG_DONTWAIT an
    // empty queue fails at once, which ends the loop.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) break;
    got.emplace_back(buffer, static_cast<size_t>(n));
  }
  return got;
}

Notice ParseNotice(const std::string& datagram) {
  Notice n;
  std::string* fields[] = {&n.priority_version, &n.timestamp, &n.host, &n.app,
                           &n.procid,           &n.msgid,     &n.data};
  size_t start = 0;
  // Only the first seven spaces split: "<14>1 T h app 42 ID - two words" gives data "-" and text
  // "two words".
  for (std::string* field : fields) {
    const size_t space = datagram.find(' ', start);
    if (space == std::string::npos) return Notice{};
    *field = datagram.substr(start, space - start);
    start = space + 1;
  }
  n.text = datagram.substr(start);
  return n;
}

}  // namespace krel::test
