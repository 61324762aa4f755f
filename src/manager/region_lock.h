// Holding the region mutex for a scope.
//
// Every read-modify-write of shared slots, bitmaps, counters and chains runs
// with the region mutex held (the lock-free exceptions are the two
// single-load fast paths of the server's update calls). The mutex is
// robust: when its last holder died holding it, the next locker takes it
// over, and the region is checked before anyone walks it. Until a check
// has passed, every locker in every process takes the mutex as abandoned
// and checks (the mutex object keeps that fact). A region that fails the
// check is not trusted: the lock reports kErrorFileCorrupt and every later
// lock in this process does too, so no operation walks it; a check that
// cannot run (no memory) fails only the operation that tried it.
#pragma once

#include <cstdint>

#include "base/result_codes.h"

namespace krel {

// How a locker waits for the mutex.
enum class RegionWait {
  // asleep in the mutex's queue, like everyone
  kQueue,
  // on the CPU for a short while first: the server's calls for a field
  // change, which must not queue behind subscribers opening and ending
  // subscriptions, whose holds are short
  kSpinFirst,
};

class RegionLock {
 public:
  // Takes the mutex of the process's region (REQUIRES: attached).
  explicit RegionLock(RegionWait wait = RegionWait::kQueue);
  ~RegionLock();
  RegionLock(const RegionLock&) = delete;
  RegionLock& operator=(const RegionLock&) = delete;

  // 0 when the mutex was taken and the region may be walked; otherwise the
  // code to fail the operation with (the mutex is then not held).
  ResultCode result() const { return result_; }
  bool held() const { return result_ == kOk && !released_; }
  // Gives the mutex back before the scope ends (held() is false from then
  // on): for an operation whose first, atomic part must run in the same
  // hold as its caller's checks and whose rest goes in slices.
  void Release();

 private:
  ResultCode result_;
  bool released_ = false;
};

}  // namespace krel
