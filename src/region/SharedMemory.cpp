// The segment of the subscription region, the process's view of it, and
// the global mutex: SharedMemory over the platform's segment and mutex.
#include "region/SharedMemory.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/result_codes.h"
#include "diag/trace.h"
#include "platform/shm/shared_objects.h"
#include "platform/win_errors.h"

using krel::TraceError;
using krel::TraceInfo;
using krel::platform::NamedMutex;
using krel::platform::SegmentObject;
using krel::platform::SegmentView;

uint8_t* g_BaseAddress = nullptr;

bool SharedMemory::m_created = false;
uint32_t SharedMemory::m_memCommited = 0;
uint32_t SharedMemory::m_pageSize = 0;
uint32_t SharedMemory::m_viewSize = 0;

namespace {

// The process's one view, at g_BaseAddress. A plain pointer, released only
// by Uninitialize: no static destructor may unmap memory that another
// static destructor still reads.
SegmentView* g_view = nullptr;


// Makes `view` the process's view.
void InstallView(std::unique_ptr<SegmentView> view) {
  g_view = view.release();
  g_BaseAddress = g_view->address();
}

}  // namespace

SharedMemory::SharedMemory()
    : m_hFileMapping(nullptr),
      m_size(0),
      m_hMutex(nullptr),
      m_locked(false),
      m_lockAbandoned(false),
      m_adopted(false) {
  if (m_pageSize == 0) m_pageSize = krel::platform::SystemPageSize();
}

SharedMemory::~SharedMemory() {
  delete m_hFileMapping;
  m_hFileMapping = nullptr;
  delete m_hMutex;
  m_hMutex = nullptr;
  m_size = 0;
  m_locked = false;
}

uint32_t SharedMemory::Initialize(uint32_t ulSize, const char* lpName) {
  TraceInfo("Entering SharedMemory::Initialize(ulSize, lpName)");
  uint32_t result = 0;
  // Down to a whole page, then two pages more.
  const uint64_t rounded = (static_cast<uint64_t>(ulSize / m_pageSize) + 2) * m_pageSize;
  if (g_BaseAddress != nullptr) {
    result = krel::AsUnsigned(krel::kRegionCreatedInThisProcess);
  } else if (rounded > UINT32_MAX) {
    // In 32 bits the size would wrap to a few pages, and the region laid
    // out for ulSize would run past the end of the segment.
    result = krel::AsUnsigned(krel::platform::kErrorInvalidParameter);
  } else {
    const uint32_t size = static_cast<uint32_t>(rounded);
    result = CreateMemoryMapFile(size, lpName);
    if (result == 0) {
      std::unique_ptr<SegmentView> view;
      result = krel::AsUnsigned(m_hFileMapping->MapView(&view));
      // A segment taken over keeps its own size; the caller checks that
      // its region is the one asked for.
      const uint32_t mapped = view != nullptr ? static_cast<uint32_t>(view->length()) : size;
      // Only now may other processes open the segment; they learn from the
      // region's Version word when its layout is complete.
      if (result == 0) result = krel::AsUnsigned(m_hFileMapping->Publish());
      if (result != 0) {
        view.reset();
        delete m_hFileMapping;
        m_hFileMapping = nullptr;
      } else {
        InstallView(std::move(view));
        m_viewSize = mapped;
        m_size = mapped;
        result = InitMutex();
        if (result == 0) m_created = true;
      }
    }
  }
  if (result != 0) TraceError("SharedMemory::Initialize(ulSize, lpName) - ", static_cast<int32_t>(result));
  TraceInfo("Leaving SharedMemory::Initialize(ulSize, lpName)");
  return result;
}

uint32_t SharedMemory::CreateMemoryMapFile(uint32_t size, const char* lpName) {
  uint32_t result = 0;
  if (m_hFileMapping != nullptr) {
    // This object already holds a segment (its view was unmapped by another
    // object's Uninitialize). Creating nothing must not read as success.
    result = krel::AsUnsigned(krel::platform::kErrorAlreadyExists);
  } else {
    std::unique_ptr<SegmentObject> segment;
    const int32_t created = SegmentObject::Create(lpName, size, &segment, &m_adopted);
    if (created == krel::platform::kErrorAlreadyExists) {
      // The other server's segment is not kept open: a held handle would
      // keep that segment alive after its server ends.
      result = krel::AsUnsigned(krel::kRegionCreatedByOtherProcess);
    } else if (created != 0) {
      result = krel::AsUnsigned(created);
    } else {
      m_hFileMapping = segment.release();
    }
  }
  if (result != 0) TraceError("SharedMemory::CreateMemoryMapFile - ", static_cast<int32_t>(result));
  return result;
}

uint32_t SharedMemory::Initialize(const char* lpName) {
  TraceInfo("Entering SharedMemory::Initialize(lpName)");
  uint32_t result = 0;
  if (g_BaseAddress == nullptr && m_hFileMapping == nullptr) {
    std::unique_ptr<SegmentObject> segment;
    result = krel::AsUnsigned(SegmentObject::Open(lpName, &segment));
    if (result == 0) {
      m_hFileMapping = segment.release();
      std::unique_ptr<SegmentView> view;
      if (m_hFileMapping->MapView(&view) == 0) {
        m_viewSize = static_cast<uint32_t>(view->length());
        InstallView(std::move(view));
      }
    }
  }
  if (result == 0 && g_BaseAddress != nullptr) {
    result = InitMutex();
  } else {
    if (result == 0) result = krel::AsUnsigned(krel::kMapViewFailed);
    delete m_hFileMapping;
    m_hFileMapping = nullptr;
  }
  if (result != 0) TraceError("SharedMemory::Initialize(lpName) - ", static_cast<int32_t>(result));
  TraceInfo("Leaving SharedMemory::Initialize(lpName)");
  return result;
}

bool SharedMemory::ServerLives() { return g_view == nullptr || g_view->ServerLives(); }

uint32_t SharedMemory::InitMutex() {
  // An object initialised twice keeps the handle it has rather than leak
  // it; both would reach the same mutex.
  if (m_hMutex != nullptr) return 0;
  std::unique_ptr<NamedMutex> mutex;
  const int32_t result = NamedMutex::OpenOrCreate(krel::kRegionMutexName, &mutex);
  if (result != 0) {
    TraceError("SharedMemory::InitMutex - ", result);
    return krel::AsUnsigned(result);
  }
  m_hMutex = mutex.release();
  return 0;
}

uint32_t SharedMemory::Uninitialize() {
  if (g_BaseAddress != nullptr) {
    delete g_view;
    g_view = nullptr;
    g_BaseAddress = nullptr;
    m_viewSize = 0;
  }
  // A mutex this object holds stays held: closing a handle releases
  // nothing.
  delete m_hMutex;
  m_hMutex = nullptr;
  delete m_hFileMapping;
  m_hFileMapping = nullptr;
  m_size = 0;
  m_locked = false;
  m_adopted = false;
  m_created = false;
  m_memCommited = 0;
  return 0;
}

uint32_t SharedMemory::Lock() { return LockWithTimeout(krel::platform::kMutexWaitInfinite); }

uint32_t SharedMemory::LockWithTimeout(uint32_t milliseconds) {
  TraceInfo("Entering SharedMemory::LockWithTimeout");
  uint32_t result = 0;
  if (m_hMutex == nullptr) {
    // What a wait on a null handle reports.
    result = krel::AsUnsigned(krel::platform::kErrorInvalidHandle);
  } else {
    bool abandoned = false;
    result = krel::AsUnsigned(m_hMutex->Lock(milliseconds, &abandoned));
    if (result == 0) {
      m_locked = true;
      m_lockAbandoned = abandoned;
    }
  }
  if (result != 0) TraceError("SharedMemory::LockWithTimeout - ", static_cast<int32_t>(result));
  TraceInfo("Leaving SharedMemory::LockWithTimeout");
  return result;
}

uint32_t SharedMemory::Unlock() {
  if (!m_locked || m_hMutex == nullptr) return 0;
  const uint32_t result = krel::AsUnsigned(m_hMutex->Unlock());
  if (result == 0) {
    m_locked = false;
  } else {
    TraceError("SharedMemory::Unlock - ", static_cast<int32_t>(result));
  }
  return result;
}

void SharedMemory::SetSize(uint32_t size) {
  TraceInfo("Entering SharedMemory::SetSize");
  if (m_size == 0) m_size = size;
  TraceInfo("Leaving SharedMemory::SetSize");
}

void SharedMemory::CommitMemory(siginfo_t* /*exceptionPointers*/, uint8_t* address) {
  CommitPage(address);
}

bool SharedMemory::CommitPage(uint8_t* address) {
  TraceInfo("Entering SharedMemory::CommitMemory ");
  bool committed = false;
  const auto at = reinterpret_cast<uintptr_t>(address);
  const auto base = reinterpret_cast<uintptr_t>(g_BaseAddress);
  // Only the process's own view can be committed; any other address names
  // memory this object knows nothing of.
  if (g_view != nullptr && m_pageSize != 0 && at >= base && at - base < g_view->length()) {
    const uint64_t offset = (at - base) / m_pageSize * m_pageSize;
    const uint64_t length = std::min<uint64_t>(m_pageSize, g_view->length() - offset);
    if (g_view->Commit(offset, length) == 0) {
      m_memCommited += m_pageSize;
      committed = true;
    }
  }
  TraceInfo("Leaving SharedMemory::CommitMemory ");
  return committed;
}

uint32_t SharedMemory::KrelSubExceptionFilter(siginfo_t* exceptionPointers, uint8_t* base,
                                              int32_t length) {
  TraceInfo("Entering SharedMemory::KrelSubExceptionFilter");
  uint32_t verdict = 0;
  // SIGSEGV and SIGBUS are what an access violation is here: SIGBUS is
  // what touching a page that cannot be backed raises.
  if (exceptionPointers != nullptr && base != nullptr && length >= 0 &&
      (exceptionPointers->si_signo == SIGSEGV || exceptionPointers->si_signo == SIGBUS)) {
    auto* fault = static_cast<uint8_t*>(exceptionPointers->si_addr);
    const auto at = reinterpret_cast<uintptr_t>(fault);
    const auto first = reinterpret_cast<uintptr_t>(base);
    // [base, base + length], both ends included.
    if (at >= first && at - first <= static_cast<uintptr_t>(length)) {
      // Continuing after a failed commit would only meet the same fault
      // again, so then the search for a handler goes on.
      verdict = CommitPage(fault) ? 0xFFFFFFFFu : 0u;
    }
  }
  TraceInfo("Leaving SharedMemory::KrelSubExceptionFilter");
  return verdict;
}
