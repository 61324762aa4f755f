// The process's one trace logger and the trace calls that reach it.
#include "diag/trace.h"

#include "diag/QvDebugLogger.h"

namespace krel {
namespace {

// Built before, and destroyed after, every static object of default
// priority, so that their constructors and destructors may trace.
__attribute__((init_priority(200))) QvDebugLogger g_logger;

}  // namespace

void TraceInfo(const char* text) { g_logger.Information(text); }

void TraceInfo(const char* prefix, const char* name) { g_logger.Information(prefix, name); }

void TraceError(const char* text, int32_t code) { g_logger.Error(text, code); }

}  // namespace krel
