// Set-up, emptying and removal of a subscription's queue, and the
// event-log notices of stopped and resumed queuing.
#include <cstdio>
#include <cstring>

#include "base/result_codes.h"
#include "cache/KrelSubscriptionCache.h"
#include "diag/trace.h"
#include "platform/event_log.h"

using krel::kOk;
using krel::ResultCode;
using krel::TraceError;
namespace qv = krel::platform;

namespace {

// The queue name as the notices show it: at most 127 bytes and its zero.
constexpr size_t kNoticeNameSize = 128;
// The notice text buffer.
constexpr size_t kNoticeTextSize = 1024;

}  // namespace

uint32_t KrelSubscriptionCache::SetupQueue(const char* queueName, const char* cacheFolder,
                                           int32_t fileSize, uint32_t stopQueuingSize,
                                           uint32_t recordSize) {
  m_queueName = queueName != nullptr ? queueName : "";
  m_cacheFolder = cacheFolder != nullptr ? cacheFolder : "";
  m_fileSize = fileSize;
  m_stopQueuingSize = stopQueuingSize;
  m_recordSize = recordSize < krel::kCacheRecordSize ? krel::kCacheRecordSize : recordSize;
  return static_cast<uint32_t>(kOk);
}

int32_t KrelSubscriptionCache::PurgeAllItems() {
  ResultCode result = kOk;
  try {
    result = EnsureReader();
    if (result == kOk && m_reader) {
      result = m_reader->PurgeAll();
      if (result == kOk) m_queuingStopped = false;
    }
  } catch (...) {
    m_reader.reset();
    result = krel::kE_UNEXPECTED;
  }
  if (result < 0) TraceError("KrelSubscriptionCache::PurgeAllItems - ", result);
  return result;
}

int32_t KrelSubscriptionCache::RemoveQueue(bool deleteFiles) {
  ResultCode result = kOk;
  try {
    // A queue object whose files were removed or set aside meanwhile is
    // replaced once, so that the removal reaches the files the names hold
    // now.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!m_queue) result = CreateQueueObject();
      if (result < 0) {
        TraceError("KrelSubscriptionCache::RemoveQueue - ", result);
        return result;
      }
      // With deleteFiles the component also deletes the three files, under
      // its own lock and only while the names still hold them: deleting by
      // path afterwards could take the files of a queue made afresh in
      // between, and would not tell the objects that have them open.
      result = m_queue->Remove(deleteFiles ? qv::kVariantTrue : qv::kVariantFalse);
      if (result != qv::kQvRemoved) break;
      m_queue.reset();
    }
    if (result >= 0) m_queuingStopped = false;
  } catch (...) {
    m_queue.reset();
    result = krel::kE_UNEXPECTED;
  }
  return result;
}

void KrelSubscriptionCache::Close() {
  (void)RemoveQueue(true);
  m_reader.reset();
  m_writer.reset();
  m_queue.reset();
}

void KrelSubscriptionCache::ReportOverflow(int stopped) {
  char name[kNoticeNameSize] = "";
  if (m_queueName.size() < kNoticeNameSize) {
    std::memcpy(name, m_queueName.c_str(), m_queueName.size() + 1);
  }
  char text[kNoticeTextSize];
  if (stopped == 1) {
    std::snprintf(text, sizeof text,
                  "The overflow file for %s has reached the size limit of %d KB.  No more "
                  "messages will be queued until the overflow file is empty and deleted",
                  name, static_cast<int>(m_stopQueuingSize));
  } else {
    std::snprintf(text, sizeof text, "Queuing is resumed for %s", name);
  }
  qv::EventSource source;
  if (!source.Register(qv::kKreliumEventSource)) return;
  (void)source.Report(qv::kEventLogInformationType, 0, qv::kKreliumEventId, text);
  source.Deregister();
}
