// Buffers handed to a subscription's caller: allocation, record, release.
#include "subscriber/buffer_ledger.h"

#include <new>

void* BufferLedger::New(BufferKind kind, size_t bytes) {
  void* buffer = kind == BufferKind::kArray ? ::operator new[](bytes, std::nothrow)
                                            : ::operator new(bytes, std::nothrow);
  // On failure Record has already freed the buffer, so nullptr goes back without a second free.
  return buffer != nullptr && Record(buffer, kind) ? buffer : nullptr;
}

bool BufferLedger::Record(void* buffer, BufferKind kind) {
  if (m_buffers.Add(buffer, kind)) return true;
  Free(buffer, kind);
  return false;
}

bool BufferLedger::Release(void* buffer) {
  BufferKind kind = BufferKind::kSingle;
  // Null is turned away here, so GetUpdatedFields can release both arrays even when only one was
  // allocated. The kind is read before Remove drops it, since Free needs it.
  if (buffer == nullptr || !m_buffers.Lookup(buffer, &kind)) return false;
  m_buffers.Remove(buffer);
  Free(buffer, kind);
  return true;
}

void BufferLedger::ReleaseAll() {
  for (size_t i = 0; i < m_buffers.Count(); ++i) Free(m_buffers.KeyAt(i), m_buffers.ValueAt(i));
  // Emptied once the walk is over, so the destructor frees nothing twice after an explicit call.
  m_buffers.RemoveAll();
}

void BufferLedger::Free(void* buffer, BufferKind kind) {
  if (kind == BufferKind::kArray) {
    ::operator delete[](buffer);
  } else {
    ::operator delete(buffer);
  }
}
