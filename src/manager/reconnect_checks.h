// The reconnect's judgement of a subscription's recorded owner.
//
// A subscription may be taken over by name only when the process that held
// it has ended. That is decided by the owner's wake-up event, not by its
// process id: the slot's (ProcessId, WakeupEventHandle) names an event cell
// whose claim lock vanishes with the owner (event_claim.h), so a process
// that merely got the same id later, or a process that replaced its image
// by exec, is never taken for the owner; and no process is looked for in a
// list, so a busy machine hides none. Only while the claim is still held is
// the owner's executable name compared with the one the slot recorded, as
// the name check of a running owner has always been.
//
// Limits: a handle is unique while the events object lives. Should every
// process have closed it (it is then made anew), a later claim can carry a
// dead owner's handle again; only a process that also got the owner's pid
// is then taken for it, and refused with -2052 if it runs the same program:
// a refusal, never a wrong take-over. A child forked by the owner shares
// the owner's claim and keeps it while it runs, as it can keep using the
// subscription.
#pragma once

#include <cstdint>
#include <string>

#include "base/result_codes.h"

namespace krel {

// What the platform says of a slot's recorded owner.
struct OwnerProbe {
  // 0, or the failure that kept the owner's event from being looked at
  int32_t claim_error = 0;
  // the owner still holds its event's claim: the owner runs
  bool claim_held = false;
  // the result of reading the owner's executable name (only looked at
  // while the claim is held): 0 or a Windows error code
  int32_t name_error = 0;
  // the owner's executable base name, when read
  std::string executable;
};

// Looks at the owner (pid, eventHandle) of a slot: its event's claim and,
// while that is held, its executable name.
OwnerProbe ProbeRecordedOwner(uint32_t pid, uint32_t eventHandle);

// 0 when the owner has ended, or when its id now runs an executable other
// than `recordedName` (the slot's ExecutableName, 128 bytes, ASCII case
// ignored); -2049 when the claim could not be looked at; for an owner that
// runs: -2050 when its process cannot be examined (access denied), -2051
// when it has no executable name, -2052 when it runs the recorded one.
ResultCode JudgeRecordedOwner(const OwnerProbe& probe, const char* recordedName);

}  // namespace krel
