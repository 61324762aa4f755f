// Reading a fuzzer's input as a sequence of small fields.
//
// Every target takes its input apart with this, so that a short input is
// still a whole case: a field past the end reads as zero bytes, and the
// bytes left over are available as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace krel::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // The next sizeof(T) bytes as a T (little-endian, as the machine), zero
  // filled past the end.
  template <typename T>
  T Take() {
    T value{};
    const size_t n = sizeof(T) < left() ? sizeof(T) : left();
    if (n > 0) std::memcpy(&value, data_ + at_, n);
    at_ += n;
    return value;
  }

  // Up to `length` of the next bytes; *taken says how many there were.
  const uint8_t* TakeBytes(size_t length, size_t* taken) {
    const uint8_t* start = data_ + at_;
    *taken = length < left() ? length : left();
    at_ += *taken;
    return start;
  }

  size_t left() const { return size_ - at_; }
  bool empty() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Stops the run the way a crash would, so that the fuzzer keeps the input:
// a target's own check of what the code under test promised.
[[noreturn]] void Broken(const char* what);

}  // namespace krel::fuzz
