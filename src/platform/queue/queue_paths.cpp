// Queue file names, folder creation and the access of created files.
#include "platform/queue/queue_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/queue/queue_crash_points.h"
#include "platform/queue/qv_results.h"
#include "platform/regular_file.h"
#include "platform/shm/ipc_name.h"

namespace krel::platform {
namespace {

bool KeptInFileName(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// What a folder level or queue file is made with. With a group, private
// to its maker until it has that group: made with the shared mode, it
// would be open for a moment to the maker's own group (or the parent
// folder's), and a file opened then stays open after its group changes.
// Without one, the shared mode is open to everyone anyway.
mode_t MadeFileMode(const SharedAccess& access) {
  return access.use_group ? 0600 : access.file_mode;
}
mode_t MadeFolderMode(const SharedAccess& access) {
  return access.use_group ? 0700 : access.folder_mode;
}

// Give a file this process just created its group, then its shared mode
// (the umask may have taken bits away): in this order, so that it is
// never open to another group.
int32_t ApplyFileAccess(int fd, const SharedAccess& access) {
  if (access.use_group && ::fchown(fd, static_cast<uid_t>(-1), access.group) != 0) {
    return HresultFromErrno(errno);
  }
  if (::fchmod(fd, access.file_mode) != 0) return HresultFromErrno(errno);
  return 0;
}

// Gives the folder level this process just made at `path` its shared mode
// and group, through a descriptor of the level itself: by name, a level
// swapped for a link meanwhile (its parent may be open to others) would
// pass them on to whatever the link points at. A level that is no longer
// a folder of this user's is refused as a path that cannot be made.
int32_t ApplyFolderAccess(const std::string& path, const SharedAccess& access) {
  const UniqueFd level(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!level.valid()) {
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) {
      return HresultFromWin32(kErrorPathNotFound);
    }
    return HresultFromErrno(errno);
  }
  struct stat st;
  if (::fstat(level.get(), &st) != 0) return HresultFromErrno(errno);
  if (st.st_uid != ::geteuid()) return HresultFromWin32(kErrorPathNotFound);
  if (access.use_group && ::fchown(level.get(), static_cast<uid_t>(-1), access.group) != 0) {
    return HresultFromErrno(errno);
  }
  if (::fchmod(level.get(), access.folder_mode) != 0) return HresultFromErrno(errno);
  return 0;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string SanitiseQueueName(const std::string& name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (KeptInFileName(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

int32_t MakeQueueFilePaths(const std::string& folder, const std::string& name,
                           QueueFilePaths* paths) {
  if (folder.empty() || name.empty()) return kE_INVALIDARG;
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base != "/") base.push_back('/');
  const std::string prefix = IpcPrefix();
  paths->stem = prefix.empty() ? SanitiseQueueName(name)
                               : SanitiseQueueName(prefix) + "@" + SanitiseQueueName(name);
  base += paths->stem;
  paths->primary = base + ".queue";
  paths->overflow = base + ".overflow";
  paths->control = base + ".control";
  return 0;
}

int32_t ResolveQueueAccess(SharedAccess* access) {
  const int32_t result = ResolveSharedAccess(access);
  if (result == kErrorNoSuchGroup) return HresultFromWin32(kErrorInvalidParameter);
  return result == 0 ? 0 : HresultFromWin32(result);
}

int32_t EnsureQueueFolder(const std::string& folder, const SharedAccess& access) {
  if (folder.empty()) return kE_INVALIDARG;
  if (IsFolder(folder)) return 0;
  // Walk down from the top, making each missing level; a level that
  // another process makes meanwhile (EEXIST) is fine as long as it is a
  // folder.
  size_t next = folder[0] == '/' ? 1 : 0;
  for (;;) {
    const size_t slash = folder.find('/', next);
    const std::string level = folder.substr(0, slash);
    if (!level.empty() && level != "/") {
      if (::mkdir(level.c_str(), MadeFolderMode(access)) == 0) {
        QueueCrashPointReached(QueueCrashPoint::kFolderLevelMade);
        const int32_t applied = ApplyFolderAccess(level, access);
        if (applied != 0) return applied;
      } else if (errno == ENOTDIR || errno == ENOENT) {
        // A level above is a file (or vanished): the path cannot be made.
        return HresultFromWin32(kErrorPathNotFound);
      } else if (errno != EEXIST) {
        return HresultFromErrno(errno);
      } else if (!IsFolder(level)) {
        return HresultFromWin32(kErrorPathNotFound);
      }
    }
    if (slash == std::string::npos) break;
    next = slash + 1;
  }
  return 0;
}

int32_t OpenOrCreateQueueFile(const std::string& path, const SharedAccess& access, UniqueFd* fd,
                              bool* created) {
  for (;;) {
    UniqueFd made;
    int err = OpenRegularFile(path.c_str(), O_RDWR | O_CREAT | O_EXCL, MadeFileMode(access), &made);
    if (err == 0) {
      QueueCrashPointReached(QueueCrashPoint::kQueueFileMade);
      const int32_t applied = ApplyFileAccess(made.get(), access);
      if (applied != 0) {
        ::unlink(path.c_str());
        return applied;
      }
      *fd = std::move(made);
      *created = true;
      return 0;
    }
    // O_EXCL also fails on a symbolic link, dangling or not: the open
    // below then refuses it.
    if (err != EEXIST) return err == kNotRegularFile ? kQvFileRefused : HresultFromErrno(err);
    UniqueFd existing;
    err = OpenRegularFile(path.c_str(), O_RDWR, 0, &existing);
    if (err == 0) {
      *fd = std::move(existing);
      *created = false;
      return 0;
    }
    if (err == kNotRegularFile) return kQvFileRefused;
    // Deleted between the two opens: try to make it again.
    if (err != ENOENT) return HresultFromErrno(err);
  }
}

}  // namespace krel::platform
