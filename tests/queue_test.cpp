// The persistent queue component: order and wholeness of records, the
// ring and its overflow file, restarts, damaged files, and crashes of
// writers and readers in real processes.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/queue/queue_control.h"
#include "platform/queue/queue_crash_points.h"
#include "platform/queue/queue_frame.h"
#include "platform/queue/queue_paths.h"
#include "platform/queue/qv_interfaces.h"
#include "platform/queue/qv_results.h"
#include "platform/queue/robust_mutex.h"
#include "support/child_process.h"
#include "support/notice_sink.h"
#include "support/test_env.h"

namespace qv = krel::platform;
using krel::test::ChildProcess;
using krel::test::NoticeSink;
using krel::test::ScopedEnv;
using krel::test::ScopedTempDir;

namespace {

constexpr int32_t kRecordSize = 638;
constexpr char kQueueName[] = "Sub scriber/1";

// ---- Self-describing records ----------------------------------------------
//
// | 0 writer u32 | 4 seq u32 | 8 payload (length from seq) | check u32 |
//
// The payload length varies with seq so that frames land at every offset
// of a small ring, and the check covers everything before it, so a torn
// or mixed record never passes as a whole one.

struct Stamp {
  uint32_t writer;
  uint32_t seq;
};

size_t PayloadLength(uint32_t seq) { return (seq * 37u) % 90u; }

uint32_t RecordCheck(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

std::vector<uint8_t> MakeRecord(uint32_t writer, uint32_t seq) {
  const size_t payload = PayloadLength(seq);
  std::vector<uint8_t> record(8 + payload + 4);
  std::memcpy(record.data(), &writer, 4);
  std::memcpy(record.data() + 4, &seq, 4);
  for (size_t i = 0; i < payload; ++i) record[8 + i] = static_cast<uint8_t>(writer * 31 + seq + i);
  const uint32_t check = RecordCheck(record.data(), 8 + payload);
  std::memcpy(record.data() + 8 + payload, &check, 4);
  return record;
}

// True when `data` holds exactly one whole record of MakeRecord.
bool ParseRecord(const uint8_t* data, size_t length, Stamp* stamp) {
  if (length < 12) return false;
  std::memcpy(&stamp->writer, data, 4);
  std::memcpy(&stamp->seq, data + 4, 4);
  const size_t payload = PayloadLength(stamp->seq);
  if (length != 8 + payload + 4) return false;
  uint32_t check;
  std::memcpy(&check, data + 8 + payload, 4);
  return check == RecordCheck(data, 8 + payload);
}

// ---- Opening and using the three objects ----------------------------------

// Makes one of the three objects with `create` and opens it; the Open
// result goes to *result, or must be 0 when result is null.
template <typename Object>
std::unique_ptr<Object> MakeAndOpen(int32_t (*create)(std::unique_ptr<Object>*),
                                    const std::string& folder, int32_t ring, int32_t* result,
                                    const std::string& name) {
  std::unique_ptr<Object> object;
  EXPECT_EQ(create(&object), 0);
  const int32_t opened = object->Open(name, folder, ring, kRecordSize, 0);
  if (result != nullptr) {
    *result = opened;
  } else {
    EXPECT_EQ(opened, 0);
  }
  return object;
}

std::unique_ptr<qv::IQvQueueWriter> OpenWriter(const std::string& folder, int32_t ring,
                                               int32_t* result = nullptr,
                                               const std::string& name = kQueueName) {
  return MakeAndOpen(&qv::CreateQvQueueWriter, folder, ring, result, name);
}

std::unique_ptr<qv::IQvQueueReader> OpenReader(const std::string& folder, int32_t ring,
                                               int32_t* result = nullptr,
                                               const std::string& name = kQueueName) {
  return MakeAndOpen(&qv::CreateQvQueueReader, folder, ring, result, name);
}

std::unique_ptr<qv::IQvQueue> OpenQueue(const std::string& folder, int32_t ring,
                                        const std::string& name = kQueueName) {
  std::unique_ptr<qv::IQvQueue> queue;
  EXPECT_EQ(qv::CreateQvQueue(&queue), 0);
  EXPECT_EQ(queue->Open(name, folder, ring, kRecordSize, 0), 0);
  return queue;
}

struct SendOutcome {
  int32_t result;
  int32_t state;
  uint64_t overflow_bytes;
};

SendOutcome Send(qv::IQvQueueWriter& writer, const std::vector<uint8_t>& record) {
  SendOutcome outcome{};
  int64_t used = 0, capacity = 0, unread = 0;
  qv::QvVariant overflow;
  outcome.result = writer.Send(record.data(), static_cast<int32_t>(record.size()), &outcome.state,
                               &used, &capacity, &unread, &overflow);
  if (outcome.result == 0) {
    EXPECT_EQ(overflow.vt, qv::kVtDecimal);
    outcome.overflow_bytes = overflow.decVal.Lo64;
  }
  return outcome;
}

// Receives one record: true with *stamp when one came out whole; false
// when the queue is empty. Any failure or torn record fails the test.
bool ReceiveStamp(qv::IQvQueueReader& reader, Stamp* stamp) {
  uint8_t buffer[kRecordSize];
  int32_t length = -1;
  const int32_t result = reader.Receive(kRecordSize, buffer, &length);
  EXPECT_EQ(result, 0);
  if (result != 0 || length == 0) return false;
  EXPECT_TRUE(ParseRecord(buffer, static_cast<size_t>(length), stamp)) << "torn record";
  return true;
}

std::vector<Stamp> Drain(qv::IQvQueueReader& reader) {
  std::vector<Stamp> got;
  Stamp stamp;
  while (ReceiveStamp(reader, &stamp)) got.push_back(stamp);
  return got;
}

uint64_t OverflowBytes(qv::IQvQueue& queue) {
  int32_t a, b, state, d;
  std::string s1, s2, s3;
  int64_t used, capacity, unread;
  qv::QvVariant overflow;
  EXPECT_EQ(queue.GetStateEx(&a, &s1, &b, &state, &d, &s2, &s3, &used, &capacity, &unread,
                             &overflow),
            0);
  EXPECT_EQ(overflow.vt, qv::kVtDecimal);
  return overflow.decVal.Lo64;
}

int64_t FileSizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

qv::QueueFilePaths PathsOf(const std::string& folder, const std::string& name = kQueueName) {
  qv::QueueFilePaths paths;
  EXPECT_EQ(qv::MakeQueueFilePaths(folder, name, &paths), 0);
  return paths;
}

// The frame a record takes in the ring or the overflow file.
uint64_t FrameBytes(const std::vector<uint8_t>& record) { return 8 + record.size(); }

}  // namespace

// ---- The frame check ------------------------------------------------------

// The check is stored in every frame, so files written earlier must keep
// passing it: pinned values, and the mix written out step by step for every
// length a record can have, at every alignment (the tail of 1 to 7 bytes is
// read in pieces that must neither miss a byte nor read past the last).
uint32_t FrameCheckWrittenOut(const uint8_t* bytes, uint32_t length) {
  auto mix = [](uint64_t h, uint64_t word) {
    h ^= word;
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
  };
  uint64_t h = mix(0x5851F42D4C957F2Dull, length);
  uint32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word = 0;
    for (int k = 0; k < 8; ++k) word |= uint64_t{bytes[i + k]} << (8 * k);
    h = mix(h, word);
  }
  if (i < length) {
    uint64_t word = uint64_t{length - i} << 56;
    for (uint32_t k = 0; i + k < length; ++k) word ^= uint64_t{bytes[i + k]} << (8 * k);
    h = mix(h, word);
  }
  h = mix(h, 0);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

TEST(QueueFrame, TheCheckKeepsItsValuesForEveryLengthAndAlignment) {
  std::vector<uint8_t> bytes(720);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  const struct {
    uint32_t length;
    uint32_t check;
  } pinned[] = {{1, 0xEFFD8A21u},  {2, 0xEBB9C8F2u},  {3, 0xA2275086u},  {4, 0x6C5874DCu},
                {5, 0x8CB37AD1u},  {7, 0x514BF24Du},  {8, 0xC93EF06Bu},  {9, 0xC7997363u},
                {15, 0xE499C207u}, {16, 0xE2FCF595u}, {17, 0x32E6729Bu}, {33, 0x3DE40ACCu},
                {37, 0x1FDCADDCu}, {41, 0xC6A745A7u}, {637, 0xCECD5122u}, {638, 0xEF117C32u}};
  for (const auto& p : pinned) {
    EXPECT_EQ(qv::FrameCheck(bytes.data(), p.length), p.check) << "length " << p.length;
  }
  const std::vector<uint8_t> zeros(637, 0);
  EXPECT_EQ(qv::FrameCheck(zeros.data(), 637), 0x46838930u);
  // Each record placed last in its buffer, so that a read past its end
  // would be a different byte each time (and AddressSanitizer's report).
  for (uint32_t offset = 0; offset < 8; ++offset) {
    for (uint32_t length = 1; length <= 640; ++length) {
      std::vector<uint8_t> tail(bytes.begin() + offset, bytes.begin() + offset + length);
      ASSERT_EQ(qv::FrameCheck(tail.data(), length), FrameCheckWrittenOut(tail.data(), length))
          << "length " << length << " at offset " << offset;
    }
  }
  // Any changed byte changes the check.
  std::vector<uint8_t> record(bytes.begin(), bytes.begin() + 41);
  const uint32_t whole = qv::FrameCheck(record.data(), 41);
  for (size_t i = 0; i < record.size(); ++i) {
    record[i] ^= 0x20;
    EXPECT_NE(qv::FrameCheck(record.data(), 41), whole) << "byte " << i;
    record[i] ^= 0x20;
  }
}

// ---- The robust mutex ------------------------------------------------------

// A robust mutex in a page of `path`, shared with the children.
pthread_mutex_t* MapSharedMutex(const std::string& path, bool set_up) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, 4096) != 0) return nullptr;
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (page == MAP_FAILED) return nullptr;
  auto* mutex = static_cast<pthread_mutex_t*>(page);
  if (set_up && qv::InitSharedRobustMutex(mutex) != 0) return nullptr;
  return mutex;
}

// Takes the mutex, says so, then holds it for args[1] ms and lets go, or,
// with args[1] "forever", holds it until killed.
KREL_CHILD_MAIN(queue_mutex_holder_child) {
  if (args.size() != 2) return 2;
  pthread_mutex_t* mutex = MapSharedMutex(args[0], false);
  if (mutex == nullptr) return 3;
  qv::RobustLock lock(mutex);
  if (lock.outcome() != qv::RobustLock::Outcome::kHeld) return 4;
  krel::test::Say("held");
  if (args[1] == "forever") {
    for (;;) ::pause();
  }
  ::usleep(static_cast<useconds_t>(std::stoi(args[1]) * 1000));
  return 0;
}

// A locker that finds the mutex held tries for a while before it sleeps:
// however long the holder keeps it, the lock is had once it is let go
// (never a failure for a spell of tries that ran out), and a holder that
// died is reported as such, whether it died before or during the tries.
TEST(QueueMutex, ALockerGetsTheMutexWhenItIsLetGoOrItsHolderDies) {
  struct Case {
    const char* what;
    const char* hold;  // ms, or "forever" (killed)
    int kill_after_ms;
    qv::RobustLock::Outcome expected;
  };
  const Case cases[] = {
      {"let go within the tries", "0", -1, qv::RobustLock::Outcome::kHeld},
      {"let go long after the tries", "300", -1, qv::RobustLock::Outcome::kHeld},
      {"holder killed while the locker waits", "forever", 200,
       qv::RobustLock::Outcome::kHeldOwnerDied},
      {"holder killed before the locker came", "forever", 0,
       qv::RobustLock::Outcome::kHeldOwnerDied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const std::string path = dir.path() + "/mutex";
    pthread_mutex_t* mutex = MapSharedMutex(path, true);
    ASSERT_NE(mutex, nullptr);
    ChildProcess holder("queue_mutex_holder_child", {path, c.hold});
    ASSERT_EQ(holder.ReadLine(), "held");
    std::thread killer;
    if (c.kill_after_ms == 0) {
      holder.Kill(SIGKILL);
      EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
    } else if (c.kill_after_ms > 0) {
      killer = std::thread([&] {
        ::usleep(static_cast<useconds_t>(c.kill_after_ms * 1000));
        holder.Kill(SIGKILL);
      });
    }
    {
      qv::RobustLock lock(mutex);
      EXPECT_EQ(lock.outcome(), c.expected);
      lock.MarkConsistent();
    }
    if (killer.joinable()) killer.join();
    if (c.kill_after_ms < 0) {
      EXPECT_EQ(holder.Wait(), 0);
    }
    {
      // Usable again afterwards.
      qv::RobustLock again(mutex);
      EXPECT_EQ(again.outcome(), qv::RobustLock::Outcome::kHeld);
    }
    ::munmap(mutex, 4096);
  }
}

// ---- Order and wholeness --------------------------------------------------

// Interleaved sends and receives checked against a model queue. Each row
// would catch a different fault: a wrap that splits a header or a record
// wrongly, overflow records overtaking ring records, a ring of 0 bytes.
TEST(QueueOrder, RecordsComeOutWholeAndInOrder) {
  struct Case {
    const char* what;
    int32_t ring;
    int sends_per_round;
    int receives_per_round;
  };
  const Case cases[] = {
      {"large ring, no wrap", 1 << 20, 5, 5},
      {"small ring wraps at every offset", 300, 3, 3},
      {"ring fills, overflow takes over and drains", 400, 9, 4},
      {"no ring at all: every record in the overflow file", 0, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    auto writer = OpenWriter(dir.path(), c.ring);
    auto reader = OpenReader(dir.path(), c.ring);
    std::deque<uint32_t> model;
    uint32_t next = 0;
    for (int round = 0; round < 60; ++round) {
      for (int i = 0; i < c.sends_per_round; ++i) {
        ASSERT_EQ(Send(*writer, MakeRecord(1, next)).result, 0);
        model.push_back(next++);
      }
      for (int i = 0; i < c.receives_per_round; ++i) {
        Stamp stamp;
        if (model.empty()) {
          EXPECT_FALSE(ReceiveStamp(*reader, &stamp));
          continue;
        }
        ASSERT_TRUE(ReceiveStamp(*reader, &stamp));
        EXPECT_EQ(stamp.seq, model.front());
        model.pop_front();
      }
    }
    for (const Stamp& stamp : Drain(*reader)) {
      ASSERT_FALSE(model.empty());
      EXPECT_EQ(stamp.seq, model.front());
      model.pop_front();
    }
    EXPECT_TRUE(model.empty());
  }
}

TEST(QueueOrder, RecordLongerThanTheBufferIsCutAndReportedWhole) {
  // From the ring, and from the overflow file (a ring of 0 bytes), which
  // reads a frame in one piece and must still cut it at the buffer.
  for (const int32_t ring : {4096, 0}) {
    SCOPED_TRACE(ring);
    ScopedTempDir dir;
    auto writer = OpenWriter(dir.path(), ring);
    auto reader = OpenReader(dir.path(), ring);
    const auto first = MakeRecord(1, 2);   // 8 + 74 + 4 bytes
    const auto second = MakeRecord(1, 3);
    ASSERT_EQ(Send(*writer, first).result, 0);
    ASSERT_EQ(Send(*writer, second).result, 0);
    uint8_t small[17];
    small[16] = 0xA5;
    int32_t length = 0;
    ASSERT_EQ(reader->Receive(16, small, &length), 0);
    EXPECT_EQ(length, static_cast<int32_t>(first.size()));
    EXPECT_EQ(std::memcmp(small, first.data(), 16), 0);
    EXPECT_EQ(small[16], 0xA5) << "written past the buffer";
    Stamp stamp;
    ASSERT_TRUE(ReceiveStamp(*reader, &stamp));  // the long one was taken out
    EXPECT_EQ(stamp.seq, 3u);
  }
}

TEST(QueueWriter, RefusesEmptyAndOversizedRecordsAndAppendsNothing) {
  ScopedTempDir dir;
  std::unique_ptr<qv::IQvQueueWriter> writer;
  ASSERT_EQ(qv::CreateQvQueueWriter(&writer), 0);
  ASSERT_EQ(writer->Open(kQueueName, dir.path(), 4096, 64, 0), 0);
  auto reader = OpenReader(dir.path(), 4096);
  std::vector<uint8_t> big(65, 1);
  EXPECT_EQ(Send(*writer, big).result, krel::kE_INVALIDARG);
  EXPECT_EQ(writer->Send(big.data(), 0, nullptr, nullptr, nullptr, nullptr, nullptr),
            krel::kE_INVALIDARG);
  big.resize(64);
  EXPECT_EQ(Send(*writer, big).result, 0);
  uint8_t buffer[kRecordSize];
  int32_t length = 0;
  ASSERT_EQ(reader->Receive(kRecordSize, buffer, &length), 0);
  EXPECT_EQ(length, 64);
  ASSERT_EQ(reader->Receive(kRecordSize, buffer, &length), 0);
  EXPECT_EQ(length, 0);
}

TEST(QueueObjects, OperationsBeforeOpenAndBadOpenArgumentsFail) {
  ScopedTempDir dir;
  std::unique_ptr<qv::IQvQueueReader> reader;
  ASSERT_EQ(qv::CreateQvQueueReader(&reader), 0);
  uint8_t buffer[8];
  int32_t length = 5;
  EXPECT_EQ(reader->Receive(sizeof buffer, buffer, &length), qv::kQvNotOpen);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(reader->PurgeAll(), qv::kQvNotOpen);
  const struct {
    const char* what;
    std::string name;
    std::string folder;
    int32_t file_size;
    int32_t record_size;
    int32_t flags;
  } bad[] = {
      {"empty name", "", dir.path(), 4096, 638, 0},
      {"empty folder", "q", "", 4096, 638, 0},
      {"negative file size", "q", dir.path(), -1, 638, 0},
      {"record size 0", "q", dir.path(), 4096, 0, 0},
      {"record size above the limit", "q", dir.path(), 4096, qv::kQvMaxRecordSize + 1, 0},
      {"reserved flags set", "q", dir.path(), 4096, 638, 1},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reader->Open(c.name, c.folder, c.file_size, c.record_size, c.flags),
              krel::kE_INVALIDARG);
    // An object whose open failed keeps reporting why.
    EXPECT_EQ(reader->Receive(sizeof buffer, buffer, &length), krel::kE_INVALIDARG);
  }
}

// ---- Ring and overflow file -----------------------------------------------

TEST(QueueOverflow, SpillsWhenTheRingIsFullKeepsOrderAndTruncatesWhenDrained) {
  ScopedTempDir dir;
  const int32_t ring = 512;
  auto writer = OpenWriter(dir.path(), ring);
  auto reader = OpenReader(dir.path(), ring);
  auto queue = OpenQueue(dir.path(), ring);
  const qv::QueueFilePaths paths = PathsOf(dir.path());

  // Fill the ring until a record no longer fits.
  uint32_t seq = 0;
  uint64_t ring_bytes = 0;
  for (;;) {
    const auto record = MakeRecord(1, seq);
    const SendOutcome sent = Send(*writer, record);
    ASSERT_EQ(sent.result, 0);
    ++seq;
    if (sent.overflow_bytes > 0) {
      EXPECT_EQ(sent.state, qv::kQvStateOverflow);
      EXPECT_EQ(sent.overflow_bytes, FrameBytes(record));  // bytes, not kilobytes
      EXPECT_GT(ring_bytes + FrameBytes(record), static_cast<uint64_t>(ring));
      break;
    }
    EXPECT_EQ(sent.state, qv::kQvStateRing);
    ring_bytes += FrameBytes(record);
  }
  const uint32_t first_overflow = seq - 1;
  uint64_t expected_overflow = FrameBytes(MakeRecord(1, first_overflow));

  // Taking a record out frees ring space, but while the overflow file holds
  // records new ones must go there too, behind the older ones.
  Stamp stamp;
  ASSERT_TRUE(ReceiveStamp(*reader, &stamp));
  EXPECT_EQ(stamp.seq, 0u);
  for (int i = 0; i < 5; ++i, ++seq) {
    const auto record = MakeRecord(1, seq);
    expected_overflow += FrameBytes(record);
    const SendOutcome sent = Send(*writer, record);
    ASSERT_EQ(sent.result, 0);
    EXPECT_EQ(sent.overflow_bytes, expected_overflow);
  }
  EXPECT_EQ(OverflowBytes(*queue), expected_overflow);
  EXPECT_EQ(FileSizeOf(paths.overflow), static_cast<int64_t>(expected_overflow));

  const std::vector<Stamp> rest = Drain(*reader);
  ASSERT_EQ(rest.size(), seq - 1);
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].seq, i + 1);

  // Drained: the overflow file is empty on disk and in the reports, and
  // the next record goes to the ring again.
  EXPECT_EQ(FileSizeOf(paths.overflow), 0);
  EXPECT_EQ(OverflowBytes(*queue), 0u);
  const SendOutcome after = Send(*writer, MakeRecord(1, seq));
  EXPECT_EQ(after.state, qv::kQvStateRing);
  EXPECT_EQ(after.overflow_bytes, 0u);
  ASSERT_TRUE(ReceiveStamp(*reader, &stamp));
  EXPECT_EQ(stamp.seq, seq);
}

TEST(QueuePurge, EmptiesRingAndOverflowFile) {
  ScopedTempDir dir;
  auto writer = OpenWriter(dir.path(), 256);
  auto reader = OpenReader(dir.path(), 256);
  for (uint32_t seq = 0; seq < 40; ++seq) ASSERT_EQ(Send(*writer, MakeRecord(1, seq)).result, 0);
  const qv::QueueFilePaths paths = PathsOf(dir.path());
  ASSERT_GT(FileSizeOf(paths.overflow), 0);
  ASSERT_EQ(reader->PurgeAll(), 0);
  EXPECT_EQ(FileSizeOf(paths.overflow), 0);
  Stamp stamp;
  EXPECT_FALSE(ReceiveStamp(*reader, &stamp));
  const SendOutcome sent = Send(*writer, MakeRecord(2, 0));
  EXPECT_EQ(sent.state, qv::kQvStateRing);
  ASSERT_TRUE(ReceiveStamp(*reader, &stamp));
  EXPECT_EQ(stamp.writer, 2u);
}

TEST(QueueRemove, EmptiesAndLetsGoOfTheFilesButKeepsThePaths) {
  ScopedTempDir dir;
  auto writer = OpenWriter(dir.path(), 256);
  for (uint32_t seq = 0; seq < 20; ++seq) ASSERT_EQ(Send(*writer, MakeRecord(1, seq)).result, 0);
  auto queue = OpenQueue(dir.path(), 256);
  EXPECT_EQ(queue->Remove(qv::kVariantFalse), 0);  // emptied, still open
  EXPECT_EQ(OverflowBytes(*queue), 0u);
  ASSERT_EQ(Send(*writer, MakeRecord(1, 99)).result, 0);
  EXPECT_EQ(queue->Remove(qv::kVariantTrue), 0);  // emptied and closed
  const qv::QueueFilePaths expected = PathsOf(dir.path());
  std::string path1, path2, path3;
  EXPECT_EQ(queue->GetFilePath1(&path1), 0);
  EXPECT_EQ(queue->GetFilePath2(&path2), 0);
  EXPECT_EQ(queue->GetFilePath3(&path3), 0);
  EXPECT_EQ(path1, expected.primary);
  EXPECT_EQ(path2, expected.overflow);
  EXPECT_EQ(path3, expected.control);
  int32_t a, b, state = -1, d;
  std::string s1, s2, s3;
  EXPECT_EQ(queue->GetState(&a, &s1, &b, &state, &d, &s2, &s3), qv::kQvNotOpen);
  EXPECT_EQ(state, qv::kQvStateClosed);
  auto reader = OpenReader(dir.path(), 256);
  Stamp stamp;
  EXPECT_FALSE(ReceiveStamp(*reader, &stamp));
  for (const std::string& path : {path1, path2, path3}) EXPECT_EQ(qv::DeleteQueueFile(path), 0);
  EXPECT_EQ(qv::DeleteQueueFile(path1), qv::HresultFromWin32(qv::kErrorFileNotFound));
}

// ---- Restart --------------------------------------------------------------

TEST(QueueRestart, NewObjectsContinueWhereTheOldOnesStopped) {
  struct Case {
    const char* what;
    int32_t ring;
  };
  const Case cases[] = {{"records in the ring", 1 << 16}, {"records in the overflow file", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    {
      auto writer = OpenWriter(dir.path(), c.ring);
      auto reader = OpenReader(dir.path(), c.ring);
      for (uint32_t seq = 0; seq < 30; ++seq) ASSERT_EQ(Send(*writer, MakeRecord(1, seq)).result, 0);
      Stamp stamp;
      for (uint32_t seq = 0; seq < 7; ++seq) {
        ASSERT_TRUE(ReceiveStamp(*reader, &stamp));
        ASSERT_EQ(stamp.seq, seq);
      }
    }
    // A later open with another file size keeps the queue as it is.
    auto writer = OpenWriter(dir.path(), c.ring * 2 + 100);
    for (uint32_t seq = 30; seq < 40; ++seq) ASSERT_EQ(Send(*writer, MakeRecord(1, seq)).result, 0);
    auto reader = OpenReader(dir.path(), c.ring);
    const std::vector<Stamp> got = Drain(*reader);
    ASSERT_EQ(got.size(), 33u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].seq, 7 + i);
    EXPECT_EQ(FileSizeOf(PathsOf(dir.path()).primary), c.ring);
  }
}

// ---- Names, folder, access --------------------------------------------------

TEST(QueueNames, OnlySafeBytesAreKeptTheRestIsPercentEncoded) {
  const struct {
    const char* name;
    const char* stem;
  } cases[] = {
      {"Plain-name_1.2", "Plain-name_1.2"},
      {"a b/c", "a%20b%2Fc"},
      {"100%", "100%25"},  // '%' itself is encoded, so "a/b" and "a%2Fb" differ
      {"a%2Fb", "a%252Fb"},
      {"..", ".."},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
      {"x\\y:z*", "x%5Cy%3Az%2A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::SanitiseQueueName(c.name), c.stem) << c.name;
  }
  ScopedTempDir dir;
  auto queue = OpenQueue(dir.path() + "/", 128, "a b/c");
  std::string path;
  ASSERT_EQ(queue->GetFilePath1(&path), 0);
  EXPECT_EQ(path, dir.path() + "/a%20b%2Fc.queue");
  ASSERT_EQ(queue->GetFilePath2(&path), 0);
  EXPECT_EQ(path, dir.path() + "/a%20b%2Fc.overflow");
  ASSERT_EQ(queue->GetFilePath3(&path), 0);
  EXPECT_EQ(path, dir.path() + "/a%20b%2Fc.control");
  EXPECT_EQ(FileSizeOf(path), 4096);
}

TEST(QueueFolder, MissingFoldersAreMadeWithTheSharedMode) {
  const gid_t own_group = ::getgid();
  const struct group* own = ::getgrgid(own_group);
  ASSERT_NE(own, nullptr);
  const std::string group_name = own->gr_name;
  struct Case {
    const char* what;
    const char* group;
    mode_t file_mode;
    mode_t folder_mode;
  };
  const Case cases[] = {
      {"no group: open to everyone, sticky like /tmp", nullptr, 0666, 01777},
      {"group set: open to the group", group_name.c_str(), 0660, 0770},
  };
  const mode_t old_mask = ::umask(027);  // the modes must not depend on it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    ScopedEnv group(qv::kSharedGroupVariable, c.group);
    const std::string folder = dir.path() + "/a/b/c";
    auto writer = OpenWriter(folder, 1024);
    for (const std::string& level : {dir.path() + "/a", dir.path() + "/a/b", folder}) {
      struct stat st;
      ASSERT_EQ(::stat(level.c_str(), &st), 0) << level;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, c.folder_mode) << level;
      if (c.group != nullptr) {
        EXPECT_EQ(st.st_gid, own_group);
      }
    }
    const qv::QueueFilePaths paths = PathsOf(folder);
    for (const std::string& file : {paths.primary, paths.overflow, paths.control}) {
      struct stat st;
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 07777, c.file_mode) << file;
      if (c.group != nullptr) {
        EXPECT_EQ(st.st_gid, own_group);
      }
    }
    // The folder it made stays usable for the queue.
    EXPECT_EQ(Send(*writer, MakeRecord(1, 0)).result, 0);
  }
  ::umask(old_mask);
}

TEST(QueueFolder, UnusableFolderOrUnknownGroupGivesAClearCode) {
  ScopedTempDir dir;
  const std::string file = dir.path() + "/plain-file";
  { qv::UniqueFd made(::open(file.c_str(), O_CREAT | O_WRONLY, 0600)); }
  int32_t result = 0;
  OpenWriter(file + "/queues", 1024, &result);
  EXPECT_EQ(result, qv::HresultFromWin32(qv::kErrorPathNotFound));
  {
    ScopedEnv group(qv::kSharedGroupVariable, "krel-no-such-group-x9");
    OpenWriter(dir.path() + "/q", 1024, &result);
    EXPECT_EQ(result, qv::HresultFromWin32(qv::kErrorInvalidParameter));
  }
  if (::geteuid() != 0) {  // root may write anywhere
    const std::string locked = dir.path() + "/locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
    OpenWriter(locked + "/q", 1024, &result);
    EXPECT_EQ(result, qv::HresultFromWin32(qv::kErrorAccessDenied));
  }
  // The writer of a failed open reports the same failure on Send.
  auto writer = OpenWriter(file + "/queues", 1024, &result);
  EXPECT_EQ(Send(*writer, MakeRecord(1, 0)).result, qv::HresultFromWin32(qv::kErrorPathNotFound));
}

// ---- Factory --------------------------------------------------------------

TEST(QueueFactory, EachKindCanBeMadeToFailOnItsOwn) {
  constexpr int32_t kFailure = static_cast<int32_t>(0x80040154u);  // class not registered
  const qv::QvObjectKind kinds[] = {qv::QvObjectKind::kQueue, qv::QvObjectKind::kReader,
                                    qv::QvObjectKind::kWriter};
  for (const qv::QvObjectKind failing : kinds) {
    qv::SetQvCreateFailure(failing, kFailure);
    std::unique_ptr<qv::IQvQueue> queue;
    std::unique_ptr<qv::IQvQueueReader> reader;
    std::unique_ptr<qv::IQvQueueWriter> writer;
    const int32_t results[] = {qv::CreateQvQueue(&queue), qv::CreateQvQueueReader(&reader),
                               qv::CreateQvQueueWriter(&writer)};
    const bool made[] = {queue != nullptr, reader != nullptr, writer != nullptr};
    for (int k = 0; k < 3; ++k) {
      const bool should_fail = kinds[k] == failing;
      EXPECT_EQ(results[k], should_fail ? kFailure : 0) << k;
      EXPECT_EQ(made[k], !should_fail) << k;
    }
    qv::SetQvCreateFailure(failing, 0);
  }
}

TEST(QueueOptions, WriteBackIntervalIsCheckedAndTheObjectMayOutliveItsWriter) {
  ScopedTempDir dir;
  auto writer = OpenWriter(dir.path(), 1024);
  std::unique_ptr<qv::IQvQueueOptions> options;
  ASSERT_EQ(writer->GetOptions(&options), 0);
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->SetOption(-1), krel::kE_INVALIDARG);
  EXPECT_EQ(options->SetOption(1), 0);
  // With a 1 ms interval, Sends that force a write-back still succeed.
  for (uint32_t seq = 0; seq < 5; ++seq) {
    ASSERT_EQ(Send(*writer, MakeRecord(1, seq)).result, 0);
    ::usleep(2000);
  }
  writer.reset();
  EXPECT_EQ(options->SetOption(300000), 0);
  auto reader = OpenReader(dir.path(), 1024);
  EXPECT_EQ(Drain(*reader).size(), 5u);
}

// ---- File helpers -----------------------------------------------------------

namespace {

std::string ReadWhole(const std::string& path) {
  std::string bytes;
  qv::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  char chunk[4096];
  for (ssize_t n; fd.valid() && (n = ::read(fd.get(), chunk, sizeof chunk)) > 0;) {
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

void WriteWhole(const std::string& path, const std::string& bytes) {
  qv::UniqueFd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644));
  ASSERT_TRUE(fd.valid()) << path;
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The path of one of the three files, by index: primary, overflow, control.
const std::string& FileOf(const qv::QueueFilePaths& paths, int which) {
  return which == 0 ? paths.primary : which == 1 ? paths.overflow : paths.control;
}

}  // namespace

// ---- Damaged files --------------------------------------------------------

namespace {

void PatchControl(const std::string& path, size_t offset, const void* bytes, size_t size) {
  qv::UniqueFd fd(::open(path.c_str(), O_RDWR));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::pwrite(fd.get(), bytes, size, static_cast<off_t>(offset)),
            static_cast<ssize_t>(size));
}

void PatchU64(const std::string& path, size_t offset, uint64_t value) {
  PatchControl(path, offset, &value, sizeof value);
}

uint64_t ReadU64(const std::string& path, size_t offset) {
  qv::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  uint64_t value = 0;
  EXPECT_EQ(::pread(fd.get(), &value, sizeof value, static_cast<off_t>(offset)), 8);
  return value;
}

void Truncate(const std::string& path, off_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0); }

// A queue with 5 records in the ring and 5 in the overflow file, closed.
void MakeClosedQueue(const std::string& folder) {
  auto writer = OpenWriter(folder, 400);
  for (uint32_t seq = 0; seq < 30; ++seq) ASSERT_EQ(Send(*writer, MakeRecord(1, seq)).result, 0);
}

}  // namespace

namespace {

using Craft = void (*)(const qv::QueueFilePaths&);
struct DamageCase {
  const char* what;
  Craft craft;
  int32_t expected;
};

// Each row fails one check an open makes.
std::vector<DamageCase> DamageCases() {
  constexpr size_t kRingRead = offsetof(qv::QueueControl, ring_read);
  constexpr size_t kRingWrite = offsetof(qv::QueueControl, ring_write);
  constexpr size_t kOverflowRead = offsetof(qv::QueueControl, overflow_read);
  constexpr size_t kOverflowWrite = offsetof(qv::QueueControl, overflow_write);
  return {
      {"primary file truncated", [](const qv::QueueFilePaths& p) { Truncate(p.primary, 100); },
       qv::kQvDamaged},
      {"control file truncated", [](const qv::QueueFilePaths& p) { Truncate(p.control, 100); },
       qv::kQvDamaged},
      {"control file of garbage",
       [](const qv::QueueFilePaths& p) {
         std::vector<uint8_t> junk(4096);
         for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 131 + 7);
         PatchControl(p.control, 0, junk.data(), junk.size());
       },
       qv::kQvDamaged},
      {"a later format version",
       [](const qv::QueueFilePaths& p) {
         const uint32_t version = qv::kControlFormatVersion + 1;
         PatchControl(p.control, offsetof(qv::QueueControl, format_version), &version, 4);
       },
       qv::kQvBadVersion},
      {"format version 1, whose stores lock for every record",
       [](const qv::QueueFilePaths& p) {
         // The page as version 1 laid it out, for the queue the files hold:
         // 0 magic, 4 version, 8 record size, 16 ring size, 24 ring read,
         // 32 ring write, 40/48 overflow read/write, 56/64 counts, 72
         // removed, 128 mutex.
         std::vector<uint8_t> page(qv::kControlFileSize, 0);
         auto put = [&page](size_t offset, auto value) {
           std::memcpy(page.data() + offset, &value, sizeof value);
         };
         put(0, qv::kControlMagic);
         put(4, uint32_t{1});
         put(8, uint32_t{kRecordSize});
         put(16, uint64_t{400});
         put(32, ReadU64(p.control, offsetof(qv::QueueControl, ring_write)));
         put(48, ReadU64(p.control, offsetof(qv::QueueControl, overflow_write)));
         PatchControl(p.control, 0, page.data(), page.size());
       },
       qv::kQvBadVersion},
      {"ring read past ring write",
       [](const qv::QueueFilePaths& p) {
         PatchU64(p.control, kRingRead, ReadU64(p.control, kRingWrite) + 8);
       },
       qv::kQvDamaged},
      {"more in the ring than it holds",
       [](const qv::QueueFilePaths& p) { PatchU64(p.control, kRingWrite, 1 << 20); },
       qv::kQvDamaged},
      {"ring positions so far on that the next frame would wrap them round",
       [](const qv::QueueFilePaths& p) {
         // An empty ring, as I1 goes, but no queue ever gets there.
         PatchU64(p.control, kRingRead, ~uint64_t{0} - 8);
         PatchU64(p.control, kRingWrite, ~uint64_t{0} - 8);
       },
       qv::kQvDamaged},
      {"overflow end past the file's end",
       [](const qv::QueueFilePaths& p) {
         PatchU64(p.control, kOverflowWrite, static_cast<uint64_t>(FileSizeOf(p.overflow)) + 1);
       },
       qv::kQvDamaged},
      {"overflow read past overflow write",
       [](const qv::QueueFilePaths& p) {
         PatchU64(p.control, kOverflowRead, ReadU64(p.control, kOverflowWrite) + 8);
       },
       qv::kQvDamaged},
  };
}

// The bytes of the three files, by index as FileOf.
struct FileBytes {
  std::string of[3];
};

FileBytes BytesOf(const qv::QueueFilePaths& paths) {
  FileBytes bytes;
  for (int which = 0; which < 3; ++which) bytes.of[which] = ReadWhole(FileOf(paths, which));
  return bytes;
}

// Names in `folder` that contain ".damaged-".
std::vector<std::string> SetAsideNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".damaged-") != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Damaged files while another object has the queue open: every open is
// refused with the check's code and nothing is moved, for the files are in
// use. Once that object lets go, the next opener is alone: it sets the
// three files aside under one suffix (their bytes kept, nothing deleted),
// says so in one notice, and the queue starts afresh, so the reader
// recovers without anyone deleting files by hand.
TEST(QueueDamage, RefusedWhileOthersHaveItOpenThenSetAsideByALoneOpener) {
  for (const DamageCase& c : DamageCases()) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    NoticeSink sink(dir.path());
    ASSERT_TRUE(sink.bound());
    const qv::QueueFilePaths paths = PathsOf(dir.path());
    MakeClosedQueue(dir.path());
    auto holder = OpenQueue(dir.path(), 400);
    c.craft(paths);
    const FileBytes damaged = BytesOf(paths);

    int32_t result = 0;
    auto reader = OpenReader(dir.path(), 400, &result);
    EXPECT_EQ(result, c.expected);
    uint8_t buffer[kRecordSize];
    int32_t length = -1;
    EXPECT_LT(reader->Receive(kRecordSize, buffer, &length), 0);
    EXPECT_EQ(length, 0);
    std::unique_ptr<qv::IQvQueue> queue;
    ASSERT_EQ(qv::CreateQvQueue(&queue), 0);
    EXPECT_EQ(queue->Open(kQueueName, dir.path(), 400, kRecordSize, 0), c.expected);
    int32_t a, b, state = -1, d;
    std::string s1, s2, s3;
    queue->GetState(&a, &s1, &b, &state, &d, &s2, &s3);
    EXPECT_EQ(state, qv::kQvStateDamaged);
    EXPECT_TRUE(SetAsideNames(dir.path()).empty());
    EXPECT_TRUE(sink.Take().empty());

    holder.reset();
    ASSERT_EQ(reader->Open(kQueueName, dir.path(), 400, kRecordSize, 0), 0);
    EXPECT_TRUE(Drain(*reader).empty());
    auto writer = OpenWriter(dir.path(), 400);
    ASSERT_EQ(Send(*writer, MakeRecord(2, 0)).result, 0);
    Stamp stamp;
    ASSERT_TRUE(ReceiveStamp(*reader, &stamp));
    EXPECT_EQ(stamp.writer, 2u);

    const std::vector<std::string> aside = SetAsideNames(dir.path());
    ASSERT_EQ(aside.size(), 3u);
    const std::string suffix = aside[0].substr(aside[0].find(".damaged-"));
    const std::string folder = dir.path() + "/";
    EXPECT_EQ(aside[0], paths.stem + ".control" + suffix);
    EXPECT_EQ(aside[1], paths.stem + ".overflow" + suffix);
    EXPECT_EQ(aside[2], paths.stem + ".queue" + suffix);
    EXPECT_EQ(suffix.rfind(".damaged-", 0), 0u);
    EXPECT_NE(suffix.find("Z-" + std::to_string(::getpid())), std::string::npos) << suffix;
    EXPECT_EQ(ReadWhole(paths.primary + suffix), damaged.of[0]);
    EXPECT_EQ(ReadWhole(paths.overflow + suffix), damaged.of[1]);
    // The control file as it was, but for the removed mark at 72..75 where
    // the page was whole enough to carry it, and the mutex, which the
    // refused openers locked to check the positions.
    std::string control = ReadWhole(paths.control + suffix);
    ASSERT_EQ(control.size(), damaged.of[2].size());
    if (control.size() == qv::kControlFileSize) {
      for (const auto& [from, size] : {std::pair<size_t, size_t>{offsetof(qv::QueueControl, removed), 4},
                                       {offsetof(qv::QueueControl, mutex), sizeof(pthread_mutex_t)}}) {
        std::memcpy(control.data() + from, damaged.of[2].data() + from, size);
      }
    }
    EXPECT_TRUE(control == damaged.of[2]);

    const std::vector<std::string> notices = sink.Take();
    ASSERT_EQ(notices.size(), 1u);
    const krel::test::Notice notice = krel::test::ParseNotice(notices[0]);
    EXPECT_EQ(notice.priority_version, "<12>1");  // user.warning
    EXPECT_EQ(notice.app, "Krelium");
    EXPECT_EQ(notice.msgid, "8448");
    EXPECT_EQ(notice.text.rfind("The files of queue " + paths.stem + " failed their checks (", 0),
              0u)
        << notice.text;
    EXPECT_NE(notice.text.find(" set aside in " + dir.path() + " as " + paths.stem + ".queue" +
                               suffix + ", " + paths.stem + ".overflow" + suffix + " and " +
                               paths.stem + ".control" + suffix + ";"),
              std::string::npos)
        << notice.text;
    EXPECT_EQ(notice.text.find('\n'), std::string::npos);
  }
}

// args: folder. Opens a reader on the queue there, as the unprivileged
// user "nobody" when started as root, and prints the Open's result.
KREL_CHILD_MAIN(queue_open_unprivileged_child) {
  if (args.size() != 1) return 2;
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return 3;
  std::unique_ptr<qv::IQvQueueReader> reader;
  if (qv::CreateQvQueueReader(&reader) != 0) return 4;
  std::printf("%d\n", reader->Open(kQueueName, args[0], 400, kRecordSize, 0));
  return 0;
}

// A lone opener that may not rename in the folder moves nothing and
// reports the damage as before.
TEST(QueueDamage, DamageThatCannotBeSetAsideIsReported) {
  ScopedTempDir dir;
  const qv::QueueFilePaths paths = PathsOf(dir.path());
  MakeClosedQueue(dir.path());
  const uint32_t version = qv::kControlFormatVersion + 1;
  PatchControl(paths.control, offsetof(qv::QueueControl, format_version), &version, 4);
  // Readable and searchable, not writable: for the owner when not root,
  // for everyone else when root (the child then runs as nobody).
  ASSERT_EQ(::chmod(dir.path().c_str(), ::geteuid() == 0 ? 0755 : 0500), 0);
  ChildProcess child("queue_open_unprivileged_child", {dir.path()});
  EXPECT_EQ(child.ReadLine(), std::to_string(qv::kQvBadVersion));
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_TRUE(SetAsideNames(dir.path()).empty());
  for (int which = 0; which < 3; ++which) EXPECT_GT(FileSizeOf(FileOf(paths, which)), 0);
}

// Bytes changed inside a published frame: the reader refuses the record and
// leaves it in place rather than hand out something else; a purge recovers.
TEST(QueueDamage, ReaderRefusesADamagedFrameUntilPurged) {
  struct Case {
    const char* what;
    int32_t ring;
    bool in_overflow;
    size_t offset;  // into the first frame
    uint8_t value;
  };
  const Case cases[] = {
      {"record byte in the ring", 1 << 16, false, 8 + 5, 0xEE},
      {"length in the ring too large", 1 << 16, false, 1, 0x7F},
      {"record byte in the overflow file", 0, true, 8 + 5, 0xEE},
      {"length in the overflow file past its end", 0, true, 1, 0x02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const qv::QueueFilePaths paths = PathsOf(dir.path());
    {
      auto writer = OpenWriter(dir.path(), c.ring);
      for (uint32_t seq = 0; seq < 3; ++seq) ASSERT_EQ(Send(*writer, MakeRecord(1, seq)).result, 0);
    }
    PatchControl(c.in_overflow ? paths.overflow : paths.primary, c.offset, &c.value, 1);
    auto reader = OpenReader(dir.path(), c.ring);
    for (int attempt = 0; attempt < 2; ++attempt) {
      uint8_t buffer[kRecordSize];
      int32_t length = -1;
      EXPECT_EQ(reader->Receive(kRecordSize, buffer, &length), qv::kQvDamaged);
      EXPECT_EQ(length, 0);
    }
    ASSERT_EQ(reader->PurgeAll(), 0);
    auto writer = OpenWriter(dir.path(), c.ring);
    ASSERT_EQ(Send(*writer, MakeRecord(2, 0)).result, 0);
    Stamp stamp;
    ASSERT_TRUE(ReceiveStamp(*reader, &stamp));
    EXPECT_EQ(stamp.writer, 2u);
  }
}

// A control file whose set-up never finished (all zero, its creator gone)
// is set up again rather than refused, so a crash during creation does not
// break the queue for good.
TEST(QueueDamage, UnfinishedSetUpIsDoneAgain) {
  ScopedTempDir dir;
  MakeClosedQueue(dir.path());
  const qv::QueueFilePaths paths = PathsOf(dir.path());
  std::vector<uint8_t> zeros(4096, 0);
  PatchControl(paths.control, 0, zeros.data(), zeros.size());
  auto writer = OpenWriter(dir.path(), 400);
  auto reader = OpenReader(dir.path(), 400);
  EXPECT_TRUE(Drain(*reader).empty());
  EXPECT_EQ(FileSizeOf(paths.overflow), 0);
  ASSERT_EQ(Send(*writer, MakeRecord(3, 0)).result, 0);
  Stamp stamp;
  ASSERT_TRUE(ReceiveStamp(*reader, &stamp));
  EXPECT_EQ(stamp.writer, 3u);
}

// A fixed field of the header overwritten while stores have the queue
// open: they must refuse it rather than go by it. A ring capacity grown
// under them would send their copies past the end of the ring they mapped;
// a larger record size would let a frame run past a small ring's end.
TEST(QueueDamage, AFixedFieldChangedWhileOpenIsRefusedNotFollowed) {
  struct Case {
    const char* what;
    size_t offset;
    uint32_t value;
    int32_t expected;
  };
  const Case cases[] = {
      {"ring capacity grown", offsetof(qv::QueueControl, ring_capacity), 1u << 20, qv::kQvDamaged},
      {"record size grown", offsetof(qv::QueueControl, max_record_size), 60000, qv::kQvDamaged},
      {"magic gone", offsetof(qv::QueueControl, magic), 0, qv::kQvDamaged},
      {"another format version", offsetof(qv::QueueControl, format_version),
       qv::kControlFormatVersion + 1, qv::kQvBadVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const qv::QueueFilePaths paths = PathsOf(dir.path());
    auto writer = OpenWriter(dir.path(), 400);
    auto reader = OpenReader(dir.path(), 400);
    for (uint32_t seq = 0; seq < 3; ++seq) ASSERT_EQ(Send(*writer, MakeRecord(1, seq)).result, 0);
    Stamp stamp;
    ASSERT_TRUE(ReceiveStamp(*reader, &stamp));
    PatchControl(paths.control, c.offset, &c.value, sizeof c.value);
    // Enough to run far past the mapped ring if the new size were believed.
    for (uint32_t seq = 3; seq < 200; ++seq) {
      EXPECT_EQ(Send(*writer, MakeRecord(1, seq)).result, c.expected);
    }
    uint8_t buffer[kRecordSize];
    int32_t length = -1;
    EXPECT_EQ(reader->Receive(kRecordSize, buffer, &length), c.expected);
    EXPECT_EQ(length, 0);
  }
}

// ---- Names that hold something planted -------------------------------------


// A symbolic link planted under any of the three names, pointing at a file
// outside the folder, must neither be followed nor written through: without
// O_NOFOLLOW the open truncates, sizes or maps the file it points at. Each
// row plants under one name, in a folder where the queue is new or exists.
TEST(QueuePlanted, SymbolicLinkUnderAQueueFileNameIsRefusedAndItsTargetUntouched) {
  const char* names[] = {"primary", "overflow", "control"};
  for (int which = 0; which < 3; ++which) {
    for (const bool queue_exists : {false, true}) {
      SCOPED_TRACE(std::string(names[which]) + (queue_exists ? ", queue exists" : ", new queue"));
      ScopedTempDir outside;
      ScopedTempDir dir;
      const std::string target = outside.path() + "/precious";
      const std::string precious = "bytes that belong to someone else\n" + std::string(300, 'p');
      WriteWhole(target, precious);
      if (queue_exists) MakeClosedQueue(dir.path());
      const qv::QueueFilePaths paths = PathsOf(dir.path());
      ::unlink(FileOf(paths, which).c_str());
      ASSERT_EQ(::symlink(target.c_str(), FileOf(paths, which).c_str()), 0);

      int32_t result = 0;
      auto writer = OpenWriter(dir.path(), 400, &result);
      EXPECT_EQ(result, qv::kQvFileRefused);
      EXPECT_EQ(Send(*writer, MakeRecord(1, 0)).result, qv::kQvFileRefused);
      auto reader = OpenReader(dir.path(), 400, &result);
      EXPECT_EQ(result, qv::kQvFileRefused);
      EXPECT_EQ(ReadWhole(target), precious);
      EXPECT_EQ(FileSizeOf(target), static_cast<int64_t>(precious.size()));
      struct stat st;
      ASSERT_EQ(::lstat(FileOf(paths, which).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link was replaced, not refused";
    }
  }
}

// Other things that are not a plain regular file: a FIFO (whose open for
// writing would wait for a reader forever), a folder, and a hard link to a
// file outside, which brings that file in as well as a symbolic link does.
TEST(QueuePlanted, FifoFolderOrHardLinkUnderAQueueFileNameIsRefused) {
  using Plant = void (*)(const std::string& name, const std::string& outside_file);
  struct Case {
    const char* what;
    Plant plant;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& name, const std::string&) {
         ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
       }},
      {"folder", [](const std::string& name, const std::string&) {
         ASSERT_EQ(::mkdir(name.c_str(), 0777), 0);
       }},
      {"hard link", [](const std::string& name, const std::string& outside_file) {
         ASSERT_EQ(::link(outside_file.c_str(), name.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    for (int which = 0; which < 3; ++which) {
      SCOPED_TRACE(std::string(c.what) + " under file " + std::to_string(which));
      ScopedTempDir dir;
      // Outside the queue's folder, but on the same file system, so that
      // a hard link can be made.
      const std::string folder = dir.path() + "/queues";
      ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
      const std::string outside_file = dir.path() + "/precious";
      const std::string precious(700, 'q');
      WriteWhole(outside_file, precious);
      c.plant(FileOf(PathsOf(folder), which), outside_file);
      int32_t result = 0;
      auto writer = OpenWriter(folder, 400, &result);
      EXPECT_EQ(result, qv::kQvFileRefused);
      EXPECT_EQ(ReadWhole(outside_file), precious);
    }
  }
}

// ---- Crashes in real processes ---------------------------------------------

namespace {

void WriteLine(uint32_t value) {
  char line[16];
  const int n = std::snprintf(line, sizeof line, "%u\n", value);
  (void)!::write(STDOUT_FILENO, line, static_cast<size_t>(n));
}

int64_t LastNumber(const std::string& text, int64_t none) {
  int64_t last = none;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line cut by the kill
    if (end > start) last = std::stoll(text.substr(start, end - start));
    start = end + 1;
  }
  return last;
}

// The stamps of one writer must be 0, 1, ..., n-1: nothing lost in the
// middle, nothing twice.
uint32_t ExpectContiguous(const std::vector<Stamp>& got, uint32_t writer) {
  uint32_t next = 0;
  for (const Stamp& stamp : got) {
    if (stamp.writer != writer) continue;
    EXPECT_EQ(stamp.seq, next) << "writer " << writer;
    next = stamp.seq + 1;
  }
  return next;
}

// Every record of `first` comes before every record of `second`.
void ExpectBefore(const std::vector<Stamp>& got, uint32_t first, uint32_t second) {
  bool seen_second = false;
  for (const Stamp& stamp : got) {
    if (stamp.writer == second) seen_second = true;
    if (stamp.writer == first) {
      EXPECT_FALSE(seen_second) << "order across writers";
    }
  }
}

}  // namespace

// args: folder ring writer count [crash-point hits]. Sends records
// writer/0.. and prints each sequence number once its Send returned.
KREL_CHILD_MAIN(queue_writer_child) {
  if (args.size() < 4) return 2;
  if (args.size() >= 6) {
    qv::ArmQueueCrashPoint(static_cast<qv::QueueCrashPoint>(std::stoi(args[4])),
                           std::stoi(args[5]));
  }
  std::unique_ptr<qv::IQvQueueWriter> writer;
  if (qv::CreateQvQueueWriter(&writer) != 0) return 3;
  if (writer->Open(kQueueName, args[0], std::stoi(args[1]), kRecordSize, 0) != 0) return 4;
  const auto writer_id = static_cast<uint32_t>(std::stoul(args[2]));
  const auto count = static_cast<uint32_t>(std::stoul(args[3]));
  for (uint32_t seq = 0; seq < count; ++seq) {
    const auto record = MakeRecord(writer_id, seq);
    if (writer->Send(record.data(), static_cast<int32_t>(record.size()), nullptr, nullptr,
                     nullptr, nullptr, nullptr) != 0) {
      return 5;
    }
    WriteLine(seq);
  }
  return 0;
}

// args: folder ring buffer-file [crash-point hits]. Receives into a buffer
// the parent can see after a kill, printing each sequence number after its
// Receive returned, until the queue is empty.
KREL_CHILD_MAIN(queue_reader_child) {
  if (args.size() < 3) return 2;
  if (args.size() >= 5) {
    qv::ArmQueueCrashPoint(static_cast<qv::QueueCrashPoint>(std::stoi(args[3])),
                           std::stoi(args[4]));
  }
  qv::UniqueFd fd(::open(args[2].c_str(), O_RDWR));
  if (!fd.valid()) return 3;
  void* shared = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (shared == MAP_FAILED) return 3;
  std::unique_ptr<qv::IQvQueueReader> reader;
  if (qv::CreateQvQueueReader(&reader) != 0) return 4;
  if (reader->Open(kQueueName, args[0], std::stoi(args[1]), kRecordSize, 0) != 0) return 4;
  for (;;) {
    int32_t length = 0;
    if (reader->Receive(kRecordSize, shared, &length) != 0) return 5;
    if (length == 0) return 0;
    Stamp stamp;
    if (!ParseRecord(static_cast<const uint8_t*>(shared), static_cast<size_t>(length), &stamp)) {
      return 6;
    }
    WriteLine(stamp.seq);
  }
}

// A writer killed from outside at a random moment of a burst, while this
// process reads: the reader then gets every record whose Send returned
// before the kill (and at most the one in flight), then the next writer's,
// in order, none twice, none torn.
TEST(QueueCrash, WriterKilledMidBurstLosesNothingItSent) {
  struct Case {
    const char* what;
    int32_t ring;
    int lines_before_kill;
  };
  const Case cases[] = {
      {"early, ring only", 1 << 20, 20},
      {"mid-burst, small ring wrapping and spilling", 2048, 400},
      {"late, deep in the overflow file", 1024, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    auto reader = OpenReader(dir.path(), c.ring);
    std::vector<Stamp> got;
    ChildProcess child("queue_writer_child",
                       {dir.path(), std::to_string(c.ring), "1", "100000000"});
    int64_t last_read = -1;
    for (int seen = 0; seen < c.lines_before_kill; ++seen) {
      const std::string line = child.ReadLine();
      ASSERT_FALSE(line.empty()) << "writer child stopped early";
      last_read = std::stoll(line);
      if (seen % 3 == 0) {  // read alongside, from the other process
        Stamp stamp;
        if (ReceiveStamp(*reader, &stamp)) got.push_back(stamp);
      }
    }
    child.Kill(SIGKILL);
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    const int64_t last_printed = LastNumber(child.ReadAll(), last_read);
    ASSERT_GE(last_printed, c.lines_before_kill - 1);

    auto writer = OpenWriter(dir.path(), c.ring);
    for (uint32_t seq = 0; seq < 100; ++seq) ASSERT_EQ(Send(*writer, MakeRecord(2, seq)).result, 0);
    for (const Stamp& stamp : Drain(*reader)) got.push_back(stamp);

    const uint32_t first_count = ExpectContiguous(got, 1);
    EXPECT_GE(static_cast<int64_t>(first_count), last_printed + 1);
    EXPECT_LE(static_cast<int64_t>(first_count), last_printed + 2);  // the Send in flight
    EXPECT_EQ(ExpectContiguous(got, 2), 100u);
    ExpectBefore(got, 1, 2);
  }
}

// A writer that dies at the worst moment, holding the queue's mutex with
// its frame written but not published: that record is gone, every earlier
// one is there, and the queue works on, whether another process still had
// it open (owner-died recovery) or not (set up again by a lone opener).
TEST(QueueCrash, WriterDyingBeforePublishingLeavesAWorkingQueue) {
  struct Case {
    const char* what;
    int32_t ring;
    bool reader_stays_open;
  };
  const Case cases[] = {
      {"ring, reader open meanwhile", 1 << 16, true},
      {"ring, nobody else open", 1 << 16, false},
      {"overflow file, reader open meanwhile", 0, true},
      {"overflow file, nobody else open", 0, false},
  };
  constexpr int kDiesInSend = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    std::unique_ptr<qv::IQvQueueReader> early;
    if (c.reader_stays_open) early = OpenReader(dir.path(), c.ring);
    ChildProcess child("queue_writer_child",
                       {dir.path(), std::to_string(c.ring), "1", "1000",
                        std::to_string(static_cast<int>(qv::QueueCrashPoint::kSendBeforePublish)),
                        std::to_string(kDiesInSend)});
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    EXPECT_EQ(LastNumber(child.ReadAll(), -1), kDiesInSend - 2);

    auto writer = OpenWriter(dir.path(), c.ring);
    for (uint32_t seq = 0; seq < 3; ++seq) ASSERT_EQ(Send(*writer, MakeRecord(2, seq)).result, 0);
    auto reader = c.reader_stays_open ? std::move(early) : OpenReader(dir.path(), c.ring);
    const std::vector<Stamp> got = Drain(*reader);
    EXPECT_EQ(ExpectContiguous(got, 1), static_cast<uint32_t>(kDiesInSend - 1));
    EXPECT_EQ(ExpectContiguous(got, 2), 3u);
    ExpectBefore(got, 1, 2);
    EXPECT_EQ(got.size(), static_cast<size_t>(kDiesInSend - 1 + 3));
  }
}

// A reader killed from outside at a random moment: a new reader starts at
// the first record the dead one had not received. The dead reader's buffer
// shows the record its last Receive copied out; that one was either taken
// (the next is after it) or not (it comes again) - never anything else.
TEST(QueueCrash, ReaderKilledMidReadContinuesAtTheFirstRecordNotReceived) {
  struct Case {
    const char* what;
    int32_t ring;
    int lines_before_kill;
  };
  const Case cases[] = {
      {"first records, in the ring", 1 << 20, 1},
      {"after some hundreds, ring and overflow", 4096, 300},
      {"deep in the overflow file", 1024, 2500},
  };
  // Enough that the child's printed numbers overfill its output pipe
  // (64 KiB): it then blocks until read, so it cannot have taken every
  // record out before the kill, however fast it runs.
  constexpr uint32_t kRecords = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    {
      auto writer = OpenWriter(dir.path(), c.ring);
      for (uint32_t seq = 0; seq < kRecords; ++seq) {
        ASSERT_EQ(Send(*writer, MakeRecord(1, seq)).result, 0);
      }
    }
    const std::string buffer_file = dir.path() + "/receive-buffer";
    qv::UniqueFd buffer_fd(::open(buffer_file.c_str(), O_CREAT | O_RDWR, 0600));
    ASSERT_EQ(::ftruncate(buffer_fd.get(), 4096), 0);
    ChildProcess child("queue_reader_child", {dir.path(), std::to_string(c.ring), buffer_file});
    int64_t last_read = -1;
    for (int seen = 0; seen < c.lines_before_kill; ++seen) {
      const std::string line = child.ReadLine();
      ASSERT_FALSE(line.empty()) << "reader child stopped early";
      last_read = std::stoll(line);
    }
    child.Kill(SIGKILL);
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    const int64_t last_printed = LastNumber(child.ReadAll(), last_read);
    ASSERT_GE(last_printed, c.lines_before_kill - 1);

    uint8_t in_buffer[kRecordSize];
    ASSERT_EQ(::pread(buffer_fd.get(), in_buffer, sizeof in_buffer, 0),
              static_cast<ssize_t>(sizeof in_buffer));
    Stamp copied{};
    const bool copied_whole =
        ParseRecord(in_buffer, 12 + PayloadLength(reinterpret_cast<uint32_t*>(in_buffer)[1]),
                    &copied);

    auto reader = OpenReader(dir.path(), c.ring);
    const std::vector<Stamp> rest = Drain(*reader);
    ASSERT_FALSE(rest.empty());
    const int64_t next = rest.front().seq;
    EXPECT_GT(next, last_printed) << "a received record came again";
    if (copied_whole) {
      EXPECT_TRUE(next == copied.seq || next == copied.seq + 1)
          << "next " << next << ", last copied out " << copied.seq;
    } else {
      EXPECT_EQ(next, last_printed + 1) << "a copy was cut, so nothing was taken";
    }
    for (size_t i = 0; i < rest.size(); ++i) {
      ASSERT_EQ(rest[i].seq, rest.front().seq + i) << "lost or repeated after the restart";
    }
    EXPECT_EQ(rest.back().seq, kRecords - 1);
  }
}

// A reader that dies inside Receive at a chosen step: before its commit the
// record stays for the next reader; in the two steps of emptying a drained
// overflow file the record was taken and the queue must come back empty,
// with an empty overflow file, taking new records into the ring.
TEST(QueueCrash, ReaderDyingInsideReceiveLosesNothingNotReceived) {
  struct Case {
    const char* what;
    int32_t ring;
    qv::QueueCrashPoint point;
    int hits;
    bool writer_stays_open;
    int64_t first_left;  // first seq left for the next reader; -1 none
  };
  constexpr uint32_t kRecords = 12;
  const Case cases[] = {
      {"before commit, ring", 1 << 16, qv::QueueCrashPoint::kReceiveBeforeCommit, 5, true, 4},
      {"before commit, overflow", 0, qv::QueueCrashPoint::kReceiveBeforeCommit, 5, false, 4},
      {"overflow reset halfway, other process open", 300,
       qv::QueueCrashPoint::kOverflowResetHalfway, 1, true, -1},
      {"overflow reset halfway, alone", 300, qv::QueueCrashPoint::kOverflowResetHalfway, 1,
       false, -1},
      {"overflow truncate not reached, other process open", 300,
       qv::QueueCrashPoint::kOverflowBeforeTruncate, 1, true, -1},
      {"overflow truncate not reached, alone", 300,
       qv::QueueCrashPoint::kOverflowBeforeTruncate, 1, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    auto writer = OpenWriter(dir.path(), c.ring);
    for (uint32_t seq = 0; seq < kRecords; ++seq) {
      ASSERT_EQ(Send(*writer, MakeRecord(1, seq)).result, 0);
    }
    if (c.point != qv::QueueCrashPoint::kReceiveBeforeCommit) {
      ASSERT_GT(FileSizeOf(PathsOf(dir.path()).overflow), 0);  // the reset will happen
    }
    if (!c.writer_stays_open) writer.reset();
    const std::string buffer_file = dir.path() + "/receive-buffer";
    qv::UniqueFd buffer_fd(::open(buffer_file.c_str(), O_CREAT | O_RDWR, 0600));
    ASSERT_EQ(::ftruncate(buffer_fd.get(), 4096), 0);
    ChildProcess child("queue_reader_child",
                       {dir.path(), std::to_string(c.ring), buffer_file,
                        std::to_string(static_cast<int>(c.point)), std::to_string(c.hits)});
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    child.ReadAll();

    auto reader = OpenReader(dir.path(), c.ring);
    if (!writer) writer = OpenWriter(dir.path(), c.ring);
    const std::vector<Stamp> rest = Drain(*reader);
    if (c.first_left < 0) {
      EXPECT_TRUE(rest.empty());
      auto queue = OpenQueue(dir.path(), c.ring);
      EXPECT_EQ(OverflowBytes(*queue), 0u);
      EXPECT_EQ(FileSizeOf(PathsOf(dir.path()).overflow), 0);
      EXPECT_EQ(Send(*writer, MakeRecord(2, 0)).state, qv::kQvStateRing);
    } else {
      ASSERT_EQ(rest.size(), kRecords - static_cast<uint32_t>(c.first_left));
      for (size_t i = 0; i < rest.size(); ++i) {
        EXPECT_EQ(rest[i].seq, static_cast<uint32_t>(c.first_left) + i);
      }
      ASSERT_EQ(Send(*writer, MakeRecord(2, 0)).result, 0);
    }
    Stamp stamp;
    ASSERT_TRUE(ReceiveStamp(*reader, &stamp));
    EXPECT_EQ(stamp.writer, 2u);
  }
}

// ---- Removal while others have the queue open --------------------------------

namespace {

// args: folder ring. Opens the queue object and removes the queue with its
// files; exits with 0 when Remove succeeded.
KREL_CHILD_MAIN(queue_remove_child) {
  if (args.size() != 2) return 2;
  std::unique_ptr<qv::IQvQueue> queue;
  if (qv::CreateQvQueue(&queue) != 0) return 3;
  if (queue->Open(kQueueName, args[0], std::stoi(args[1]), kRecordSize, 0) != 0) return 4;
  return queue->Remove(qv::kVariantTrue) == 0 ? 0 : 5;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether /proc/locks shows a process blocked waiting for a lock on the
// file with inode `inode` (its "->" lines are the waiters).
bool SomeoneWaitsForALockOn(ino_t inode) {
  std::FILE* locks = std::fopen("/proc/locks", "r");
  if (locks == nullptr) return false;
  const std::string tail = ":" + std::to_string(inode) + " ";
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, locks) != nullptr) {
    const std::string text = line;
    found = text.find("->") != std::string::npos && text.find(tail) != std::string::npos;
  }
  std::fclose(locks);
  return found;
}

}  // namespace

// The removal reaches every object that has the queue open, in this process
// or another: each one's next operation fails with kQvRemoved instead of
// going on with files nobody reads, and objects opened afterwards get
// fresh files with none of the old records.
TEST(QueueRemove, OpenObjectsLearnOfTheRemovalAndNewOnesGetFreshFiles) {
  for (const bool remover_elsewhere : {false, true}) {
    SCOPED_TRACE(remover_elsewhere ? "removed by another process" : "removed by this process");
    ScopedTempDir dir;
    const qv::QueueFilePaths paths = PathsOf(dir.path());
    auto writer = OpenWriter(dir.path(), 400);
    auto reader = OpenReader(dir.path(), 400);
    for (uint32_t seq = 0; seq < 30; ++seq) ASSERT_EQ(Send(*writer, MakeRecord(1, seq)).result, 0);
    const ino_t old_primary = InodeOf(paths.primary);
    if (remover_elsewhere) {
      EXPECT_EQ(krel::test::RunChild("queue_remove_child", {dir.path(), "400"}), 0);
    } else {
      auto queue = OpenQueue(dir.path(), 400);
      EXPECT_EQ(queue->Remove(qv::kVariantTrue), 0);
    }
    for (int which = 0; which < 3; ++which) EXPECT_FALSE(Exists(FileOf(paths, which)));

    EXPECT_EQ(Send(*writer, MakeRecord(1, 30)).result, qv::kQvRemoved);
    uint8_t buffer[kRecordSize];
    int32_t length = -1;
    EXPECT_EQ(reader->Receive(kRecordSize, buffer, &length), qv::kQvRemoved);
    EXPECT_EQ(length, 0);

    writer = OpenWriter(dir.path(), 400);
    ASSERT_EQ(Send(*writer, MakeRecord(2, 0)).result, 0);
    EXPECT_TRUE(Exists(paths.control));
    EXPECT_NE(InodeOf(paths.primary), old_primary);
    reader = OpenReader(dir.path(), 400);
    const std::vector<Stamp> got = Drain(*reader);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].writer, 2u);
  }
}

// An object whose files were removed must not remove, when told to, the
// files of the queue that was made afresh under the same names meanwhile.
TEST(QueueRemove, AStaleObjectLeavesTheFreshQueueAlone) {
  ScopedTempDir dir;
  auto stale = OpenQueue(dir.path(), 400);
  {
    auto remover = OpenQueue(dir.path(), 400);
    ASSERT_EQ(remover->Remove(qv::kVariantTrue), 0);
  }
  auto writer = OpenWriter(dir.path(), 400);
  ASSERT_EQ(Send(*writer, MakeRecord(3, 0)).result, 0);
  EXPECT_EQ(stale->Remove(qv::kVariantTrue), qv::kQvRemoved);
  const qv::QueueFilePaths paths = PathsOf(dir.path());
  for (int which = 0; which < 3; ++which) EXPECT_TRUE(Exists(FileOf(paths, which)));
  auto reader = OpenReader(dir.path(), 400);
  Stamp stamp;
  ASSERT_TRUE(ReceiveStamp(*reader, &stamp));
  EXPECT_EQ(stamp.writer, 3u);
}

// An opener that had opened the control file and was waiting for the
// opening lock while the files were removed: once in, it must notice that
// the name no longer holds its file and open afresh, or its records would
// go to files nobody else can find (and a later opener would wipe them).
TEST(QueueRemove, AnOpenerWaitingWhileTheFilesGoStartsAgainOnTheNewFiles) {
  ScopedTempDir dir;
  MakeClosedQueue(dir.path());
  const qv::QueueFilePaths paths = PathsOf(dir.path());
  const ino_t control = InodeOf(paths.control);
  // Act as a remover: hold the opening lock (byte 1) of the control file.
  // Close-on-exec, or the child would share this lock and wait for itself.
  qv::UniqueFd held(::open(paths.control.c_str(), O_RDWR | O_CLOEXEC));
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 1;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(held.get(), F_OFD_SETLK, &lock), 0);
  ChildProcess writer("queue_writer_child", {dir.path(), "400", "4", "1"});
  while (!SomeoneWaitsForALockOn(control)) ::usleep(1000);
  for (int which = 0; which < 3; ++which) ASSERT_EQ(::unlink(FileOf(paths, which).c_str()), 0);
  held.Reset();
  EXPECT_EQ(writer.Wait(), 0);
  auto reader = OpenReader(dir.path(), 400);
  const std::vector<Stamp> got = Drain(*reader);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].writer, 4u);
}

// ---- One writer and one reader without the mutex ------------------------------

namespace {

uint64_t LocksTakenDuring(const std::function<void()>& steps) {
  const uint64_t before = qv::RobustLockCount();
  steps();
  return qv::RobustLockCount() - before;
}

// Runs `action` once, the first time this thread reaches `point`; the
// queue calls the action makes do not set it off again.
class AtPoint {
 public:
  AtPoint(qv::QueueCrashPoint point, std::function<void()> action)
      : point_(point), action_(std::move(action)) {
    qv::SetQueueStepObserver(&AtPoint::Observe, this);
  }
  ~AtPoint() { qv::SetQueueStepObserver(nullptr, nullptr); }
  AtPoint(const AtPoint&) = delete;
  AtPoint& operator=(const AtPoint&) = delete;
  bool fired() const { return fired_; }

 private:
  static void Observe(qv::QueueCrashPoint point, void* context) {
    auto* self = static_cast<AtPoint*>(context);
    if (point != self->point_ || self->fired_) return;
    self->fired_ = true;
    self->action_();
  }
  qv::QueueCrashPoint point_;
  std::function<void()> action_;
  bool fired_ = false;
};

}  // namespace

// Phases of one queue's life, each with whether it may take the mutex.
// Without a lock counted, a phase proves the role holders stayed off it;
// with one, that the slow path was taken where the ring could not serve:
// rows catch a hot path that locks, and a fast path used by a writer
// without the role or while the overflow file holds records.
TEST(QueueLockFree, TheRoleHoldersTakeNoLockWhileTheRingServes) {
  ScopedTempDir dir;
  const int32_t ring = 4096;
  auto writer = OpenWriter(dir.path(), ring);
  auto reader = OpenReader(dir.path(), ring);
  std::unique_ptr<qv::IQvQueueWriter> second;
  uint32_t next = 0, next_second = 0;
  std::vector<Stamp> got;
  auto send = [&](qv::IQvQueueWriter& w, uint32_t id, uint32_t* seq) {
    return Send(w, MakeRecord(id, (*seq)++));
  };
  auto drain = [&] {
    for (const Stamp& stamp : Drain(*reader)) got.push_back(stamp);
  };
  struct Phase {
    const char* what;
    std::function<void()> steps;
    bool locks;
  };
  const Phase phases[] = {
      {"sends and receives in turn",
       [&] {
         for (int i = 0; i < 500; ++i) {
           EXPECT_EQ(send(*writer, 1, &next).state, qv::kQvStateRing);
           Stamp stamp;
           ASSERT_TRUE(ReceiveStamp(*reader, &stamp));
           got.push_back(stamp);
         }
       },
       false},
      {"receives from an empty queue",
       [&] {
         Stamp stamp;
         for (int i = 0; i < 100; ++i) EXPECT_FALSE(ReceiveStamp(*reader, &stamp));
       },
       false},
      {"bursts that wrap the ring without filling it",
       [&] {
         for (int round = 0; round < 50; ++round) {
           for (int i = 0; i < 20; ++i) EXPECT_EQ(send(*writer, 1, &next).state, qv::kQvStateRing);
           drain();
         }
       },
       false},
      {"a burst that fills the ring spills, under the mutex",
       [&] {
         while (send(*writer, 1, &next).state != qv::kQvStateOverflow) {
         }
       },
       true},
      {"draining the overflow file", [&] { drain(); }, true},
      {"the ring again once drained",
       [&] {
         for (int i = 0; i < 20; ++i) EXPECT_EQ(send(*writer, 1, &next).state, qv::kQvStateRing);
         drain();
       },
       false},
      {"a second writer, without the role, appends to the overflow file",
       [&] {
         second = OpenWriter(dir.path(), ring);
         EXPECT_EQ(send(*second, 2, &next_second).state, qv::kQvStateOverflow);
         // The holder follows it there (I3), under the mutex too.
         EXPECT_EQ(send(*writer, 1, &next).state, qv::kQvStateOverflow);
         drain();
       },
       true},
      {"the holder gone, the role passes to the second writer",
       [&] {
         writer.reset();
         EXPECT_EQ(send(*second, 2, &next_second).state, qv::kQvStateRing);
       },
       false},
      {"and its records go by the ring",
       [&] {
         for (int i = 0; i < 20; ++i) {
           EXPECT_EQ(send(*second, 2, &next_second).state, qv::kQvStateRing);
         }
         drain();
       },
       false},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.what);
    const uint64_t locks = LocksTakenDuring(phase.steps);
    if (phase.locks) {
      EXPECT_GT(locks, 0u);
    } else {
      EXPECT_EQ(locks, 0u);
    }
  }
  EXPECT_EQ(ExpectContiguous(got, 1), next);
  EXPECT_EQ(ExpectContiguous(got, 2), next_second);
  EXPECT_EQ(got.size(), static_cast<size_t>(next + next_second));
}

namespace {

// The objects a race is played out with, all on one queue in this process:
// the writer and reader that hold the roles (each has sent or received
// once), a second of each without them, and a queue object that purges.
struct RaceTable {
  explicit RaceTable(const std::string& folder, int32_t ring)
      : writer(OpenWriter(folder, ring)),
        reader(OpenReader(folder, ring)),
        second_writer(OpenWriter(folder, ring)),
        second_reader(OpenReader(folder, ring)),
        purger(OpenQueue(folder, ring)) {
    // The roles go to the first to ask: these two.
    EXPECT_EQ(Send(*writer, MakeRecord(9, 0)).state, qv::kQvStateRing);
    Stamp stamp;
    EXPECT_TRUE(ReceiveStamp(*reader, &stamp));
  }
  // Sends writer `id`'s next record (1 or 2) through `w`.
  SendOutcome Next(qv::IQvQueueWriter& w, uint32_t id) {
    return Send(w, MakeRecord(id, id == 1 ? next1++ : next2++));
  }
  void Purge() { EXPECT_EQ(purger->Remove(qv::kVariantFalse), 0); }

  std::unique_ptr<qv::IQvQueueWriter> writer;
  std::unique_ptr<qv::IQvQueueReader> reader;
  std::unique_ptr<qv::IQvQueueWriter> second_writer;
  std::unique_ptr<qv::IQvQueueReader> second_reader;
  std::unique_ptr<qv::IQvQueue> purger;
  uint32_t next1 = 0, next2 = 0;
};

}  // namespace

// Races made to fall, every time, into the few instructions between a lock-
// free step's look at the positions and its swap or store: a purge, a
// second reader or writer, or the writer itself acts there. Each row names
// the fault it catches; `expected` gives, as writer/seq pairs, what the
// steps before, the acts at the point, the racing call and then a full
// drain hand out, in that order.
TEST(QueueLockFree, RacesInsideALockFreeStepLoseRepeatOrTearNothing) {
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
  using Step = std::function<void(RaceTable&, std::vector<Stamp>*)>;
  struct Case {
    const char* what;
    qv::QueueCrashPoint point;
    Step before;
    Step call;
    Step at_point;
    std::function<Pairs(const RaceTable&)> expected;
  };
  auto receive_by = [](qv::IQvQueueReader& reader, std::vector<Stamp>* got) {
    Stamp stamp;
    if (ReceiveStamp(reader, &stamp)) got->push_back(stamp);
  };
  auto send_three = [](RaceTable& t, std::vector<Stamp>*) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(t.Next(*t.writer, 1).result, 0);
  };
  auto fill_and_spill = [](RaceTable& t) {
    while (t.Next(*t.writer, 1).state != qv::kQvStateOverflow) {
    }
  };
  auto holder_receives = [&](RaceTable& t, std::vector<Stamp>* got) {
    receive_by(*t.reader, got);
  };
  auto holder_sends = [](RaceTable& t, std::vector<Stamp>*) {
    ASSERT_EQ(t.Next(*t.writer, 1).result, 0);
  };
  auto fixed = [](Pairs pairs) { return [pairs](const RaceTable&) { return pairs; }; };
  // Writer 1's records from `first` to the last one sent.
  auto writer1_from = [](uint32_t first) {
    return [first](const RaceTable& t) {
      Pairs pairs;
      for (uint32_t seq = first; seq < t.next1; ++seq) pairs.emplace_back(1, seq);
      return pairs;
    };
  };
  const Case cases[] = {
      {"purged and overwritten while the holder held a copy: a commit by a plain store "
       "would step ring_read back and hand out stale bytes",
       qv::QueueCrashPoint::kReceiveBeforeCommit, send_three, holder_receives,
       [&](RaceTable& t, std::vector<Stamp>*) {
         t.Purge();
         t.next1 = 10;
         // Round the ring past the copied frame's bytes, to the spill.
         fill_and_spill(t);
       },
       writer1_from(10)},
      {"purged and overwritten between the holder's reading of a frame's header and of "
       "its record: the mixed copy fails its check, and calling that damage would stop "
       "a sound queue",
       qv::QueueCrashPoint::kReceiveHeaderRead, send_three, holder_receives,
       [&](RaceTable& t, std::vector<Stamp>*) {
         t.Purge();
         t.next1 = 10;
         fill_and_spill(t);
       },
       writer1_from(10)},
      {"taken by a reader without the role while the holder held a copy: both would "
       "hand it out",
       qv::QueueCrashPoint::kReceiveBeforeCommit, send_three, holder_receives,
       [&](RaceTable& t, std::vector<Stamp>* got) { receive_by(*t.second_reader, got); },
       fixed({{1, 0}, {1, 1}, {1, 2}})},
      {"taken by the holder while a reader without the role, holding the mutex, held a "
       "copy; the holder does not wait for that mutex",
       qv::QueueCrashPoint::kReceiveBeforeCommit, send_three,
       [&](RaceTable& t, std::vector<Stamp>* got) { receive_by(*t.second_reader, got); },
       holder_receives, fixed({{1, 0}, {1, 1}, {1, 2}})},
      {"purged between the writer's choice of the ring and its publication: the record "
       "published after the purge stays",
       qv::QueueCrashPoint::kSendRingChosen, send_three, holder_sends,
       [](RaceTable& t, std::vector<Stamp>*) { t.Purge(); }, fixed({{1, 3}})},
      {"a second writer spills between the holder's choice of the ring and its "
       "publication: both records come out, each writer's in order",
       qv::QueueCrashPoint::kSendRingChosen, send_three, holder_sends,
       [](RaceTable& t, std::vector<Stamp>*) {
         EXPECT_EQ(t.Next(*t.second_writer, 2).state, qv::kQvStateOverflow);
       },
       fixed({{1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 0}})},
      {"between the holder finding only the overflow file and its taking the mutex, the "
       "file drains, the writer goes back to the ring and a second writer spills: going "
       "by that look, not one under the mutex, would hand the spill out first",
       qv::QueueCrashPoint::kReceiveBeforeOverflow,
       [&](RaceTable& t, std::vector<Stamp>* got) {
         fill_and_spill(t);
         // Everything but the spilled record, which is left in the file.
         while (got->size() + 1 < t.next1) receive_by(*t.reader, got);
       },
       holder_receives,
       [&](RaceTable& t, std::vector<Stamp>* got) {
         receive_by(*t.second_reader, got);
         EXPECT_EQ(t.Next(*t.writer, 1).state, qv::kQvStateRing);
         EXPECT_EQ(t.Next(*t.second_writer, 2).state, qv::kQvStateOverflow);
       },
       [&](const RaceTable& t) {
         Pairs pairs = writer1_from(0)(t);
         pairs.emplace_back(2, 0);
         return pairs;
       }},
      {"the holder takes past the end a purge loaded, before the purge's swap: a purge "
       "that swapped from where the reader got to would send ring_read back",
       qv::QueueCrashPoint::kPurgeBeforeSwap, holder_sends,
       [](RaceTable& t, std::vector<Stamp>*) { t.Purge(); },
       [&](RaceTable& t, std::vector<Stamp>* got) {
         ASSERT_EQ(t.Next(*t.writer, 1).result, 0);
         receive_by(*t.reader, got);
         receive_by(*t.reader, got);
       },
       fixed({{1, 0}, {1, 1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    RaceTable table(dir.path(), 400);
    std::vector<Stamp> got;
    c.before(table, &got);
    {
      AtPoint at(c.point, [&] { c.at_point(table, &got); });
      c.call(table, &got);
      EXPECT_TRUE(at.fired());
    }
    for (const Stamp& stamp : Drain(*table.reader)) got.push_back(stamp);
    Pairs pairs;
    for (const Stamp& stamp : got) pairs.emplace_back(stamp.writer, stamp.seq);
    EXPECT_EQ(pairs, c.expected(table));
  }
}

// A writer thread and a reader thread of one process, each with its role,
// through rings that wrap and spill and through none: the two lock-free
// sides running truly at once, with the address sanitizer watching every
// copy. (A thread sanitizer cannot judge their order: each store maps the
// files at an address of its own, and it goes by addresses.)
TEST(QueueLockFree, AWriterThreadAndAReaderThreadKeepOrderThroughWrapsAndSpills) {
  constexpr uint32_t kRecords = 30000;
  for (const int32_t ring : {1 << 16, 1024, 0}) {
    SCOPED_TRACE("ring " + std::to_string(ring));
    ScopedTempDir dir;
    auto writer = OpenWriter(dir.path(), ring);
    auto reader = OpenReader(dir.path(), ring);
    int32_t send_failure = 0;
    std::thread sending([&] {
      for (uint32_t seq = 0; seq < kRecords && send_failure == 0; ++seq) {
        const auto record = MakeRecord(1, seq);
        send_failure = writer->Send(record.data(), static_cast<int32_t>(record.size()), nullptr,
                                    nullptr, nullptr, nullptr, nullptr);
      }
    });
    std::vector<Stamp> got;
    int32_t receive_failure = 0;
    bool torn = false;
    uint8_t buffer[kRecordSize];
    while (got.size() < kRecords && receive_failure == 0 && !torn) {
      int32_t length = 0;
      receive_failure = reader->Receive(kRecordSize, buffer, &length);
      if (receive_failure != 0 || length == 0) continue;
      Stamp stamp;
      torn = !ParseRecord(buffer, static_cast<size_t>(length), &stamp);
      got.push_back(stamp);
    }
    sending.join();
    EXPECT_EQ(send_failure, 0);
    EXPECT_EQ(receive_failure, 0);
    EXPECT_FALSE(torn);
    EXPECT_EQ(ExpectContiguous(got, 1), kRecords);
    EXPECT_TRUE(Drain(*reader).empty());
  }
}

namespace {

// The stamps a drain child wrote, in the order it took them.
std::vector<Stamp> ReadStamps(const std::string& path) {
  const std::string bytes = ReadWhole(path);
  std::vector<Stamp> stamps(bytes.size() / sizeof(Stamp));
  // A child that took nothing leaves no stamps, and an empty vector's data
  // may be null, which memcpy must not be given even for no bytes.
  if (!stamps.empty()) std::memcpy(stamps.data(), bytes.data(), stamps.size() * sizeof(Stamp));
  return stamps;
}

}  // namespace

// args: folder ring done-file out-file. Takes records until the done file
// exists and the queue is then empty, and writes the stamps it took, in
// the order it took them, to the out file.
KREL_CHILD_MAIN(queue_drain_child) {
  if (args.size() != 4) return 2;
  std::unique_ptr<qv::IQvQueueReader> reader;
  if (qv::CreateQvQueueReader(&reader) != 0) return 3;
  if (reader->Open(kQueueName, args[0], std::stoi(args[1]), kRecordSize, 0) != 0) return 4;
  std::vector<Stamp> stamps;
  bool done = false;
  for (;;) {
    uint8_t buffer[kRecordSize];
    int32_t length = 0;
    const int32_t result = reader->Receive(kRecordSize, buffer, &length);
    // A reader without the role may, rarely, be outrun: it tries again.
    if (result == qv::HresultFromWin32(krel::platform::kErrorBusy)) continue;
    if (result != 0) return 5;
    if (length > 0) {
      Stamp stamp;
      if (!ParseRecord(buffer, static_cast<size_t>(length), &stamp)) return 6;
      stamps.push_back(stamp);
      continue;
    }
    // Empty after every Send returned: nothing more will come.
    if (done) break;
    done = Exists(args[2]);
  }
  qv::UniqueFd out(::open(args[3].c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600));
  const size_t bytes = stamps.size() * sizeof(Stamp);
  return out.valid() && ::write(out.get(), stamps.data(), bytes) == static_cast<ssize_t>(bytes)
             ? 0
             : 7;
}

// Writers and readers, in processes of their own, all at once: one of each
// gets its role and goes without the mutex, the others work under it
// beside them. Every record of every writer comes out exactly once, whole,
// and each reader gets each writer's records in the order they were sent.
TEST(QueueLockFree, TwoWritersAndTwoReadersAtOnceKeepEveryGuarantee) {
  struct Case {
    const char* what;
    int32_t ring;
    int writers;
    int readers;
  };
  const Case cases[] = {
      {"two writers, one reader, a ring that never fills", 1 << 20, 2, 1},
      {"two writers, one reader, a small ring wrapping and spilling", 2048, 2, 1},
      {"one writer, two readers, a small ring", 2048, 1, 2},
      {"two of each, a ring that never fills", 1 << 20, 2, 2},
      {"two of each, a small ring", 2048, 2, 2},
      {"two of each, no ring", 0, 2, 2},
  };
  // Few enough that a writer's printed numbers fit its output pipe.
  constexpr uint32_t kPerWriter = 6000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const std::string ring = std::to_string(c.ring);
    const std::string done = dir.path() + "/done";
    std::vector<std::unique_ptr<ChildProcess>> readers, writers;
    for (int r = 0; r < c.readers; ++r) {
      readers.push_back(std::make_unique<ChildProcess>(
          "queue_drain_child",
          std::vector<std::string>{dir.path(), ring, done,
                                   dir.path() + "/taken-" + std::to_string(r)}));
    }
    for (int w = 1; w <= c.writers; ++w) {
      writers.push_back(std::make_unique<ChildProcess>(
          "queue_writer_child", std::vector<std::string>{dir.path(), ring, std::to_string(w),
                                                         std::to_string(kPerWriter)}));
    }
    for (auto& writer : writers) {
      EXPECT_EQ(writer->Wait(), 0);
      EXPECT_EQ(LastNumber(writer->ReadAll(), -1), static_cast<int64_t>(kPerWriter) - 1);
    }
    WriteWhole(done, "");
    std::vector<std::vector<Stamp>> taken;
    for (int r = 0; r < c.readers; ++r) {
      EXPECT_EQ(readers[r]->Wait(), 0);
      taken.push_back(ReadStamps(dir.path() + "/taken-" + std::to_string(r)));
    }
    std::set<std::pair<uint32_t, uint32_t>> all;
    size_t total = 0;
    for (const std::vector<Stamp>& one : taken) {
      for (int w = 1; w <= c.writers; ++w) {
        int64_t last = -1;
        for (const Stamp& stamp : one) {
          if (stamp.writer != static_cast<uint32_t>(w)) continue;
          EXPECT_GT(static_cast<int64_t>(stamp.seq), last) << "writer " << w << " out of order";
          last = stamp.seq;
        }
      }
      for (const Stamp& stamp : one) all.emplace(stamp.writer, stamp.seq);
      total += one.size();
    }
    EXPECT_EQ(total, all.size()) << "a record came out twice";
    EXPECT_EQ(all.size(), static_cast<size_t>(c.writers) * kPerWriter) << "a record was lost";
    auto reader = OpenReader(dir.path(), c.ring);
    EXPECT_TRUE(Drain(*reader).empty());
  }
}

// ---- Crashes in the lock-free protocol's steps ---------------------------------

// args: folder ring point hits. Opens the queue object, arms the point and
// purges (IQvQueue::Remove without deleting); 0 when it lived through it.
KREL_CHILD_MAIN(queue_purge_child) {
  if (args.size() != 4) return 2;
  std::unique_ptr<qv::IQvQueue> queue;
  if (qv::CreateQvQueue(&queue) != 0) return 3;
  if (queue->Open(kQueueName, args[0], std::stoi(args[1]), kRecordSize, 0) != 0) return 4;
  qv::ArmQueueCrashPoint(static_cast<qv::QueueCrashPoint>(std::stoi(args[2])), std::stoi(args[3]));
  return queue->Remove(qv::kVariantFalse) == 0 ? 0 : 5;
}

// A purger that dies holding the mutex, before its swap of ring_read or
// between emptying the ring and the overflow file: what is left is whole
// and in order (all of it, or the overflow records), and the queue works
// on, repaired by the next process to lock it or by a lone opener.
TEST(QueueCrash, PurgeCutShortLeavesWholeRecordsInOrder) {
  struct Case {
    const char* what;
    qv::QueueCrashPoint point;
    bool writer_stays_open;
    bool ring_emptied;
  };
  const Case cases[] = {
      {"before the swap, writer open meanwhile", qv::QueueCrashPoint::kPurgeBeforeSwap, true,
       false},
      {"before the swap, nobody else open", qv::QueueCrashPoint::kPurgeBeforeSwap, false, false},
      {"between ring and overflow file, writer open meanwhile",
       qv::QueueCrashPoint::kPurgeBetweenRingAndOverflow, true, true},
      {"between ring and overflow file, nobody else open",
       qv::QueueCrashPoint::kPurgeBetweenRingAndOverflow, false, true},
  };
  constexpr uint32_t kRecords = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const int32_t ring = 300;
    auto writer = OpenWriter(dir.path(), ring);
    uint32_t first_overflow = kRecords;
    for (uint32_t seq = 0; seq < kRecords; ++seq) {
      const SendOutcome sent = Send(*writer, MakeRecord(1, seq));
      ASSERT_EQ(sent.result, 0);
      if (sent.state == qv::kQvStateOverflow) first_overflow = std::min(first_overflow, seq);
    }
    ASSERT_LT(first_overflow, kRecords);
    if (!c.writer_stays_open) writer.reset();
    ChildProcess child("queue_purge_child",
                       {dir.path(), std::to_string(ring),
                        std::to_string(static_cast<int>(c.point)), "1"});
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);

    auto reader = OpenReader(dir.path(), ring);
    const std::vector<Stamp> rest = Drain(*reader);
    const uint32_t first_left = c.ring_emptied ? first_overflow : 0;
    ASSERT_EQ(rest.size(), kRecords - first_left);
    for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].seq, first_left + i);
    if (!writer) writer = OpenWriter(dir.path(), ring);
    EXPECT_EQ(Send(*writer, MakeRecord(2, 0)).state, qv::kQvStateRing);
    Stamp stamp;
    ASSERT_TRUE(ReceiveStamp(*reader, &stamp));
    EXPECT_EQ(stamp.writer, 2u);
    EXPECT_EQ(FileSizeOf(PathsOf(dir.path()).overflow), 0);
  }
}

// A writer or a reader without its role dies holding the mutex, at the
// step before its publication or commit, in another process. The role
// holders here go on without the mutex, taking no lock while the ring
// serves them; the first to need it after that finds it abandoned,
// repairs, and nothing that was sent is lost or comes twice.
TEST(QueueCrash, ASideWithoutItsRoleDyingInTheMutexStopsNeitherHolder) {
  struct Case {
    const char* what;
    const char* child;
  };
  const Case cases[] = {
      {"a reader without the role, its record copied, not committed", "queue_reader_child"},
      {"a writer without the role, its overflow frame written, not published",
       "queue_writer_child"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const int32_t ring = 1 << 16;
    auto writer = OpenWriter(dir.path(), ring);
    auto reader = OpenReader(dir.path(), ring);
    std::vector<Stamp> got;
    for (uint32_t seq = 0; seq < 10; ++seq) ASSERT_EQ(Send(*writer, MakeRecord(1, seq)).result, 0);
    Stamp stamp;
    ASSERT_TRUE(ReceiveStamp(*reader, &stamp));  // the roles are this process's now
    got.push_back(stamp);
    const bool reader_dies = std::strcmp(c.child, "queue_reader_child") == 0;
    const std::string buffer_file = dir.path() + "/receive-buffer";
    WriteWhole(buffer_file, std::string(4096, '\0'));
    const std::string point = std::to_string(static_cast<int>(
        reader_dies ? qv::QueueCrashPoint::kReceiveBeforeCommit
                    : qv::QueueCrashPoint::kSendBeforePublish));
    // The reader dies in its first Receive; the writer in its second Send,
    // after one overflow record of its own.
    ChildProcess child(c.child, reader_dies ? std::vector<std::string>{dir.path(),
                                                                       std::to_string(ring),
                                                                       buffer_file, point, "1"}
                                            : std::vector<std::string>{dir.path(),
                                                                       std::to_string(ring), "2",
                                                                       "5", point, "2"});
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    const int64_t child_sent = reader_dies ? -1 : LastNumber(child.ReadAll(), -1);
    if (reader_dies) {
      // The holders do not so much as try the mutex its owner left behind.
      const uint64_t locks = LocksTakenDuring([&] {
        for (uint32_t seq = 10; seq < 20; ++seq) {
          ASSERT_EQ(Send(*writer, MakeRecord(1, seq)).result, 0);
        }
        for (int i = 0; i < 19; ++i) {
          ASSERT_TRUE(ReceiveStamp(*reader, &stamp));
          got.push_back(stamp);
        }
      });
      EXPECT_EQ(locks, 0u);
      // A writer without the role needs the mutex: the first to take it
      // after the death.
      auto second = OpenWriter(dir.path(), ring);
      ASSERT_EQ(Send(*second, MakeRecord(3, 0)).result, 0);
    } else {
      EXPECT_EQ(child_sent, 0);
      // The child's overflow record sends the holder to the mutex (I3).
      ASSERT_EQ(Send(*writer, MakeRecord(1, 10)).result, 0);
    }
    for (const Stamp& s : Drain(*reader)) got.push_back(s);
    EXPECT_EQ(ExpectContiguous(got, 1), reader_dies ? 20u : 11u);
    EXPECT_EQ(ExpectContiguous(got, 2), reader_dies ? 0u : 1u);
    EXPECT_EQ(ExpectContiguous(got, 3), reader_dies ? 1u : 0u);
    EXPECT_EQ(got.size(), reader_dies ? 21u : 12u);
    // And the queue goes by the ring again.
    EXPECT_EQ(Send(*writer, MakeRecord(4, 0)).state, qv::kQvStateRing);
  }
}

// A role holder killed at each step of its lock-free path (and the
// reader's way to the overflow file): the writer's records sent before are
// all there and a new writer goes on after them; a new reader starts at the
// record the dead one had not committed.
TEST(QueueCrash, AHolderKilledAtEachLockFreeStepLosesNothing) {
  struct Case {
    const char* what;
    bool writer;
    qv::QueueCrashPoint point;
    int32_t ring;
  };
  const Case cases[] = {
      {"writer, ring chosen, nothing written", true, qv::QueueCrashPoint::kSendRingChosen,
       1 << 16},
      {"writer, frame written, not published", true, qv::QueueCrashPoint::kSendBeforePublish,
       1 << 16},
      {"reader, header read", false, qv::QueueCrashPoint::kReceiveHeaderRead, 1 << 16},
      {"reader, record copied, not committed", false, qv::QueueCrashPoint::kReceiveBeforeCommit,
       1 << 16},
      {"reader, on its way to the overflow file", false,
       qv::QueueCrashPoint::kReceiveBeforeOverflow, 0},
  };
  constexpr int kDiesAt = 5;
  constexpr uint32_t kRecords = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const std::string ring = std::to_string(c.ring);
    const std::string point = std::to_string(static_cast<int>(c.point));
    uint32_t first_left = 0;
    uint32_t written = kRecords;
    if (c.writer) {
      ChildProcess child("queue_writer_child",
                         {dir.path(), ring, "1", std::to_string(kRecords), point,
                          std::to_string(kDiesAt)});
      EXPECT_EQ(child.Wait(), 128 + SIGKILL);
      EXPECT_EQ(LastNumber(child.ReadAll(), -1), kDiesAt - 2);
      written = kDiesAt - 1;
    } else {
      {
        auto writer = OpenWriter(dir.path(), c.ring);
        for (uint32_t seq = 0; seq < kRecords; ++seq) {
          ASSERT_EQ(Send(*writer, MakeRecord(1, seq)).result, 0);
        }
      }
      const std::string buffer_file = dir.path() + "/receive-buffer";
      WriteWhole(buffer_file, std::string(4096, '\0'));
      ChildProcess child("queue_reader_child",
                         {dir.path(), ring, buffer_file, point, std::to_string(kDiesAt)});
      EXPECT_EQ(child.Wait(), 128 + SIGKILL);
      EXPECT_EQ(LastNumber(child.ReadAll(), -1), kDiesAt - 2);
      first_left = kDiesAt - 1;
    }
    auto writer = OpenWriter(dir.path(), c.ring);
    ASSERT_EQ(Send(*writer, MakeRecord(2, 0)).result, 0);
    auto reader = OpenReader(dir.path(), c.ring);
    const std::vector<Stamp> got = Drain(*reader);
    ASSERT_EQ(got.size(), written - first_left + 1);
    for (uint32_t i = 0; i < written - first_left; ++i) EXPECT_EQ(got[i].seq, first_left + i);
    EXPECT_EQ(got.back().writer, 2u);
  }
}

// ---- Figures ------------------------------------------------------------------

namespace {

struct StateFigures {
  int32_t state;
  int32_t waiting;
  int64_t ring_used;
  int64_t overflow_unread;
  uint64_t overflow_size;
};

StateFigures FiguresOf(qv::IQvQueue& queue) {
  StateFigures f{};
  int32_t record_size, file_size;
  int64_t capacity;
  qv::QvVariant overflow;
  EXPECT_EQ(queue.GetStateEx(&record_size, nullptr, &file_size, &f.state, &f.waiting, nullptr,
                             nullptr, &f.ring_used, &capacity, &f.overflow_unread, &overflow),
            0);
  f.overflow_size = overflow.decVal.Lo64;
  return f;
}

}  // namespace

// The state call's figures follow every kind of step, whoever makes it:
// the writer with the role and one without (each counts its Sends in a
// count of its own), the reader, a purge. A Send reports the same ring use
// and overflow figures when asked for them.
TEST(QueueFigures, StateAndSendFiguresFollowEveryStep) {
  ScopedTempDir dir;
  const int32_t ring = 1024;
  auto writer = OpenWriter(dir.path(), ring);
  auto second = OpenWriter(dir.path(), ring);
  auto reader = OpenReader(dir.path(), ring);
  auto queue = OpenQueue(dir.path(), ring);
  uint32_t seq = 0;
  int64_t ring_bytes = 0, overflow_bytes = 0;
  int32_t waiting = 0;
  std::deque<std::pair<bool, int64_t>> frames;  // in the overflow file?, bytes
  auto send = [&](qv::IQvQueueWriter& w) {
    const auto record = MakeRecord(1, seq++);
    int32_t state = 0;
    int64_t used = -1, capacity = -1, unread = -1;
    qv::QvVariant overflow;
    ASSERT_EQ(w.Send(record.data(), static_cast<int32_t>(record.size()), &state, &used,
                     &capacity, &unread, &overflow),
              0);
    const bool spilled = state == qv::kQvStateOverflow;
    (spilled ? overflow_bytes : ring_bytes) += static_cast<int64_t>(FrameBytes(record));
    frames.emplace_back(spilled, static_cast<int64_t>(FrameBytes(record)));
    ++waiting;
    EXPECT_EQ(used, ring_bytes);
    EXPECT_EQ(capacity, ring);
    EXPECT_EQ(unread, overflow_bytes);
    EXPECT_EQ(overflow.decVal.Lo64, static_cast<uint64_t>(overflow_bytes));
  };
  auto receive = [&] {
    Stamp stamp;
    ASSERT_TRUE(ReceiveStamp(*reader, &stamp));
    ASSERT_FALSE(frames.empty());
    (frames.front().first ? overflow_bytes : ring_bytes) -= frames.front().second;
    frames.pop_front();
    --waiting;
  };
  struct Step {
    const char* what;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"the writer with the role sends", [&] { for (int i = 0; i < 5; ++i) send(*writer); }},
      {"one without it sends (to the overflow file)", [&] { send(*second); }},
      {"the holder follows it there", [&] { send(*writer); }},
      {"the reader takes from the ring", [&] { for (int i = 0; i < 3; ++i) receive(); }},
      {"and drains the rest",
       [&] {
         while (!frames.empty()) receive();
         overflow_bytes = 0;
       }},
      {"sends fill the ring and spill",
       [&] {
         while (overflow_bytes == 0) send(*writer);
         send(*second);
       }},
      {"a purge",
       [&] {
         ASSERT_EQ(queue->Remove(qv::kVariantFalse), 0);
         frames.clear();
         ring_bytes = overflow_bytes = 0;
         waiting = 0;
       }},
      {"sends after the purge", [&] { send(*second); send(*writer); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const StateFigures f = FiguresOf(*queue);
    EXPECT_EQ(f.waiting, waiting);
    EXPECT_EQ(f.ring_used, ring_bytes);
    EXPECT_EQ(f.overflow_unread, overflow_bytes);
    EXPECT_EQ(f.state, overflow_bytes > 0 ? qv::kQvStateOverflow : qv::kQvStateRing);
  }
}
