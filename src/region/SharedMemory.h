// The named segment that holds the subscription region, the process's one
// view of it, and the global mutex that goes with it.
//
// The server creates the segment once at set-up (Initialize(ulSize,
// lpName)); every other process, and every subscription object, opens the
// existing one (Initialize(lpName)). There is at most one view per process,
// at g_BaseAddress; all region offsets are taken from it.
//
// Linux: the mapping handle is an open shared-memory object that holds a
// shared open-file-description lock for as long as it is open, which is
// what keeps a live segment from being taken for a stale one. The mutex
// handle is this object's opening of the process-shared robust mutex.
#pragma once

#include <csignal>
#include <cstdint>

#include "KrelSubAPI.h"

namespace krel::platform {
class SegmentObject;
class NamedMutex;
}  // namespace krel::platform

namespace krel {
// The name of the global mutex that goes with the segment; fixed.
inline constexpr char kRegionMutexName[] = "Global\\KRELIUM_SUBSCRIPTION_MUTEX";
}  // namespace krel

// Address of the process's view of the segment; null when none.
extern "C" KREL_API uint8_t* g_BaseAddress;

class KREL_API SharedMemory {
 public:
  SharedMemory();
  virtual ~SharedMemory();

  // Copies would share, and later close twice, their source's handles; the
  // library never copies a segment object.
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Creates the segment of at least ulSize bytes and maps it (server).
  // -2003 when this process has a view already; -2060 when a live server
  // holds a segment of that name; else 0 or a system code. A segment still
  // mapped by subscribers whose server is gone is taken over instead of
  // created (AdoptedExisting()): its contents are the old server's.
  uint32_t Initialize(uint32_t ulSize, const char* lpName);
  // The last successful create took over the segment of a server that is
  // gone; the caller decides whether to carry its region on.
  bool AdoptedExisting() const { return m_adopted; }
  // This object's handle of the region mutex: the library's own path to it
  // (the manager's RegionLock), beside the callers' Lock and Unlock, which
  // keep the flag semantics of m_locked. Null when the object holds none.
  krel::platform::NamedMutex* MutexHandle() const { return m_hMutex; }
  // Opens the existing segment and maps it, or, when the process has its
  // view already, only opens this object's mutex handle. 2 when no server
  // created it (or only a stale one is left).
  uint32_t Initialize(const char* lpName);
  // Unmaps the view and closes this object's handles; returns 0.
  uint32_t Uninitialize();

  // Waits without limit for the global mutex.
  uint32_t Lock();
  // Waits at most `milliseconds`; 0 when taken (an abandoned mutex counts
  // as taken), 258 (WAIT_TIMEOUT) when the time ran out.
  uint32_t LockWithTimeout(uint32_t milliseconds);
  // Releases the mutex when this object holds it; 288 (ERROR_NOT_OWNER)
  // when the calling thread does not own it.
  uint32_t Unlock();
  // The last successful Lock or LockWithTimeout of this object took over a
  // mutex whose holder died holding it, or one whose check after such a
  // death no taker has confirmed yet: the region it guards may be
  // half-changed and must be checked before it is walked. This object does
  // not check it, so the check stays owed to the next taker.
  bool LockWasAbandoned() const { return m_lockAbandoned; }

  // Sets the size only when it is still 0.
  void SetSize(uint32_t size);
  uint32_t GetSize() const { return m_size; }
  bool IsCreated() const { return m_created; }

  // Commits one page of the view at `address`.
  void CommitMemory(siginfo_t* exceptionPointers, uint8_t* address);
  // Commits the faulting page when `exceptionPointers` is a SIGSEGV/SIGBUS
  // inside [base, base + length]; returns 0xFFFFFFFF (continue at the
  // faulting instruction) when the page was committed, else 0.
  uint32_t KrelSubExceptionFilter(siginfo_t* exceptionPointers, uint8_t* base, int32_t length);

  // Bytes mapped at g_BaseAddress; 0 when nothing is mapped.
  static uint32_t MappedSize() { return m_viewSize; }
  // Whether the mapped segment has a live server, this process or another
  // (true when nothing is mapped or the system cannot tell).
  static bool ServerLives();

  // The process created the segment (set by a successful create).
  static bool m_created;
  // Bytes committed by CommitMemory, in whole pages.
  static uint32_t m_memCommited;
  // The system page size, filled in by the first constructor.
  static uint32_t m_pageSize;

 private:
  uint32_t CreateMemoryMapFile(uint32_t size, const char* lpName);
  uint32_t InitMutex();
  // Commits the page of the view that holds `address`; false when it is
  // not in the view or the commit failed.
  bool CommitPage(uint8_t* address);

  // The segment this object created or opened; null when none.
  krel::platform::SegmentObject* m_hFileMapping;
  // Size of the segment as this object knows it; 0 when not yet set.
  uint32_t m_size;
  // This object's handle of the global mutex; null when none.
  krel::platform::NamedMutex* m_hMutex;
  // This object took the mutex and has not released it yet.
  bool m_locked;
  // The last acquisition found the mutex abandoned.
  bool m_lockAbandoned;
  // The last create took over a segment whose server was gone.
  bool m_adopted;

  // Length of the process's view; the view is process-wide like its
  // address.
  static uint32_t m_viewSize;
};
