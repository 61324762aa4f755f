// The segment: a shared-memory object made unnamed, committed with
// posix_fallocate, then published under its name; views are MAP_SHARED.
#include "platform/shm/shm_segment.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/shm/ipc_name.h"
#include "platform/shm/shm_file.h"
#include "platform/win_errors.h"

namespace krel::platform {

// The opening of a segment, shared by its handle and the views made
// through it; the last of them to go closes it (and so may remove the
// segment's name). Counted by hand: a std::shared_ptr would export the
// standard library's type information from the shared library.
class SegmentFile {
 public:
  // the segment's opening and its lock
  ShmFile file;
  // this opening holds the server byte: its process is the server
  bool server = false;

  static SegmentFile* Retain(SegmentFile* opening) {
    opening->users_.fetch_add(1, std::memory_order_relaxed);
    return opening;
  }
  static void Release(SegmentFile* opening) {
    if (opening != nullptr && opening->users_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete opening;
    }
  }

 private:
  // handles and views that use the opening
  std::atomic<int> users_{1};
};

namespace {

// Owns one use of an opening until handed to a handle.
struct OpeningUse {
  SegmentFile* opening = new SegmentFile;
  ~OpeningUse() { SegmentFile::Release(opening); }
  SegmentFile* Take() { return std::exchange(opening, nullptr); }
};

}  // namespace

uint32_t SystemPageSize() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint32_t>(size) : 4096;
}

SegmentObject::~SegmentObject() { SegmentFile::Release(file_); }

namespace {

// The byte whose exclusive lock is the segment's server (see the header).
constexpr off_t kServerLockByte = 1;

// Opens the segment `entry`, in use by others, as its new server: 0 with
// `opening` holding the lifetime lock shared and the server byte;
// kErrorAlreadyExists when its server lives; kErrorFileNotFound when it
// went meanwhile (or was stale); another system code.
int32_t TakeOverServer(const std::string& entry, ShmFile* opening) {
  const int32_t opened = OpenInUse(entry, opening);
  // Held exclusive past the wait: a server is still laying it out.
  if (opened == kErrorBusy) return kErrorAlreadyExists;
  if (opened != 0) return opened;
  const int32_t locked = opening->LockByteExclusive(kServerLockByte);
  if (locked == kErrorBusy) return kErrorAlreadyExists;
  return locked;
}

}  // namespace

int32_t SegmentObject::Create(const char* name, uint32_t size, std::unique_ptr<SegmentObject>* out,
                              bool* adopted) {
  if (adopted != nullptr) *adopted = false;
  std::string entry;
  if (int32_t result = IpcObjectEntry(name, &entry); result != 0) return result;
  OpeningUse use;
  ShmFile& file = use.opening->file;
  if (int32_t result = ShmFile::CreateUnnamed(size, ShmLock::kExclusive, &file); result != 0) {
    return result;
  }
  // Unnamed, so nobody else can hold it yet.
  if (int32_t result = file.LockByteExclusive(kServerLockByte); result != 0) return result;
  // All pages are committed at once, as the paging-file mapping does: a
  // full /dev/shm fails the create here instead of raising SIGBUS at a
  // later first touch. On tmpfs this allocates zeroed pages in the kernel
  // without mapping them, a few milliseconds for the 19.6 MB of a 100 x
  // 1000 region (bench/shared_memory_bench.cpp measures it).
  if (size != 0) {
    if (int32_t result = file.Allocate(0, size); result != 0) return result;
  }
  for (int attempt = 0;; ++attempt) {
    const int32_t published = PublishReplacingStale(&file, entry);
    if (published != kErrorAlreadyExists) {
      if (published != 0) return published;
      // A stale segment taken over in place of the fresh one (see
      // PublishReplacingStale) comes without the server byte.
      if (int32_t result = file.LockByteExclusive(kServerLockByte); result != 0) return result;
      use.opening->server = true;
      break;
    }
    if (adopted == nullptr) return kErrorAlreadyExists;
    OpeningUse existing;
    const int32_t taken = TakeOverServer(entry, &existing.opening->file);
    if (taken == 0) {
      existing.opening->server = true;
      *adopted = true;
      out->reset(new SegmentObject(existing.Take()));
      return 0;
    }
    // Gone between the two looks: publish ours after all.
    if (taken != kErrorFileNotFound || attempt >= 8) return taken;
  }
  out->reset(new SegmentObject(use.Take()));
  return 0;
}

int32_t SegmentObject::Open(const char* name, std::unique_ptr<SegmentObject>* out) {
  std::string entry;
  if (int32_t result = IpcObjectEntry(name, &entry); result != 0) return result;
  OpeningUse use;
  if (int32_t result = OpenInUse(entry, &use.opening->file); result != 0) return result;
  out->reset(new SegmentObject(use.Take()));
  return 0;
}

int32_t SegmentObject::Publish() {
  ShmFile& file = file_->file;
  return file.lock() == ShmLock::kShared ? 0 : file.SetLock(ShmLock::kShared);
}

uint64_t SegmentObject::size() const { return file_->file.Size(); }

int32_t SegmentObject::MapView(std::unique_ptr<SegmentView>* out) const {
  const uint64_t length = file_->file.Size();
  // Segments are made with 32-bit sizes; anything else was not made by
  // this library and is not mapped.
  if (length == 0 || length > UINT32_MAX) return kErrorInvalidParameter;
  void* address =
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file_->file.fd(), 0);
  if (address == MAP_FAILED) return WinErrorFromErrno(errno);
  out->reset(new SegmentView(SegmentFile::Retain(file_), static_cast<uint8_t*>(address), length));
  return 0;
}

SegmentView::SegmentView(SegmentFile* file, uint8_t* address, uint64_t length)
    : file_(file), address_(address), length_(length) {}

SegmentView::~SegmentView() {
  ::munmap(address_, length_);
  // Dropping the opening after the unmap lets its last user, this view or
  // the handle, see whether anyone else still uses the segment.
  SegmentFile::Release(file_);
}

bool SegmentView::ServerLives() const {
  return file_->server || file_->file.OthersHoldByte(kServerLockByte);
}

int32_t SegmentView::Commit(uint64_t offset, uint64_t length) const {
  if (offset > length_ || length > length_ - offset) return kErrorInvalidParameter;
  if (length == 0) return 0;  // posix_fallocate refuses an empty range
  return file_->file.Allocate(offset, length);
}

}  // namespace krel::platform
