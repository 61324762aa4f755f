// The named segment that holds the subscription region: the stand-in for a
// named file mapping backed by the paging file, and its view.
//
// Contract: Create makes a segment of `size` zero bytes, all committed, that
// no other process can have mapped before its creator calls Publish; Open
// finds a segment that a live process uses; a view maps the whole segment
// read/write; the segment and its name last while any handle or view of it
// is left in any process (shm_file.h says how).
//
// The server. The handle that Create returns also holds an exclusive lock
// on the segment's server byte (byte 1) for as long as it, or a view made
// through it, lasts; openers never lock that byte. So any process can tell
// a segment whose server lives from one whose server is gone (killed, or
// ended while subscribers still map the segment), and Create hands the
// latter to the next server to carry on with (`adopted`), instead of
// failing on a name that its subscribers keep in use.
#pragma once

#include <cstdint>
#include <memory>

namespace krel::platform {

class SegmentFile;
class SegmentView;

// The size of a memory page: the unit of commit and of mapping.
uint32_t SystemPageSize();

// One handle of a segment.
class SegmentObject {
 public:
  ~SegmentObject();
  SegmentObject(const SegmentObject&) = delete;
  SegmentObject& operator=(const SegmentObject&) = delete;

  // Creates the segment `name` ("Global\NAME") of `size` bytes, all pages
  // committed, held exclusive until Publish, and makes the caller its
  // server. A segment of that name left by processes that are gone is
  // replaced. A segment still in use whose server is gone is handed over
  // as it is, with `*adopted` true: its contents are the old server's and
  // its size may not be `size`; it is shared already (Publish does
  // nothing). With `adopted` null nothing is handed over. Returns 0;
  // kErrorAlreadyExists when a live server holds a segment of that name
  // (or, with `adopted` null, anyone uses it); kErrorDiskFull when the
  // memory cannot be committed; a naming or access-mode error (ipc_name.h,
  // shm_file.h); another system code.
  static int32_t Create(const char* name, uint32_t size, std::unique_ptr<SegmentObject>* out,
                        bool* adopted = nullptr);
  // Opens the existing segment `name`, waiting briefly while its creator
  // has not published it yet. Returns 0; kErrorFileNotFound when no live
  // process uses one (a stale one is removed); kErrorBusy when its creator
  // did not publish it in time; another system code.
  static int32_t Open(const char* name, std::unique_ptr<SegmentObject>* out);

  // Lets other processes open the segment: turns the creator's exclusive
  // hold into a shared one. Openers learn from the region's own header
  // whether the layout is complete.
  int32_t Publish();

  // Maps the whole segment read/write. The view keeps the segment alive
  // after this handle is closed.
  int32_t MapView(std::unique_ptr<SegmentView>* out) const;

  // The segment's size in bytes.
  uint64_t size() const;

 private:
  explicit SegmentObject(SegmentFile* file) : file_(file) {}

  // the opening of the segment, shared with the views made through it
  SegmentFile* file_;
};

// A mapping of a whole segment.
class SegmentView {
 public:
  ~SegmentView();  // unmaps; the last user of the segment removes its name
  SegmentView(const SegmentView&) = delete;
  SegmentView& operator=(const SegmentView&) = delete;

  uint8_t* address() const { return address_; }
  uint64_t length() const { return length_; }

  // Commits [offset, offset + length) of the segment, so that touching it
  // cannot fault for want of memory. kErrorInvalidParameter when the range
  // leaves the view; kErrorDiskFull when there is no memory for it.
  int32_t Commit(uint64_t offset, uint64_t length) const;

  // Whether the segment has a live server: this process, through the
  // handle the view was made by, or another process (true when the system
  // cannot tell).
  bool ServerLives() const;

 private:
  friend class SegmentObject;
  SegmentView(SegmentFile* file, uint8_t* address, uint64_t length);

  // the opening the mapping was made through; released after the unmap
  SegmentFile* file_;
  // first byte of the mapping
  uint8_t* address_;
  // bytes mapped
  uint64_t length_;
};

}  // namespace krel::platform
