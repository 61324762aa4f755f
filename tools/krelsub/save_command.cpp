// `krelsub save FILE`: saves the running region's byte image to FILE.
//
// The library saves only to "$TALVEN_GROUP_FOLDER_NAME/Subscriptions/
// KrelSubscription.dat", replacing that file whole once the image is
// complete and synced. The tool points the variable at a private folder it
// makes next to FILE, lets the library save there, renames the image onto
// FILE (the same file system, so the rename replaces FILE whole: a reader
// sees the old file or the new one) and syncs FILE's folder so that the
// rename lasts. Whatever fails, FILE is left as it was and the private
// folder goes. A symbolic link at FILE is replaced itself, never followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KrelSubAPI.h"
#include "command_help.h"
#include "commands.h"
#include "logic/save_target.h"
#include "private_save_folder.h"
#include "tool_support.h"

namespace krelsub {
namespace {

int Refuse(const std::string& text) {
  std::fprintf(stderr, "krelsub save: %s\n", text.c_str());
  return 1;
}

int SystemFailure(const std::string& what, int error) {
  return Refuse(what + ": " + std::strerror(error));
}

// Checks FILE's folder and FILE itself before anything is made; empty when
// the save may go on, else the reason it may not.
std::string CheckTarget(const SaveTarget& target, const std::string& file) {
  struct stat folder{};
  if (::stat(target.folder.c_str(), &folder) != 0) {
    if (errno == ENOENT) return "folder '" + target.folder + "' does not exist";
    return "folder '" + target.folder + "': " + std::strerror(errno);
  }
  if (!S_ISDIR(folder.st_mode)) return "'" + target.folder + "' is not a folder";
  struct stat existing{};
  if (::lstat(file.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    return "'" + file + "' is a folder";
  }
  if (!LibraryTakesSavedFile(PrivateFolderTemplate(target.folder))) {
    return "folder '" + target.folder + "' has too long a path: the library saves only to names "
           "of at most 255 characters (give FILE with a shorter or relative path)";
  }
  return {};
}

// fsync of `folder`, so that a rename in it survives a crash of the system.
// 0 or the errno; a file system that cannot sync folders (EINVAL) makes
// renames as lasting as they get.
int SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) != 0 && errno != EINVAL ? errno : 0;
  ::close(fd);
  return error;
}

}  // namespace

int RunSave(int argc, char** argv) {
  if (argc != 1) return UsageError("save", argc == 0 ? "FILE is missing" : "one FILE only");
  const std::string file = argv[0];
  const std::optional<SaveTarget> target = SplitSaveTarget(file);
  if (!target) return UsageError("save", "'" + file + "' names a folder, not a file");
  if (const std::string reason = CheckTarget(*target, file); !reason.empty()) return Refuse(reason);
  CatchStopSignals();
  // Attaching first: without a region nothing is made at all.
  tagKrelSubscriptionInfoV2 info{};
  if (const int32_t result = X_GetSubscriptionInfoV2(&info); result != 0) {
    PrintFailure("save", "attach", result);
    return 1;
  }

  PrivateSaveFolder folder;
  if (const int error = folder.Create(PrivateFolderTemplate(target->folder))) {
    return SystemFailure("cannot make a private folder in '" + target->folder + "'", error);
  }
  // Only this process sees the change; it sets nothing else up.
  if (::setenv("TALVEN_GROUP_FOLDER_NAME", folder.path().c_str(), 1) != 0) {
    return SystemFailure("TALVEN_GROUP_FOLDER_NAME", errno);
  }
  if (const int32_t result = X_SaveSubscriptions(); result != 0) {
    PrintFailure("save", "saving", result);
    return 1;
  }
  const std::string saved = LibrarySavedFile(folder.path());
  struct stat image{};
  if (::lstat(saved.c_str(), &image) != 0 || !S_ISREG(image.st_mode)) {
    return Refuse("the library reported success but saved no file");
  }
  if (StopRequested()) {
    std::fprintf(stderr, "krelsub save: interrupted; '%s' left as it was\n", file.c_str());
    return kInterruptedStatus;
  }
  if (::rename(saved.c_str(), file.c_str()) != 0) {
    return SystemFailure("cannot put the image at '" + file + "'", errno);
  }
  const int sync_error = SyncFolder(target->folder);
  if (!folder.Remove()) {
    std::fprintf(stderr, "krelsub save: could not remove '%s'\n", folder.path().c_str());
  }
  if (sync_error != 0) {
    return SystemFailure("'" + file + "' is in place, but its folder could not be synced, so it "
                         "may not survive a crash of the system", sync_error);
  }
  std::printf("krelsub save: %s bytes written to %s (%s subscribers of %s pairs)\n",
              Grouped(static_cast<uint64_t>(image.st_size)).c_str(), file.c_str(),
              Grouped(info.MaxSubscribers).c_str(), Grouped(info.MaxRecordFieldPairs).c_str());
  return 0;
}

}  // namespace krelsub
