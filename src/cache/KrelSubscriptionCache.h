// The process-local object that stands for one subscription's value queue.
//
// A caching subscriber's changed values go, in order, into a persistent
// queue named after the subscription, kept in the region's cache folder by
// the queue component (platform/queue/qv_interfaces.h). The server holds
// one KrelSubscriptionCache per caching subscriber and writes; the
// subscriber's process holds one for its own subscription and reads; the
// clean-up makes a short-lived one to empty a queue.
//
// Component objects. The queue object, the reader and the writer are made
// lazily, each by the first call that needs it (the writer and the queue
// object by WrtieToCache, the reader by ReadFromCache and PurgeAllItems,
// the queue object also by RemoveQueue and by a failed read), opened once
// right after they are made, and kept. When a call's work throws, the
// object that call works with is released, so the next call makes and
// opens a fresh one; the cache itself stays usable. Nothing throws out of
// this class.
//
// Queuing stops while the overflow file is large: when a write is told
// the overflow file has grown past the stop limit, queuing stops with one
// event-log notice; while stopped every update is dropped (and the write
// still reports the state call's result, 0 normally); the first write that
// finds the overflow file below 1024 bytes (the reader drained it) writes
// the resume notice and drops its own update too, and the next update is
// queued again. PurgeAllItems and RemoveQueue also end a stop, silently.
//
// Removed files: when the queue's files were removed or set aside (by an
// unsubscribe in another process, or by an opener that found them damaged)
// the component objects report kQvRemoved. The cache then drops all of
// them and does the call once more through new ones, which open (and make,
// when missing) the files the names hold now; a write is therefore never
// lost to files that nobody reads. (A write that overlaps the removal, in
// the same instant, goes with the emptied queue, as if made just before.)
//
// Ownership: the object owns its component objects and releases them in
// Close, on the failure paths above, and when it is destroyed. Value
// buffers that ReadFromCache hands out belong to the caller.
//
// Thread-safety: none inside. Use one object from one thread at a time
// (the server's update thread, or the subscriber's reading thread). The
// writer in one process and the reader in another may work on the same
// queue at the same time; the component keeps them apart, without a lock
// for the first writer and the first reader of a queue.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>
#include <string>

#include "KrelSubAPI.h"
#include "cache/cache_record.h"
#include "platform/queue/qv_interfaces.h"
#include "platform/queue/qv_results.h"

class KrelSubscriptionCache {
 public:
  // Names empty, stop limit 0x200000 KB, not stopped, no component objects.
  KrelSubscriptionCache();
  // Releases the component objects still held; does not remove the queue.
  virtual ~KrelSubscriptionCache();
  KrelSubscriptionCache(const KrelSubscriptionCache&) = delete;
  KrelSubscriptionCache& operator=(const KrelSubscriptionCache&) = delete;

  // Stores the queue's name (the subscription's name), its folder, the
  // primary file's size in bytes, the stop-queuing limit in kilobytes and
  // the record size (raised to 638 when below). Opens nothing; returns 0.
  uint32_t SetupQueue(const char* queueName, const char* cacheFolder, int32_t fileSize,
                      uint32_t stopQueuingSize, uint32_t recordSize);

  // Appends one update to the queue, or drops it while queuing is stopped
  // (see above). `value` points to the update's value block for
  // `dataType` (layouts in cache/cache_record.h). Returns 0; -2029 for a
  // data type that cannot be cached; -2038 for text longer than 604 bytes
  // or with a negative length; an HRESULT of the component (a folder that
  // cannot be made or written gives HRESULT_FROM_WIN32 of the system error,
  // e.g. 0x80070005 for access denied); or a thrown code (E_UNEXPECTED).
  // Nothing is queued on any failure. Once the component objects exist a
  // write allocates nothing, whether it queues its value or drops it.
  uint32_t WrtieToCache(_IDANDFT idAndTag, int16_t dataType, const void* value, _XUSTS timeStamp);

  // Takes the oldest record out of the queue and returns its fields. On 0:
  // every output is set and *value is a new buffer with the value, which
  // the caller owns: for cache types 1 to 5 it has 2, 4, 4, 8 or 8 bytes
  // and comes from ::operator new (free with ::operator delete); for type 6
  // it has the text length + 1 bytes, the text and a zero byte, and comes
  // from ::operator new[] (free with ::operator delete[]). `size` is 2, 4,
  // 4, 8, 8 or the text length.
  // Failures, with no buffer allocated and no output set except as said:
  // -2037 the queue is empty; -2038 the record is longer than 638 bytes
  // (or the component reported a negative length);
  // -2031 the record's type byte is not 1..6, or the record is shorter
  // than its type's format, or a text length runs past the bytes received
  // (cacheType holds the type byte); an HRESULT of the component; a thrown
  // code (E_UNEXPECTED).
  uint32_t ReadFromCache(int32_t& recordId, int32_t& fieldTag, _XUSTS& timeStamp,
                         int16_t& cacheType, void** value, int16_t& size, int16_t& quality,
                         int16_t& auxWord, _XUSTS& auxStamp);

  // Discards every record of the queue (through the reader) and ends a
  // stop. Returns the component's result, or E_UNEXPECTED after a throw.
  int32_t PurgeAllItems();

  // Empties the queue through the queue object and ends a stop; with
  // `deleteFiles` the component also deletes its three files and tells
  // every object that has them open, in any process. Returns the result of
  // the component's Remove, the failure of making or opening the queue
  // object, or E_UNEXPECTED after a throw.
  int32_t RemoveQueue(bool deleteFiles);

  // Reads stop at a removal: a read whose files were removed under it
  // fails with kQvRemoved instead of following the name to the files it
  // holds now, which may be a later subscription's. The next read opens
  // by name again. For a subscriber, which must first learn whether the
  // subscription is still its own.
  void StopReadsAtRemoval() { m_stopReadsAtRemoval = true; }

  // Removes the queue with its files, then releases the reader, the writer
  // and the queue object. The object may be deleted afterwards.
  void Close();

  // Writes the event-log notice that queuing stopped (1) or resumed
  // (anything else) for this queue. A queue name of 128 bytes or more is
  // shown as the empty string. A system log that cannot be reached loses
  // the notice.
  void ReportOverflow(int stopped);

  // Whether queuing is stopped now.
  bool IsQueuingStopped() const { return m_queuingStopped; }
  // Whether the last WrtieToCache failed on the value itself (a data type
  // that cannot be cached, a text that does not fit or is missing), not
  // on the queue: then the queue is as good as before.
  bool LastValueRefused() const { return m_valueRefused; }
  // The component objects let go of since the last call, after their files
  // were removed under them, appended to *out: closing them may wait for
  // the disk, so the owner chooses where. Kept here until taken, and
  // destroyed with this object otherwise.
  void TakeDroppedObjects(std::vector<std::shared_ptr<void>>* out);
  bool HasDroppedObjects() const { return !m_dropped.empty(); }

 private:
  // Makes and opens the queue object; the result of making it, or of its
  // Open when it was made.
  int32_t CreateQueueObject();
  // Makes and opens the writer and the queue object where missing; the
  // first failure.
  int32_t EnsureWriterAndQueue();
  // After kQvRemoved: lets go of every component object (and of a stop).
  void DropRemovedObjects();
  // Makes and opens the reader when there is none yet; the result of
  // making it (a failed Open is the reader's own to report later).
  int32_t EnsureReader();
  // Sends the record in m_record and stops queuing when the overflow file
  // has grown past the limit.
  int32_t SendRecord(uint32_t length);
  // While stopped: resumes when the overflow file has emptied.
  int32_t CheckForResume();
  // Hands out the record received in m_record.
  int32_t HandOutRecord(int32_t length, int32_t& recordId, int32_t& fieldTag, _XUSTS& timeStamp,
                        int16_t& cacheType, void** value, int16_t& size, int16_t& quality,
                        int16_t& auxWord, _XUSTS& auxStamp);
  // After a failed Receive: traces the queue's state.
  void TraceQueueState();

  // queue name: the subscription's name
  std::string m_queueName;
  // folder of the queue's files: the region header's CachedLocation
  std::string m_cacheFolder;
  // record size handed to the component: at least 638
  uint32_t m_recordSize;
  // primary file size in bytes handed to the component: CachedFileSize x 1024
  int32_t m_fileSize;
  // stop-queuing limit in kilobytes: StopQueuingFileSize
  uint32_t m_stopQueuingSize;
  // queuing is stopped because the overflow file is too large
  bool m_queuingStopped;
  // the last write refused its value (see LastValueRefused)
  bool m_valueRefused;
  // see StopReadsAtRemoval
  bool m_stopReadsAtRemoval = false;
  // queue object, reader and writer, each made on first use
  std::unique_ptr<krel::platform::IQvQueue> m_queue;
  std::unique_ptr<krel::platform::IQvQueueReader> m_reader;
  std::unique_ptr<krel::platform::IQvQueueWriter> m_writer;
  // objects dropped after a removal, until TakeDroppedObjects
  std::vector<std::shared_ptr<void>> m_dropped;
  // the record being written or just read; reused so that no write
  // allocates
  std::array<uint8_t, krel::kCacheRecordSize> m_record;
};
