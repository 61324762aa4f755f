#include "stress_holder_watch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/shm/named_mutex.h"

namespace krelsub::stress {
namespace {

// The lock word's flag bits (waiters, owner died); the rest is the owner.
constexpr uint32_t kOwnerMask = 0x3FFFFFFFu;
// The lock word opens the mutex (glibc's layout on Linux).
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0);

}  // namespace

HolderWatch::~HolderWatch() { Close(); }

void HolderWatch::Close() {
  if (base_ != nullptr) ::munmap(base_, length_);
  base_ = nullptr;
}

bool HolderWatch::Open(const std::string& path, size_t offset) {
  Close();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  const size_t needed = offset + sizeof(uint32_t);
  if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= needed) {
    void* mapped = ::mmap(nullptr, needed, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped != MAP_FAILED) {
      base_ = mapped;
      length_ = needed;
      offset_ = offset;
    }
  }
  ::close(fd);
  return base_ != nullptr;
}

bool HolderWatch::HeldBy(pid_t pid) const {
  if (base_ == nullptr) return false;
  auto* word = reinterpret_cast<uint32_t*>(static_cast<char*>(base_) + offset_);
  const uint32_t owner =
      std::atomic_ref<uint32_t>(*word).load(std::memory_order_relaxed) & kOwnerMask;
  if (owner == 0) return false;
  if (owner == static_cast<uint32_t>(pid)) return true;
  // Another thread of the process (the server has a closer thread).
  struct stat st {};
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(owner);
  return ::stat(task.c_str(), &st) == 0;
}

std::string RegionMutexPath(const std::string& prefix) {
  return "/dev/shm/" + prefix + "KRELIUM_SUBSCRIPTION_MUTEX";
}

size_t RegionMutexOffset() { return offsetof(krel::platform::MutexObjectLayout, mutex); }

}  // namespace krelsub::stress
