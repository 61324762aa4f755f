// The process's one trace logger and the trace calls that reach it.
#include "diag/trace.h"

#include "diag/QvDebugLogger.h"

namespace krel {
namespace {

// Built before, and destroyed after, every static object of default
// priority, so that their constructors and destructors may trace.
__attribute__((init_priority(200))) QvDebugLogger g_logger(&trace_detail::g_environment);

// Mirrors the logger's state for the inline tests of trace.h.
void PublishState() {
  uint8_t state = 0;
  if (g_logger.IsInitialized()) state |= trace_detail::kInitialized;
  if (g_logger.IsLevelOn(QvDebugLogger::kInformation)) state |= trace_detail::kInformationOn;
  if (g_logger.IsLevelOn(QvDebugLogger::kErrors)) state |= trace_detail::kErrorsOn;
  trace_detail::g_state.store(state, std::memory_order_relaxed);
}

}  // namespace

namespace trace_detail {

std::atomic<uint8_t> g_state{0};
constinit platform::EnvironmentMark g_environment;

void Information(const char* text) {
  g_logger.Information(text);
  PublishState();
}

void Information(const char* prefix, const char* name) {
  g_logger.Information(prefix, name);
  PublishState();
}

void Error(const char* text, int32_t code) {
  g_logger.Error(text, code);
  PublishState();
}

}  // namespace trace_detail
}  // namespace krel
