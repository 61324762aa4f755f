// The registry stand-in: one parsed image of the INI file, shared by every
// open key and replaced only when the file changed.
//
// Trace set-up opens a key on every trace call while the log folder is not
// configured, so Open must stay cheap: one stat of the file, and a parse
// only when the stat shows another file or another version of it.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/unique_fd.h"
#include "platform/win_errors.h"

namespace krel::platform {

namespace {

char LowerAsciiChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Hashing and comparing names without regard to ASCII case, so that a
// look-up needs no lower-cased copy of the name it is given.
struct CaseInsensitiveHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const {
    size_t hash = 14695981039346656037ull;  // FNV-1a
    for (char c : text) {
      hash = (hash ^ static_cast<unsigned char>(LowerAsciiChar(c))) * 1099511628211ull;
    }
    return hash;
  }
};

struct CaseInsensitiveEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (LowerAsciiChar(a[i]) != LowerAsciiChar(b[i])) return false;
    }
    return true;
  }
};

template <typename Value>
using CaseInsensitiveMap =
    std::unordered_map<std::string, Value, CaseInsensitiveHash, CaseInsensitiveEqual>;

}  // namespace

// The values of one key: value name to data.
struct RegistrySection {
  CaseInsensitiveMap<std::string> values;
};

// One parsed version of the file: key path to its values.
struct RegistryImage {
  CaseInsensitiveMap<RegistrySection> keys;
};

namespace {

// What tells one version of the file from another. ctime is in it so that a
// change of permissions (readable again, or no longer) is seen too.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

FileIdentity IdentityOf(const struct stat& info) {
  FileIdentity id;
  id.device = info.st_dev;
  id.inode = info.st_ino;
  id.size = info.st_size;
  id.modified = info.st_mtim;
  id.changed = info.st_ctim;
  return id;
}

int64_t ToNanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// File time stamps come from a coarse clock (one kernel tick, up to 10 ms),
// so two writes within one tick that keep the size leave the same identity.
// An image parsed less than this long after the file's last change may miss
// such a second write: it is parsed again at the next open, until the file
// has been quiet for longer than this when it is read.
constexpr int64_t kTimestampGranularityNs = 20 * 1000000;

// The last parsed version of the file. `image` is null for a file that is
// missing or cannot be read; such a state is cached like any other.
struct CachedImage {
  std::string path;
  bool exists = false;
  FileIdentity identity;
  // set when the file changed too shortly before it was read (see above)
  bool racy = true;
  std::shared_ptr<const RegistryImage> image;
};

std::atomic<uint64_t> g_parseCount{0};

std::mutex g_cacheLock;
// REQUIRES: g_cacheLock held for every access.
CachedImage g_cache;

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::shared_ptr<const RegistryImage> Parse(std::string_view text) {
  auto image = std::make_shared<RegistryImage>();
  RegistrySection* section = nullptr;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::string_view trimmed = TrimBlanks(line);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') continue;
    if (trimmed.front() == '[' && trimmed.back() == ']' && trimmed.size() >= 2) {
      const std::string key(TrimBlanks(trimmed.substr(1, trimmed.size() - 2)));
      section = &image->keys[key];
      continue;
    }
    if (section == nullptr) continue;  // a value outside any key belongs to none
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // emplace keeps an existing entry: the first line of a name counts.
    section->values.emplace(std::string(TrimBlanks(line.substr(0, equals))),
                            std::string(line.substr(equals + 1)));
  }
  return image;
}

// Reads and parses the file; null when it cannot be opened or read.
// `identity` receives what the descriptor that was read showed.
std::shared_ptr<const RegistryImage> Load(const std::string& path, FileIdentity* identity) {
  g_parseCount.fetch_add(1, std::memory_order_relaxed);
  // Non-blocking, so that a FIFO under the name (refused below) never makes
  // the open wait for a writer; a regular file's reads ignore the flag.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return nullptr;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  *identity = IdentityOf(info);
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  return Parse(text);
}

// The image for the file as it is now.
std::shared_ptr<const RegistryImage> CurrentImage() {
  const char* configured = std::getenv(kRegistryFileVariable);
  const char* path = configured != nullptr && *configured ? configured : kDefaultRegistryFile;

  struct stat info {};
  const bool exists = ::stat(path, &info) == 0;
  const FileIdentity seen = exists ? IdentityOf(info) : FileIdentity{};

  std::lock_guard<std::mutex> hold(g_cacheLock);
  if (g_cache.path == path && g_cache.exists == exists && !g_cache.racy &&
      (!exists || g_cache.identity == seen)) {
    return g_cache.image;
  }
  g_cache.path = path;
  g_cache.exists = exists;
  g_cache.identity = seen;
  g_cache.image = nullptr;
  g_cache.racy = false;
  if (!exists) return nullptr;

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  FileIdentity read_identity = seen;
  g_cache.image = Load(g_cache.path, &read_identity);
  g_cache.identity = read_identity;
  const int64_t last_change =
      std::max(ToNanoseconds(read_identity.modified), ToNanoseconds(read_identity.changed));
  g_cache.racy = ToNanoseconds(now) - last_change < kTimestampGranularityNs;
  return g_cache.image;
}

}  // namespace

uint64_t RegistryParseCount() { return g_parseCount.load(std::memory_order_relaxed); }

RegistryKey::RegistryKey() = default;

RegistryKey::~RegistryKey() = default;

int32_t RegistryKey::Open(const char* keyPath) {
  Close();
  if (keyPath == nullptr) return kErrorFileNotFound;
  std::shared_ptr<const RegistryImage> image = CurrentImage();
  if (image == nullptr) return kErrorFileNotFound;
  const auto found = image->keys.find(std::string_view(keyPath));
  if (found == image->keys.end()) return kErrorFileNotFound;
  section_ = &found->second;
  image_ = std::move(image);
  return 0;
}

int32_t RegistryKey::QueryValue(const char* valueName, char* data, uint32_t* length) const {
  if (section_ == nullptr) return kErrorInvalidHandle;
  if (length == nullptr) return kErrorInvalidParameter;
  const auto found =
      section_->values.find(std::string_view(valueName != nullptr ? valueName : ""));
  if (found == section_->values.end()) return kErrorFileNotFound;
  const std::string& value = found->second;
  const size_t needed = value.size() + 1;
  const uint32_t room = *length;
  *length = static_cast<uint32_t>(needed);
  // Without a buffer the call only reports the size, as the Windows one does.
  if (data == nullptr) return 0;
  if (needed > room) return kErrorMoreData;
  std::memcpy(data, value.c_str(), needed);
  return 0;
}

void RegistryKey::Close() {
  section_ = nullptr;
  image_.reset();
}

}  // namespace krel::platform
