// The peers of reading and freeing one cached value, in one process, each
// used as a queue read in order the way its end-to-end reader does: 1,000
// rows of 41 bytes (a type-4 cache record's size) are put in outside the
// timing, then taken out one per iteration inside one transaction, the
// transaction's start and its commit (with the removal) timed with the
// first and the last value:
//   - SQLite, WAL, synchronous=NORMAL: a prepared SELECT of the rows after
//     the last id read, stepped once per value (each row copied out), then
//     one DELETE of the ids read and COMMIT;
//   - LMDB, MDB_NOSYNC: in one write transaction, a cursor on the first
//     entry, the value copied out and the entry deleted, then the commit.
// Built only with the peer found (KREL_HAVE_SQLITE, KREL_HAVE_LMDB).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bench_procs.h"

#ifdef KREL_HAVE_SQLITE
#include <sqlite3.h>
#endif
#ifdef KREL_HAVE_LMDB
#include <lmdb.h>
#endif

namespace krel::bench::cache_peers {

constexpr int kRowsPerTransaction = 1000;
constexpr int kRowBytes = 41;

#ifdef KREL_HAVE_SQLITE
inline void SqliteExec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail("sqlite", sqlite3_errmsg(db));
  }
}

inline void BM_PeerSqliteSelectDelete(benchmark::State& state) {
  TempFolder folder("sqlite-read");
  sqlite3* db = nullptr;
  if (sqlite3_open((folder.path() + "/q.db").c_str(), &db) != SQLITE_OK) Fail("sqlite3_open");
  SqliteExec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL");
  SqliteExec(db, "CREATE TABLE q(id INTEGER PRIMARY KEY, row BLOB NOT NULL)");
  sqlite3_stmt *insert = nullptr, *select = nullptr, *remove = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO q(id, row) VALUES (?1, ?2)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "SELECT id, row FROM q WHERE id > ?1 ORDER BY id", -1, &select,
                     nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM q WHERE id <= ?1", -1, &remove, nullptr);
  unsigned char row[kRowBytes] = {};
  unsigned char out[kRowBytes];
  int64_t next_id = 1, last_read = 0;
  int left = 0;
  for (auto _ : state) {
    if (left == 0) {
      SqliteExec(db, "BEGIN");
      for (int i = 0; i < kRowsPerTransaction; ++i, ++next_id) {
        std::memcpy(row, &next_id, sizeof next_id);
        sqlite3_bind_int64(insert, 1, next_id);
        sqlite3_bind_blob(insert, 2, row, kRowBytes, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) Fail("sqlite insert", sqlite3_errmsg(db));
        sqlite3_reset(insert);
      }
      SqliteExec(db, "COMMIT");
    }
    const int64_t start = NowNs();
    if (left == 0) {
      SqliteExec(db, "BEGIN");
      sqlite3_bind_int64(select, 1, last_read);
      left = kRowsPerTransaction;
    }
    if (sqlite3_step(select) != SQLITE_ROW) Fail("sqlite select", sqlite3_errmsg(db));
    last_read = sqlite3_column_int64(select, 0);
    std::memcpy(out, sqlite3_column_blob(select, 1), kRowBytes);
    benchmark::DoNotOptimize(out);
    if (--left == 0) {
      sqlite3_reset(select);
      sqlite3_bind_int64(remove, 1, last_read);
      if (sqlite3_step(remove) != SQLITE_DONE) Fail("sqlite delete", sqlite3_errmsg(db));
      sqlite3_reset(remove);
      SqliteExec(db, "COMMIT");
    }
    state.SetIterationTime(static_cast<double>(NowNs() - start) * 1e-9);
  }
  if (left != 0) {
    sqlite3_reset(select);
    SqliteExec(db, "COMMIT");
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_finalize(remove);
  sqlite3_close(db);
}
#endif

#ifdef KREL_HAVE_LMDB
inline void LmdbCheck(int rc, const char* what) {
  if (rc != 0) Fail(what, mdb_strerror(rc));
}

inline void BM_PeerLmdbCursorReadDelete(benchmark::State& state) {
  TempFolder folder("lmdb-read");
  MDB_env* env = nullptr;
  LmdbCheck(mdb_env_create(&env), "mdb_env_create");
  LmdbCheck(mdb_env_set_mapsize(env, size_t{1} << 28), "mdb_env_set_mapsize");
  LmdbCheck(mdb_env_open(env, folder.path().c_str(), MDB_NOSYNC, 0600), "mdb_env_open");
  MDB_dbi dbi = 0;
  {
    MDB_txn* txn = nullptr;
    LmdbCheck(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    LmdbCheck(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi), "mdb_dbi_open");
    LmdbCheck(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  unsigned char row[kRowBytes] = {};
  unsigned char out[kRowBytes];
  uint64_t next_key = 1;
  int left = 0;
  MDB_txn* txn = nullptr;
  MDB_cursor* cursor = nullptr;
  for (auto _ : state) {
    if (left == 0) {
      MDB_txn* fill = nullptr;
      LmdbCheck(mdb_txn_begin(env, nullptr, 0, &fill), "mdb_txn_begin");
      for (int i = 0; i < kRowsPerTransaction; ++i, ++next_key) {
        std::memcpy(row, &next_key, sizeof next_key);
        MDB_val key{sizeof next_key, &next_key};
        MDB_val value{kRowBytes, row};
        LmdbCheck(mdb_put(fill, dbi, &key, &value, MDB_APPEND), "mdb_put");
      }
      LmdbCheck(mdb_txn_commit(fill), "mdb_txn_commit");
    }
    const int64_t start = NowNs();
    if (left == 0) {
      LmdbCheck(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
      LmdbCheck(mdb_cursor_open(txn, dbi, &cursor), "mdb_cursor_open");
      left = kRowsPerTransaction;
    }
    MDB_val key, value;
    LmdbCheck(mdb_cursor_get(cursor, &key, &value, MDB_FIRST), "mdb_cursor_get");
    std::memcpy(out, value.mv_data, kRowBytes);
    benchmark::DoNotOptimize(out);
    LmdbCheck(mdb_cursor_del(cursor, 0), "mdb_cursor_del");
    if (--left == 0) {
      mdb_cursor_close(cursor);
      LmdbCheck(mdb_txn_commit(txn), "mdb_txn_commit");
    }
    state.SetIterationTime(static_cast<double>(NowNs() - start) * 1e-9);
  }
  if (left != 0) {
    mdb_cursor_close(cursor);
    LmdbCheck(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  mdb_env_close(env);
}
#endif

// Registers the peers that were built; true, for a namespace-scope
// initialiser placed after the library's runs.
inline bool RegisterReadPeers() {
#ifdef KREL_HAVE_SQLITE
  benchmark::RegisterBenchmark("BM_PeerSqliteSelectDelete", BM_PeerSqliteSelectDelete)
      ->UseManualTime();
#endif
#ifdef KREL_HAVE_LMDB
  benchmark::RegisterBenchmark("BM_PeerLmdbCursorReadDelete", BM_PeerLmdbCursorReadDelete)
      ->UseManualTime();
#endif
  return true;
}

}  // namespace krel::bench::cache_peers
