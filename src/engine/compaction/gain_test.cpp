// What a compaction would gain, measured from the file's pages, against what VACUUM then gives
// back on the same file.
#include "engine/compaction/gain.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/sqlite/sqlite.h"
#include "engine/sqlite_engine.h"
#include "tests/cipher_test_support.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::FileSize;
using testing::ReadFile;

// 20000 rows of varied size under a table and two indexes, one of them on random keys.
const char* kRows =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, v BLOB);"
    "CREATE INDEX t_k ON t(k);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000)"
    " INSERT INTO t SELECT i, hex(randomblob(10)), randomblob(50 + i * 7919 % 400) FROM n;";

std::optional<CompactionGain> Measure(const std::string& db) {
  return MeasureGain(db, KeyFor(db, ""));
}

// The share of the file that VACUUM gives back, in percent, measured on a copy.
double VacuumSaves(const std::string& db, const testing::ScopedTempDir& dir) {
  const std::string copy = dir / "vacuumed.db";
  testing::WriteFile(copy, ReadFile(db));
  testing::Sqlite(copy, "VACUUM;");
  return 100.0 * static_cast<double>(FileSize(db) - FileSize(copy)) / FileSize(db);
}

TEST(MeasureGainTest, AgreesWithWhatVacuumGivesBack) {
  struct Case {
    const char* name;
    std::string sql;           // after kRows
    double at_least, at_most;  // the measured percentage
    // Whether leaves lie out of order: 1, 0, or -1 for either (a delete that empties a leaf
    // merges it away, and its neighbours then follow each other from afar).
    int out_of_order;
    double off_by = 3;  // how far the free and unused bytes may be from VACUUM's gain
  };
  const std::vector<Case> cases = {
      {"freshly vacuumed", "VACUUM;", 0, 0.5, 0},
      {"1 % deleted after a vacuum", "VACUUM; DELETE FROM t WHERE id % 100 = 7;", 0, 2, -1},
      {"half deleted", "VACUUM; DELETE FROM t WHERE id % 2 = 0;", 25, 100, -1},
      {"a tenth deleted in one run", "VACUUM; DELETE FROM t WHERE id > 18000;", 5, 100, -1},
      {"never vacuumed, an index on random keys", "", 2, 100, 1},
      {"vacuumed, then rows inserted among the old",
       "VACUUM; UPDATE t SET k = hex(randomblob(12)) WHERE id % 3 = 0;", 2, 100, 1},
      // Two to four rows to a page: what a page packed anew keeps varies much more, and the
      // measure errs toward compacting (a few percent on a freshly vacuumed file), never toward
      // skipping a compaction that gives much back.
      {"small pages, freshly vacuumed", "PRAGMA page_size = 1024; VACUUM;", 0, 5, 0, 5},
      {"small pages, a tenth deleted",
       "PRAGMA page_size = 1024; VACUUM; DELETE FROM t WHERE id % 10 = 3;", 8, 100, -1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string db = dir / "app.db";
    testing::MakeDatabase(db, kRows + c.sql);
    const std::string before = ReadFile(db);
    const std::optional<CompactionGain> gain = Measure(db);
    ASSERT_TRUE(gain);
    EXPECT_EQ(ReadFile(db), before) << "measuring wrote to the file";
    EXPECT_EQ(gain->file_bytes, FileSize(db));
    EXPECT_EQ(gain->page_size, c.sql.find("page_size") == std::string::npos ? 4096 : 1024);
    EXPECT_GE(gain->percent(), c.at_least);
    EXPECT_LE(gain->percent(), c.at_most);
    if (c.out_of_order >= 0) {
      EXPECT_EQ(gain->pages_out_of_order > 0, c.out_of_order == 1) << gain->pages_out_of_order;
    }
    // What is counted as free or unused is what VACUUM gives back, within a few percent of the
    // file: never a large gain where VACUUM finds none, nor the reverse.
    const double saves = VacuumSaves(db, dir);
    const double counted =
        100.0 * static_cast<double>(gain->free_bytes + gain->slack_bytes) / gain->file_bytes;
    EXPECT_NEAR(counted, saves, c.off_by + saves / 10) << "VACUUM saves " << saves << " %";
  }
}

// Runs `f` with this thread (and the threads it starts) on the first `cores` processors it may
// use; false when it may use fewer.
bool OnCores(int cores, const std::function<void()>& f) {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < cores) return false;
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &some), ++taken;
  }
  if (sched_setaffinity(0, sizeof some, &some) != 0) return false;
  f();
  sched_setaffinity(0, sizeof all, &all);
  return true;
}

TEST(MeasureGainTest, AFileReadOnSeveralThreadsMeasuresAsOnOne) {
  // About 30 MB, enough pages to be shared among threads, and more cells of each kind than the
  // sample keeps: the cells drawn must be the same however the pages were shared out.
  testing::ScopedTempDir dir;
  const std::string db = dir / "app.db";
  testing::MakeDatabase(
      db,
      "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, v BLOB); CREATE INDEX t_k ON t(k);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200000)"
      " INSERT INTO t SELECT i, hex(randomblob(4 + i % 13)), randomblob(20 + i * 7919 % 160)"
      " FROM n; DELETE FROM t WHERE id % 3 = 0;");
  ASSERT_GT(FileSize(db), int64_t{24} << 20);
  std::optional<CompactionGain> one, some, all;
  if (!OnCores(1, [&] { one = Measure(db); })) GTEST_SKIP() << "cannot run on one processor";
  all = Measure(db);
  const bool several = OnCores(3, [&] { some = Measure(db); });
  ASSERT_TRUE(one && all);
  for (const auto* other : {&all, &some}) {
    if (!*other) continue;
    EXPECT_EQ((*other)->free_bytes, one->free_bytes);
    EXPECT_EQ((*other)->slack_bytes, one->slack_bytes);
    EXPECT_EQ((*other)->pages_out_of_order, one->pages_out_of_order);
  }
  if (several) {
    EXPECT_TRUE(some);
  }
  const double saves = VacuumSaves(db, dir);
  const double counted =
      100.0 * static_cast<double>(all->free_bytes + all->slack_bytes) / all->file_bytes;
  EXPECT_NEAR(counted, saves, 3 + saves / 10) << "VACUUM saves " << saves << " %";
}

TEST(MeasureGainTest, CountsTheFreeListAndThePagesPastTheHeadersEnd) {
  testing::ScopedTempDir dir;
  const std::string db = dir / "app.db";
  testing::MakeDatabase(db, std::string(kRows) + "VACUUM; DROP INDEX t_k;");
  const int64_t free_pages = std::stoll(testing::Sqlite(db, "PRAGMA freelist_count;"));
  ASSERT_GT(free_pages, 10);
  const std::optional<CompactionGain> gain = Measure(db);
  ASSERT_TRUE(gain);
  EXPECT_GE(gain->free_bytes, free_pages * 4096);
  EXPECT_LT(gain->free_bytes, (free_pages + 1) * 4096);
  // An auto-vacuum file's pointer-map pages are no tree's and hold no room a compaction gives.
  const std::string av = dir / "auto.db";
  testing::MakeDatabase(av, std::string("PRAGMA auto_vacuum = INCREMENTAL;") + kRows + "VACUUM;");
  const std::optional<CompactionGain> fresh = Measure(av);
  ASSERT_TRUE(fresh);
  EXPECT_LT(fresh->percent(), 0.5);
}

TEST(MeasureGainTest, WhatCannotBeToldIsNotMeasured) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> make;
  };
  const std::vector<Case> cases = {
      {"a WAL with frames beside it",
       [](const std::string& db) {
         testing::MakeDatabase(db, std::string("PRAGMA journal_mode=WAL;") + kRows);
         testing::WriteFile(db + "-wal", ReadFile(db));  // content, whatever it holds
       }},
      {"a journal with content beside it",
       [](const std::string& db) {
         testing::MakeDatabase(db, kRows);
         testing::WriteFile(db + "-journal", std::string(4096, 'x'));
       }},
      {"not a database", [](const std::string& db) { testing::WriteFile(db, "just text\n"); }},
      {"a free list leading past the end",
       [](const std::string& db) {
         testing::MakeDatabase(db, std::string(kRows) + "DROP INDEX t_k;");
         std::string bytes = ReadFile(db);
         bytes[32] = bytes[33] = bytes[34] = bytes[35] = '\x7f';
         testing::WriteFile(db, bytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string db = dir / "app.db";
    c.make(db);
    EXPECT_FALSE(Measure(db));
  }
}

TEST(MeasureGainTest, AWalDatabaseWithItsWalCheckpointedIsMeasuredAsAnyOther) {
  testing::ScopedTempDir dir;
  const std::string db = dir / "app.db";
  testing::MakeDatabase(db, std::string("PRAGMA journal_mode=WAL;") + kRows +
                                "VACUUM; DELETE FROM t WHERE id % 2 = 0;");
  ASSERT_EQ(testing::Sqlite(db, "PRAGMA journal_mode;"), "wal\n");
  const std::optional<CompactionGain> gain = Measure(db);
  ASSERT_TRUE(gain);
  EXPECT_GT(gain->percent(), 25);
}

// The engine measures a file once for as long as nothing changes it (the scheduled run measures
// before and after its check); any change to the file, its WAL or its journal is measured anew.
TEST(MeasureGainTest, AFileMeasuredAgainIsReadAgainOnlyWhenItChanged) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> change;
    bool told;  // whether the second measure tells a gain
    bool more;  // and a larger one than the first
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string&) {}, true, false},
      {"rows deleted meanwhile",
       [](const std::string& db) { testing::Sqlite(db, "DELETE FROM t WHERE id % 2 = 0;"); }, true,
       true},
      {"a journal with content put beside it",
       [](const std::string& db) { testing::WriteFile(db + "-journal", std::string(4096, 'x')); },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string db = dir / "app.db";
    testing::MakeDatabase(db, std::string(kRows) + "VACUUM;");
    SqliteEngine engine;
    const std::optional<CompactionGain> first = engine.MeasureGain(db, "");
    ASSERT_TRUE(first);
    c.change(db);
    const std::optional<CompactionGain> second = engine.MeasureGain(db, "");
    ASSERT_EQ(second.has_value(), c.told);
    if (!second) continue;
    if (c.more) {
      EXPECT_GT(second->percent(), first->percent() + 20);
    } else {
      EXPECT_EQ(second->bytes(), first->bytes());
    }
  }
}

// An encrypted database is measured through its cipher, as the plain one with the same rows.
TEST(MeasureGainTest, AnEncryptedDatabaseIsMeasuredThroughItsCipher) {
  if (!testing::SchemeNamed("ChaCha20")) GTEST_SKIP() << "built against a library without ciphers";
  const std::string password = "it's a secret";
  struct Case {
    const char* name;
    const char* scheme;  // as CipherScheme::title
    const char* sql;
    double at_least, at_most;
  };
  for (const Case& c : std::vector<Case>{
           {"freshly vacuumed", "ChaCha20", "VACUUM;", 0, 1},
           {"half deleted", "ChaCha20", "VACUUM; DELETE FROM t WHERE id % 2 = 0;", 25, 100},
           {"freshly vacuumed", "SQLCipher 4", "VACUUM;", 0, 1},
           {"half deleted", "SQLCipher 4", "VACUUM; DELETE FROM t WHERE id % 2 = 0;", 25, 100},
           {"freshly vacuumed", "AES-256", "VACUUM;", 0, 1},
       }) {
    SCOPED_TRACE(std::string(c.scheme) + ", " + c.name);
    const CipherScheme* scheme = testing::SchemeNamed(c.scheme);
    ASSERT_TRUE(scheme);
    testing::ScopedTempDir dir;
    const std::string db = dir / "secret.db";
    {
      sqlite::Connection connection(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ApplyKey(connection, *scheme, password);
      connection.Exec(std::string(kRows) + c.sql);
    }
    const std::string before = ReadFile(db);
    // Through the engine, which settles the scheme from the password.
    SqliteEngine engine;
    const std::optional<CompactionGain> gain = engine.MeasureGain(db, ";pwd=" + password);
    ASSERT_TRUE(gain);
    EXPECT_GE(gain->percent(), c.at_least);
    EXPECT_LE(gain->percent(), c.at_most);
    EXPECT_EQ(ReadFile(db), before);
    // Without the password its pages read as noise: nothing is told.
    EXPECT_FALSE(engine.MeasureGain(db, ""));
    EXPECT_FALSE(SqliteEngine().MeasureGain(db, ";pwd=not it"));
  }
}

}  // namespace
}  // namespace tavrel
