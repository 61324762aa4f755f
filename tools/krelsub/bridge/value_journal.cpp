/*
 * Keeps a log of checksummed frames on disk in step with a list of pending values in memory.
 * Opening replays the file into pending_ and next_number_ and cuts it after the last usable frame.
 * From then on takes, values and acknowledgements are stored at file_bytes_ in a shared mapping,
 * once Reserve has made the file (capacity_) and the mapping (map_bytes_) long enough. A take is
 * begun before its value is fetched, then closed by Append or CancelTake. An acknowledgement
 * shortens the list first, then empties the file, rewrites it or adds a frame.
 */
#include "bridge/value_journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace krelsub::bridge {
namespace {

// Header (length, kind) and trailer (check) of a frame.
constexpr size_t kFrameHead = 5;
constexpr size_t kFrameTail = 4;
// Fixed part of a value body; the value's bytes follow.
constexpr size_t kValueFixed = 8 + 4 + 4 + 2 + 2 + 4 + 4;
// The longest value the library hands out is a 604-byte text.
constexpr size_t kMaxBody = kValueFixed + 1024;

// The product wraps modulo 2^32. One zero byte hashes to 0x050c5d1f, not 0, so the zeros past the
// last frame (length 0, kind 0, check 0) can never pass as a frame.
uint32_t Fnv1a(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 16777619u;
  }
  return hash;
}

template <typename T>
void Put(std::string* out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out->append(bytes, sizeof(T));
}

template <typename T>
void PutAt(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof(T));
}

// Frames follow each other without padding, so a field can lie at any address; memcpy reads it
// where a cast pointer could be misaligned.
template <typename T>
T Get(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

void Frame(char kind, const std::string& body, std::string* out) {
  Put<uint32_t>(out, static_cast<uint32_t>(body.size()));
  // An index, not a pointer: the appends below may move the string's buffer.
  const size_t kind_at = out->size();
  out->push_back(kind);
  out->append(body);
  Put<uint32_t>(out, Fnv1a(reinterpret_cast<const uint8_t*>(out->data()) + kind_at,
                           1 + body.size()));
}

std::string ErrnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal before any byte was written is no failure; a short write just goes round again with
    // the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A rename changes the folder, not the file, so the folder needs its own fsync for the new name to
// reach the disk.
bool SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The same layout is written by WriteValueFrame and read at fixed offsets by Load: number at 0,
// record 8, field 12, type 16, quality 18, seconds 20, microseconds 24, bytes from 28. Change all
// three together.
void AppendValueFrame(uint64_t number, const BridgedValue& value, std::string* out) {
  std::string body;
  Put<uint64_t>(&body, number);
  Put<int32_t>(&body, value.record);
  Put<int32_t>(&body, value.field);
  Put<int16_t>(&body, value.cache_type);
  Put<int16_t>(&body, value.quality);
  Put<int32_t>(&body, value.stamp.Seconds);
  Put<int32_t>(&body, value.stamp.Microseconds);
  body += value.bytes;
  Frame('V', body, out);
}

void AppendAckFrame(uint64_t number, std::string* out) {
  std::string body;
  Put<uint64_t>(&body, number);
  Frame('A', body, out);
}

void AppendTakeFrame(uint64_t number, std::string* out) {
  std::string body;
  Put<uint64_t>(&body, number);
  Frame('T', body, out);
}

ValueJournal::~ValueJournal() { Release(); }

void ValueJournal::Unmap() {
  if (map_ != nullptr) ::munmap(map_, map_bytes_);
  map_ = nullptr;
  map_bytes_ = 0;
}

void ValueJournal::Release() {
  // A moved-from journal has fd_ at -1 and owns nothing, so its destructor stops here.
  if (fd_ < 0) return;
  // The zeros grown ahead of the frames go; a kill leaves them, and the
  // next open cuts them off.
  if (capacity_ > file_bytes_) (void)::ftruncate(fd_, static_cast<off_t>(file_bytes_));
  Unmap();
  ::close(fd_);
  fd_ = -1;
}

// Only fd_ and map_ with its length must be taken away from `other`; the plain counters left
// behind do no harm, since Release looks at fd_ first.
ValueJournal::ValueJournal(ValueJournal&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)), next_number_(other.next_number_),
      file_bytes_(other.file_bytes_), recovered_(other.recovered_),
      take_interrupted_(other.take_interrupted_), open_take_bytes_(other.open_take_bytes_),
      map_(std::exchange(other.map_, nullptr)), map_bytes_(std::exchange(other.map_bytes_, 0)),
      capacity_(other.capacity_) {}

ValueJournal& ValueJournal::operator=(ValueJournal&& other) noexcept {
  // Without this test a self-move would close the very file it is meant to keep.
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
    next_number_ = other.next_number_;
    file_bytes_ = other.file_bytes_;
    recovered_ = other.recovered_;
    take_interrupted_ = other.take_interrupted_;
    open_take_bytes_ = other.open_take_bytes_;
    map_ = std::exchange(other.map_, nullptr);
    map_bytes_ = std::exchange(other.map_bytes_, 0);
    capacity_ = other.capacity_;
  }
  return *this;
}

std::optional<ValueJournal> ValueJournal::Open(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = ErrnoText("cannot open the journal " + path);
    return std::nullopt;
  }
  ValueJournal journal(path, fd);
  // Load sets file_bytes_ and capacity_ only at its end, so after a failure both are 0 and the
  // destructor closes the file without cutting it.
  if (!journal.Load(error)) return std::nullopt;
  return journal;
}

bool ValueJournal::Load(std::string* error) {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) {
    *error = ErrnoText("cannot read the journal " + path_);
    return false;
  }
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(fd_, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  size_t at = 0;
  uint64_t acknowledged = 0;
  uint64_t last_value = 0;
  // Where a take begun and not yet completed starts, or npos.
  size_t take_at = std::string::npos;
  while (data.size() - at >= kFrameHead + kFrameTail) {
    const uint32_t length = Get<uint32_t>(&data[at]);
    // The check does not cover the length, so the length is bounded first; otherwise a damaged one
    // would have the check read from beyond the data.
    if (length > kMaxBody || data.size() - at < kFrameHead + length + kFrameTail) break;
    const uint8_t* kind = &data[at + 4];
    if (Get<uint32_t>(kind + 1 + length) != Fnv1a(kind, 1 + length)) break;
    const uint8_t* body = kind + 1;
    if (*kind == 'V' && length >= kValueFixed) {
      JournaledValue v;
      v.number = Get<uint64_t>(body);
      // Not after the one before: bytes of an earlier life of the file.
      if (v.number <= last_value) break;
      last_value = v.number;
      v.value.record = Get<int32_t>(body + 8);
      v.value.field = Get<int32_t>(body + 12);
      v.value.cache_type = Get<int16_t>(body + 16);
      v.value.quality = Get<int16_t>(body + 18);
      v.value.stamp.Seconds = Get<int32_t>(body + 20);
      v.value.stamp.Microseconds = Get<int32_t>(body + 24);
      v.value.bytes.assign(reinterpret_cast<const char*>(body) + kValueFixed,
                           length - kValueFixed);
      // Values at or below the highest acknowledgement read so far are finished and do not come
      // back.
      if (v.number > acknowledged) pending_.push_back(std::move(v));
      take_at = std::string::npos;
    } else if (*kind == 'T' && length == 8) {
      // Only the position is kept: a value frame further on closes the take, and if none comes the
      // file is cut here.
      take_at = at;
    } else if (*kind == 'A' && length == 8) {
      acknowledged = std::max(acknowledged, Get<uint64_t>(body));
      while (!pending_.empty() && pending_.front().number <= acknowledged) pending_.pop_front();
    } else {
      break;
    }
    // A take's number is not used up, as the value that completes it carries the same one. Values
    // 1 to 3 followed by an acknowledgement of 2 give 4 as the next number.
    if (*kind != 'T') {
      next_number_ =
          std::max(next_number_, (*kind == 'V' ? Get<uint64_t>(body) : acknowledged) + 1);
    }
    at += kFrameHead + length + kFrameTail;
  }
  recovered_ = pending_.size();
  // A take left open is told once: its frame goes with the torn tail.
  if (take_at != std::string::npos) {
    take_interrupted_ = true;
    // With the take's 17-byte frame at offset 500, the file is cut to 500 bytes, so the next open
    // does not report it again.
    at = take_at;
  }
  // A torn tail is cut off, so that the next frame follows a whole one.
  if (at != data.size() && ::ftruncate(fd_, static_cast<off_t>(at)) != 0) {
    *error = ErrnoText("cannot cut the journal's torn tail off " + path_);
    return false;
  }
  file_bytes_ = at;
  // No spare room and no mapping yet: the first Reserve that needs space makes both.
  capacity_ = at;
  return true;
}

bool ValueJournal::Reserve(uint64_t more, std::string* error) {
  const uint64_t need = file_bytes_ + more;
  if (need <= capacity_) return true;
  // Rounds up to whole steps: a need of 1048587 bytes gives 2097152. It never goes below
  // map_bytes_, so a file emptied under a larger mapping is grown back to fill it and needs no new
  // mapping.
  const uint64_t size = std::max(map_bytes_, (need + kGrowBytes - 1) / kGrowBytes * kGrowBytes);
  // The blocks are taken now: a full disk is then this call's failure, not
  // a SIGBUS at a store into the mapping later.
  int grown = ::fallocate(fd_, 0, static_cast<off_t>(capacity_),
                          static_cast<off_t>(size - capacity_));
  // Some file systems cannot preallocate; there the file is only lengthened.
  if (grown != 0 && errno == EOPNOTSUPP) grown = ::ftruncate(fd_, static_cast<off_t>(size));
  if (grown != 0) {
    *error = ErrnoText("cannot grow the journal " + path_);
    return false;
  }
  capacity_ = size;
  if (size == map_bytes_) return true;
  // mremap may move the mapping, so an address worked out from map_ before Reserve must not be
  // used after it.
  void* map = map_ == nullptr
                  ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0)
                  : ::mremap(map_, map_bytes_, size, MREMAP_MAYMOVE);
  if (map == MAP_FAILED) {
    *error = ErrnoText("cannot map the journal " + path_);
    // The old mapping, if any, stays as it was; the file is longer than
    // it, which only means more zeros past the frames.
    capacity_ = map_bytes_;
    return false;
  }
  map_ = static_cast<uint8_t*>(map);
  map_bytes_ = size;
  return true;
}

// Builds the frame in place, without a string in between. file_bytes_ moves only when the frame is
// whole, so a failed Reserve changes no frame. The value's bytes must not exceed 1024, because
// Load ends the file at a longer body.
bool ValueJournal::WriteValueFrame(uint64_t number, const BridgedValue& value,
                                   std::string* error) {
  const size_t body_length = kValueFixed + value.bytes.size();
  const size_t frame_length = kFrameHead + body_length + kFrameTail;
  if (!Reserve(frame_length, error)) return false;
  uint8_t* const frame = map_ + file_bytes_;
  uint8_t* const body = frame + kFrameHead;
  PutAt<uint32_t>(frame, static_cast<uint32_t>(body_length));
  frame[4] = 'V';
  PutAt<uint64_t>(body, number);
  PutAt<int32_t>(body + 8, value.record);
  PutAt<int32_t>(body + 12, value.field);
  PutAt<int16_t>(body + 16, value.cache_type);
  PutAt<int16_t>(body + 18, value.quality);
  PutAt<int32_t>(body + 20, value.stamp.Seconds);
  PutAt<int32_t>(body + 24, value.stamp.Microseconds);
  if (!value.bytes.empty()) std::memcpy(body + kValueFixed, value.bytes.data(), value.bytes.size());
  PutAt<uint32_t>(body + body_length, Fnv1a(frame + 4, 1 + body_length));
  file_bytes_ += frame_length;
  return true;
}

// Leaves next_number_ alone, so the Append that follows uses the number named here. The frame is
// 17 bytes: 5 of head, 8 of number, 4 of check.
bool ValueJournal::BeginTake(std::string* error) {
  std::string frame;
  AppendTakeFrame(next_number_, &frame);
  if (!Reserve(frame.size(), error)) return false;
  std::memcpy(map_ + file_bytes_, frame.data(), frame.size());
  file_bytes_ += frame.size();
  open_take_bytes_ = frame.size();
  return true;
}

// Wipes the last open_take_bytes_ bytes, so the take's frame must still be the last one: record no
// acknowledgement between BeginTake and this call.
void ValueJournal::CancelTake() {
  if (open_take_bytes_ == 0) return;
  // Zeros end the file where the frame began; a kill halfway leaves a
  // frame that fails its check, which ends it there too.
  file_bytes_ -= open_take_bytes_;
  std::memset(map_ + file_bytes_, 0, open_take_bytes_);
  open_take_bytes_ = 0;
}

bool ValueJournal::Append(const BridgedValue& value, std::string* error) {
  if (!WriteValueFrame(next_number_, value, error)) return false;
  // The take's frame stays in the file, closed by the value after it; a later CancelTake then does
  // nothing.
  open_take_bytes_ = 0;
  pending_.push_back(JournaledValue{next_number_++, value});
  return true;
}

bool ValueJournal::Append(BridgedValue&& value, std::string* error) {
  // The frame is written before the value is moved from, and the number advances only after
  // success, so a failed call leaves the value intact and can be repeated.
  if (!WriteValueFrame(next_number_, value, error)) return false;
  open_take_bytes_ = 0;
  pending_.push_back(JournaledValue{next_number_++, std::move(value)});
  return true;
}

bool ValueJournal::Sync(std::string* error) {
  // Only the frames are flushed through the mapping, not the zeros behind them. With nothing
  // mapped, as after an open or a rewrite, fdatasync alone does the work.
  if ((map_ != nullptr && file_bytes_ > 0 && ::msync(map_, file_bytes_, MS_SYNC) != 0) ||
      ::fdatasync(fd_) != 0) {
    *error = ErrnoText("cannot sync the journal " + path_);
    return false;
  }
  return true;
}

// Expects Acknowledge to have removed the finished values already, since an empty pending_ is what
// allows the file to be emptied.
bool ValueJournal::RecordAcknowledged(uint64_t number, std::string* error) {
  if (pending_.empty()) {
    // Everything is done: the file starts afresh. Numbers go on rising, so
    // no acknowledgement written later can cover a newer value.
    // The mapping stays; the file is grown again under it when needed.
    if (::ftruncate(fd_, 0) != 0) {
      *error = ErrnoText("cannot empty the journal " + path_);
      return false;
    }
    file_bytes_ = 0;
    // Makes the next Reserve lengthen the file before anything is stored; touching mapped pages
    // past the file's end raises SIGBUS.
    capacity_ = 0;
    return true;
  }
  // No acknowledgement frame is needed here, as the finished values are simply not copied.
  if (file_bytes_ > kCompactBytes) return Rewrite(error);
  // Not synced: an acknowledgement lost with the machine only means values
  // sent again, which at-least-once allows.
  std::string frame;
  AppendAckFrame(number, &frame);
  if (!Reserve(frame.size(), error)) return false;
  std::memcpy(map_ + file_bytes_, frame.data(), frame.size());
  file_bytes_ += frame.size();
  return true;
}

// The new file is written and synced under another name and then renamed over the old one, so a
// kill leaves either the old journal or the complete new one. Values keep their numbers, so later
// acknowledgements still match.
bool ValueJournal::Rewrite(std::string* error) {
  const std::string temporary = path_ + ".new";
  const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        0600);
  if (fd < 0) {
    *error = ErrnoText("cannot create " + temporary);
    return false;
  }
  std::string frames;
  for (const JournaledValue& v : pending_) AppendValueFrame(v.number, v.value, &frames);
  if (!WriteAll(fd, frames) || ::fdatasync(fd) != 0 ||
      ::rename(temporary.c_str(), path_.c_str()) != 0) {
    *error = ErrnoText("cannot rewrite the journal " + path_);
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  SyncFolderOf(path_);
  // The mapping belongs to the replaced file; stores into it would never reach the new one. With
  // map_ null, the next Reserve maps the new descriptor.
  Unmap();
  ::close(fd_);
  fd_ = fd;
  file_bytes_ = frames.size();
  capacity_ = frames.size();
  return true;
}

}  // namespace krelsub::bridge
