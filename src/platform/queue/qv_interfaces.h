// The persistent queue component: its three objects and their factory.
//
// The value cache talks to an outside queue component through three
// interfaces, each object made by a factory call that stands in for
// CoCreateInstance:
//
//   IQvQueue        the queue as a whole: open, state, file paths, removal
//   IQvQueueWriter  appends records (the server's side)
//   IQvQueueReader  takes records out (the subscriber's side)
//
// Objects that have the queue open go on working on its files until the
// files are removed (IQvQueue::Remove) or set aside; from then on their
// operations fail with kQvRemoved and they must be opened again.
//
// What a caller may rely on, whichever process opened which object:
// records come out whole and in the order they went in, across processes
// and restarts; a record is visible only once Send has written all of it;
// Receive copies a record out before it removes it, and the removal is the
// last thing it does; a crash of a writer or a reader at any point loses
// neither a record whose Send returned nor one that no Receive returned.
//
// Every operation returns an HRESULT-style 32-bit code: 0 is success,
// negative a failure (HRESULT_FROM_WIN32 of a system code, E_INVALIDARG,
// E_OUTOFMEMORY, ...). Nothing here throws. Strings are std::string (the
// BSTRs of the original interface); out-strings belong to the caller. Any
// out-pointer of a state call or of Send may be null: that value is then
// not produced (a caller that passes no strings makes the call allocate
// nothing).
//
// Thread-safety: one object is used by one thread at a time. Any number of
// objects, in any number of processes, may act on the same queue at once.
// The first writer and the first reader to use a queue append and take
// without a lock for as long as they have it open; any other writer or
// reader meanwhile waits its turn on the queue's lock, and a second
// writer's records go to the overflow file (platform/queue/
// queue_control.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace krel::platform {

// VARIANT_BOOL values.
inline constexpr int16_t kVariantTrue = -1;
inline constexpr int16_t kVariantFalse = 0;

// VARIANT type tags used here (the Windows VT_ numbers).
inline constexpr uint16_t kVtEmpty = 0;
inline constexpr uint16_t kVtDecimal = 14;

// A 96-bit decimal as the Windows DECIMAL; the component only ever stores
// a byte count in it: scale 0, sign 0, Hi32 0, the count in Lo64.
struct QvDecimal {
  // unused, 0
  uint16_t reserved;
  // power of ten the value is divided by; 0 here
  uint8_t scale;
  // 0x80 for a negative value; 0 here
  uint8_t sign;
  // bits 64..95 of the magnitude; 0 here
  uint32_t Hi32;
  // bits 0..63 of the magnitude
  uint64_t Lo64;
};

// The small part of a VARIANT that the component produces.
struct QvVariant {
  // kVtEmpty or kVtDecimal
  uint16_t vt = kVtEmpty;
  // meaningful when vt is kVtDecimal
  QvDecimal decVal{};
};

// Empties a variant (VariantClear). Nothing it holds needs freeing, but
// callers clear after use as the interface asks.
inline void QvVariantClear(QvVariant* variant) { *variant = QvVariant{}; }

// State values of GetState / GetStateEx / Send.
enum QvQueueState : int32_t {
  kQvStateClosed = 0,    // the object has no queue open
  kQvStateRing = 1,      // records go to the primary ring
  kQvStateOverflow = 2,  // the overflow file holds records; new ones go there
  kQvStateDamaged = 3,   // the files failed a check; see the last result
  kQvStateRemoved = 4,   // the files were removed or set aside; open again
};

// The largest record the component accepts, whatever record size an Open
// asks for. Records of the cache are at most 638 bytes.
inline constexpr int32_t kQvMaxRecordSize = 65536;

// Option object of a writer.
class IQvQueueOptions {
 public:
  virtual ~IQvQueueOptions() = default;
  // Sets the write-back interval of the writer in milliseconds: a Send
  // that finds the last write-back at least this long ago forces the files
  // to disk (msync). 0 (the default) leaves write-back to the system.
  // E_INVALIDARG for a negative value.
  virtual int32_t SetOption(int32_t writeBackIntervalMs) = 0;
};

class IQvQueue {
 public:
  virtual ~IQvQueue() = default;
  // Full paths of the primary ring, the overflow file and the control
  // file, known once Open has been called (even when it failed).
  virtual int32_t GetFilePath1(std::string* path) = 0;
  virtual int32_t GetFilePath2(std::string* path) = 0;
  virtual int32_t GetFilePath3(std::string* path) = 0;
  // State of the queue. Every output is written whatever the result:
  // recordSize and fileSize as opened, the queue name, state (QvQueueState),
  // the records waiting (advisory: counted, not scanned), the folder and
  // the file name stem after sanitising.
  virtual int32_t GetState(int32_t* recordSize, std::string* queueName, int32_t* fileSize,
                           int32_t* state, int32_t* recordsWaiting, std::string* folder,
                           std::string* fileStem) = 0;
  // Empties the queue (both files). With kVariantTrue the queue is also
  // marked removed for every object that has it open, in any process
  // (their Send, Receive and state calls then fail with kQvRemoved, and
  // they must be opened again), its three files are deleted, and the object
  // closes them, keeping the paths. Files that the names no longer hold are
  // left alone, so a queue made afresh meanwhile is never deleted. When the
  // system does not let this process delete them (a folder with the sticky
  // bit and another user's files) the queue stays, emptied, and the result
  // is that failure. kQvRemoved when the files this object opened had gone
  // already: open the object again to remove what the names hold now.
  virtual int32_t Remove(int16_t deleteFiles) = 0;
  // Opens (creating when missing) the queue `queueName` in `folder`:
  // `fileSize` bytes of primary ring (used when the queue is created; an
  // existing queue keeps its size), records of at most `recordSize` bytes,
  // `flags` reserved (must be 0). Files that fail their checks are set
  // aside under a ".damaged-..." suffix, with an event-log notice, and the
  // queue starts afresh, empty, when no other object has it open; while
  // another has, the open fails with kQvDamaged or kQvBadVersion.
  virtual int32_t Open(const std::string& queueName, const std::string& folder, int32_t fileSize,
                       int32_t recordSize, int32_t flags) = 0;
  // GetState's seven values, then the ring bytes in use, the ring's
  // capacity and the unread overflow bytes, then the overflow file's size
  // in bytes as a VT_DECIMAL (only on success).
  virtual int32_t GetStateEx(int32_t* recordSize, std::string* queueName, int32_t* fileSize,
                             int32_t* state, int32_t* recordsWaiting, std::string* folder,
                             std::string* fileStem, int64_t* ringBytesUsed, int64_t* ringCapacity,
                             int64_t* overflowUnread, QvVariant* overflowFileSize) = 0;
};

class IQvQueueReader {
 public:
  virtual ~IQvQueueReader() = default;
  // As IQvQueue::Open.
  virtual int32_t Open(const std::string& queueName, const std::string& folder, int32_t fileSize,
                       int32_t recordSize, int32_t flags) = 0;
  // Takes the oldest record out. 0 with *length > 0: the record is in
  // `buffer` (at most maxLength bytes of it; *length is its full length, so
  // a longer record shows as *length > maxLength and is still taken out).
  // 0 with *length 0: the queue is empty. On failure nothing is taken out;
  // a reader other than the first may rarely be outrun by it, which gives
  // HRESULT_FROM_WIN32(ERROR_BUSY): try again.
  virtual int32_t Receive(int32_t maxLength, void* buffer, int32_t* length) = 0;
  // Discards every record of the queue.
  virtual int32_t PurgeAll() = 0;
};

class IQvQueueWriter {
 public:
  virtual ~IQvQueueWriter() = default;
  // The writer's option object; the caller owns it. It may outlive the
  // writer (it then sets nothing).
  virtual int32_t GetOptions(std::unique_ptr<IQvQueueOptions>* options) = 0;
  // As IQvQueue::Open.
  virtual int32_t Open(const std::string& queueName, const std::string& folder, int32_t fileSize,
                       int32_t recordSize, int32_t flags) = 0;
  // Appends `length` bytes (1..recordSize) at the end of the queue. On
  // success the outputs are the state, the ring bytes in use, the ring's
  // capacity, the unread overflow bytes and the overflow file's size in
  // bytes (VT_DECIMAL). On failure nothing was appended.
  virtual int32_t Send(const void* record, int32_t length, int32_t* state, int64_t* ringBytesUsed,
                       int64_t* ringCapacity, int64_t* overflowUnread,
                       QvVariant* overflowFileSize) = 0;
};

// ---- Factory (the CoCreateInstance stand-in) ------------------------------

enum class QvObjectKind { kQueue, kReader, kWriter };

// Makes the objects. The built-in factory makes the file-backed component;
// tests may put another in its place.
class QvObjectFactory {
 public:
  virtual ~QvObjectFactory() = default;
  virtual int32_t CreateQueue(std::unique_ptr<IQvQueue>* object) = 0;
  virtual int32_t CreateReader(std::unique_ptr<IQvQueueReader>* object) = 0;
  virtual int32_t CreateWriter(std::unique_ptr<IQvQueueWriter>* object) = 0;
};

// Create one object through the factory in use. On failure *object is
// empty and the result is negative.
int32_t CreateQvQueue(std::unique_ptr<IQvQueue>* object);
int32_t CreateQvQueueReader(std::unique_ptr<IQvQueueReader>* object);
int32_t CreateQvQueueWriter(std::unique_ptr<IQvQueueWriter>* object);

// Test seams, process-wide.
// Makes every creation of `kind` fail with `result` (negative) until set
// back to 0.
void SetQvCreateFailure(QvObjectKind kind, int32_t result);
// Puts `factory` (not owned; nullptr: the built-in one) in use and returns
// the one used before.
QvObjectFactory* SetQvObjectFactory(QvObjectFactory* factory);

// Deletes one file (FileSystemObject.DeleteFile with force): 0, or the
// HRESULT of the system's error. Not for a queue that may be open: objects
// that have it open are not told; IQvQueue::Remove is.
int32_t DeleteQueueFile(const std::string& path);

}  // namespace krel::platform
