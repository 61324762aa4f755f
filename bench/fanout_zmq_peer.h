// The fan-out benchmark's peer: a ZeroMQ publisher role and subscriber
// role, PUB/SUB over ipc:// with every high-water mark 0, so nothing is
// dropped. Built only when libzmq was found.
#pragma once

#ifdef KREL_HAVE_ZMQ

#include <zmq.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_procs.h"
#include "fanout_peer_changes.h"
#include "fanout_shared.h"

namespace krel::bench::fanout {

// Messages: a change (kChangeMessage); 'H' (hello: the subscriber's
// topics have reached the publisher); 'E' (end).

inline int RunPublisher(Control* control, Layout layout, int subscribers, double seconds,
                 const char* endpoint) {
  void* context = zmq_ctx_new();
  void* pub = zmq_socket(context, ZMQ_PUB);
  const int zero = 0;
  zmq_setsockopt(pub, ZMQ_SNDHWM, &zero, sizeof zero);
  zmq_setsockopt(pub, ZMQ_RCVHWM, &zero, sizeof zero);
  if (zmq_bind(pub, endpoint) != 0) Fail("zmq_bind", zmq_strerror(zmq_errno()));
  control->server_ready.store(1);
  // A subscriber's 'H' topic is sent after its pair topics, on the same
  // connection, so its first hello proves all its topics are in place.
  const int64_t deadline = NowNs() + static_cast<int64_t>(kRoleTimeoutS * 1e9);
  while (control->hello_seen.load() < subscribers) {
    zmq_send(pub, "H", 1, 0);
    usleep(1000);
    if (NowNs() > deadline) Fail("publisher: subscribers never heard hello");
  }
  PublishChanges(
      control, layout, subscribers, seconds,
      [&](const std::vector<int64_t>& expected) {
        for (int k = 0; k < subscribers; ++k) {
          while (expected[k] - control->subscribers[k].received.load(std::memory_order_relaxed) >
                 kZmqLagLimit) {
            usleep(50);
          }
        }
      },
      [&](int, const unsigned char* message) {
        if (zmq_send(pub, message, kChangeMessage, 0) != static_cast<int>(kChangeMessage)) {
          Fail("zmq_send", zmq_strerror(zmq_errno()));
        }
      });
  zmq_send(pub, "E", 1, 0);
  // Linger is unlimited by default: closing waits until all is sent.
  zmq_close(pub);
  zmq_ctx_term(context);
  return 0;
}

inline int RunZmqSubscriber(Control* control, Layout layout, int index, const char* endpoint) {
  SubscriberReport* report = &control->subscribers[index];
  const int first = FirstPairOf(layout, index);
  void* context = zmq_ctx_new();
  void* sub = zmq_socket(context, ZMQ_SUB);
  const int zero = 0;
  zmq_setsockopt(sub, ZMQ_RCVHWM, &zero, sizeof zero);
  // The topics go upstream through the send pipe: with its default mark
  // of 1,000 most of 4,000 topics would be dropped.
  zmq_setsockopt(sub, ZMQ_SNDHWM, &zero, sizeof zero);
  if (zmq_connect(sub, endpoint) != 0) Fail("zmq_connect", zmq_strerror(zmq_errno()));
  for (int i = 0; i < kPairsPerSubscriber; ++i) {
    unsigned char topic[9] = {'D'};
    const _IDANDFT pair = PairOf(first + i);
    std::memcpy(topic + 1, &pair, 8);
    zmq_setsockopt(sub, ZMQ_SUBSCRIBE, topic, sizeof topic);
  }
  zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "E", 1);
  zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "H", 1);
  control->subscribers_ready.fetch_add(1);

  std::vector<uint32_t> next_value(kPairsPerSubscriber, 0);
  bool hello = false;
  int64_t count = 0;
  unsigned char message[64];
  for (;;) {
    const int size = zmq_recv(sub, message, sizeof message, 0);
    if (size < 1) Fail("zmq_recv", zmq_strerror(zmq_errno()));
    if (message[0] == 'H') {
      if (!hello) control->hello_seen.fetch_add(1);
      hello = true;
      continue;
    }
    if (message[0] == 'E') break;
    _IDANDFT pair;
    uint32_t value;
    std::memcpy(&pair, message + 1, 8);
    std::memcpy(&value, message + 9, 4);
    const int local = GlobalIndexOf(pair) - first;
    if (size != static_cast<int>(kChangeMessage) || local < 0 || local >= kPairsPerSubscriber) {
      Report(report, "message for a pair it does not hold");
      break;
    }
    if (value != next_value[local]++) {
      Report(report, "a value missing or out of order");
      break;
    }
    if ((++count & 1023) == 0) report->received.store(count, std::memory_order_relaxed);
  }
  report->done_ns = NowNs();
  report->received.store(count);
  report->delivered = report->delivered_total = count;
  if (!report->failed && count != report->expected) {
    Report(report, "received " + std::to_string(count) + " of " +
                       std::to_string(report->expected) + " messages");
  }
  zmq_close(sub);
  zmq_ctx_term(context);
  return report->failed ? 1 : 0;
}

}  // namespace krel::bench::fanout

#endif  // KREL_HAVE_ZMQ
