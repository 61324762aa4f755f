// The buffers a subscription has handed to its caller and not had back.
//
// A buffer is released the way it was allocated: an array (the changed
// pairs and their codes, a text value) with delete[], a single value with
// delete. The ledger records each buffer with its kind, frees one that
// comes back, refuses one it does not hold, and frees what is left when
// the subscription ends.
//
// Not thread-safe: one subscription is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "subscriber/QvSimpleMap.h"

enum class BufferKind : int16_t {
  kSingle,  // ::operator new / ::operator delete
  kArray,   // ::operator new[] / ::operator delete[]
};

class BufferLedger {
 public:
  BufferLedger() = default;
  ~BufferLedger() { ReleaseAll(); }
  BufferLedger(const BufferLedger&) = delete;
  BufferLedger& operator=(const BufferLedger&) = delete;

  // A new buffer of `bytes`, recorded; nullptr when memory runs out.
  void* New(BufferKind kind, size_t bytes);
  // Records `buffer`, allocated elsewhere as `kind`; frees it and returns
  // false when the ledger cannot grow, since a buffer it does not hold
  // could never come back.
  bool Record(void* buffer, BufferKind kind);
  // Frees a recorded buffer; false, freeing nothing, for any other.
  bool Release(void* buffer);
  // Frees every recorded buffer.
  void ReleaseAll();
  size_t Count() const { return m_buffers.Count(); }

 private:
  static void Free(void* buffer, BufferKind kind);

  QvSimpleMap<void*, BufferKind> m_buffers;
};
