// The two trace calls every part of the library uses.
//
// An Information-level line is logged with code 0 (so it ends in ": S_OK");
// an Error-level line carries a result code. Each is written only when its
// level is switched on; when it is off a call costs two tests once the
// logger is initialised: no formatting, no clock, no user name. While
// KREL_LOGS_PATH is undefined (a fresh installation) a call costs a test
// and three loads that tell whether the environment changed. These tests
// are inline here, so such a call costs no function call either;
// everything else happens in the logger. Tracing never fails and never
// throws.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/env.h"

namespace krel {

namespace trace_detail {

// The logger's state as the inline tests read it, published by the logger
// after each call that reached it: kInitialized once its set-up completed
// (after which the level switches never change again), and the switches.
inline constexpr uint8_t kInitialized = 1;
inline constexpr uint8_t kInformationOn = 2;
inline constexpr uint8_t kErrorsOn = 4;
extern std::atomic<uint8_t> g_state;
// The environment as the logger last found it without KREL_LOGS_PATH.
// Constant-initialised, so the test below may read it at any moment, even
// while static objects are still being made.
extern platform::EnvironmentMark g_environment;

// True when a call of a level with switch `on_bit` must reach the logger:
// once set-up completed, while the level is on; before, only when the
// environment may have changed since set-up last found KREL_LOGS_PATH
// undefined (nothing can be written until it is defined). Either way no
// function call, and no system call.
inline bool MustReachLogger(uint8_t on_bit) {
  const uint8_t state = g_state.load(std::memory_order_relaxed);
  if (__builtin_expect((state & kInitialized) != 0, 1)) {
    return __builtin_expect((state & on_bit) != 0, 0);
  }
  return g_environment.MayHaveChanged();
}

void Information(const char* text);
void Information(const char* prefix, const char* name);
void Error(const char* text, int32_t code);

}  // namespace trace_detail

// Information-level line: `text`.
inline void TraceInfo(const char* text) {
  if (trace_detail::MustReachLogger(trace_detail::kInformationOn)) {
    trace_detail::Information(text);
  }
}
// Information-level line: `prefix` followed by `name` ("Entering " + name),
// joined only when the level is on.
inline void TraceInfo(const char* prefix, const char* name) {
  if (trace_detail::MustReachLogger(trace_detail::kInformationOn)) {
    trace_detail::Information(prefix, name);
  }
}
// Error-level line: `text` with `code` rendered after it.
inline void TraceError(const char* text, int32_t code) {
  if (trace_detail::MustReachLogger(trace_detail::kErrorsOn)) trace_detail::Error(text, code);
}

// The "Entering" line of a call made per field change, on construction,
// and its "Leaving" line, on destruction. Whether the lines may be due is
// tested once, on entry, which halves what a call costs while
// KREL_LOGS_PATH is undefined. The one difference from two TraceInfo
// calls: a KREL_LOGS_PATH that another thread defines during the call
// takes effect from the next call on, not at this call's "Leaving" line.
class TracedCall {
 public:
  TracedCall(const char* entering, const char* leaving)
      : leaving_(leaving), due_(trace_detail::MustReachLogger(trace_detail::kInformationOn)) {
    if (__builtin_expect(due_, 0)) trace_detail::Information(entering);
  }
  ~TracedCall() {
    if (__builtin_expect(due_, 0)) trace_detail::Information(leaving_);
  }
  TracedCall(const TracedCall&) = delete;
  TracedCall& operator=(const TracedCall&) = delete;

 private:
  const char* leaving_;
  const bool due_;
};

}  // namespace krel
