// The frame every exported function runs in.
//
// In order: an Information-level "Entering <name>" line; reaching the region
// (attach on demand, or nothing); the work; an Information-level
// "Leaving <name>" line; the result. Errors travel as result codes, never
// as exceptions across the interface: an allocation failure inside the work
// becomes E_OUTOFMEMORY and any other exception E_UNEXPECTED. Hardware
// faults are not caught and reach the caller as they would anyway.
#pragma once

#include <cstdint>
#include <new>

#include "base/result_codes.h"
#include "diag/trace.h"
#include "api/handle_check.h"
#include "manager/KrelSubscriberMgr.h"
#include "subscriber/KrelSubscriber.h"

namespace krel {

// Runs `work`, turning escaping exceptions into result codes.
template <typename Work>
ResultCode GuardExceptions(Work&& work) {
  try {
    return static_cast<ResultCode>(work());
  } catch (const std::bad_alloc&) {
    return kE_OUTOFMEMORY;
  } catch (...) {
    return kE_UNEXPECTED;
  }
}

// A function that works without the region, or decides by itself whether
// the manager is attached. `failure_text`, when given, is the Error-level
// line of every failure, written before the exit line.
template <typename Work>
ResultCode RunExport(const char* name, Work&& work, const char* failure_text = nullptr) {
  TraceInfo("Entering ", name);
  const ResultCode result = GuardExceptions(work);
  if (result != kOk && failure_text != nullptr) TraceError(failure_text, result);
  TraceInfo("Leaving ", name);
  return result;
}

// A function that needs the region: the manager attaches first when it is
// not attached yet, and a failed attach is the function's result.
// `failure_text`, when given, is the Error-level line that closes every
// failure before the exit line, a failed attach and an exception included,
// which the work itself never sees.
template <typename Work>
ResultCode RunExportAttached(const char* name, Work&& work, const char* failure_text = nullptr) {
  TraceInfo("Entering ", name);
  ResultCode result = kOk;
  KrelSubscriberMgr& manager = TheManager();
  if (!manager.IsAttached()) result = static_cast<ResultCode>(manager.Attach());
  if (result == kOk) result = GuardExceptions(work);
  if (result != kOk && failure_text != nullptr) TraceError(failure_text, result);
  TraceInfo("Leaving ", name);
  return result;
}

// A function that needs the region and writes no trace lines of its own:
// attach on demand, a failed attach being the result, then the work.
template <typename Work>
ResultCode RunExportAttachedUntraced(Work&& work) {
  KrelSubscriberMgr& manager = TheManager();
  if (!manager.IsAttached()) {
    const ResultCode attached = static_cast<ResultCode>(manager.Attach());
    if (attached != kOk) return attached;
  }
  return GuardExceptions(work);
}

// A function that takes a subscription handle: the handle check first, then
// the look-up, then `work(subscriber)`. `name` is null for the functions
// that write no entry and exit lines; `not_found_text` is the Error-level
// line of a handle that passed the check but has no object.
template <typename Work>
ResultCode RunSubscriberExport(const char* name, int32_t handle, const char* not_found_text,
                               Work&& work) {
  if (name != nullptr) TraceInfo("Entering ", name);
  ResultCode result = CheckAndCleanupSubscriber(handle);
  if (result == kOk) {
    KrelSubscriber* subscriber = KrelSubscriber::GetSubscriber(handle);
    if (subscriber == nullptr) {
      result = kInvalidHandle;
      TraceError(not_found_text, result);
    } else {
      result = GuardExceptions([&] { return work(*subscriber); });
      // The work found the slot taken since the check and said so (in the
      // result, or in a request's own result): dropped as the check drops.
      if (subscriber->HasLostItsSlot()) delete subscriber;
    }
  }
  if (name != nullptr) TraceInfo("Leaving ", name);
  return result;
}

}  // namespace krel
