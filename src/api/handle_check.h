// The check every handle-taking export runs first.
#pragma once

#include <cstdint>

#include "base/result_codes.h"

namespace krel {

// 0 when `handle` names a subscription of this process whose slot is still
// its own. -2022 for a handle of 0 or less or one the process does not
// hold; -2034, -2059, -2039 or -2040 for a subscription whose slot the
// server cleaned up or someone claimed again: that object is dropped then
// (the region is not touched) and later calls get -2022.
// The manager attaches first when it is not attached (the process ended
// its connection but kept its subscriptions); a failed attach is the
// result, and the object stays for a later call.
ResultCode CheckAndCleanupSubscriber(int32_t handle);

// Attaches the process's manager when it is not attached; 0 or the
// attach's code.
ResultCode AttachIfDetached();

}  // namespace krel
