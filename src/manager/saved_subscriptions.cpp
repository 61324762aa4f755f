// The saved subscriptions file: the region's byte image on request.
//
// The file is exactly the region, header first, so every based offset in it
// is valid relative to the file's start. It is written beside the old one
// and renamed over it only once complete and synced (platform/atomic_file.h):
// a crash or a full disk during a save leaves the previous file as it was,
// never a truncated image under the name.
//
// The image is copied into the file under the region mutex in one hold, so
// that it is consistent: no chain half-edited, counters matching the slots.
// The copy is a write into the page cache (about 5 ms for 20 MB here, see
// bench/save_bench.cpp); the fsync, which waits for the disk, comes after
// the mutex is released.
//
// Nothing reads the file back: set-up always lays out a fresh region.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "base/result_codes.h"
#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "manager/region_lock.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/shared_access.h"
#include "platform/win_errors.h"
#include "region/region_geometry.h"

using namespace krel;

namespace {

// Size of the work buffers of the file name: the path is at most 255
// characters.
constexpr int32_t kFileNameCapacity = 256;

// Who may use the file: those who may use the region may read it, but only
// its writer may change it, since a restore would trust its bytes.
int32_t SavedFileAccess(platform::SharedAccess* access) {
  const int32_t resolved = platform::ResolveSharedAccess(access);
  access->file_mode &= static_cast<mode_t>(~(S_IWGRP | S_IWOTH));
  return resolved;
}

// Writes the image of the region `manager` maps to `path`. 0, -2056 or -2057, with an
// Error-level line carrying the system's code of what failed.
ResultCode SaveRegionImage(const KrelSubscriberMgr& manager, const char* path) {
  platform::SharedAccess access{};
  const int32_t resolved = SavedFileAccess(&access);
  if (resolved != 0) {
    TraceError("KrelSubscriberMgr::SaveKrelSubscriptions - ", resolved);
    return kSaveFileOpenFailed;
  }
  platform::AtomicFile file;
  if (const int error = file.Create(path, access)) {
    TraceError("KrelSubscriberMgr::SaveKrelSubscriptions - ", platform::WinErrorFromErrno(error));
    return kSaveFileOpenFailed;
  }
  {
    RegionLock lock;
    if (!lock.held()) {
      TraceError("KrelSubscriberMgr::SaveKrelSubscriptions - ", lock.result());
      return kSaveFileWriteFailed;
    }
    const RegionView region = manager.Region();
    const KrelSubscriptionHeader* header = region.header();
    const uint64_t size =
        ComputeRegionGeometry(header->MaxSubscribers, header->MaxRecordFieldPairs).total_size;
    // Attach checked the header against the mapping; a header changed since
    // must still not make the copy read past it.
    if (size > SharedMemory::MappedSize()) {
      TraceError("KrelSubscriberMgr::SaveKrelSubscriptions - ", platform::kErrorFileCorrupt);
      return kSaveFileWriteFailed;
    }
    if (const int error = file.Write(region.base(), static_cast<size_t>(size))) {
      TraceError("KrelSubscriberMgr::SaveKrelSubscriptions - ", platform::WinErrorFromErrno(error));
      return kSaveFileWriteFailed;
    }
  }
  if (const int error = file.Commit()) {
    TraceError("KrelSubscriberMgr::SaveKrelSubscriptions - ", platform::WinErrorFromErrno(error));
    return kSaveFileWriteFailed;
  }
  return kOk;
}

}  // namespace

bool KrelSubscriberMgr::GetKrelSubscriptionAPIFileName(char* buffer, int32_t* length) {
  if (buffer == nullptr || length == nullptr) return false;
  char folder[kFileNameCapacity];
  // A folder that does not fit cannot make a path that does.
  if (platform::CopyConfigVariable(platform::kGroupFolderVariable, folder, sizeof folder) !=
      platform::ConfigCopy::kCopied) {
    return false;
  }
  char path[kFileNameCapacity];
  const int written = std::snprintf(path, sizeof path, "%s/Subscriptions/KrelSubscription.dat",
                                    folder);
  // A cut path would name another file.
  if (written < 0 || written >= kFileNameCapacity) return false;
  // In 64 bits: a capacity of INT32_MIN must not wrap to a large one.
  if (written > static_cast<int64_t>(*length) - 1) return false;
  std::memcpy(buffer, path, static_cast<size_t>(written) + 1);
  *length = written;
  return true;
}

uint32_t KrelSubscriberMgr::SaveKrelSubscriptions() {
  TraceInfo("Entering KrelSubscriberMgr::SaveKrelSubscriptions");
  ResultCode result = kOk;
  char path[kFileNameCapacity];
  int32_t length = kFileNameCapacity;
  // Without a file name there is nothing to save to: not a failure.
  if (GetKrelSubscriptionAPIFileName(path, &length)) result = SaveRegionImage(*this, path);
  if (result != kOk) TraceError("Leaving KrelSubscriberMgr::SaveKrelSubscriptions", result);
  TraceInfo("Leaving KrelSubscriberMgr::SaveKrelSubscriptions");
  return AsUnsigned(result);
}

bool KrelSubscriberMgr::GetSavedSubscriptionsInfo(KrelSubscriptionHeader* header,
                                                  uint8_t** image) {
  (void)header;
  (void)image;
  TraceInfo("Entering KrelSubscriberMgr::GetSavedSubscriptions");
  TraceInfo("KrelSubscriberMgr::GetSavedSubscriptions can't find subscription file name from "
            "registry");
  TraceInfo("Leaving KrelSubscriberMgr::GetSavedSubscriptions");
  return false;
}
