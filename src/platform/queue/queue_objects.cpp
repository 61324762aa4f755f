// The three objects of the component, each a thin layer over its own
// QueueStore.
#include "platform/queue/queue_objects.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/queue/queue_store.h"
#include "platform/queue/qv_results.h"

namespace krel::platform {
namespace {

// The variant is cleared first so that whatever it held is gone before the new tag and value go
// in. All 64 bits fit the decimal's low part, so nothing is clamped here, unlike in the two
// conversions below.
void SetDecimal(QvVariant* variant, uint64_t value) {
  QvVariantClear(variant);
  variant->vt = kVtDecimal;
  variant->decVal.Lo64 = value;
}

// Clamps instead of wrapping: 2^63 comes out as 2^63 - 1, where a plain cast would give a negative
// size.
int64_t AsSigned(uint64_t value) {
  return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

// The same clamp at 32 bits: 3000000000 comes out as 2147483647.
int32_t AsLong(uint64_t value) {
  return value > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(value);
}


// GetState's seven outputs, written whatever happens.
int32_t ReportState(QueueStore& store, QueueFigures* figures, int32_t* record_size,
                    std::string* queue_name, int32_t* file_size, int32_t* state,
                    int32_t* records_waiting, std::string* folder, std::string* file_stem) {
  // Stands for a store that is not open, damaged or merely closed; the state output is what tells
  // those two apart.
  int32_t result = kQvNotOpen;
  *figures = QueueFigures{};
  if (store.is_open()) {
    result = store.Figures(figures);
    // A failed read still yields a state: removal has its own, and every other failure is reported
    // as damaged.
    if (result != 0) figures->state = result == kQvRemoved ? kQvStateRemoved : kQvStateDamaged;
  } else {
    figures->state = store.damaged() ? kQvStateDamaged : kQvStateClosed;
  }
  // From here on the outputs are filled on failure too, and a null pointer skips its output.
  if (record_size != nullptr) *record_size = store.opened_record_size();
  if (queue_name != nullptr) *queue_name = store.name();
  if (file_size != nullptr) *file_size = store.opened_file_size();
  if (state != nullptr) *state = figures->state;
  if (records_waiting != nullptr) *records_waiting = AsLong(figures->records_waiting);
  if (folder != nullptr) *folder = store.folder();
  if (file_stem != nullptr) *file_stem = store.paths().stem;
  return result;
}

// The managing side of a queue: it opens, describes, empties or removes one but passes no records.
// Its results come straight from its own store, apart from the path and state calls, which shape
// them for the caller.
class FileQueue final : public IQvQueue {
 public:
  int32_t GetFilePath1(std::string* path) override { return Path(store_.paths().primary, path); }
  int32_t GetFilePath2(std::string* path) override { return Path(store_.paths().overflow, path); }
  int32_t GetFilePath3(std::string* path) override { return Path(store_.paths().control, path); }

  int32_t GetState(int32_t* recordSize, std::string* queueName, int32_t* fileSize, int32_t* state,
                   int32_t* recordsWaiting, std::string* folder, std::string* fileStem) override {
    QueueFigures figures;
    return ReportState(store_, &figures, recordSize, queueName, fileSize, state, recordsWaiting,
                       folder, fileStem);
  }

  // Only kVariantFalse selects the purge, which empties the queue; any other value, 1 as well as
  // -1, removes the files.
  int32_t Remove(int16_t deleteFiles) override {
    return deleteFiles != kVariantFalse ? store_.RemoveFiles() : store_.Purge();
  }

  int32_t Open(const std::string& queueName, const std::string& folder, int32_t fileSize,
               int32_t recordSize, int32_t flags) override {
    return store_.Open(queueName, folder, fileSize, recordSize, flags);
  }

  int32_t GetStateEx(int32_t* recordSize, std::string* queueName, int32_t* fileSize,
                     int32_t* state, int32_t* recordsWaiting, std::string* folder,
                     std::string* fileStem, int64_t* ringBytesUsed, int64_t* ringCapacity,
                     int64_t* overflowUnread, QvVariant* overflowFileSize) override {
    QueueFigures figures;
    // The local figures outlive this call, so the extra outputs below come from the same reading
    // as the basic seven.
    const int32_t result = ReportState(store_, &figures, recordSize, queueName, fileSize, state,
                                       recordsWaiting, folder, fileStem);
    if (ringBytesUsed != nullptr) *ringBytesUsed = AsSigned(figures.ring_used);
    if (ringCapacity != nullptr) *ringCapacity = AsSigned(figures.ring_capacity);
    if (overflowUnread != nullptr) *overflowUnread = AsSigned(figures.overflow_unread);
    if (overflowFileSize != nullptr) {
      // Cleared whatever the result, so after a failure the caller finds an empty variant and not
      // a size of 0, which would look like an empty overflow file.
      QvVariantClear(overflowFileSize);
      if (result == 0) SetDecimal(overflowFileSize, figures.overflow_size);
    }
    return result;
  }

 private:
  // The value is copied even when empty, so the caller's string never keeps an older path beside
  // kQvNotOpen.
  static int32_t Path(const std::string& value, std::string* path) {
    if (path == nullptr) return kE_POINTER;
    *path = value;
    return value.empty() ? kQvNotOpen : 0;
  }

  QueueStore store_;
};

class FileQueueReader final : public IQvQueueReader {
 public:
  int32_t Open(const std::string& queueName, const std::string& folder, int32_t fileSize,
               int32_t recordSize, int32_t flags) override {
    return store_.Open(queueName, folder, fileSize, recordSize, flags);
  }

  int32_t Receive(int32_t maxLength, void* buffer, int32_t* length) override {
    // The length is checked and zeroed before anything can fail, so a refused call never leaves a
    // stale count.
    if (length == nullptr) return kE_POINTER;
    *length = 0;
    // Must come before the cast below: -1 would turn into a buffer size of 4294967295.
    if (maxLength < 0) return kE_INVALIDARG;
    uint32_t taken = 0;
    const int32_t result = store_.Take(buffer, static_cast<uint32_t>(maxLength), &taken);
    *length = static_cast<int32_t>(taken);
    return result;
  }

  int32_t PurgeAll() override { return store_.Purge(); }

 private:
  QueueStore store_;
};

// What a writer and its option objects share: an option object may outlive
// its writer.
struct WriterSettings {
  // forced write-back interval in milliseconds; 0 for none
  std::atomic<int32_t> write_back_ms{0};
};

// Holds a share of the settings, not a pointer to the writer, so SetOption stays valid after the
// writer is gone; it then just has no effect.
class FileQueueOptions final : public IQvQueueOptions {
 public:
  explicit FileQueueOptions(std::shared_ptr<WriterSettings> settings)
      : settings_(std::move(settings)) {}
  int32_t SetOption(int32_t writeBackIntervalMs) override {
    if (writeBackIntervalMs < 0) return kE_INVALIDARG;
    // Relaxed order is enough because no other data is published through this value. The writer
    // loads it anew after each successful append, so a change applies from the next Send.
    settings_->write_back_ms.store(writeBackIntervalMs, std::memory_order_relaxed);
    return 0;
  }

 private:
  std::shared_ptr<WriterSettings> settings_;
};

class FileQueueWriter final : public IQvQueueWriter {
 public:
  // Made here and not in Open, so options can be fetched and set before the queue is opened, and
  // they survive a reopening.
  FileQueueWriter() : settings_(std::make_shared<WriterSettings>()) {}

  int32_t GetOptions(std::unique_ptr<IQvQueueOptions>* options) override {
    if (options == nullptr) return kE_POINTER;
    *options = std::make_unique<FileQueueOptions>(settings_);
    return 0;
  }

  int32_t Open(const std::string& queueName, const std::string& folder, int32_t fileSize,
               int32_t recordSize, int32_t flags) override {
    // Starts the interval at Open. Left at 0, the first Send would nearly always find the
    // write-back due, as the clock normally counts from system start.
    last_write_back_ms_ = NowMs();
    return store_.Open(queueName, folder, fileSize, recordSize, flags);
  }

  int32_t Send(const void* record, int32_t length, int32_t* state, int64_t* ringBytesUsed,
               int64_t* ringCapacity, int64_t* overflowUnread,
               QvVariant* overflowFileSize) override {
    // Refuses 0, since a frame holds at least one byte, and negative lengths, which the cast below
    // would turn into huge ones.
    if (length <= 0) return kE_INVALIDARG;
    const int32_t result = store_.Append(record, static_cast<uint32_t>(length));
    // Done before the result is looked at, so a failed append leaves an empty variant; the other
    // outputs then keep the caller's values.
    if (overflowFileSize != nullptr) QvVariantClear(overflowFileSize);
    if (result != 0) return result;
    // A caller that passes no output pointers skips the cost of reading the figures.
    if (state != nullptr || ringBytesUsed != nullptr || ringCapacity != nullptr ||
        overflowUnread != nullptr || overflowFileSize != nullptr) {
      // Read after the append, without the mutex; the ring's use only when
      // asked for, as it is the one figure on the reader's cache line.
      QueueFigures figures;
      store_.RecentFigures(&figures, ringBytesUsed != nullptr);
      if (state != nullptr) *state = figures.state;
      if (ringBytesUsed != nullptr) *ringBytesUsed = AsSigned(figures.ring_used);
      if (ringCapacity != nullptr) *ringCapacity = AsSigned(figures.ring_capacity);
      if (overflowUnread != nullptr) *overflowUnread = AsSigned(figures.overflow_unread);
      if (overflowFileSize != nullptr) SetDecimal(overflowFileSize, figures.overflow_size);
    }
    WriteBackWhenDue();
    return 0;
  }

 private:
  // Monotonic, so setting the wall clock neither delays nor hastens a write-back. The coarse clock
  // is cheap enough for every Send and lags by a few milliseconds at most. 12 s and 345678901 ns
  // give 12345.
  static int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }

  // The record is in the shared mapping already, so other processes see
  // it; this only bounds what a crash of the whole system can lose. Its
  // result is not the Send's: the record was appended.
  void WriteBackWhenDue() {
    // Runs only from Send, so a writer that stops sending forces no further write-back, and its
    // last records wait for the system's own.
    const int32_t interval = settings_->write_back_ms.load(std::memory_order_relaxed);
    if (interval <= 0) return;
    const int64_t now = NowMs();
    // With an interval of 1000 and the last write-back at 5000, a Send at 5999 returns here and
    // one at 6000 flushes.
    if (now - last_write_back_ms_ < interval) return;
    // Moved on before the flush and whatever its outcome, so a failing flush is tried again after
    // a full interval and not on every Send.
    last_write_back_ms_ = now;
    (void)store_.Flush();
  }

  QueueStore store_;
  std::shared_ptr<WriterSettings> settings_;
  // monotonic milliseconds of the last forced write-back (or of Open)
  int64_t last_write_back_ms_ = 0;
};

}  // namespace

// Each call makes a separate object with a store of its own, so a queue, reader and writer meet
// only through the files they open.
std::unique_ptr<IQvQueue> MakeFileQueue() { return std::make_unique<FileQueue>(); }
std::unique_ptr<IQvQueueReader> MakeFileQueueReader() {
  return std::make_unique<FileQueueReader>();
}
std::unique_ptr<IQvQueueWriter> MakeFileQueueWriter() {
  return std::make_unique<FileQueueWriter>();
}

// A missing file counts as a failure and gives the HRESULT of ENOENT. On a symbolic link, unlink
// removes the link and leaves its target.
int32_t DeleteQueueFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : HresultFromErrno(errno);
}

}  // namespace krel::platform
