// The bridge's journal: every value the bridge has taken out of the
// library's queue and the broker has not yet acknowledged.
//
// X_GetCachedValue takes a value out of the queue as it reads it, so from
// that moment the bridge alone holds it. The journal keeps it on disk until
// the broker's acknowledgement of the message that carried it, so that a
// bridge killed at any point and started again sends it again: values
// arrive at least once, in the order read. It is small by construction: the
// bridge reads no more than its window of unacknowledged values, and the
// file is emptied whenever everything in it is acknowledged, or rewritten
// with only the pending values once it has grown past kCompactBytes.
//
// File format, little-endian, one frame after another:
//   u32 body length, u8 kind, body, u32 FNV-1a of kind and body.
//   kind 'V', a value: u64 number, i32 record, i32 field, i16 cache type,
//     i16 quality, i32 seconds, i32 microseconds, then the value's bytes.
//   kind 'A', an acknowledgement: u64 number; every value up to it is done.
//   kind 'T', a take begun: u64 number the value will have. Written before
//     each X_GetCachedValue and completed by that value's frame, or wiped
//     when the queue was empty (the bytes zeroed, as if never written).
// Numbers rise by one per value.
//
// The one loss left: X_GetCachedValue removes the value from the queue
// before it returns, and nothing the bridge can do makes that and the
// journal's frame one step, so a kill after the library has let the value
// go and before its frame is written loses it. The 'T' frame tells that it
// may have happened: a file that ends in one was left by a bridge killed
// inside a take. The value is then either still in the queue (the kill
// came first) or lost; which, nobody can tell. At most one value, since
// each is journaled before the next is taken. A frame cut short or failing its check
// ends the file there: it is the tail of a write that a kill interrupted,
// and is cut off on open; so does a value frame whose number does not rise.
//
// Frames are written into a shared mapping of the file, not with a system
// call each: a store to a shared file mapping is in the kernel's page cache
// as soon as it is made, so it outlives a kill of the bridge exactly as a
// write() that returned does, at the cost of a copy. The file is grown
// ahead of the frames in steps of kGrowBytes; what lies past the last frame
// is zeros (a grown file, or one emptied and grown again), which end the
// file as a frame that fails its check. A clean close cuts the file back
// to its frames.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridged_value.h"

namespace krelsub::bridge {

struct JournaledValue {
  uint64_t number = 0;
  BridgedValue value;
};

class ValueJournal {
 public:
  // Past this size a journal that still holds pending values is rewritten.
  static constexpr uint64_t kCompactBytes = 4u << 20;
  // The file and its mapping grow by this much at a time.
  static constexpr uint64_t kGrowBytes = 1u << 20;

  ~ValueJournal();
  ValueJournal(ValueJournal&& other) noexcept;
  ValueJournal& operator=(ValueJournal&& other) noexcept;
  ValueJournal(const ValueJournal&) = delete;
  ValueJournal& operator=(const ValueJournal&) = delete;

  // Opens `path`, creating it, and reads back the values still pending.
  static std::optional<ValueJournal> Open(const std::string& path, std::string* error);

  // Values not yet acknowledged, oldest first.
  const std::deque<JournaledValue>& pending() const { return pending_; }
  // How many pending values were found in the file on open: a previous run
  // read them and may have sent them already.
  uint64_t recovered() const { return recovered_; }
  // Whether the file ended in a take begun and not completed: the previous
  // run was killed while taking a value, which may be lost (see above).
  // The frame is cut off on open, so it is told once.
  bool take_interrupted() const { return take_interrupted_; }

  // Records that a value is about to be taken from the library's queue;
  // the next Append completes it, CancelTake wipes it.
  bool BeginTake(std::string* error);
  // The take found the queue empty.
  void CancelTake();

  // Appends one value, straight after the library handed it over: once
  // this has returned, a kill of the bridge no longer loses it. It becomes
  // pending with the next number. False (and *error) when the file cannot
  // grow; nothing is pending then that was not before.
  bool Append(const BridgedValue& value, std::string* error);
  bool Append(BridgedValue&& value, std::string* error);
  // Waits until everything appended is on the disk.
  bool Sync(std::string* error);
  // Every pending value up to `number` is done: they leave the pending
  // list (and are handed to `done`, oldest first) and the file records it.
  template <typename Done>
  bool Acknowledge(uint64_t number, Done&& done, std::string* error) {
    while (!pending_.empty() && pending_.front().number <= number) {
      done(pending_.front());
      pending_.pop_front();
    }
    return RecordAcknowledged(number, error);
  }

  uint64_t file_bytes() const { return file_bytes_; }

 private:
  ValueJournal(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  bool RecordAcknowledged(uint64_t number, std::string* error);
  bool Rewrite(std::string* error);
  bool Load(std::string* error);
  // Writes the value's frame after the last one; false when the file
  // cannot grow.
  bool WriteValueFrame(uint64_t number, const BridgedValue& value, std::string* error);
  // Makes room for `more` bytes past file_bytes_: the file at least that
  // long and mapped that far.
  bool Reserve(uint64_t more, std::string* error);
  // Lets go of the mapping (the file stays open).
  void Unmap();
  void Release();

  std::string path_;
  int fd_ = -1;
  std::deque<JournaledValue> pending_;
  uint64_t next_number_ = 1;
  // Bytes of whole frames at the start of the file.
  uint64_t file_bytes_ = 0;
  uint64_t recovered_ = 0;
  bool take_interrupted_ = false;
  // Bytes of the 'T' frame last written, while its take is open.
  uint64_t open_take_bytes_ = 0;
  // The shared mapping of the file's first map_bytes_ bytes, of which the
  // first capacity_ are inside the file (the rest must not be touched).
  uint8_t* map_ = nullptr;
  uint64_t map_bytes_ = 0;
  uint64_t capacity_ = 0;
};

// Frame encoding, shared with the tests that damage files on purpose.
void AppendValueFrame(uint64_t number, const BridgedValue& value, std::string* out);
void AppendAckFrame(uint64_t number, std::string* out);
void AppendTakeFrame(uint64_t number, std::string* out);

}  // namespace krelsub::bridge
