// The persistent queue and the value cache next to SQLite, in one run.
//
// Per call (ns, median of the repetitions; the ratios SQLite / ours):
//   Queue/Send41          append one 41-byte record (a type-4 cache record)
//   Queue/ReceiveRemove41 take the oldest record out (read + remove)
//   Cache/WrtieToCache4   one type-4 update through KrelSubscriptionCache
//   SQLite/Insert41       one prepared INSERT of a 41-byte blob, WAL,
//                         synchronous=NORMAL, autocommit
//   SQLite/DeleteOldest41 DELETE ... RETURNING of the oldest row
//
// End to end (values/s: every value appended and taken out again, checked
// in order by the reader; the ratios ours / SQLite, and two processes /
// one):
//   */OneProcess<N>       one process appends 64 values, takes 64, ...
//   */TwoProcesses<N>     a writer process appends as fast as it can while
//                         this one takes them out, spinning on an empty
//                         queue: the time runs from the writer's start to
//                         the last value taken
// for Queue (IQvQueueWriter::Send / IQvQueueReader::Receive of 41- and
// 637-byte records, the smallest common and the largest cache record),
// Cache (KrelSubscriptionCache WrtieToCache of a type-4 update /
// ReadFromCache, its value buffer freed), Spilled (the queue of 41-byte
// records with a ring of 0 bytes: every record through the overflow file,
// the writer's append and the reader's take each under the queue's mutex,
// as once a reader has fallen a whole ring behind) and the SQLite peer (the
// statements above; the two processes share the database file and retry a
// busy one at once). The ring holds 64 MB and is run round once before
// timing, so its pages are in memory as in a server that has run a while.
// The "locks" column counts the times either side took the queue's robust
// mutex while the values went through: the hot path should take none.
//
// The ratios are printed at the end (stderr, so that --json output on
// stdout stays clean). Without SQLite at configure time the SQLite rows are
// skipped with a message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "cache/KrelSubscriptionCache.h"
#include "platform/queue/qv_interfaces.h"
#include "platform/queue/robust_mutex.h"
#include "ratio_report.h"

#ifdef KREL_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace qv = krel::platform;

namespace {

constexpr int32_t kRecordSize = 638;
constexpr int kRepetitions = 7;
// 16 MB of ring: about 340,000 41-byte frames. Each benchmark first runs
// once round the whole ring, so that every page of it is mapped in before
// timing starts, as in a server that has run for a while.
constexpr int32_t kRingBytes = 16 << 20;
constexpr int kRecordsPerRefill = 200000;
constexpr int kRecordsPerRingPass = kRingBytes / (8 + 41) + 1;

// A fresh folder for one benchmark, removed with its contents.
class BenchFolder {
 public:
  BenchFolder() {
    char templ[] = "/tmp/krbenchXXXXXX";
    path_ = mkdtemp(templ) != nullptr ? templ : "/tmp";
  }
  ~BenchFolder() {
    std::error_code ignored;
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<uint8_t> Record41() {
  std::vector<uint8_t> record(41);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7 + 4);
  record[0] = 4;
  return record;
}

void QueueSend41(benchmark::State& state) {
  BenchFolder folder;
  std::unique_ptr<qv::IQvQueueWriter> writer;
  std::unique_ptr<qv::IQvQueueReader> reader;
  if (qv::CreateQvQueueWriter(&writer) != 0 || qv::CreateQvQueueReader(&reader) != 0 ||
      writer->Open("bench", folder.path(), kRingBytes, kRecordSize, 0) != 0 ||
      reader->Open("bench", folder.path(), kRingBytes, kRecordSize, 0) != 0) {
    state.SkipWithError("queue open failed");
    return;
  }
  std::unique_ptr<qv::IQvQueueOptions> options;
  if (writer->GetOptions(&options) == 0) options->SetOption(300000);
  const std::vector<uint8_t> record = Record41();
  for (int i = 0; i < kRecordsPerRingPass; ++i) {
    if (i % kRecordsPerRefill == 0) reader->PurgeAll();
    writer->Send(record.data(), 41, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  reader->PurgeAll();
  int sent = 0;
  for (auto _ : state) {
    int32_t queue_state;
    int64_t used, capacity, unread;
    qv::QvVariant overflow;
    if (writer->Send(record.data(), 41, &queue_state, &used, &capacity, &unread, &overflow) != 0) {
      state.SkipWithError("send failed");
      break;
    }
    if (++sent == kRecordsPerRefill) {
      state.PauseTiming();
      reader->PurgeAll();
      sent = 0;
      state.ResumeTiming();
    }
  }
}

void QueueReceiveRemove41(benchmark::State& state) {
  BenchFolder folder;
  std::unique_ptr<qv::IQvQueueWriter> writer;
  std::unique_ptr<qv::IQvQueueReader> reader;
  if (qv::CreateQvQueueWriter(&writer) != 0 || qv::CreateQvQueueReader(&reader) != 0 ||
      writer->Open("bench", folder.path(), kRingBytes, kRecordSize, 0) != 0 ||
      reader->Open("bench", folder.path(), kRingBytes, kRecordSize, 0) != 0) {
    state.SkipWithError("queue open failed");
    return;
  }
  const std::vector<uint8_t> record = Record41();
  auto refill = [&] {
    for (int i = 0; i < kRecordsPerRefill; ++i) {
      writer->Send(record.data(), 41, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  };
  uint8_t buffer[kRecordSize];
  for (int i = 0; i < kRecordsPerRingPass; ++i) {
    writer->Send(record.data(), 41, nullptr, nullptr, nullptr, nullptr, nullptr);
    int32_t length = 0;
    reader->Receive(kRecordSize, buffer, &length);
  }
  refill();
  int left = kRecordsPerRefill;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      refill();
      left = kRecordsPerRefill;
      state.ResumeTiming();
    }
    int32_t length = 0;
    if (reader->Receive(kRecordSize, buffer, &length) != 0 || length != 41) {
      state.SkipWithError("receive failed");
      break;
    }
    benchmark::DoNotOptimize(buffer[0]);
    --left;
  }
}

void CacheWrtieToCache4(benchmark::State& state) {
  BenchFolder folder;
  KrelSubscriptionCache cache;
  cache.SetupQueue("bench", folder.path().c_str(), kRingBytes, 0x200000, 638);
  // The type-4 value block: f64 value, AuxWord, quality, AuxStamp.
  uint8_t value[20] = {};
  const double reading = 21.5;
  std::memcpy(value, &reading, 8);
  const _IDANDFT id = {1234, 56};
  const _XUSTS stamp = {1700000000, 250000};
  for (int i = 0; i < kRecordsPerRingPass; ++i) {
    if (i % kRecordsPerRefill == 0) cache.PurgeAllItems();
    if (cache.WrtieToCache(id, -21, value, stamp) != 0) {
      state.SkipWithError("cache write failed");
      return;
    }
  }
  cache.PurgeAllItems();
  int sent = 0;
  for (auto _ : state) {
    if (cache.WrtieToCache(id, -21, value, stamp) != 0) {
      state.SkipWithError("cache write failed");
      break;
    }
    if (++sent == kRecordsPerRefill) {
      state.PauseTiming();
      cache.PurgeAllItems();
      sent = 0;
      state.ResumeTiming();
    }
  }
}

#ifdef KREL_HAVE_SQLITE

// One SQLite database in WAL mode with synchronous=NORMAL. `create` makes
// the table; a second process opens the same file without it. A busy
// database (the other process is writing) is retried at once, after a
// yield, rather than after SQLite's sleeps: the peer at its quickest.
class SqliteQueue {
 public:
  explicit SqliteQueue(const std::string& folder, bool create = true) {
    const std::string path = folder + "/peer.db";
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
    sqlite3_busy_handler(db_, &RetryAtOnce, nullptr);
    ok_ = Exec("PRAGMA journal_mode=WAL") && Exec("PRAGMA synchronous=NORMAL") &&
          (!create || Exec("CREATE TABLE q(id INTEGER PRIMARY KEY, v BLOB NOT NULL)")) &&
          sqlite3_prepare_v2(db_, "INSERT INTO q(v) VALUES (?1)", -1, &insert_, nullptr) ==
              SQLITE_OK &&
          sqlite3_prepare_v2(db_,
                             "DELETE FROM q WHERE id = (SELECT min(id) FROM q) RETURNING v", -1,
                             &take_, nullptr) == SQLITE_OK;
  }
  ~SqliteQueue() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(take_);
    sqlite3_close(db_);
  }
  bool ok() const { return ok_; }

  bool Insert(const std::vector<uint8_t>& record) { return Insert(record.data(), record.size()); }
  bool Insert(const uint8_t* record, size_t size) {
    sqlite3_bind_blob(insert_, 1, record, static_cast<int>(size), SQLITE_STATIC);
    const bool done = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return done;
  }

  // Takes the oldest row out into `buffer` (at most kRecordSize bytes of
  // it); false when there was none or on failure.
  bool TakeOldest(uint8_t* buffer, size_t* size = nullptr) {
    bool got = false;
    if (sqlite3_step(take_) == SQLITE_ROW) {
      const size_t bytes = static_cast<size_t>(sqlite3_column_bytes(take_, 0));
      std::memcpy(buffer, sqlite3_column_blob(take_, 0), std::min<size_t>(bytes, kRecordSize));
      if (size != nullptr) *size = bytes;
      got = true;
      while (sqlite3_step(take_) == SQLITE_ROW) {
      }
    }
    sqlite3_reset(take_);
    return got;
  }

  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  static int RetryAtOnce(void*, int tries) {
    sched_yield();
    return tries < 100000000 ? 1 : 0;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* take_ = nullptr;
  bool ok_ = false;
};

void SqliteInsert41(benchmark::State& state) {
  BenchFolder folder;
  SqliteQueue peer(folder.path());
  if (!peer.ok()) {
    state.SkipWithError("sqlite set-up failed");
    return;
  }
  const std::vector<uint8_t> record = Record41();
  for (auto _ : state) {
    if (!peer.Insert(record)) {
      state.SkipWithError("insert failed");
      break;
    }
  }
}

void SqliteDeleteOldest41(benchmark::State& state) {
  BenchFolder folder;
  SqliteQueue peer(folder.path());
  if (!peer.ok()) {
    state.SkipWithError("sqlite set-up failed");
    return;
  }
  const std::vector<uint8_t> record = Record41();
  constexpr int kRows = 20000;
  auto refill = [&] {
    peer.Exec("BEGIN");
    for (int i = 0; i < kRows; ++i) peer.Insert(record);
    peer.Exec("COMMIT");
  };
  refill();
  int left = kRows;
  uint8_t buffer[kRecordSize];
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      refill();
      left = kRows;
      state.ResumeTiming();
    }
    if (!peer.TakeOldest(buffer)) {
      state.SkipWithError("delete failed");
      break;
    }
    --left;
  }
}

#else

void SqliteMissing(benchmark::State& state) {
  state.SkipWithError("SQLite was not found when the build was configured: peer skipped");
}

#endif

// ---- End to end: one process and two ----------------------------------------

// The two record sizes of the end-to-end runs: a type-4 cache record and a
// type-6 (text) one, the largest the cache writes.
constexpr uint32_t kSmall = 41;
constexpr uint32_t kLarge = 637;
// 64 MB of ring, as in cache_api_bench: larger than what a writer gets
// ahead of a reader that keeps up.
constexpr int32_t kEndToEndRing = 64 << 20;
// Values per one-process round: appended, then taken out.
constexpr uint64_t kRound = 64;
// Runs of each end-to-end benchmark. Two processes vary a lot from run to
// run (where the scheduler puts them, whether the reader keeps catching up
// with the writer or stays a little behind), so the median of many.
constexpr int kEndToEndRuns = 9;

// Values of one timed run, by what it runs.
uint64_t ValuesPerRun(const std::string& name) {
  const bool sqlite = name.rfind("SQLite/", 0) == 0;
  const bool large = name.find(std::to_string(kLarge)) != std::string::npos;
  if (sqlite) return large ? 10000 : 20000;
  // A system call or two a value.
  if (name.rfind("Spilled/", 0) == 0) return 200000;
  return large ? 300000 : 1000000;
}

double SecondsSince(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) * 1e-9;
}

timespec Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// A record of `size` bytes: type byte 4, then the sequence number, then a
// pattern, so that the reader can check order and wholeness cheaply.
void StampRecord(uint8_t* record, uint32_t size, uint64_t seq) {
  record[0] = 4;
  std::memcpy(record + 1, &seq, sizeof seq);
  for (uint32_t i = 9; i < size; ++i) record[i] = static_cast<uint8_t>(i * 7 + seq);
}

bool RecordIs(const uint8_t* record, uint32_t length, uint32_t size, uint64_t seq) {
  uint64_t got;
  std::memcpy(&got, record + 1, sizeof got);
  return length == size && got == seq &&
         record[size - 1] == static_cast<uint8_t>((size - 1) * 7 + seq);
}

// The type-4 value block of update `seq`: its value is the sequence number.
struct DoubleBlock {
  double value;
  int16_t aux_word;
  int16_t quality;
  _XUSTS aux_stamp;
};
static_assert(offsetof(DoubleBlock, aux_word) == 8 && offsetof(DoubleBlock, quality) == 10 &&
              offsetof(DoubleBlock, aux_stamp) == 12);

_IDANDFT IdOf(uint64_t seq) { return {static_cast<int32_t>(seq & 0x7FFFFFFF), 56}; }

// The writer of a two-process run: this program again, started with
// "--bench-child ROLE FOLDER SIZE COUNT", so a fresh process that shares no
// mapping, lock or object with this one. It opens its side and appends
// value 0, says so with one byte on its standard output, waits for one byte
// on its standard input, appends values 1 to COUNT as fast as it can, writes
// the count of queue locks it took meanwhile (8 bytes) and exits 0.
class WriterProcess {
 public:
  WriterProcess(const char* role, const std::string& folder, uint32_t size, uint64_t count) {
    int go[2], ready[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) return;
    std::string args[] = {"queue_bench", "--bench-child", role, folder, std::to_string(size),
                          std::to_string(count)};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                    args[4].data(), args[5].data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      dup2(go[0], STDIN_FILENO);
      dup2(ready[1], STDOUT_FILENO);
      execv("/proc/self/exe", argv);
      _exit(127);
    }
    close(go[0]);
    close(ready[1]);
    go_fd_ = go[1];
    ready_fd_ = ready[0];
  }
  ~WriterProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (go_fd_ >= 0) close(go_fd_);
    if (ready_fd_ >= 0) close(ready_fd_);
  }
  // Waits until the writer has its side open.
  bool Ready() {
    char byte = 0;
    return pid_ > 0 && read(ready_fd_, &byte, 1) == 1 && byte == 'r';
  }
  void Go() { (void)!write(go_fd_, "g", 1); }
  // Waits for the end; true when the writer sent everything. *locks: the
  // queue locks it took while sending.
  bool Wait(uint64_t* locks) {
    if (read(ready_fd_, locks, sizeof *locks) != static_cast<ssize_t>(sizeof *locks)) *locks = 0;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return false;
    reaped_ = true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int go_fd_ = -1;
  int ready_fd_ = -1;
  bool reaped_ = false;
};

// The two sides of one end-to-end run; each kind below has both. The
// queue's with a ring of `Ring` bytes; with none, every record goes through
// the overflow file, under the mutex, as when a reader has fallen a ring
// behind.
template <int32_t Ring>
class QueueSidesWith {
 public:
  static constexpr bool kHasRing = Ring > 0;
  bool OpenReader(const std::string& folder) {
    return qv::CreateQvQueueReader(&reader_) == 0 &&
           reader_->Open("bench", folder, Ring, kRecordSize, 0) == 0;
  }
  bool OpenWriter(const std::string& folder) {
    if (qv::CreateQvQueueWriter(&writer_) != 0 ||
        writer_->Open("bench", folder, Ring, kRecordSize, 0) != 0) {
      return false;
    }
    std::unique_ptr<qv::IQvQueueOptions> options;
    if (writer_->GetOptions(&options) == 0) options->SetOption(300000);
    return true;
  }
  void CloseWriter() { writer_.reset(); }
  bool Put(uint64_t seq, uint32_t size) {
    StampRecord(record_, size, seq);
    // As the cache asks: the overflow size only.
    qv::QvVariant overflow;
    return writer_->Send(record_, static_cast<int32_t>(size), nullptr, nullptr, nullptr, nullptr,
                         &overflow) == 0;
  }
  // 1 taken and right, 0 empty, -1 wrong or failed.
  int Take(uint64_t seq, uint32_t size) {
    int32_t length = 0;
    if (reader_->Receive(kRecordSize, buffer_, &length) != 0) return -1;
    if (length == 0) return 0;
    return RecordIs(buffer_, static_cast<uint32_t>(length), size, seq) ? 1 : -1;
  }

 private:
  std::unique_ptr<qv::IQvQueueReader> reader_;
  std::unique_ptr<qv::IQvQueueWriter> writer_;
  uint8_t record_[kRecordSize] = {};
  uint8_t buffer_[kRecordSize] = {};
};
using QueueSides = QueueSidesWith<kEndToEndRing>;
using SpilledQueueSides = QueueSidesWith<0>;

class CacheSides {
 public:
  bool OpenReader(const std::string& folder) { return Setup(&reader_, folder); }
  bool OpenWriter(const std::string& folder) {
    writer_ = std::make_unique<KrelSubscriptionCache>();
    return Setup(writer_.get(), folder);
  }
  void CloseWriter() { writer_.reset(); }
  bool Put(uint64_t seq, uint32_t) {
    const DoubleBlock block{static_cast<double>(seq), 7, 192, {1700000000, 0}};
    return writer_->WrtieToCache(IdOf(seq), -21, &block, {1700000000, 250000}) == 0;
  }
  int Take(uint64_t seq, uint32_t) {
    int32_t id = 0, tag = 0;
    _XUSTS stamp, aux_stamp;
    int16_t type = 0, size = 0, quality = 0, aux = 0;
    void* value = nullptr;
    const uint32_t result =
        reader_.ReadFromCache(id, tag, stamp, type, &value, size, quality, aux, aux_stamp);
    if (result == static_cast<uint32_t>(krel::kNoCachedData)) return 0;
    if (result != 0) return -1;
    double got;
    std::memcpy(&got, value, sizeof got);
    ::operator delete(value);
    return type == 4 && id == IdOf(seq).RecordId && got == static_cast<double>(seq) ? 1 : -1;
  }

 private:
  static bool Setup(KrelSubscriptionCache* cache, const std::string& folder) {
    return cache->SetupQueue("bench", folder.c_str(), kEndToEndRing, 0x200000, 638) == 0;
  }
  KrelSubscriptionCache reader_;
  std::unique_ptr<KrelSubscriptionCache> writer_;
};

#ifdef KREL_HAVE_SQLITE
class SqliteSides {
 public:
  bool OpenReader(const std::string& folder) {
    reader_ = std::make_unique<SqliteQueue>(folder, true);
    return reader_->ok();
  }
  bool OpenWriter(const std::string& folder) {
    writer_ = std::make_unique<SqliteQueue>(folder, false);
    return writer_->ok();
  }
  void CloseWriter() { writer_.reset(); }
  bool Put(uint64_t seq, uint32_t size) {
    StampRecord(record_, size, seq);
    return writer_->Insert(record_, size);
  }
  int Take(uint64_t seq, uint32_t size) {
    size_t length = 0;
    if (!reader_->TakeOldest(buffer_, &length)) return 0;
    return RecordIs(buffer_, static_cast<uint32_t>(length), size, seq) ? 1 : -1;
  }
  // Nothing to run round: the peer has no ring.
  static constexpr bool kHasRing = false;

 private:
  std::unique_ptr<SqliteQueue> reader_;
  std::unique_ptr<SqliteQueue> writer_;
  uint8_t record_[kRecordSize] = {};
  uint8_t buffer_[kRecordSize] = {};
};
#endif

template <typename Sides>
constexpr bool HasRing() {
  if constexpr (requires { Sides::kHasRing; }) {
    return Sides::kHasRing;
  } else {
    return true;
  }
}

// Opens the reader in this process and, for a ring, runs once round it
// with a writer of this process, which is then closed. False on failure.
template <typename Sides>
bool PrepareReader(Sides& sides, const std::string& folder, uint32_t size) {
  if (!sides.OpenReader(folder)) return false;
  if (!HasRing<Sides>()) return true;
  if (!sides.OpenWriter(folder)) return false;
  const uint64_t pass = static_cast<uint64_t>(kEndToEndRing) / (8 + size) + 1;
  for (uint64_t seq = 0; seq < pass; ++seq) {
    if (!sides.Put(seq, size) || sides.Take(seq, size) != 1) return false;
  }
  sides.CloseWriter();
  return true;
}

// The writer's side of a two-process run (see WriterProcess).
template <typename Sides>
int RunWriterChild(const std::string& folder, uint32_t size, uint64_t count) {
  Sides sides;
  // Value 0 goes before the start: whatever the first value opens (the
  // cache opens its component objects then) is not timed.
  if (!sides.OpenWriter(folder) || !sides.Put(0, size)) return 3;
  char byte = 'r';
  if (write(STDOUT_FILENO, &byte, 1) != 1 || read(STDIN_FILENO, &byte, 1) != 1) return 4;
  const uint64_t locks_before = qv::RobustLockCount();
  for (uint64_t seq = 1; seq <= count; ++seq) {
    if (!sides.Put(seq, size)) return 5;
  }
  const uint64_t locks = qv::RobustLockCount() - locks_before;
  return write(STDOUT_FILENO, &locks, sizeof locks) == sizeof locks ? 0 : 6;
}

template <typename Sides>
void OneProcess(benchmark::State& state, uint32_t size, uint64_t count) {
  for (auto _ : state) {
    BenchFolder folder;
    Sides sides;
    if (!PrepareReader(sides, folder.path(), size) || !sides.OpenWriter(folder.path())) {
      state.SkipWithError("open failed");
      return;
    }
    const timespec start = Now();
    for (uint64_t done = 0; done < count; done += kRound) {
      for (uint64_t seq = done; seq < done + kRound; ++seq) {
        if (!sides.Put(seq, size)) return state.SkipWithError("append failed");
      }
      for (uint64_t seq = done; seq < done + kRound; ++seq) {
        if (sides.Take(seq, size) != 1) return state.SkipWithError("take failed");
      }
    }
    state.SetIterationTime(SecondsSince(start));
  }
}

template <typename Sides>
void TwoProcesses(benchmark::State& state, const char* role, uint32_t size, uint64_t count) {
  for (auto _ : state) {
    BenchFolder folder;
    Sides sides;
    if (!PrepareReader(sides, folder.path(), size)) {
      state.SkipWithError("open failed");
      return;
    }
    WriterProcess writer(role, folder.path(), size, count);
    if (!writer.Ready()) return state.SkipWithError("writer process failed to open");
    int first = 0;
    while ((first = sides.Take(0, size)) == 0) {
    }
    if (first < 0) return state.SkipWithError("the first value was wrong");
    const uint64_t locks_before = qv::RobustLockCount();
    const timespec start = Now();
    writer.Go();
    for (uint64_t seq = 1; seq <= count;) {
      const int taken = sides.Take(seq, size);
      if (taken < 0) return state.SkipWithError("a value was lost, repeated or torn");
      seq += static_cast<uint64_t>(taken);
    }
    state.SetIterationTime(SecondsSince(start));
    const uint64_t reader_locks = qv::RobustLockCount() - locks_before;
    uint64_t writer_locks = 0;
    if (!writer.Wait(&writer_locks)) return state.SkipWithError("writer process failed");
    // The queue's robust mutex taken while the values went through, by
    // either side (the SQLite peer takes none of ours).
    state.counters["writer_locks"] = static_cast<double>(writer_locks);
    state.counters["reader_locks"] = static_cast<double>(reader_locks);
  }
}

// The child mode; false when argv does not ask for it.
bool RunChildIfAsked(int argc, char** argv, int* exit_code) {
  if (argc != 6 || std::strcmp(argv[1], "--bench-child") != 0) return false;
  const std::string role = argv[2];
  const std::string folder = argv[3];
  const auto size = static_cast<uint32_t>(std::stoul(argv[4]));
  const uint64_t count = std::stoull(argv[5]);
  *exit_code = 2;
  if (role == "queue") *exit_code = RunWriterChild<QueueSides>(folder, size, count);
  if (role == "cache") *exit_code = RunWriterChild<CacheSides>(folder, size, count);
  if (role == "spilled") *exit_code = RunWriterChild<SpilledQueueSides>(folder, size, count);
#ifdef KREL_HAVE_SQLITE
  if (role == "sqlite") *exit_code = RunWriterChild<SqliteSides>(folder, size, count);
#endif
  return true;
}

// The end-to-end runs: name, the values of one run, and the function.
template <typename Sides>
void RegisterEndToEnd(const char* kind, const char* role, uint32_t size) {
  const std::string suffix = std::to_string(size);
  const std::string one = std::string(kind) + "/OneProcess" + suffix;
  const std::string two = std::string(kind) + "/TwoProcesses" + suffix;
  for (const std::string* name : {&one, &two}) {
    const uint64_t count = ValuesPerRun(*name);
    auto* b = name == &one
                  ? benchmark::RegisterBenchmark(name->c_str(),
                                                 [size, count](benchmark::State& state) {
                                                   OneProcess<Sides>(state, size, count);
                                                 })
                  : benchmark::RegisterBenchmark(name->c_str(),
                                                 [role, size, count](benchmark::State& state) {
                                                   TwoProcesses<Sides>(state, role, size, count);
                                                 });
    b->Iterations(1)->Repetitions(kEndToEndRuns)->ReportAggregatesOnly(true)->UseManualTime()->Unit(
        benchmark::kMillisecond);
  }
}

void Register() {
  auto repeat = [](benchmark::internal::Benchmark* b) {
    b->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kNanosecond);
  };
  repeat(benchmark::RegisterBenchmark("Queue/Send41", QueueSend41));
  repeat(benchmark::RegisterBenchmark("Queue/ReceiveRemove41", QueueReceiveRemove41));
  repeat(benchmark::RegisterBenchmark("Cache/WrtieToCache4", CacheWrtieToCache4));
#ifdef KREL_HAVE_SQLITE
  repeat(benchmark::RegisterBenchmark("SQLite/Insert41", SqliteInsert41));
  repeat(benchmark::RegisterBenchmark("SQLite/DeleteOldest41", SqliteDeleteOldest41));
#else
  benchmark::RegisterBenchmark("SQLite/Insert41", SqliteMissing);
  benchmark::RegisterBenchmark("SQLite/DeleteOldest41", SqliteMissing);
#endif
  RegisterEndToEnd<QueueSides>("Queue", "queue", kSmall);
  RegisterEndToEnd<QueueSides>("Queue", "queue", kLarge);
  RegisterEndToEnd<CacheSides>("Cache", "cache", kSmall);
  RegisterEndToEnd<SpilledQueueSides>("Spilled", "spilled", kSmall);
#ifdef KREL_HAVE_SQLITE
  RegisterEndToEnd<SqliteSides>("SQLite", "sqlite", kSmall);
  RegisterEndToEnd<SqliteSides>("SQLite", "sqlite", kLarge);
#else
  benchmark::RegisterBenchmark("SQLite/OneProcess41", SqliteMissing);
#endif
}

// Keeps the median of every benchmark while the usual reporter prints.
template <typename Base>
class MedianKeeper : public Base {
 public:
  using Base::Base;
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate &&
          run.aggregate_name == "median" && !run.error_occurred) {
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        for (const char* counter : {"writer_locks", "reader_locks"}) {
          const auto it = run.counters.find(counter);
          if (it != run.counters.end()) {
            locks[run.run_name.function_name] += static_cast<uint64_t>(it->second.value);
          }
        }
      }
    }
    Base::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
  // queue locks taken by both sides, the medians of the runs
  std::map<std::string, uint64_t> locks;
};

template <typename Reporter>
void RunAndCompare(Reporter* reporter) {
  benchmark::RunSpecifiedBenchmarks(reporter);
  const auto& m = reporter->medians;
  auto ratio = [&](const char* peer, const char* ours, const char* what) {
    if (m.count(peer) == 0 || m.count(ours) == 0) {
      std::fprintf(stderr, "%-44s n/a (%s or %s not run)\n", what, peer, ours);
      return;
    }
    std::fprintf(stderr, "%-44s %8.1f ns vs %8.1f ns: %6.1fx\n", what, m.at(ours), m.at(peer),
                 m.at(peer) / m.at(ours));
  };
  std::fprintf(stderr, "\nmedians, ours vs SQLite (ratio = SQLite / ours):\n");
  ratio("SQLite/Insert41", "Queue/Send41", "append 41 bytes (target >= 20x)");
  ratio("SQLite/DeleteOldest41", "Queue/ReceiveRemove41", "read + remove 41 bytes");
  ratio("SQLite/Insert41", "Cache/WrtieToCache4", "WrtieToCache type 4 (target <= 300 ns)");

  // Values per second of the end-to-end runs, from the median run time.
  auto rate = [&](const std::string& name) -> double {
    return m.count(name) == 0 ? 0.0 : ValuesPerRun(name) / (m.at(name) * 1e-3);
  };
  std::fprintf(stderr, "\nend to end, values/s (median of %d runs; locks: the queue's mutex taken "
               "by both sides, median of the runs):\n", kEndToEndRuns);
  std::fprintf(stderr, "%-26s %12s %12s %9s %12s %9s %8s\n", "", "ours", "SQLite", "ours/SQL",
               "one process", "two/one", "locks");
  for (const char* kind : {"Queue", "Cache", "Spilled"}) {
    for (const uint32_t size : {kSmall, kLarge}) {
      const std::string sz = std::to_string(size);
      const std::string one = std::string(kind) + "/OneProcess" + sz;
      if (m.count(one) == 0) continue;
      for (const char* how : {"OneProcess", "TwoProcesses"}) {
        const std::string ours = std::string(kind) + "/" + how + sz;
        const std::string peer = std::string("SQLite/") + how + sz;
        const double r = rate(ours), p = rate(peer), base = rate(one);
        const auto locks = reporter->locks.find(ours);
        std::fprintf(stderr, "%-26s %12.0f %12.0f %8.1fx %12.0f %8.2fx %8s\n", ours.c_str(), r, p,
                     p > 0 ? r / p : 0.0, base, base > 0 ? r / base : 0.0,
                     locks == reporter->locks.end() ? "" : std::to_string(locks->second).c_str());
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int child_exit = 0;
  if (RunChildIfAsked(argc, argv, &child_exit)) return child_exit;
  std::vector<char*> args(argv, argv + argc);
  const bool json = krel::bench::TranslateJsonFlag(&args);
  const bool colour = krel::bench::ColourOnlyOnTerminal(&args);
  // Tracing as a server runs it: a log folder set, both levels off (no
  // registry file). Without a log folder every trace call would read the
  // registry again, which is not what an installation measures.
  BenchFolder trace_folder;
  setenv("KREL_LOGS_PATH", trace_folder.path().c_str(), 1);
  setenv("KREL_REGISTRY_FILE", (trace_folder.path() + "/no-registry.ini").c_str(), 1);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  Register();
  if (json) {
    MedianKeeper<benchmark::JSONReporter> reporter;
    RunAndCompare(&reporter);
  } else {
    MedianKeeper<benchmark::ConsoleReporter> reporter(
        colour ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular);
    RunAndCompare(&reporter);
  }
  benchmark::Shutdown();
  return 0;
}
