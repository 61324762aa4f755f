// Writing updates to a subscription's queue and reading them back.
#include "cache/KrelSubscriptionCache.h"

#include <cstring>
#include <new>

#include "base/result_codes.h"
#include "cache/cache_exceptions.h"
#include "diag/trace.h"

using krel::kOk;
using krel::ResultCode;
using krel::TraceError;
using krel::TraceInfo;
namespace qv = krel::platform;

namespace {

// Write-back interval handed to every writer: the files are forced to disk
// at most every five minutes; in between the system writes them back.
constexpr int32_t kWriteBackIntervalMs = 300000;

// Stop-queuing limit until SetupQueue: 2,097,152 KB.
constexpr uint32_t kInitialStopQueuingSize = 0x200000;

// Below this many bytes the overflow file counts as empty again.
constexpr uint64_t kKilobyte = 1024;

}  // namespace

KrelSubscriptionCache::KrelSubscriptionCache()
    : m_recordSize(0),
      m_fileSize(0),
      m_stopQueuingSize(kInitialStopQueuingSize),
      m_queuingStopped(false),
      m_valueRefused(false),
      m_record{} {}

KrelSubscriptionCache::~KrelSubscriptionCache() = default;

int32_t KrelSubscriptionCache::CreateQueueObject() {
  int32_t result = qv::CreateQvQueue(&m_queue);
  if (result >= 0) result = m_queue->Open(m_queueName, m_cacheFolder, m_fileSize,
                                          static_cast<int32_t>(m_recordSize), 0);
  return result;
}

int32_t KrelSubscriptionCache::EnsureReader() {
  if (m_reader) return kOk;
  const int32_t result = qv::CreateQvQueueReader(&m_reader);
  if (result == kOk) {
    (void)m_reader->Open(m_queueName, m_cacheFolder, m_fileSize,
                         static_cast<int32_t>(m_recordSize), 0);
  }
  return result;
}

int32_t KrelSubscriptionCache::EnsureWriterAndQueue() {
  ResultCode hr = kOk;
  if (!m_writer) {
    hr = qv::CreateQvQueueWriter(&m_writer);
    if (hr == kOk) {
      // The writer's own open result is not looked at: the queue object's
      // open below reports the same failure.
      (void)m_writer->Open(m_queueName, m_cacheFolder, m_fileSize,
                           static_cast<int32_t>(m_recordSize), 0);
      std::unique_ptr<qv::IQvQueueOptions> options;
      hr = m_writer->GetOptions(&options);
      if (hr == kOk && options) (void)options->SetOption(kWriteBackIntervalMs);
    }
  }
  if (!m_queue) {
    // A failure in making the writer stays the result: the queue object
    // opening fine must not turn it into a success.
    const ResultCode queue_hr = CreateQueueObject();
    if (hr == kOk) hr = queue_hr;
  }
  return hr;
}

void KrelSubscriptionCache::TakeDroppedObjects(std::vector<std::shared_ptr<void>>* out) {
  try {
    out->reserve(out->size() + m_dropped.size());
  } catch (...) {
    return;  // they stay here, for a later call or this object's end
  }
  for (auto& object : m_dropped) out->push_back(std::move(object));
  m_dropped.clear();
}

uint32_t KrelSubscriptionCache::WrtieToCache(_IDANDFT idAndTag, int16_t dataType,
                                             const void* value, _XUSTS timeStamp) {
  TraceInfo("Entering KrelSubscriptionCache::WrtieToCache");
  ResultCode hr = kOk;
  m_valueRefused = false;
  try {
    uint32_t length = 0;
    bool built = false;
    // The files removed or set aside under the open objects (kQvRemoved):
    // nobody reads them any more, so the objects go and the value is
    // written once more through new ones, into the files readers use now.
    for (int attempt = 0; attempt < 2; ++attempt) {
      hr = EnsureWriterAndQueue();
      if (hr != kOk || !m_writer || !m_queue) break;
      if (!built) {
        hr = krel::BuildCacheRecord(dataType, value, idAndTag, timeStamp, m_record.data(),
                                    &length);
        if (hr != kOk) {
          m_valueRefused = true;
          break;
        }
        built = true;
      }
      hr = m_queuingStopped ? CheckForResume() : SendRecord(length);
      if (hr != qv::kQvRemoved) break;
      DropRemovedObjects();
    }
  } catch (...) {
    hr = krel::CodeOfCurrentException();
    m_writer.reset();
  }
  if (hr != kOk) TraceError("KrelSubscriptionCache::WrtieToCache - ", hr);
  TraceInfo("Leaving KrelSubscriptionCache::WrtieToCache");
  return static_cast<uint32_t>(hr);
}

void KrelSubscriptionCache::DropRemovedObjects() {
  try {
    if (m_writer) m_dropped.emplace_back(std::move(m_writer));
    if (m_reader) m_dropped.emplace_back(std::move(m_reader));
    if (m_queue) m_dropped.emplace_back(std::move(m_queue));
  } catch (...) {
    // No room to keep them for later: closed here.
  }
  m_writer.reset();
  m_reader.reset();
  m_queue.reset();
  // The queue that was stopped is gone; a new one starts empty, so the stop
  // ends without a notice, as it does when the queue is removed here.
  m_queuingStopped = false;
}

int32_t KrelSubscriptionCache::SendRecord(uint32_t length) {
  qv::QvVariant overflow;
  // Only the overflow file's size is looked at; the other outputs are not
  // asked for, so the component does not work them out (the ring's use
  // would have it read the reader's side of the queue on every value).
  const int32_t hr = m_writer->Send(m_record.data(), static_cast<int32_t>(length), nullptr,
                                    nullptr, nullptr, nullptr, &overflow);
  if (hr >= 0 && overflow.vt == qv::kVtDecimal) {
    const uint64_t overflow_kb = overflow.decVal.Lo64 / kKilobyte;
    if (overflow_kb > m_stopQueuingSize) {
      m_queuingStopped = true;
      ReportOverflow(1);
    }
  }
  qv::QvVariantClear(&overflow);
  return hr;
}

int32_t KrelSubscriptionCache::CheckForResume() {
  int32_t record_size = 0, file_size = 0, state = 0, waiting = 0;
  int64_t ring_used = 0, ring_capacity = 0, overflow_unread = 0;
  qv::QvVariant overflow;
  // The three strings are not wanted: asking for none keeps a dropped
  // update free of allocation.
  const int32_t hr =
      m_queue->GetStateEx(&record_size, nullptr, &file_size, &state, &waiting, nullptr, nullptr,
                          &ring_used, &ring_capacity, &overflow_unread, &overflow);
  if (hr >= 0 && overflow.vt == qv::kVtDecimal && overflow.decVal.Lo64 / kKilobyte == 0) {
    ReportOverflow(0);
    m_queuingStopped = false;
  }
  qv::QvVariantClear(&overflow);
  return hr;
}

uint32_t KrelSubscriptionCache::ReadFromCache(int32_t& recordId, int32_t& fieldTag,
                                              _XUSTS& timeStamp, int16_t& cacheType, void** value,
                                              int16_t& size, int16_t& quality, int16_t& auxWord,
                                              _XUSTS& auxStamp) {
  TraceInfo("Entering KrelSubscriptionCache::ReadFromCache");
  ResultCode result = kOk;
  try {
    int32_t length = 0;
    // As for a write: a reader whose files were removed or set aside is
    // replaced once by one on the files the names hold now (unless reads
    // stop at a removal).
    for (int attempt = 0; attempt < 2; ++attempt) {
      result = EnsureReader();
      if (result != kOk || !m_reader) break;
      result = m_reader->Receive(static_cast<int32_t>(krel::kCacheRecordSize), m_record.data(),
                                 &length);
      if (result != qv::kQvRemoved) break;
      DropRemovedObjects();
      if (m_stopReadsAtRemoval) break;
    }
    if (result == kOk && m_reader) {
      if (length > 0) {
        result = HandOutRecord(length, recordId, fieldTag, timeStamp, cacheType, value, size,
                               quality, auxWord, auxStamp);
      } else {
        // A negative length is no record either, but not an empty queue.
        result = length == 0 ? krel::kNoCachedData : krel::kCacheDataInvalidSize;
      }
    } else if (result != kOk && m_reader) {
      TraceQueueState();
    }
  } catch (...) {
    result = krel::CodeOfCurrentException();
    m_reader.reset();
  }
  if (result != kOk) TraceError("KrelSubscriptionCache::ReadFromCache - ", result);
  TraceInfo("Levaing KrelSubscriptionCache::ReadFromCache");
  return static_cast<uint32_t>(result);
}

int32_t KrelSubscriptionCache::HandOutRecord(int32_t length, int32_t& recordId,
                                             int32_t& fieldTag, _XUSTS& timeStamp,
                                             int16_t& cacheType, void** value, int16_t& size,
                                             int16_t& quality, int16_t& auxWord,
                                             _XUSTS& auxStamp) {
  if (length > static_cast<int32_t>(krel::kCacheRecordSize)) return krel::kCacheDataInvalidSize;
  krel::DecodedRecord record;
  int16_t type_byte = 0;
  const ResultCode decoded =
      krel::DecodeCacheRecord(m_record.data(), static_cast<uint32_t>(length), &type_byte, &record);
  if (decoded != kOk) {
    cacheType = type_byte;
    return decoded;
  }
  // Allocated before any output is set, so a failed allocation (which
  // throws, and is turned into a code by the caller) leaves them alone.
  void* buffer;
  if (record.cacheType == krel::kCacheTypeText) {
    buffer = ::operator new[](static_cast<size_t>(record.valueSize) + 1);
    std::memcpy(buffer, record.value, static_cast<size_t>(record.valueSize));
    static_cast<char*>(buffer)[record.valueSize] = '\0';
  } else {
    buffer = ::operator new(static_cast<size_t>(record.valueSize));
    std::memcpy(buffer, record.value, static_cast<size_t>(record.valueSize));
  }
  recordId = record.recordId;
  fieldTag = record.fieldTag;
  timeStamp = record.timeStamp;
  cacheType = record.cacheType;
  *value = buffer;
  size = record.valueSize;
  quality = record.quality;
  auxWord = record.auxWord;
  auxStamp = record.auxStamp;
  return kOk;
}

void KrelSubscriptionCache::TraceQueueState() {
  if (!m_queue && CreateQueueObject() != kOk) return;
  int32_t record_size = 0, file_size = 0, state = 0, waiting = 0;
  // The state is written whatever GetState returns.
  (void)m_queue->GetState(&record_size, nullptr, &file_size, &state, &waiting, nullptr, nullptr);
  TraceError("KrelSubscriptionCache::ReadFromCache - Queue State -", state);
}
