// Process and thread ids, process checks and names through /proc, and the
// name of the effective user.
#include "platform/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/win_errors.h"

namespace krel::platform {
namespace {

// What the kernel appends to the /proc/<pid>/exe target once the
// executable file has been unlinked or replaced.
constexpr std::string_view kDeletedSuffix = " (deleted)";

bool IsUsablePid(uint32_t pid) {
  return pid != 0 && pid <= static_cast<uint32_t>(INT32_MAX);
}

std::string ProcPath(uint32_t pid, const char* entry) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/%s", pid, entry);
  return path;
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or 0 when the
// file cannot be read. The command name in parentheses may itself hold
// blanks and parentheses, so the state is found after the last ')'.
char ProcessState(uint32_t pid) {
  UniqueFd fd(::open(ProcPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  char text[512];
  ssize_t got = ::read(fd.get(), text, sizeof text - 1);
  if (got <= 0) return 0;
  text[got] = '\0';
  const char* close_paren = std::strrchr(text, ')');
  if (close_paren == nullptr || close_paren[1] != ' ') return 0;
  return close_paren[2];
}

}  // namespace

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

bool IsProcessAlive(uint32_t pid) {
  if (!IsUsablePid(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has finished; it only waits for its parent to reap it. When
  // the state cannot be read the process still exists, so it counts alive.
  const char state = ProcessState(pid);
  return state != 'Z' && state != 'X';
}

int32_t ProcessExecutablePath(uint32_t pid, std::string* path) {
  path->clear();
  if (!IsUsablePid(pid)) return kErrorInvalidParameter;
  const std::string link = ProcPath(pid, "exe");
  std::vector<char> target(PATH_MAX);
  for (;;) {
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return WinErrorFromErrno(errno);
    if (static_cast<size_t>(length) < target.size()) {
      path->assign(target.data(), static_cast<size_t>(length));
      break;
    }
    // The target filled the buffer and may have been cut: try larger.
    target.resize(target.size() * 2);
  }
  if (path->size() > kDeletedSuffix.size() &&
      std::string_view(*path).substr(path->size() - kDeletedSuffix.size()) == kDeletedSuffix) {
    path->resize(path->size() - kDeletedSuffix.size());
  }
  return 0;
}

int32_t ProcessExecutableName(uint32_t pid, std::string* name) {
  name->clear();
  std::string path;
  const int32_t result = ProcessExecutablePath(pid, &path);
  if (result != 0) return result;
  const size_t slash = path.rfind('/');
  name->assign(slash == std::string::npos ? path : path.substr(slash + 1));
  return 0;
}

bool CurrentUserName(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  passwd entry{};
  passwd* found = nullptr;
  // Most passwd entries fit the stack buffer; a large NSS entry gets a
  // bigger one (ERANGE), up to a limit that no sane entry reaches.
  char stack_buffer[2048];
  std::vector<char> heap_buffer;
  char* scratch = stack_buffer;
  size_t scratch_size = sizeof stack_buffer;
  for (;;) {
    int error = ::getpwuid_r(::geteuid(), &entry, scratch, scratch_size, &found);
    if (error == 0) break;
    if (error != ERANGE || scratch_size >= (1u << 20)) return false;
    heap_buffer.resize(scratch_size * 4);
    scratch = heap_buffer.data();
    scratch_size = heap_buffer.size();
  }
  if (found == nullptr || found->pw_name == nullptr) return false;
  const size_t length = std::strlen(found->pw_name);
  if (length == 0 || length + 1 > size) return false;
  std::memcpy(buffer, found->pw_name, length + 1);
  return true;
}

}  // namespace krel::platform
