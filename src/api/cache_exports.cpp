// The subscriber's export that reads queued values.
#include "KrelSubAPI.h"
#include "api/export_frame.h"

using namespace krel;

namespace {

// Size of the spare text buffer X_GetCachedValue hands out on request.
constexpr int32_t kSpareTextBufferSize = 601;

}  // namespace

extern "C" KREL_API int32_t X_GetCachedValue(int32_t handle, int32_t* recordId,
                                             int32_t* fieldTag, _XUSTS* timeStamp,
                                             int16_t* cacheType, void** value, int16_t* size,
                                             void** textBuffer, int16_t* auxWord,
                                             int16_t* quality, _XUSTS* auxStamp) {
  return RunSubscriberExport(
      "X_GetCachedValue", handle, "X_GetCachedValue ", [&](KrelSubscriber& s) -> ResultCode {
        if (recordId == nullptr || fieldTag == nullptr || timeStamp == nullptr ||
            cacheType == nullptr || value == nullptr || size == nullptr || auxWord == nullptr ||
            quality == nullptr || auxStamp == nullptr) {
          return kE_POINTER;
        }
        ResultCode result = static_cast<ResultCode>(s.ReadFromCache(
            *recordId, *fieldTag, *timeStamp, *cacheType, value, *size, *quality, *auxWord,
            *auxStamp));
        if (result == kOk && textBuffer != nullptr) {
          void* spare = s.AllocateDataBuffer(6, kSpareTextBufferSize);
          if (spare == nullptr) {
            // Nothing is handed out on a failure: give the value back too.
            s.FreeDataBuffer(*value);
            *value = nullptr;
            result = kE_OUTOFMEMORY;
          } else {
            *textBuffer = spare;
          }
        }
        return result;
      });
}
