// The bridge's side of the library: one caching subscription, opened anew
// or taken over by name from an earlier bridge process, read one value at
// a time. The subscription outlives the bridge on purpose: values go on
// queuing while no bridge runs, and the next one takes them over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridged_value.h"
#include "logic/demo_plan.h"

namespace krelsub::bridge {

class BridgeSubscription {
 public:
  // X_Reconnect(name), or X_Subscribe with caching when no subscription
  // has the name; then adds the pairs it lacks and removes those it holds
  // beyond `pairs`. On failure *code is the library's result code and
  // *what says which step failed.
  static std::optional<BridgeSubscription> Open(const std::string& name,
                                                const std::vector<demo::Pair>& pairs,
                                                int32_t* code, std::string* what);

  int32_t handle() const { return handle_; }
  bool taken_over() const { return taken_over_; }
  // Readable when the server has signalled a change.
  int wakeup_fd() const { return wakeup_fd_; }
  // Consumes a signalled wake-up.
  void ConsumeWakeup();
  // Takes the oldest queued value out. 1 with *value, 0 when the queue is
  // empty, -1 with *code on a failure.
  int Read(BridgedValue* value, int32_t* code);
  // Collects the pairs marked changed since the last collect, as aliases
  // in *changed (replaced). Takes no value out of the queue, and counts as
  // reading for the server's time-out. 0 or a result code.
  int32_t CollectChanged(std::vector<uint64_t>* changed);

  // The size of the queue's overflow file now, in bytes; 0 when it cannot
  // be looked at (see queue_stop_watch.h).
  uint64_t OverflowBytes() const;
  // The region's limit in KiB past which the server stops queuing.
  uint64_t stop_limit_kib() const { return stop_limit_kib_; }
  const std::string& overflow_path() const { return overflow_path_; }

 private:
  BridgeSubscription(int32_t handle, bool taken_over, int fd)
      : handle_(handle), taken_over_(taken_over), wakeup_fd_(fd) {}

  int32_t handle_;
  bool taken_over_;
  int wakeup_fd_;
  std::string overflow_path_;
  uint64_t stop_limit_kib_ = 0;
};

}  // namespace krelsub::bridge
