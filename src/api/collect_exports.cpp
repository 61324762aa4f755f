// The subscriber's exports that wait for and collect changes.
#include "KrelSubAPI.h"
#include "api/export_frame.h"

using namespace krel;

// Checks a subscriber's handle, then runs a small piece of work on the object behind it: waiting
// for a wakeup, collecting changes, listing subscriptions or freeing a buffer. RunSubscriberExport
// does the handle check, the look-up and the turning of exceptions into result codes; the lambdas
// add the argument checks. Once the work returns, the object is deleted if it has lost its slot.
extern "C" KREL_API int32_t X_WaitForUpdate(int32_t handle, uint32_t milliseconds) {
  return RunSubscriberExport("X_WaitForUpdate", handle, "X_WaitForUpdate - ",
                             [&](KrelSubscriber& s) -> ResultCode {
                               // Without a wakeup event the call fails at once instead of waiting.
                               // The code is traced here because RunSubscriberExport writes no
                               // Error line for a failure of the work itself.
                               if (s.GetWakeupEventHandle() == 0) {
                                 TraceError("X_WaitForUpdate ", kInvalidWakeupEventHandle);
                                 return kInvalidWakeupEventHandle;
                               }
                               return static_cast<ResultCode>(s.WaitForWakeup(milliseconds));
                             });
}

extern "C" KREL_API int32_t X_GetChangedFields(int32_t handle, _IDANDFT** pairs, int32_t* count,
                                               int16_t** codes) {
  return RunSubscriberExport("X_GetChangedFields", handle, "X_GetChangedFields ",
                             [&](KrelSubscriber& s) -> ResultCode {
                               if (pairs == nullptr || count == nullptr || codes == nullptr) {
                                 return kE_POINTER;
                               }
                               return static_cast<ResultCode>(
                                   s.GetUpdatedFields(pairs, count, codes));
                             });
}

extern "C" KREL_API int32_t X_GetSubscribedRecordAndFields(int32_t handle, _IDANDFT* pairs,
                                                           int16_t* masks, int32_t capacity,
                                                           int32_t* total) {
  // The null name leaves out the Entering and Leaving lines.
  return RunSubscriberExport(nullptr, handle, "X_GetSubscribedRecordAndFields ",
                             [&](KrelSubscriber& s) -> ResultCode {
                               // Checked because total is dereferenced below to bind a reference;
                               // pairs and masks are passed on as given.
                               if (total == nullptr) return kE_POINTER;
                               return static_cast<ResultCode>(s.GetSubscribedRecordAndFields(
                                   pairs, masks, capacity, *total));
                             });
}

extern "C" KREL_API int32_t X_GetWakeupDescriptor(int32_t handle, int* fd) {
  return RunSubscriberExport("X_GetWakeupDescriptor", handle, "X_GetWakeupDescriptor ",
                             [&](KrelSubscriber& s) -> ResultCode {
                               if (fd == nullptr) return kE_POINTER;
                               return static_cast<ResultCode>(s.GetWakeupDescriptor(fd));
                             });
}

// A handle that fails its check ends the call before FreeDataBuffer runs, so the buffer is then
// not released.
extern "C" KREL_API int32_t X_FreeDataBuffer(int32_t handle, void* buffer) {
  return RunSubscriberExport("X_FreeDataBuffer", handle, "X_FreeDataBuffer ",
                             [&](KrelSubscriber& s) {
                               return static_cast<ResultCode>(s.FreeDataBuffer(buffer));
                             });
}
