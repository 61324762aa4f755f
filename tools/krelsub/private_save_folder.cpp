#include "private_save_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "logic/save_target.h"

namespace krelsub {
namespace {

// The library's folder is private like its parent.
constexpr mode_t kPrivateMode = 0700;

// Unlinks every entry of the folder `path` (never following a link to it);
// false when one could not be removed.
bool EmptyFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool emptied = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // The library writes only files here; anything else is not ours.
    if (::unlinkat(fd, entry->d_name, 0) != 0) emptied = false;
  }
  ::closedir(dir);
  return emptied;
}

bool RemoveFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace

PrivateSaveFolder::~PrivateSaveFolder() { (void)Remove(); }

int PrivateSaveFolder::Create(const std::string& path_template) {
  std::vector<char> name(path_template.begin(), path_template.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) return errno;
  path_ = name.data();
  if (::mkdir(LibrarySavedFolder(path_).c_str(), kPrivateMode) != 0) {
    const int error = errno;
    (void)Remove();
    return error;
  }
  return 0;
}

bool PrivateSaveFolder::Remove() {
  if (path_.empty()) return true;
  const std::string inner = LibrarySavedFolder(path_);
  const bool removed = EmptyFolder(inner) && RemoveFolder(inner) && RemoveFolder(path_);
  if (removed) path_.clear();
  return removed;
}

}  // namespace krelsub
