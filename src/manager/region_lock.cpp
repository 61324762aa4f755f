#include "manager/region_lock.h"

#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "platform/named_mutex.h"
#include "platform/win_errors.h"
#include "region/region_check.h"

namespace krel {

RegionLock::RegionLock() : result_(TheManager().LockRegion()) {}

RegionLock::~RegionLock() {
  if (result_ == kOk) TheManager().UnlockRegion();
}

}  // namespace krel

using namespace krel;

int32_t KrelSubscriberMgr::OpenRegionMutex() {
  return platform::NamedMutex::OpenOrCreate(kRegionMutexName, &m_RegionMutex);
}

int32_t KrelSubscriberMgr::LockRegion() {
  if (m_RegionUntrusted.load(std::memory_order_acquire)) return platform::kErrorFileCorrupt;
  if (m_RegionMutex == nullptr) return static_cast<int32_t>(kMutexOpenFailed);
  bool abandoned = false;
  const int32_t result = m_RegionMutex->Lock(platform::kMutexWaitInfinite, &abandoned);
  if (result != 0) {
    TraceError("KrelSubscriberMgr::LockRegion - ", result);
    return result;
  }
  if (abandoned) {
    // Its last holder died in the middle of a change: check the region
    // before anyone walks it again.
    const RegionCheckReport report = CheckRegion(Region(), RegionCheckMode::kSafeToWalk);
    if (!report.ok && report.kind == RegionProblem::kNoMemory) {
      // The check could not run: fail this operation only, and leave the
      // mutex marked so that the next taker checks again.
      m_RegionMutex->Unlock();
      TraceError("KrelSubscriberMgr::LockRegion could not check the region - ", kE_OUTOFMEMORY);
      return kE_OUTOFMEMORY;
    }
    if (!report.tolerated.empty()) {
      TraceError("KrelSubscriberMgr::LockRegion took over a region left mid-change - ",
                 platform::kErrorFileCorrupt);
    }
    if (!report.ok) {
      m_RegionUntrusted.store(true, std::memory_order_release);
      m_RegionMutex->Unlock();
      TraceError("KrelSubscriberMgr::LockRegion found the region damaged - ",
                 platform::kErrorFileCorrupt);
      return platform::kErrorFileCorrupt;
    }
  }
  return 0;
}

void KrelSubscriberMgr::UnlockRegion() { m_RegionMutex->Unlock(); }
