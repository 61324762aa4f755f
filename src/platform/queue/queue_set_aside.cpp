// Renaming a damaged queue's files out of the way, and the event-log notice.
#include "platform/queue/queue_set_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/clock.h"
#include "platform/event_log.h"
#include "platform/queue/qv_results.h"

namespace krel::platform {
namespace {

// How many suffixes are tried when the first is taken: files set aside by
// one process within one second.
constexpr int kSuffixTries = 100;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames `from` to `to` unless `to` exists. 0 or an errno.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a hard link never replaces
  // either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

// ".damaged-20240501T100000Z-4711", then "-2", "-3", ... for the `try`-th
// suffix.
std::string Suffix(const SystemTime& now, int try_number) {
  char text[96];
  std::snprintf(text, sizeof text, ".damaged-%04u%02u%02uT%02u%02u%02uZ-%d", now.year, now.month,
                now.day, now.hour, now.minute, now.second, static_cast<int>(::getpid()));
  std::string suffix = text;
  if (try_number > 1) suffix += "-" + std::to_string(try_number);
  return suffix;
}

}  // namespace

int32_t SetQueueFilesAside(const QueueFilePaths& paths, std::string* suffix) {
  // The control file last: openers go by it (queue_store.h).
  const std::string* files[] = {&paths.primary, &paths.overflow, &paths.control};
  const SystemTime now = UtcNow();
  std::string chosen;
  for (int try_number = 1; try_number <= kSuffixTries && chosen.empty(); ++try_number) {
    const std::string candidate = Suffix(now, try_number);
    bool free = true;
    for (const std::string* file : files) free = free && !Exists(*file + candidate);
    if (free) chosen = candidate;
  }
  if (chosen.empty()) return HresultFromWin32(kErrorAlreadyExists);
  int moved = 0;
  int err = 0;
  for (; moved < 3; ++moved) {
    if (!Exists(*files[moved])) continue;
    err = RenameNoReplace(*files[moved], *files[moved] + chosen);
    if (err != 0) break;
  }
  if (err != 0) {
    // Half set aside is worse than not at all: the next opener would make
    // a new file beside the rest and set that aside, again and again.
    while (moved-- > 0) {
      if (Exists(*files[moved] + chosen)) (void)RenameNoReplace(*files[moved] + chosen, *files[moved]);
    }
    return HresultFromErrno(err);
  }
  *suffix = chosen;
  return 0;
}

void ReportQueueSetAside(const std::string& folder, const QueueFilePaths& paths,
                         const std::string& suffix, int32_t failure) {
  // The stem, not the name: it is what the files are called, and it holds
  // no byte that could break the notice's one line.
  const char* why = failure == kQvBadVersion ? "a control file of another format version"
                                             : "damaged or mismatched files";
  char text[1024];
  std::snprintf(text, sizeof text,
                "The files of queue %s failed their checks (%s) and were set aside in %s as "
                "%s.queue%s, %s.overflow%s and %s.control%s; the queue starts again, empty",
                paths.stem.c_str(), why, folder.c_str(), paths.stem.c_str(), suffix.c_str(),
                paths.stem.c_str(), suffix.c_str(), paths.stem.c_str(), suffix.c_str());
  EventSource source;
  if (!source.Register(kKreliumEventSource)) return;
  (void)source.Report(kEventLogWarningType, 0, kKreliumEventId, text);
  source.Deregister();
}

}  // namespace krel::platform
