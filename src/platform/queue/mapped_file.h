// Owner of one shared mapping of a file: unmaps it when it goes.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/queue/qv_results.h"

namespace krel::platform {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() { Reset(); }
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&& other) noexcept {
    if (this != &other) {
      Reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the first `size` bytes of `fd` for reading and writing, shared.
  // A size of 0 maps nothing and succeeds. 0 or an HRESULT.
  int32_t Map(int fd, size_t size) {
    Reset();
    if (size == 0) return 0;
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return HresultFromErrno(errno);
    data_ = static_cast<uint8_t*>(data);
    size_ = size;
    return 0;
  }
  // Writes the mapped pages back and waits for the disk. 0 or an HRESULT.
  int32_t Sync() const {
    if (data_ == nullptr) return 0;
    return ::msync(data_, size_, MS_SYNC) == 0 ? 0 : HresultFromErrno(errno);
  }
  void Reset() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  // start of the mapping, or nullptr
  uint8_t* data_ = nullptr;
  // bytes mapped
  size_t size_ = 0;
};

}  // namespace krel::platform
