// The transports the end-to-end latency benchmark sets beside the library:
// a Unix-domain datagram socket per subscriber (the server sends each
// change to each interested subscriber) and, when libzmq was found,
// ZeroMQ PUB/SUB over ipc:// (one message per change, each subscriber
// subscribed to the prefix of each pair it holds). Each is a thin owner of
// its descriptor or socket; the benchmark does the timing.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#ifdef KREL_HAVE_ZMQ
#include <zmq.h>
#endif

#include "bench_procs.h"

namespace krel::bench::latency {

// A change on the wire: the pair and the change's number. Number 0 ends
// the run; hello messages (ZeroMQ only) have kind 'H'.
struct WireChange {
  char kind;  // 'D' change, 'H' hello
  int32_t record;
  int32_t field;
  uint32_t number;
} __attribute__((packed));
// The topic a subscriber filters by: the kind and the pair.
constexpr size_t kTopicBytes = 9;

// An abstract-namespace address (nothing left in the file system), named
// after the top process and the subscriber.
inline sockaddr_un DatagramAddress(const std::string& name, socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 2));
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                   std::min(name.size(), sizeof address.sun_path - 2));
  return address;
}

inline std::string DatagramName(const std::string& run_tag, int subscriber) {
  return "krel-e2e." + run_tag + "." + std::to_string(subscriber);
}

// A subscriber's bound datagram socket; receives time out after a second
// so that a lost end never hangs the run.
class DatagramReceiver {
 public:
  DatagramReceiver(const std::string& run_tag, int subscriber) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Fail("socket", std::strerror(errno));
    socklen_t length = 0;
    const sockaddr_un address = DatagramAddress(DatagramName(run_tag, subscriber), &length);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      Fail("bind", std::strerror(errno));
    }
    timeval limit{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~DatagramReceiver() { close(fd_); }
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;

  // False on a time-out or a short message.
  bool Receive(WireChange* change) {
    return recv(fd_, change, sizeof *change, 0) == static_cast<ssize_t>(sizeof *change);
  }

 private:
  int fd_ = -1;
};

// The server's one unbound socket and every subscriber's address. A send
// blocks while the receiver's queue is full, so nothing is dropped.
class DatagramSender {
 public:
  DatagramSender(const std::string& run_tag, int subscribers) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Fail("socket", std::strerror(errno));
    for (int k = 0; k < subscribers; ++k) {
      socklen_t length = 0;
      addresses_[k] = DatagramAddress(DatagramName(run_tag, k), &length);
      lengths_[k] = length;
    }
  }
  ~DatagramSender() { close(fd_); }
  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;

  void Send(int subscriber, const WireChange& change) {
    if (sendto(fd_, &change, sizeof change, 0,
               reinterpret_cast<const sockaddr*>(&addresses_[subscriber]),
               lengths_[subscriber]) != static_cast<ssize_t>(sizeof change)) {
      Fail("sendto", std::strerror(errno));
    }
  }

 private:
  int fd_ = -1;
  sockaddr_un addresses_[64];
  socklen_t lengths_[64];
};

#ifdef KREL_HAVE_ZMQ
// One ZeroMQ context and socket; both high-water marks 0, so that neither
// the topics sent upstream nor the changes are dropped.
class ZmqSocket {
 public:
  explicit ZmqSocket(int type) {
    context_ = zmq_ctx_new();
    socket_ = zmq_socket(context_, type);
    const int zero = 0;
    zmq_setsockopt(socket_, ZMQ_SNDHWM, &zero, sizeof zero);
    zmq_setsockopt(socket_, ZMQ_RCVHWM, &zero, sizeof zero);
    const int second = 1000;
    zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &second, sizeof second);
  }
  ~ZmqSocket() {
    zmq_close(socket_);
    zmq_ctx_term(context_);
  }
  ZmqSocket(const ZmqSocket&) = delete;
  ZmqSocket& operator=(const ZmqSocket&) = delete;

  void Bind(const std::string& endpoint) {
    if (zmq_bind(socket_, endpoint.c_str()) != 0) Fail("zmq_bind", zmq_strerror(zmq_errno()));
  }
  void Connect(const std::string& endpoint) {
    if (zmq_connect(socket_, endpoint.c_str()) != 0) {
      Fail("zmq_connect", zmq_strerror(zmq_errno()));
    }
  }
  void Subscribe(const void* prefix, size_t size) {
    zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, prefix, size);
  }
  void Send(const WireChange& change) {
    if (zmq_send(socket_, &change, sizeof change, 0) != static_cast<int>(sizeof change)) {
      Fail("zmq_send", zmq_strerror(zmq_errno()));
    }
  }
  // False on a time-out or a short message.
  bool Receive(WireChange* change) {
    return zmq_recv(socket_, change, sizeof *change, 0) == static_cast<int>(sizeof *change);
  }

 private:
  void* context_ = nullptr;
  void* socket_ = nullptr;
};
#endif

}  // namespace krel::bench::latency
