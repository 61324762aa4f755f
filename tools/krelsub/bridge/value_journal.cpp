#include "bridge/value_journal.h"

#include <fcntl.h>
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
T Get(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

void Frame(char kind, const std::string& body, std::string* out) {
  Put<uint32_t>(out, static_cast<uint32_t>(body.size()));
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
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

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

ValueJournal::~ValueJournal() {
  if (fd_ >= 0) ::close(fd_);
}

ValueJournal::ValueJournal(ValueJournal&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)), next_number_(other.next_number_),
      file_bytes_(other.file_bytes_), recovered_(other.recovered_) {}

ValueJournal& ValueJournal::operator=(ValueJournal&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
    next_number_ = other.next_number_;
    file_bytes_ = other.file_bytes_;
    recovered_ = other.recovered_;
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
  while (data.size() - at >= kFrameHead + kFrameTail) {
    const uint32_t length = Get<uint32_t>(&data[at]);
    if (length > kMaxBody || data.size() - at < kFrameHead + length + kFrameTail) break;
    const uint8_t* kind = &data[at + 4];
    if (Get<uint32_t>(kind + 1 + length) != Fnv1a(kind, 1 + length)) break;
    const uint8_t* body = kind + 1;
    if (*kind == 'V' && length >= kValueFixed) {
      JournaledValue v;
      v.number = Get<uint64_t>(body);
      v.value.record = Get<int32_t>(body + 8);
      v.value.field = Get<int32_t>(body + 12);
      v.value.cache_type = Get<int16_t>(body + 16);
      v.value.quality = Get<int16_t>(body + 18);
      v.value.stamp.Seconds = Get<int32_t>(body + 20);
      v.value.stamp.Microseconds = Get<int32_t>(body + 24);
      v.value.bytes.assign(reinterpret_cast<const char*>(body) + kValueFixed,
                           length - kValueFixed);
      if (v.number > acknowledged) pending_.push_back(std::move(v));
    } else if (*kind == 'A' && length == 8) {
      acknowledged = std::max(acknowledged, Get<uint64_t>(body));
      while (!pending_.empty() && pending_.front().number <= acknowledged) pending_.pop_front();
    } else {
      break;
    }
    next_number_ = std::max(next_number_, (*kind == 'V' ? Get<uint64_t>(body) : acknowledged) + 1);
    at += kFrameHead + length + kFrameTail;
  }
  recovered_ = pending_.size();
  // A torn tail is cut off, so that the next frame follows a whole one.
  if (at != data.size() && ::ftruncate(fd_, static_cast<off_t>(at)) != 0) {
    *error = ErrnoText("cannot cut the journal's torn tail off " + path_);
    return false;
  }
  file_bytes_ = at;
  if (::lseek(fd_, static_cast<off_t>(at), SEEK_SET) < 0) {
    *error = ErrnoText("cannot seek in the journal " + path_);
    return false;
  }
  return true;
}

bool ValueJournal::Append(const BridgedValue& value, std::string* error) {
  frame_.clear();
  AppendValueFrame(next_number_, value, &frame_);
  if (!WriteAll(fd_, frame_)) {
    *error = ErrnoText("cannot write the journal " + path_);
    // Whatever part of the frames reached the file is cut off again.
    if (::ftruncate(fd_, static_cast<off_t>(file_bytes_)) == 0) {
      ::lseek(fd_, static_cast<off_t>(file_bytes_), SEEK_SET);
    }
    return false;
  }
  pending_.push_back(JournaledValue{next_number_++, value});
  file_bytes_ += frame_.size();
  return true;
}

bool ValueJournal::Sync(std::string* error) {
  if (::fdatasync(fd_) != 0) {
    *error = ErrnoText("cannot sync the journal " + path_);
    return false;
  }
  return true;
}

bool ValueJournal::RecordAcknowledged(uint64_t number, std::string* error) {
  if (pending_.empty()) {
    // Everything is done: the file starts afresh. Numbers go on rising, so
    // no acknowledgement written later can cover a newer value.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) {
      *error = ErrnoText("cannot empty the journal " + path_);
      return false;
    }
    file_bytes_ = 0;
    return true;
  }
  if (file_bytes_ > kCompactBytes) return Rewrite(error);
  // Not synced: an acknowledgement lost with the machine only means values
  // sent again, which at-least-once allows.
  std::string frame;
  AppendAckFrame(number, &frame);
  if (!WriteAll(fd_, frame)) {
    *error = ErrnoText("cannot write the journal " + path_);
    return false;
  }
  file_bytes_ += frame.size();
  return true;
}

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
  ::close(fd_);
  fd_ = fd;
  file_bytes_ = frames.size();
  return true;
}

}  // namespace krelsub::bridge
