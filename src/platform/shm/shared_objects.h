// What the library needs of named shared objects: the contract of shm/.
//
// Two named objects carry the subscription region between processes, each
// the stand-in for a Windows kernel object:
//
//   the segment (shm_segment.h)   "Global\KRELIUM_SUBSCRIPTION": a fixed
//                                 number of zero bytes, all committed, that
//                                 every process maps at its own address
//   the mutex (named_mutex.h)     "Global\KRELIUM_SUBSCRIPTION_MUTEX": a
//                                 process-shared, robust, recursive mutex
//
// Promises, whatever processes do or how they end:
//   - Names: "Global\NAME" is the POSIX object "/" + $KREL_IPC_PREFIX +
//     NAME (ipc_name.h); a name that cannot be one is refused, never cut.
//   - Lifetime: an object lasts while any process has it open or mapped,
//     and its last user removes its name; a name left by processes that
//     all died is stale and is replaced by the next creator, or taken over
//     by it when another user made it (shm_file.h has the rules).
//   - Access: shared_access.h (0666, or 0660 and a group; with a group, an
//     object of another group is neither attached to nor taken over).
//   - Creation: a segment is never seen half made: its creator holds it
//     exclusive until it publishes it, and openers wait, bounded.
//   - The server: the creator of a segment holds its server byte while it
//     is set up, so a live server is told from a dead one; a segment whose
//     server is gone but which subscribers still map is handed to the next
//     server to carry on (shm_segment.h).
//   - The mutex: held by a thread, taken again by it; a holder that dies
//     leaves it abandoned, and every taker hears so until one confirms the
//     data it guards were checked (named_mutex.h).
#pragma once

#include "platform/shm/named_mutex.h"
#include "platform/shm/shm_segment.h"
