// What the library needs of wake-up events: the contract of event/.
//
// Each subscription owns one auto-reset event, the stand-in for a Windows
// event whose handle the server duplicates:
//
//   WakeupEvent (wakeup_event.h)      the subscriber's side: claim, wait
//                                     (consuming the signal), descriptor
//                                     mode for poll/epoll loops, release
//   ServerEventLink (wakeup_event.h)  the server's side: linked to the
//                                     event named by a slot's (ProcessId,
//                                     WakeupEventHandle), and signals it
//   EventsHold (wakeup_event.h)       keeps the events object open across
//                                     a run of links made and dropped
//   IsEventClaimHeld (event_claim.h)  whether the event a slot names is
//                                     still held by the process it names
//
// Promises:
//   - Handles: a claimed event's handle is generation << 16 | (cell + 1),
//     never 0; the same number means the same claim in every process.
//   - A signal is never lost and never reaches a later owner of the cell:
//     a link made for one claim cannot wake the next (event_cell.h).
//   - Cost: a signal is one compare-and-swap when nobody waits; a system
//     call only to wake a thread that sleeps, or one datagram in
//     descriptor mode.
//   - A consumed wake-up leaves the descriptor quiet; one not consumed
//     keeps it readable.
//   - Cells are claimed by open-file-description locks that vanish with
//     their process, so a dead owner's cell is free again (event_table.h,
//     event_object.h).
//   - The collect guard: an owner taking its marks without the region
//     mutex raises it, and whoever takes its slots away waits for it to be
//     lowered (event_cell.h).
#pragma once

#include "platform/event/event_claim.h"
#include "platform/event/wakeup_event.h"
