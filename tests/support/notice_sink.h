// Event-log notices caught on a socket of the test's own.
//
// A NoticeSink binds a datagram socket in a test's folder and points
// $KREL_EVENTLOG_SOCKET at it for its lifetime, so the notices the library
// writes (and those of child processes started meanwhile) arrive there.
#pragma once

#include <string>
#include <vector>

#include "support/test_env.h"

namespace krel::test {

class NoticeSink {
 public:
  explicit NoticeSink(const std::string& folder);
  ~NoticeSink();
  NoticeSink(const NoticeSink&) = delete;
  NoticeSink& operator=(const NoticeSink&) = delete;

  bool bound() const { return bound_; }
  // Every datagram received so far.
  std::vector<std::string> Take();

 private:
  std::string path_;
  ScopedEnv env_;
  int fd_ = -1;
  bool bound_ = false;
};

// The fields of an RFC 5424 message with nil structured data.
struct Notice {
  std::string priority_version, timestamp, host, app, procid, msgid, data, text;
};

// Splits one datagram into its fields; all empty when it is not such a
// message.
Notice ParseNotice(const std::string& datagram);

}  // namespace krel::test
