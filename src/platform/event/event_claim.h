// Whether a subscription's wake-up event is still held by the process that
// claimed it.
//
// A subscriber slot records its owner as (ProcessId, WakeupEventHandle).
// Every subscription object that can still pass its validity test holds the
// claim of the cell that handle names: its process took the cell's claim
// lock, wrote its pid into the cell and raised the cell's generation, which
// the handle carries. The lock vanishes when the process ends (or execs:
// the events object is opened close-on-exec), so, unlike a process id, it
// cannot be mistaken for a later process that was given the same id.
#pragma once

#include <cstdint>

namespace krel::platform {

// Sets *held to whether the claim behind event `handle` of process `pid` is
// still held: the cell's claim lock is taken (by someone) and the cell
// still records `pid` and the handle's generation. A handle no claim makes,
// and pid 0, give 0 with *held false. Returns 0, or the failure of opening
// the events object or of asking for the lock (the answer is then unknown).
int32_t IsEventClaimHeld(uint32_t pid, uint32_t handle, bool* held);

}  // namespace krel::platform
