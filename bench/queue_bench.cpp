// The persistent queue and the value cache next to SQLite, in one run.
//
//   Queue/Send41          append one 41-byte record (a type-4 cache record)
//   Queue/ReceiveRemove41 take the oldest record out (read + remove)
//   Cache/WrtieToCache4   one type-4 update through KrelSubscriptionCache
//   SQLite/Insert41       one prepared INSERT of a 41-byte blob, WAL,
//                         synchronous=NORMAL, autocommit
//   SQLite/DeleteOldest41 DELETE ... RETURNING of the oldest row
//
// Each runs as repetitions; the median of the repetitions is reported and
// the ratios SQLite / ours are printed at the end (stderr, so that --json
// output on stdout stays clean). Without SQLite at configure time the
// SQLite rows are skipped with a message.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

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

// One SQLite database in WAL mode with synchronous=NORMAL.
class SqliteQueue {
 public:
  explicit SqliteQueue(const std::string& folder) {
    const std::string path = folder + "/peer.db";
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
    ok_ = Exec("PRAGMA journal_mode=WAL") && Exec("PRAGMA synchronous=NORMAL") &&
          Exec("CREATE TABLE q(id INTEGER PRIMARY KEY, v BLOB NOT NULL)") &&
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

  bool Insert(const std::vector<uint8_t>& record) {
    sqlite3_bind_blob(insert_, 1, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
    const bool done = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return done;
  }

  // Takes the oldest row out; false when there was none or on failure.
  bool TakeOldest(uint8_t* buffer) {
    bool got = false;
    if (sqlite3_step(take_) == SQLITE_ROW) {
      const int size = sqlite3_column_bytes(take_, 0);
      std::memcpy(buffer, sqlite3_column_blob(take_, 0), static_cast<size_t>(size));
      got = true;
      while (sqlite3_step(take_) == SQLITE_ROW) {
      }
    }
    sqlite3_reset(take_);
    return got;
  }

  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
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
}

// Keeps the median of every benchmark while the usual reporter prints.
template <typename Base>
class MedianKeeper : public Base {
 public:
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate &&
          run.aggregate_name == "median" && !run.error_occurred) {
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    Base::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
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
}

}  // namespace

int main(int argc, char** argv) {
  // --json is the tools' spelling of Google Benchmark's JSON format.
  std::vector<char*> args(argv, argv + argc);
  bool json = false;
  static char json_format[] = "--benchmark_format=json";
  for (char*& arg : args) {
    if (std::strcmp(arg, "--json") == 0) {
      arg = json_format;
      json = true;
    } else if (std::strcmp(arg, json_format) == 0) {
      json = true;
    }
  }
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
    MedianKeeper<benchmark::ConsoleReporter> reporter;
    RunAndCompare(&reporter);
  }
  benchmark::Shutdown();
  return 0;
}
