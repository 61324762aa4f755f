// Cached values end to end, between two processes: the server reports N
// values for one caching subscriber (4-byte integers, data type -19, and
// 100-byte texts, data type -24) and wakes it every 1,000; the subscriber
// process reads every value with X_GetCachedValue + X_FreeDataBuffer,
// waiting with X_WaitForUpdate when the queue is empty. Figure: values per
// second from the server's first update to the subscriber's last read.
//
// Peers in the same run, used as a queue the same way (a writer process
// appends in transactions of 1,000; a reader process takes the oldest out,
// up to 1,000 at a time, and removes what it took; with nothing there it
// looks again after 100 us, having no wake-up to wait for):
//   - SQLite, WAL, synchronous=NORMAL: INSERT of rows in id order; the
//     reader SELECTs the rows after the last id it read, then DELETEs up to
//     that id;
//   - the same SQLite with autocommit (no BEGIN: a transaction per row),
//     over a twentieth of the values;
//   - LMDB with MDB_NOSYNC: MDB_APPEND puts under increasing integer keys;
//     the reader reads the keys after its last in a read transaction, then
//     deletes them in a write transaction.
// Each figure is the median of three runs. Every reader checks each value:
// its pair, time stamp, type, size and contents, in order, none missing.
// Targets: >= 5x SQLite, >= 100x SQLite autocommit, >= 1x LMDB.
//
//   build/bench/cache_e2e_bench [--count N] [--only LABEL] [--json] [--figures]
//   (N 4-byte values, default 1,000,000; N/5 texts; labels:
//   default/4-byte, tuned/text100, SQLite/4-byte, LMDB/text100, ...)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "KrelSubAPI.h"
#include "bench_procs.h"
#include "figure_lines.h"

#ifdef KREL_HAVE_SQLITE
#include <sqlite3.h>
#endif
#ifdef KREL_HAVE_LMDB
#include <lmdb.h>
#endif

using namespace krel::bench;

namespace {

constexpr int kPairs = 100;
constexpr int kBatch = 1000;
constexpr int kTextLength = 100;
constexpr double kRoleTimeoutS = 300.0;
constexpr int kRepetitions = 3;

enum class Kind { kLong, kText };
const char* KindName(Kind kind) { return kind == Kind::kLong ? "4-byte" : "text100"; }

enum class Peer { kLibrary, kSqlite, kLmdb, kSqliteAutocommit };
const char* PeerName(Peer peer) {
  switch (peer) {
    case Peer::kLibrary: return "KrelSubAPI";
    case Peer::kSqlite: return "SQLite";
    case Peer::kLmdb: return "LMDB";
    case Peer::kSqliteAutocommit: return "SQLite-autocommit";
  }
  return "";
}

struct Control {
  alignas(64) std::atomic<int> writer_ready;
  std::atomic<int> reader_ready;
  std::atomic<int> reader_done;
  int64_t start_ns;
  int64_t done_ns;
  int64_t read;
  char error[200];
};

// What value i is, whoever carries it.
struct Expected {
  int32_t record, field;
  _XUSTS stamp;
  int32_t value;
  char text[kTextLength];
};

// The text of every value whose index is b modulo 90, at row b.
using TextRows = char[90][kTextLength];
const TextRows& TextTable() {
  static TextRows rows;
  static const bool made = [] {
    for (int b = 0; b < 90; ++b) {
      for (int k = 0; k < kTextLength; ++k) rows[b][k] = static_cast<char>('!' + (b + k * 13) % 90);
    }
    return true;
  }();
  (void)made;
  return rows;
}

Expected ExpectedValue(int64_t i, Kind kind) {
  Expected e;
  e.record = 500 + static_cast<int32_t>(i % kPairs) / 4;
  e.field = static_cast<int32_t>(i % kPairs) % 4 + 1;
  e.stamp = _XUSTS{1700000000 + static_cast<int32_t>(i / 1000000),
                   static_cast<int32_t>(i % 1000000)};
  e.value = static_cast<int32_t>(i * 7 + 1);
  // Varies over the whole text, so a stale or shifted copy is seen:
  // character k is '!' + (i + 13 k) mod 90, which depends on i mod 90 only,
  // so the 90 texts are made once (worked out per character they were a
  // quarter of each side's time, every peer's included).
  if (kind == Kind::kText) std::memcpy(e.text, TextTable()[i % 90], kTextLength);
  return e;
}

[[noreturn]] void FailAt(Control* control, const char* what, int64_t i) {
  std::snprintf(control->error, sizeof control->error, "%s at value %lld", what,
                static_cast<long long>(i));
  Fail(control->error);
}

// The row / record format of the peers: the pair, the stamp, then the
// 4-byte value or the text.
struct PeerRow {
  int32_t record, field;
  _XUSTS stamp;
  int32_t value;
  char text[kTextLength];
};
[[maybe_unused]] size_t PeerRowSize(Kind kind) {
  return kind == Kind::kLong ? offsetof(PeerRow, text) : sizeof(PeerRow);
}
[[maybe_unused]] PeerRow RowOf(int64_t i, Kind kind) {
  const Expected e = ExpectedValue(i, kind);
  PeerRow row;
  row.record = e.record;
  row.field = e.field;
  row.stamp = e.stamp;
  row.value = e.value;
  if (kind == Kind::kText) std::memcpy(row.text, e.text, kTextLength);
  return row;
}
[[maybe_unused]] bool RowMatches(Kind kind, const void* data, size_t size, int64_t i) {
  if (size != PeerRowSize(kind)) return false;
  const PeerRow expected = RowOf(i, kind);
  return std::memcmp(data, &expected, size) == 0;
}

// Both sides wait for the other before the clock starts.
void WriterStarts(Control* control) {
  control->writer_ready.store(1);
  if (!AwaitAtLeast(control->reader_ready, 1, kRoleTimeoutS)) Fail("writer: no reader");
  control->start_ns = NowNs();
}

void ReaderDone(Control* control, int64_t read) {
  control->done_ns = NowNs();
  control->read = read;
  control->reader_done.store(1);
}

// ---- the library -------------------------------------------------------

struct LongBlock {
  int32_t value;
  int16_t aux_word;
  int16_t quality;
  _XUSTS aux_stamp;
};
// The 64-bit layout of a text value block (see KrelSubAPI.h).
struct TextBlock {
  const char* text;
  int16_t length;
  int16_t unread;
  int16_t aux_word;
  int16_t quality;
  _XUSTS aux_stamp;
};
static_assert(sizeof(TextBlock) == 24 && offsetof(TextBlock, length) == 8 &&
              offsetof(TextBlock, aux_word) == 12 && offsetof(TextBlock, quality) == 14 &&
              offsetof(TextBlock, aux_stamp) == 16);

int RunServer(Control* control, Kind kind, int64_t n, const char* folder) {
  // A 64 MiB ring: the reader keeps up, so it is never the overflow file
  // that is measured.
  if (X_SetupSubscriptionAPI(4, kPairs, 30, 65536, folder) != 0) Fail("X_SetupSubscriptionAPI");
  WriterStarts(control);
  for (int64_t i = 0; i < n; ++i) {
    const Expected e = ExpectedValue(i, kind);
    int32_t result;
    if (kind == Kind::kLong) {
      LongBlock block{e.value, 5, 0, _XUSTS{9, 8}};
      result = X_ProcessSubscriptionData(_IDANDFT{e.record, e.field}, -19, &block, e.stamp);
    } else {
      TextBlock block{e.text, kTextLength, 0, 5, 0, _XUSTS{9, 8}};
      result = X_ProcessSubscriptionData(_IDANDFT{e.record, e.field}, -24, &block, e.stamp);
    }
    if (result != 0) FailAt(control, "X_ProcessSubscriptionData", i);
    if ((i + 1) % kBatch == 0) X_WakeUpSubscribers();
  }
  X_WakeUpSubscribers();
  if (!AwaitAtLeast(control->reader_done, 1, kRoleTimeoutS)) Fail("server: reader not done");
  X_EndSubscriptionAPI();
  return 0;
}

int RunReader(Control* control, Kind kind, int64_t n) {
  std::vector<_IDANDFT> pairs(kPairs);
  for (int g = 0; g < kPairs; ++g) pairs[g] = _IDANDFT{500 + g / 4, g % 4 + 1};
  std::vector<int16_t> masks(kPairs, 0);
  std::vector<int32_t> results(kPairs, 0);
  int32_t handle = 0;
  if (X_Subscribe(pairs.data(), kPairs, 0, masks.data(), 1, results.data(), "e2e", 0, &handle) !=
      0) {
    Fail("X_Subscribe");
  }
  control->reader_ready.store(1);
  int64_t i = 0;
  while (i < n) {
    int32_t record = 0, field = 0;
    _XUSTS stamp{}, aux_stamp{};
    int16_t type = 0, size = 0, aux_word = 0, quality = 0;
    void* value = nullptr;
    const int32_t result = X_GetCachedValue(handle, &record, &field, &stamp, &type, &value, &size,
                                            nullptr, &aux_word, &quality, &aux_stamp);
    if (result == -2037) {
      const int32_t waited = X_WaitForUpdate(handle, 1000);
      if (waited != 0 && waited != -2042) FailAt(control, "X_WaitForUpdate", i);
      continue;
    }
    if (result != 0) FailAt(control, "X_GetCachedValue", i);
    const Expected e = ExpectedValue(i, kind);
    bool same = record == e.record && field == e.field && stamp.Seconds == e.stamp.Seconds &&
                stamp.Microseconds == e.stamp.Microseconds && aux_word == 5 &&
                aux_stamp.Seconds == 9 && aux_stamp.Microseconds == 8;
    if (kind == Kind::kLong) {
      int32_t v = 0;
      if (type == 2 && size == 4) std::memcpy(&v, value, 4);
      same = same && type == 2 && size == 4 && v == e.value;
    } else {
      same = same && type == 6 && size == kTextLength &&
             std::memcmp(value, e.text, kTextLength) == 0 &&
             static_cast<const char*>(value)[kTextLength] == '\0';
    }
    if (X_FreeDataBuffer(handle, value) != 0) FailAt(control, "X_FreeDataBuffer", i);
    if (!same) FailAt(control, "a cached value differs from the one reported", i);
    ++i;
  }
  ReaderDone(control, i);
  X_Unsubscribe(handle);
  return 0;
}

// ---- SQLite --------------------------------------------------------------

#ifdef KREL_HAVE_SQLITE

sqlite3* OpenSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Fail("sqlite3_open");
  sqlite3_busy_timeout(db, 10000);
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    Fail("sqlite pragmas", sqlite3_errmsg(db));
  }
  return db;
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    Fail("sqlite prepare", sqlite3_errmsg(db));
  }
  return statement;
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail("sqlite exec", sqlite3_errmsg(db));
  }
}

// `batch` rows per transaction; 1: autocommit, each INSERT its own.
int RunSqliteWriter(Control* control, Kind kind, int64_t n, const std::string& path,
                    int batch) {
  sqlite3* db = OpenSqlite(path);
  Exec(db, "CREATE TABLE q(id INTEGER PRIMARY KEY, row BLOB NOT NULL)");
  sqlite3_stmt* insert = Prepare(db, "INSERT INTO q(id, row) VALUES (?1, ?2)");
  const int size = static_cast<int>(PeerRowSize(kind));
  WriterStarts(control);
  for (int64_t i = 0; i < n; i += batch) {
    if (batch > 1) Exec(db, "BEGIN");
    for (int64_t j = i; j < std::min(n, i + batch); ++j) {
      const PeerRow row = RowOf(j, kind);
      sqlite3_bind_int64(insert, 1, j + 1);
      sqlite3_bind_blob(insert, 2, &row, size, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) Fail("sqlite insert", sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    if (batch > 1) Exec(db, "COMMIT");
  }
  if (!AwaitAtLeast(control->reader_done, 1, kRoleTimeoutS)) Fail("writer: reader not done");
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return 0;
}

int RunSqliteReader(Control* control, Kind kind, int64_t n, const std::string& path) {
  sqlite3* db = OpenSqlite(path);
  sqlite3_stmt* select =
      Prepare(db, "SELECT id, row FROM q WHERE id > ?1 ORDER BY id LIMIT 1000");
  sqlite3_stmt* remove = Prepare(db, "DELETE FROM q WHERE id <= ?1");
  control->reader_ready.store(1);
  int64_t i = 0;
  while (i < n) {
    sqlite3_bind_int64(select, 1, i);
    const int64_t first = i;
    int step;
    while ((step = sqlite3_step(select)) == SQLITE_ROW) {
      if (sqlite3_column_int64(select, 0) != i + 1 ||
          !RowMatches(kind, sqlite3_column_blob(select, 1),
                      static_cast<size_t>(sqlite3_column_bytes(select, 1)), i)) {
        FailAt(control, "an SQLite row differs from the one written", i);
      }
      ++i;
    }
    if (step != SQLITE_DONE) Fail("sqlite select", sqlite3_errmsg(db));
    sqlite3_reset(select);
    if (i == first) {
      usleep(100);
      continue;
    }
    sqlite3_bind_int64(remove, 1, i);
    if (sqlite3_step(remove) != SQLITE_DONE) Fail("sqlite delete", sqlite3_errmsg(db));
    sqlite3_reset(remove);
  }
  ReaderDone(control, i);
  sqlite3_finalize(select);
  sqlite3_finalize(remove);
  sqlite3_close(db);
  return 0;
}

#endif  // KREL_HAVE_SQLITE

// ---- LMDB ----------------------------------------------------------------

#ifdef KREL_HAVE_LMDB

void Check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) Fail(what, mdb_strerror(rc));
}

MDB_env* OpenLmdb(const std::string& folder) {
  MDB_env* env = nullptr;
  Check(mdb_env_create(&env), "mdb_env_create");
  Check(mdb_env_set_mapsize(env, size_t{1} << 30), "mdb_env_set_mapsize");
  Check(mdb_env_open(env, folder.c_str(), MDB_NOSYNC, 0600), "mdb_env_open");
  return env;
}

MDB_dbi OpenDbi(MDB_env* env) {
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  Check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
  Check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi), "mdb_dbi_open");
  Check(mdb_txn_commit(txn), "mdb_txn_commit");
  return dbi;
}

int RunLmdbWriter(Control* control, Kind kind, int64_t n, const std::string& folder) {
  MDB_env* env = OpenLmdb(folder);
  const MDB_dbi dbi = OpenDbi(env);
  const size_t size = PeerRowSize(kind);
  WriterStarts(control);
  for (int64_t i = 0; i < n; i += kBatch) {
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    for (int64_t j = i; j < std::min(n, i + kBatch); ++j) {
      PeerRow row = RowOf(j, kind);
      size_t id = static_cast<size_t>(j + 1);
      MDB_val key{sizeof id, &id};
      MDB_val data{size, &row};
      Check(mdb_put(txn, dbi, &key, &data, MDB_APPEND), "mdb_put");
    }
    Check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  if (!AwaitAtLeast(control->reader_done, 1, kRoleTimeoutS)) Fail("writer: reader not done");
  mdb_env_close(env);
  return 0;
}

int RunLmdbReader(Control* control, Kind kind, int64_t n, const std::string& folder) {
  MDB_env* env = OpenLmdb(folder);
  const MDB_dbi dbi = OpenDbi(env);
  control->reader_ready.store(1);
  MDB_txn* read = nullptr;
  Check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &read), "mdb_txn_begin");
  mdb_txn_reset(read);
  int64_t i = 0;
  while (i < n) {
    const int64_t first = i;
    Check(mdb_txn_renew(read), "mdb_txn_renew");
    MDB_cursor* cursor = nullptr;
    Check(mdb_cursor_open(read, dbi, &cursor), "mdb_cursor_open");
    size_t id = static_cast<size_t>(i + 1);
    MDB_val key{sizeof id, &id};
    MDB_val data;
    int rc = mdb_cursor_get(cursor, &key, &data, MDB_SET_RANGE);
    while (rc == MDB_SUCCESS && i - first < kBatch) {
      size_t got;
      std::memcpy(&got, key.mv_data, sizeof got);
      if (got != static_cast<size_t>(i + 1) || !RowMatches(kind, data.mv_data, data.mv_size, i)) {
        FailAt(control, "an LMDB record differs from the one written", i);
      }
      ++i;
      rc = mdb_cursor_get(cursor, &key, &data, MDB_NEXT);
    }
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) Check(rc, "mdb_cursor_get");
    mdb_cursor_close(cursor);
    mdb_txn_reset(read);
    if (i == first) {
      usleep(100);
      continue;
    }
    // Takes out what was read.
    MDB_txn* write = nullptr;
    Check(mdb_txn_begin(env, nullptr, 0, &write), "mdb_txn_begin");
    Check(mdb_cursor_open(write, dbi, &cursor), "mdb_cursor_open");
    while (mdb_cursor_get(cursor, &key, &data, MDB_FIRST) == MDB_SUCCESS) {
      size_t got;
      std::memcpy(&got, key.mv_data, sizeof got);
      if (got > static_cast<size_t>(i)) break;
      Check(mdb_cursor_del(cursor, 0), "mdb_cursor_del");
    }
    mdb_cursor_close(cursor);
    Check(mdb_txn_commit(write), "mdb_txn_commit");
  }
  ReaderDone(control, i);
  mdb_txn_abort(read);
  mdb_env_close(env);
  return 0;
}

#endif  // KREL_HAVE_LMDB

// ---- top process -----------------------------------------------------------

// One writer and one reader; values per second, or 0 on failure.
double RunPairOnce(SharedBlock<Control>& control, Peer peer, Kind kind, int64_t n,
               const std::string& where) {
  control.Clear();
  const std::string fd = std::to_string(control.fd());
  const std::string kind_text = std::to_string(static_cast<int>(kind));
  const std::string count = std::to_string(n);
  const std::string peer_text = std::to_string(static_cast<int>(peer));
  std::vector<pid_t> roles{SpawnRole({"--role-writer", fd, peer_text, kind_text, count, where})};
  if (!AwaitRolesReady(control->writer_ready, 1, kRoleTimeoutS)) {
    KillRoles(roles);
    return 0.0;
  }
  roles.push_back(SpawnRole({"--role-reader", fd, peer_text, kind_text, count, where}));
  if (!AwaitRoles(roles, {std::string(PeerName(peer)) + " writer",
                          std::string(PeerName(peer)) + " reader"})) {
    return 0.0;
  }
  if (control->read != n || control->done_ns <= control->start_ns) return 0.0;
  return static_cast<double>(n) * 1e9 / static_cast<double>(control->done_ns - control->start_ns);
}

// A run is short and the machine is shared: the median of three, each
// from an empty folder.
double RunPair(SharedBlock<Control>& control, Peer peer, Kind kind, int64_t n,
               const std::string& folder) {
  std::vector<int64_t> rates;
  for (int r = 0; r < kRepetitions; ++r) {
    const double rate = RunPairOnce(control, peer, kind, n, folder);
    if (rate == 0.0) return 0.0;
    rates.push_back(static_cast<int64_t>(rate));
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
  return Percentile(rates, 0.5);
}

struct Row {
  Kind kind;
  Config config;
  double ours, sqlite, lmdb, sqlite_autocommit;
};

int RunAll(const Options& options) {
  const std::string prefix = UseOwnIpcPrefix("e2e");
  TempFolder logs("e2e-logs");
  SharedBlock<Control> control;
  std::vector<Row> rows;
  bool ok = true;
#ifndef KREL_HAVE_SQLITE
  std::fprintf(stderr, "SQLite (sqlite3) was not found when the build was configured: "
                       "the SQLite peer is skipped\n");
#endif
#ifndef KREL_HAVE_LMDB
  std::fprintf(stderr, "LMDB (lmdb) was not found when the build was configured: "
                       "the LMDB peer is skipped\n");
#endif
  for (Kind kind : {Kind::kLong, Kind::kText}) {
    if (Interrupted()) break;
    const int64_t n = kind == Kind::kLong ? options.count : std::max(1L, options.count / 5);
    // A peer's rate, 0 when --only leaves it out.
    [[maybe_unused]] auto run_peer = [&](Peer peer, const char* folder_tag) {
      if (!options.Runs(std::string(PeerName(peer)) + "/" + KindName(kind))) return 0.0;
      TempFolder folder(folder_tag);
      // A commit per row costs tens of microseconds: a twentieth of the
      // values gives its rate as well in a twentieth of the time.
      const int64_t values = peer == Peer::kSqliteAutocommit ? std::max<int64_t>(1, n / 20) : n;
      const double rate = RunPair(control, peer, kind, values, folder.path());
      if (rate == 0.0) ok = false;
      return rate;
    };
    double sqlite = 0.0, lmdb = 0.0, sqlite_autocommit = 0.0;
#ifdef KREL_HAVE_SQLITE
    sqlite = run_peer(Peer::kSqlite, "e2e-sqlite");
    sqlite_autocommit = run_peer(Peer::kSqliteAutocommit, "e2e-sqlite-ac");
#endif
#ifdef KREL_HAVE_LMDB
    lmdb = run_peer(Peer::kLmdb, "e2e-lmdb");
#endif
    for (Config config : {Config::kDefault, Config::kTuned}) {
      if (!options.Runs(std::string(ConfigName(config)) + "/" + KindName(kind))) continue;
      ApplyConfig(config, logs.path());
      TempFolder folder("e2e-cache");
      const double ours = RunPair(control, Peer::kLibrary, kind, n, folder.path());
      if (ours == 0.0) ok = false;
      rows.push_back(Row{kind, config, ours, sqlite, lmdb, sqlite_autocommit});
    }
    ApplyConfig(Config::kDefault, logs.path());
  }
  if (!EndRuns(ok, "cache_e2e_bench", prefix)) return 1;
  auto ratio = [](double ours, double peer) { return peer > 0.0 ? ours / peer : 0.0; };
  if (options.json) {
    std::printf("{\"benchmark\": \"cache_e2e\", \"count\": %ld, \"results\": [", options.count);
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      // A peer that was not built is null.
      auto number = [](double v, const char* format) {
        char text[32];
        if (v <= 0.0) return std::string("null");
        std::snprintf(text, sizeof text, format, v);
        return std::string(text);
      };
      std::printf("%s\n  {\"values\": \"%s\", \"config\": \"%s\", \"values_per_s\": %.0f, "
                  "\"sqlite_values_per_s\": %s, \"lmdb_values_per_s\": %s, "
                  "\"vs_sqlite\": %s, \"vs_lmdb\": %s, \"sqlite_autocommit_values_per_s\": %s, "
                  "\"vs_sqlite_autocommit\": %s}",
                  i ? "," : "", KindName(r.kind), ConfigName(r.config), r.ours,
                  number(r.sqlite, "%.0f").c_str(), number(r.lmdb, "%.0f").c_str(),
                  number(ratio(r.ours, r.sqlite), "%.3f").c_str(),
                  number(ratio(r.ours, r.lmdb), "%.3f").c_str(),
                  number(r.sqlite_autocommit, "%.0f").c_str(),
                  number(ratio(r.ours, r.sqlite_autocommit), "%.3f").c_str());
    }
    std::printf("\n]}\n");
    return 0;
  }
  std::printf("cached values end to end, server process -> subscriber process "
              "(%ld 4-byte values, %ld texts of %d bytes)\n\n",
              options.count, std::max(1L, options.count / 5), kTextLength);
  std::printf("%-8s %-8s %14s %14s %14s %14s %10s %10s %10s\n", "values", "config",
              "values/s", "SQLite/s", "SQLite ac/s", "LMDB/s", "vs SQLite", "vs SQL ac",
              "vs LMDB");
  for (const Row& r : rows) {
    auto cell = [](double v, const char* format) {
      char text[32];
      if (v <= 0.0) return std::string("skipped");
      std::snprintf(text, sizeof text, format, v);
      return std::string(text);
    };
    std::printf("%-8s %-8s %14.0f %14s %14s %14s %10s %10s %10s\n", KindName(r.kind),
                ConfigName(r.config), r.ours, cell(r.sqlite, "%.0f").c_str(),
                cell(r.sqlite_autocommit, "%.0f").c_str(), cell(r.lmdb, "%.0f").c_str(),
                cell(ratio(r.ours, r.sqlite), "%.2fx").c_str(),
                cell(ratio(r.ours, r.sqlite_autocommit), "%.2fx").c_str(),
                cell(ratio(r.ours, r.lmdb), "%.2fx").c_str());
  }
  std::printf("SQLite: 1,000 rows per transaction; SQLite ac: autocommit, one transaction per "
              "row (over a twentieth of the values)\n"
              "targets: >= 5x SQLite, >= 100x SQLite autocommit, >= 1x LMDB\n");
  if (options.figures) {
    for (const Row& r : rows) {
      const std::string label = std::string(ConfigName(r.config)) + "/" + KindName(r.kind);
      const std::string kind = KindName(r.kind);
      PrintFigure("cached values", label, r.ours, "values/s", "SQLite-1000/" + kind, r.sqlite);
      PrintFigure("cached values", label, r.ours, "values/s", "SQLite-autocommit/" + kind,
                  r.sqlite_autocommit);
      PrintFigure("cached values", label, r.ours, "values/s", "LMDB-1000/" + kind, r.lmdb);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (IsRole(argc, argv) && argc == 7) {
    return RunRole<Control>(argv, [&](const std::string& role, Control* control) {
      const auto peer = static_cast<Peer>(std::atoi(argv[3]));
      const auto kind = static_cast<Kind>(std::atoi(argv[4]));
      const int64_t n = std::atoll(argv[5]);
      const std::string where = argv[6];
      const bool writer = role == "--role-writer";
      if (!writer && role != "--role-reader") return kUnknownRole;
      switch (peer) {
        case Peer::kLibrary:
          return writer ? RunServer(control, kind, n, where.c_str())
                        : RunReader(control, kind, n);
        case Peer::kSqlite:
        case Peer::kSqliteAutocommit:
#ifdef KREL_HAVE_SQLITE
          return writer ? RunSqliteWriter(control, kind, n, where + "/queue.db",
                                          peer == Peer::kSqlite ? kBatch : 1)
                        : RunSqliteReader(control, kind, n, where + "/queue.db");
#else
          return 2;
#endif
        case Peer::kLmdb:
#ifdef KREL_HAVE_LMDB
          return writer ? RunLmdbWriter(control, kind, n, where)
                        : RunLmdbReader(control, kind, n, where);
#else
          return 2;
#endif
      }
      return 2;
    });
  }
  const Options options = ParseOptions(argc, argv, 1.0, 1000000,
                                       "cache_e2e_bench [--count N] [--only LABEL] [--json]");
  InstallInterruptHandler();
  return RunAll(options);
}
