// Fuzz target: a queue opened on control, primary and overflow files of
// any content, then used.
//
// Input: a flags byte; the primary and overflow files' sizes (16 bits
// each); the control header's first 256 bytes (the mutex after them is
// set up by the opener, which is alone here); the primary and overflow
// bytes; then one byte per operation. Flag 1 leaves the control file at
// the bytes given instead of a whole page.
//
// Whatever the files held, the open either fails or gives a queue whose
// operations keep their promises: a record taken is no longer than the
// queue's largest, the figures stay inside the ring, and once purged the
// queue hands back exactly the records appended after, in order.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/event_log.h"
#include "platform/queue/queue_control.h"
#include "platform/queue/queue_paths.h"
#include "platform/queue/queue_store.h"
#include "platform/queue/qv_interfaces.h"
#include "platform/shared_access.h"

namespace {

namespace qv = krel::platform;
using krel::fuzz::Broken;
using krel::fuzz::FuzzInput;

constexpr char kQueueName[] = "fuzzed";
// What a new queue is made with when the files hold none.
constexpr int32_t kNewRingSize = 4096;
constexpr int32_t kRecordSize = 638;
constexpr size_t kControlBytesGiven = offsetof(qv::QueueControl, mutex);

// One folder per process, emptied before every input and removed at exit.
class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
            "/krel-queue-fuzz-XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) Broken("no temporary folder");
    // Notices of files set aside go nowhere.
    setenv(qv::kEventLogSocketVariable, (path_ + "/no-log").c_str(), 1);
    unsetenv(qv::kSharedGroupVariable);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& Folder() {
  static const TempFolder folder;
  return folder.path();
}

void EmptyFolder() {
  for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
    std::filesystem::remove_all(entry.path());
  }
}

void WriteFile(const std::string& path, const uint8_t* bytes, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Broken("cannot write a queue file");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n <= 0) Broken("cannot write a queue file");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

int32_t Open(qv::QueueStore& store) {
  return store.Open(kQueueName, Folder(), kNewRingSize, kRecordSize, 0);
}

// A record of `length` bytes that says which it is.
std::vector<uint8_t> Record(uint32_t length, uint32_t serial) {
  std::vector<uint8_t> record(length);
  for (uint32_t i = 0; i < length; ++i) record[i] = static_cast<uint8_t>(serial * 31 + i);
  return record;
}

void CheckFigures(qv::QueueStore& store) {
  qv::QueueFigures figures;
  if (store.Figures(&figures) != 0) return;
  if (figures.ring_used > figures.ring_capacity) Broken("more of the ring in use than it holds");
  if (figures.overflow_unread > figures.overflow_size) {
    Broken("more unread overflow bytes than the file holds");
  }
}

void TakeOne(qv::QueueStore& store, uint32_t buffer_size) {
  std::vector<uint8_t> buffer(buffer_size);
  uint32_t length = 0;
  if (store.Take(buffer.data(), buffer_size, &length) != 0) {
    if (length != 0) Broken("a failed take reports a record");
    return;
  }
  if (length > static_cast<uint32_t>(qv::kQvMaxRecordSize)) {
    Broken("a record longer than any queue holds");
  }
}

void RunOperation(qv::QueueStore& store, uint8_t op, FuzzInput& in, uint32_t* serial) {
  switch (op % 6) {
    case 0:
      TakeOne(store, in.Take<uint16_t>() % 1024);
      break;
    case 1: {
      const std::vector<uint8_t> record = Record(in.Take<uint8_t>() + 1u, (*serial)++);
      (void)store.Append(record.data(), static_cast<uint32_t>(record.size()));
      break;
    }
    case 2:
      (void)store.Purge();
      break;
    case 3:
      CheckFigures(store);
      break;
    case 4:
      // Opened again alone: the recovery of what the operations left.
      store.Close();
      (void)Open(store);
      break;
    default: {
      // A second store is not alone: the checks of an open beside others.
      qv::QueueStore other;
      if (Open(other) == 0) TakeOne(other, kRecordSize);
      break;
    }
  }
}

// After a purge the queue holds nothing, so it gives back what goes in.
void CheckPurgedQueueWorks(qv::QueueStore& store) {
  if (!store.is_open() || store.Purge() != 0) return;
  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t i = 0; i < 4; ++i) {
    std::vector<uint8_t> record = Record(1 + i * 150, 1000 + i);
    if (store.Append(record.data(), static_cast<uint32_t>(record.size())) != 0) break;
    sent.push_back(std::move(record));
  }
  std::vector<uint8_t> buffer(kRecordSize);
  for (const auto& expected : sent) {
    uint32_t length = 0;
    if (store.Take(buffer.data(), kRecordSize, &length) != 0) Broken("a purged queue fails a take");
    if (length != expected.size() || std::memcmp(buffer.data(), expected.data(), length) != 0) {
      Broken("a purged queue gives back another record than was appended");
    }
  }
  uint32_t length = 0;
  if (!sent.empty() && (store.Take(buffer.data(), kRecordSize, &length) != 0 || length != 0)) {
    Broken("a purged queue gives back more than was appended");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t flags = in.Take<uint8_t>();
  const uint16_t primary_size = in.Take<uint16_t>();
  const uint16_t overflow_size = in.Take<uint16_t>();
  std::vector<uint8_t> control(qv::kControlFileSize, 0);
  size_t taken = 0;
  const uint8_t* head = in.TakeBytes(kControlBytesGiven, &taken);
  if (taken > 0) std::memcpy(control.data(), head, taken);
  if ((flags & 1) != 0) control.resize(taken);
  size_t primary_taken = 0;
  const uint8_t* primary = in.TakeBytes(primary_size, &primary_taken);
  size_t overflow_taken = 0;
  const uint8_t* overflow = in.TakeBytes(overflow_size, &overflow_taken);

  EmptyFolder();
  qv::QueueFilePaths paths;
  if (qv::MakeQueueFilePaths(Folder(), kQueueName, &paths) != 0) Broken("no queue paths");
  WriteFile(paths.control, control.data(), control.size());
  // The ring keeps the size asked for, whatever the input held of it.
  std::vector<uint8_t> ring(primary, primary + primary_taken);
  ring.resize(primary_size, 0);
  WriteFile(paths.primary, ring.data(), ring.size());
  WriteFile(paths.overflow, overflow, overflow_taken);

  qv::QueueStore store;
  if (Open(store) == 0) {
    uint32_t serial = 0;
    for (int ops = 0; !in.empty() && ops < 64; ++ops) {
      RunOperation(store, in.Take<uint8_t>(), in, &serial);
    }
    CheckPurgedQueueWorks(store);
  }
  store.Close();
  return 0;
}
