// The fan-out benchmark's second peer: a plain Unix-domain datagram
// fan-out. Each subscriber binds a socket of its own (abstract namespace);
// the publisher sends each change to each subscriber that holds its pair,
// one datagram each. A send blocks while the receiver's queue is full, so
// nothing is dropped and no lag limit is needed.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "bench_procs.h"
#include "fanout_peer_changes.h"
#include "fanout_shared.h"

namespace krel::bench::fanout {

// Messages: a change (kChangeMessage), or 'E' (end).

inline sockaddr_un FanoutAddress(const std::string& tag, int subscriber, socklen_t* length) {
  const std::string name = "krel-fanout." + tag + "." + std::to_string(subscriber);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The 2 keeps room for the leading zero byte and one spare. A longer name is cut at its end,
  // where the subscriber number stands, so the tag must be short enough to keep the numbers
  // distinct.
  const size_t size = std::min(name.size(), sizeof address.sun_path - 2);
  // Byte 0 stays zero, which marks an abstract name. Such a name has no terminator, so the length
  // counts exactly the bytes used; both roles must build it here to match.
  std::memcpy(address.sun_path + 1, name.data(), size);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return address;
}

inline int RunDatagramPublisher(Control* control, Layout layout, int subscribers, double seconds,
                                const std::string& tag) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket", std::strerror(errno));
  std::vector<sockaddr_un> addresses(subscribers);
  std::vector<socklen_t> lengths(subscribers);
  for (int k = 0; k < subscribers; ++k) addresses[k] = FanoutAddress(tag, k, &lengths[k]);
  auto send_to = [&](int k, const void* message, size_t size) {
    // A datagram goes whole or not at all, so retrying after a signal cannot send it twice.
    while (sendto(fd, message, size, 0, reinterpret_cast<const sockaddr*>(&addresses[k]),
                  lengths[k]) != static_cast<ssize_t>(size)) {
      if (errno != EINTR) Fail("sendto", std::strerror(errno));
    }
  };
  control->server_ready.store(1);
  // Receivers must be bound before the first send: sendto to an unbound name fails.
  if (!AwaitAtLeast(control->start, 1, kRoleTimeoutS)) Fail("publisher: no start");
  // The per-round hook is empty because blocking sends already hold the publisher back.
  PublishChanges(
      control, layout, subscribers, seconds, [](const std::vector<int64_t>&) {},
      [&](int g, const unsigned char* message) {
        if (layout == Layout::kDisjoint) {
          // Pair 8500 goes to subscriber 8500 / 4000 = 2.
          send_to(g / kPairsPerSubscriber, message, kChangeMessage);
        } else {
          for (int k = 0; k < subscribers; ++k) send_to(k, message, kChangeMessage);
        }
      });
  // The end follows PublishChanges, which has stored each expected count by then, so a subscriber
  // that reads 'E' can compare its own.
  for (int k = 0; k < subscribers; ++k) send_to(k, "E", 1);
  close(fd);
  return 0;
}

inline int RunDatagramSubscriber(Control* control, Layout layout, int index,
                                 const std::string& tag) {
  SubscriberReport* report = &control->subscribers[index];
  const int first = FirstPairOf(layout, index);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  const sockaddr_un address = FanoutAddress(tag, index, &length);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    Fail("socket/bind", std::strerror(errno));
  }
  // Counted only after bind, so the address exists once the count shows it.
  control->subscribers_ready.fetch_add(1);
  std::vector<uint32_t> next_value(kPairsPerSubscriber, 0);
  int64_t count = 0;
  // Larger than a change, so an overlong datagram shows a wrong size instead of being cut to 13
  // bytes.
  unsigned char message[64];
  for (;;) {
    const ssize_t size = recv(fd, message, sizeof message, 0);
    if (size < 0 && errno == EINTR) continue;
    if (size < 1) Fail("recv", std::strerror(errno));
    if (message[0] == 'E') break;
    _IDANDFT pair;
    uint32_t value;
    std::memcpy(&pair, message + 1, 8);
    std::memcpy(&value, message + 9, 4);
    // In the disjoint layout subscriber 2 starts at 8000, so pair 8500 becomes 500. An unknown
    // pair gives -1, which stays negative after the subtraction.
    const int local = GlobalIndexOf(pair) - first;
    if (size != static_cast<ssize_t>(kChangeMessage) || local < 0 ||
        local >= kPairsPerSubscriber) {
      Report(report, "datagram for a pair it does not hold");
      break;
    }
    // Each pair counts from 0 on its own, so a gap, repeat or swap shows at once.
    if (value != next_value[local]++) {
      Report(report, "a value missing or out of order");
      break;
    }
    ++count;
  }
  report->done_ns = NowNs();
  report->delivered = report->delivered_total = count;
  // Catches a pair's lost last change, which no later value would reveal.
  if (!report->failed && count != report->expected) {
    Report(report, "received " + std::to_string(count) + " of " +
                       std::to_string(report->expected) + " datagrams");
  }
  close(fd);
  return report->failed ? 1 : 0;
}

}  // namespace krel::bench::fanout
