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
  // Counts as reading for the server's time-out without taking values out
  // of the queue (a collect of the changed pairs); for the times when the
  // bridge holds reading back. 0 or a result code.
  int32_t KeepAlive();

 private:
  BridgeSubscription(int32_t handle, bool taken_over, int fd)
      : handle_(handle), taken_over_(taken_over), wakeup_fd_(fd) {}

  int32_t handle_;
  bool taken_over_;
  int wakeup_fd_;
};

}  // namespace krelsub::bridge
