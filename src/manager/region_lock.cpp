#include "manager/region_lock.h"

#include <atomic>
#include <cstdio>

#include "diag/trace.h"
#include "manager/KrelSubscriberMgr.h"
#include "platform/shm/shared_objects.h"
#include "platform/win_errors.h"
#include "region/region_check.h"
#include "region/region_repair.h"

namespace krel {

RegionLock::RegionLock(RegionWait wait)
    : result_(TheManager().LockRegion(false, wait == RegionWait::kSpinFirst)) {}

RegionLock::~RegionLock() { Release(); }

void RegionLock::Release() {
  if (held()) TheManager().UnlockRegion();
  released_ = true;
}

namespace {

// The operation fails for want of memory; the check stays owed.
// REQUIRES: the calling thread holds `mutex`.
int32_t GiveUpForWantOfMemory(platform::NamedMutex& mutex) {
  mutex.Unlock();
  TraceError("KrelSubscriberMgr::LockRegion could not check the region - ", kE_OUTOFMEMORY);
  return kE_OUTOFMEMORY;
}

// One Error-level line per kind of repair made, with how many.
void TraceRepairs(const RegionRepairReport& repair) {
  for (size_t i = 0; i < kRegionRepairKinds; ++i) {
    if (repair.repaired[i] == 0) continue;
    char text[160];
    std::snprintf(text, sizeof text,
                  "KrelSubscriberMgr::LockRegion repaired the region (%s: %u) - ",
                  DescribeRepair(static_cast<RegionRepair>(i)), repair.repaired[i]);
    TraceError(text, platform::kErrorFileCorrupt);
  }
}

// The region behind a mutex taken as abandoned is checked before anyone
// walks it, and what a holder that died mid-change left behind is repaired
// (region_repair.h). 0 with the mutex still held when the region may be
// walked; otherwise the mutex is released and the code returned.
//
// The check still owed stays recorded in the mutex object (named_mutex.h)
// unless the check passed, so that every later taker, in this process or
// another, checks again: a failed check must not leave the next taker
// walking a region nobody checked.
// `finish_server_removals`: no server is at work on the region, so the
// removals of subscribers it began are finished here (region_repair.h).
// REQUIRES: the calling thread holds `mutex`, taken as abandoned.
int32_t TakeOver(platform::NamedMutex& mutex, const RegionView& region,
                 std::atomic<bool>& untrusted, bool finish_server_removals) {
  const RegionCheckReport report = CheckRegion(region, RegionCheckMode::kSafeToWalk);
  // The check could not run: fail this operation only.
  if (!report.ok && report.kind == RegionProblem::kNoMemory) return GiveUpForWantOfMemory(mutex);
  if (!report.tolerated.empty()) {
    TraceError("KrelSubscriberMgr::LockRegion took over a region left mid-change - ",
               platform::kErrorFileCorrupt);
  }
  RegionRepairReport repair;
  if (report.ok) {
    repair = RepairRegion(region, finish_server_removals);
    if (repair.result == kE_OUTOFMEMORY) return GiveUpForWantOfMemory(mutex);
  }
  // The repair walks only what the check passed, so it meets no damage;
  // if it did, the region is refused all the same.
  if (!report.ok || repair.result != kOk) {
    untrusted.store(true, std::memory_order_release);
    mutex.Unlock();
    TraceError("KrelSubscriberMgr::LockRegion found the region damaged - ",
               platform::kErrorFileCorrupt);
    return platform::kErrorFileCorrupt;
  }
  TraceRepairs(repair);
  mutex.ConfirmChecked();
  return 0;
}

}  // namespace
}  // namespace krel

using namespace krel;

int32_t KrelSubscriberMgr::LockRegion(bool checkAnyway, bool spinFirst) {
  if (m_RegionUntrusted.load(std::memory_order_acquire)) return platform::kErrorFileCorrupt;
  // One path to the mutex: the manager's segment object's handle.
  platform::NamedMutex* mutex = m_SharedMemory.MutexHandle();
  if (mutex == nullptr) return static_cast<int32_t>(kMutexOpenFailed);
  bool abandoned = false;
  // Asleep in the mutex's queue the server would wait for every sleeper
  // ahead of it, one wake-up each: it tries for up to 10 ms, yielding its
  // CPU after the first microseconds, before it joins the queue.
  constexpr uint64_t kSpinNanoseconds = 10'000'000;
  const int32_t result = spinFirst ? mutex->LockSpinningFirst(kSpinNanoseconds, &abandoned)
                                   : mutex->Lock(platform::kMutexWaitInfinite, &abandoned);
  if (result != 0) {
    TraceError("KrelSubscriberMgr::LockRegion - ", result);
    return result;
  }
  // A holder died in the middle of a change, and no check has passed since.
  if (!abandoned && !checkAnyway) return 0;
  // A set-up carrying a region on (checkAnyway) has not begun a removal
  // yet, and its server is gone; so is the server of a segment whose
  // server byte nobody holds. A live server finishes its own removals.
  const bool no_server_at_work = checkAnyway || !SharedMemory::ServerLives();
  return TakeOver(*mutex, Region(), m_RegionUntrusted, no_server_at_work);
}

void KrelSubscriberMgr::UnlockRegion() { m_SharedMemory.MutexHandle()->Unlock(); }
