// Whole-or-nothing replacement of a file: temporary file, fsync, rename,
// fsync of the folder.
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/atomic_file_faults.h"

namespace krel::platform {
namespace {

// Bytes per write call: a bound on what one call may be asked (Linux
// writes at most 0x7FFFF000 at once), and the unit a test can fail.
constexpr size_t kWriteSlice = size_t{1} << 20;
// Names tried when one is taken (a temporary file left by a process that
// crashed with the same pid): more are never needed, and a folder that
// keeps answering EEXIST is not ours to fill.
constexpr int kNameTries = 16;
// Mode of the temporary file until its access is set: nobody else may
// open it in between.
constexpr mode_t kPrivateMode = 0600;

std::atomic<uint32_t> g_name_counter{0};

// The folder of `path`: what comes before its last '/', "." for none.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

AtomicFile::~AtomicFile() {
  fd_.Reset();
  if (!temporary_.empty()) (void)::unlink(temporary_.c_str());
}

int AtomicFile::Fail(AtomicFileStep step, int error) {
  failed_step_ = step;
  fd_.Reset();
  if (!temporary_.empty()) (void)::unlink(temporary_.c_str());
  temporary_.clear();
  return error;
}

int AtomicFile::Create(const char* path, const SharedAccess& access) {
  final_ = path;
  if (const int fault = AtomicFileFaultAt(AtomicFileStep::kCreate)) {
    return Fail(AtomicFileStep::kCreate, fault);
  }
  int error = EEXIST;
  for (int attempt = 0; attempt < kNameTries && error == EEXIST; ++attempt) {
    const std::string name = final_ + ".tmp." + std::to_string(::getpid()) + "." +
                             std::to_string(g_name_counter.fetch_add(1));
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       kPrivateMode));
    if (!fd.valid()) {
      error = errno == EINTR ? EEXIST : errno;
      continue;
    }
    temporary_ = name;
    fd_ = std::move(fd);
    error = 0;
  }
  if (error != 0) return Fail(AtomicFileStep::kCreate, error);
  if (access.use_group && ::fchown(fd_.get(), static_cast<uid_t>(-1), access.group) != 0) {
    return Fail(AtomicFileStep::kCreate, errno);
  }
  if (::fchmod(fd_.get(), access.file_mode) != 0) return Fail(AtomicFileStep::kCreate, errno);
  return 0;
}

int AtomicFile::Write(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (const int fault = AtomicFileFaultAt(AtomicFileStep::kWrite)) {
      return Fail(AtomicFileStep::kWrite, fault);
    }
    const ssize_t written = ::write(fd_.get(), bytes, std::min(size, kWriteSlice));
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(AtomicFileStep::kWrite, errno);
    }
    // A regular file never takes nothing unless it has no room.
    if (written == 0) return Fail(AtomicFileStep::kWrite, ENOSPC);
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

int AtomicFile::Commit() {
  if (int fault = AtomicFileFaultAt(AtomicFileStep::kSync)) return Fail(AtomicFileStep::kSync, fault);
  if (::fsync(fd_.get()) != 0) return Fail(AtomicFileStep::kSync, errno);
  // What close could report, fsync has reported already.
  fd_.Reset();
  if (int fault = AtomicFileFaultAt(AtomicFileStep::kRename)) {
    return Fail(AtomicFileStep::kRename, fault);
  }
  if (::rename(temporary_.c_str(), final_.c_str()) != 0) return Fail(AtomicFileStep::kRename, errno);
  temporary_.clear();
  if (int fault = AtomicFileFaultAt(AtomicFileStep::kFolderSync)) {
    return Fail(AtomicFileStep::kFolderSync, fault);
  }
  UniqueFd folder(::open(FolderOf(final_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return Fail(AtomicFileStep::kFolderSync, errno);
  // Some file systems cannot sync a folder (EINVAL): their renames are as
  // lasting as they get.
  if (::fsync(folder.get()) != 0 && errno != EINVAL) return Fail(AtomicFileStep::kFolderSync, errno);
  return 0;
}

}  // namespace krel::platform
