// Setting a damaged queue's files aside, and the notice that says so.
//
// An opener that is alone on a queue (queue_store.h) and finds its files
// failing their checks does not refuse the queue for good: it renames the
// three files, in their folder, to their names followed by
// ".damaged-<UTC time>-<pid>" (with "-2", "-3", ... after it when such a
// name is taken), so that they can still be looked at; nothing is ever
// deleted or replaced. Then it writes one event-log notice saying which
// queue it was and where the files went, and opens the queue afresh.
#pragma once

#include <cstdint>
#include <string>

#include "platform/queue/queue_paths.h"

namespace krel::platform {

// Renames those of the three files that exist, the control file last (see
// the removal rule in queue_store.h). 0 with *suffix set; else the HRESULT
// of the rename that failed, with every file back under its own name.
// REQUIRES: the opening lock held by a store that is alone on the queue.
int32_t SetQueueFilesAside(const QueueFilePaths& paths, std::string* suffix);

// The event-log notice of files set aside with `suffix` after the open
// found them failing with `failure` (kQvDamaged or kQvBadVersion). A
// system log that cannot be reached loses it.
void ReportQueueSetAside(const std::string& folder, const QueueFilePaths& paths,
                         const std::string& suffix, int32_t failure);

}  // namespace krel::platform
