#include "engine/replace/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "engine/format/file_format.h"
#include "engine/sqlite_engine.h"
#include "files/file_helpers.h"
#include "files/file_io.h"
#include "files/held_file.h"
#include "platform/errors.h"
#include "platform/temp.h"
#include "platform/unique_fd.h"
#include "tests/power_cut_io.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::FreeListLeafPages;
using testing::IntegrityCheck;
using testing::kBulkySql;
using testing::MakeDatabase;
using testing::PathExists;
using testing::ReadFile;
using testing::Sqlite;
using testing::WithoutFreeListLeaves;

constexpr uint64_t kBlock = 32768;

using testing::IoOp;
using testing::PowerCutIo;

// Whether `op` writes the `n`-th block (from 0) of the copy back into `db`; counts in `seen`.
bool NthBlock(const IoOp& op, const std::string& db, uint64_t n, uint64_t& seen) {
  return op.kind == IoOp::kWrite && op.path == db && seen++ == n;
}

// Whether `op` is a commit: the journal's header zeroed as far as SQLite reads it.
bool IsCommit(const IoOp& op, const std::string& db) {
  return op.kind == IoOp::kWrite && op.path == db + "-journal" && op.at == 0 &&
         op.size == format::kJournalHeaderFields;
}

// Runs `replace` with the process's disk gone from the first call `stop` picks, as a kill there
// leaves it: what was written stays, nothing after. Returns whether such a call came.
bool RunKilled(const std::string& db, const std::function<bool(const IoOp&)>& stop,
               const std::function<void()>& replace) {
  PowerCutIo io({db, db + "-journal"});
  io.Before([&](const IoOp& op) { return stop(op) ? PowerCutIo::kPowerCut : 0; });
  {
    ScopedFileIo use(io);
    try {
      replace();
    } catch (const RuntimeError&) {
      // What a killed process says is never heard.
    }
  }
  return io.cut();
}

class JournalTest : public ::testing::Test {
 protected:
  // Makes a database in `journal_mode` and compacts it; returns the copy. The engine that made
  // it goes, with any connection it held.
  DatabaseCopy MakeAndCompact(const std::string& db, const std::string& journal_mode) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((db + suffix).c_str());
    MakeDatabase(db, "PRAGMA journal_mode=" + journal_mode + ";" + kBulkySql);
    return SqliteEngine().CompactDatabase(db, CreateTempFile(dir_.path(), "wz", ".tmp"), "");
  }

  // The journaled copy back, for WAL databases too: a rebuild replaces them so.
  static int64_t Replace(const DatabaseCopy& copy) {
    return ReplaceDatabaseFile(copy.database, copy.before, copy.path, "copy back",
                               Original::kWhole);
  }

  testing::ScopedTempDir dir_;
  SqliteEngine engine_;
};

// A replace killed before its commit leaves a hot journal; the next program to open the database
// (here the sqlite3 shell, not this code) rolls it back to the original, byte for byte but the
// free list's leaves, whose content SQLite never reads.
TEST_F(JournalTest, AReplaceKilledBeforeTheCommitIsRolledBackBySqliteItself) {
  const std::string db = dir_ / "crash.db";
  enum Where { kJournalNotFlushed, kAfterBlocks, kBeforeCommit };
  struct Case {
    const char* name;
    Where where;
    // Blocks written before the crash, from the copy's count of blocks.
    uint64_t (*after)(uint64_t blocks);
  } cases[] = {
      {"journal written, not flushed", kJournalNotFlushed, nullptr},
      {"no block written", kAfterBlocks, [](uint64_t) { return uint64_t{0}; }},
      {"one block written", kAfterBlocks, [](uint64_t) { return uint64_t{1}; }},
      {"half the blocks written", kAfterBlocks, [](uint64_t n) { return n / 2; }},
      {"all but the last block", kAfterBlocks, [](uint64_t n) { return n - 1; }},
      {"every block written and flushed", kBeforeCommit, nullptr},
  };
  for (const char* mode : {"DELETE", "WAL"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode) + ": " + c.name);
      const DatabaseCopy copy = MakeAndCompact(db, mode);
      const std::string original = ReadFile(db);
      const uint64_t blocks = (testing::FileSize(copy.path) + kBlock - 1) / kBlock;
      ASSERT_GT(blocks, 4u);
      uint64_t seen = 0;
      const auto stop = [&](const IoOp& op) {
        switch (c.where) {
          case kJournalNotFlushed:
            return op.kind == IoOp::kSync && op.path == db + "-journal";
          case kAfterBlocks:
            return NthBlock(op, db, c.after(blocks), seen);
          case kBeforeCommit:
            return IsCommit(op, db);
        }
        return false;
      };
      ASSERT_TRUE(RunKilled(db, stop, [&] { Replace(copy); }));
      ASSERT_TRUE(PathExists(db + "-journal"));
      if (c.where == kAfterBlocks && c.after(blocks) > 0) {
        EXPECT_NE(ReadFile(db), original) << "the crash came before anything was written";
      }
      EXPECT_EQ(IntegrityCheck(db), "ok\n");
      EXPECT_EQ(Sqlite(db, "SELECT count(*), sum(id) FROM t;"), "2000|4000000\n");
      EXPECT_FALSE(PathExists(db + "-journal"));
      EXPECT_TRUE(WithoutFreeListLeaves(ReadFile(db)) == WithoutFreeListLeaves(original));
    }
  }
}

// Killed after its commit, a replace leaves the compacted database, and at most a journal whose
// zeroed header makes it no hot journal: SQLite reads the new content, and the next replace goes.
TEST_F(JournalTest, AReplaceKilledAfterTheCommitLeavesTheCompactedDatabase) {
  const std::string db = dir_ / "committed.db";
  struct Case {
    const char* name;
    bool killed;
  } cases[] = {{"not killed", false}, {"killed before the journal was deleted", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DatabaseCopy copy = MakeAndCompact(db, "DELETE");
    const std::string compacted = ReadFile(copy.path);
    if (!c.killed) {
      engine_.ReplaceDatabase(copy);
      EXPECT_FALSE(PathExists(db + "-journal"));
    } else {
      const auto removal = [&](const IoOp& op) {
        return op.kind == IoOp::kUnlink && op.path == db + "-journal";
      };
      ASSERT_TRUE(RunKilled(db, removal, [&] { Replace(copy); }));
      ASSERT_TRUE(PathExists(db + "-journal"));
      EXPECT_EQ(ReadFile(db + "-journal").substr(0, 28), std::string(28, '\0'));
    }
    // The same pages as the copy (the cut past its end came after the commit); only the change
    // counter differs.
    const std::string now = ReadFile(db);
    EXPECT_EQ(now.substr(100, compacted.size() - 100), compacted.substr(100));
    EXPECT_EQ(Sqlite(db, "SELECT count(*), sum(id) FROM t;"), "2000|4000000\n");
    EXPECT_EQ(IntegrityCheck(db), "ok\n");
    EXPECT_EQ(ReadFile(db).substr(100, compacted.size() - 100), compacted.substr(100))
        << "SQLite rolled a committed replace back";
    Sqlite(db, "DELETE FROM t WHERE id % 3 = 0;");
    Replace(SqliteEngine().CompactDatabase(db, CreateTempFile(dir_.path(), "wz", ".tmp"), ""));
    EXPECT_EQ(IntegrityCheck(db), "ok\n");
    EXPECT_FALSE(PathExists(db + "-journal"));
  }
}

// The pages of the database that differ from the same page of `copy`, among those both have and
// but those in `left_out`.
uint32_t PagesThatDiffer(const std::string& database, const std::string& copy, uint32_t page,
                         const std::vector<uint32_t>& left_out = {}) {
  uint32_t differ = 0;
  for (size_t at = 0; at + page <= std::min(database.size(), copy.size()); at += page) {
    const auto number = static_cast<uint32_t>(at / page + 1);
    if (std::find(left_out.begin(), left_out.end(), number) != left_out.end()) continue;
    if (database.compare(at, page, copy, at, page) != 0) ++differ;
  }
  return differ;
}

// A page that already holds its compacted content is neither saved in the journal nor written:
// the journal holds exactly the pages that change, and the result is still the copy, byte for byte.
// A database compacted before holds what its compaction holds, but for the header's counters:
// the replace writes nothing at all, not even a journal; one changed value and it writes again.
TEST_F(JournalTest, ADatabaseThatIsItsCompactedSelfAlreadyIsNotWritten) {
  struct Case {
    const char* name;
    const char* since;  // run on the database after its first compaction
    bool written;
  } cases[] = {{"compacted before", "", false},
               {"compacted before, then one value changed",
                "UPDATE t SET v = replace(v, '0', '1') WHERE id = 7;", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string db = dir / "again.db";
    MakeDatabase(db, kBulkySql);
    const auto compact = [&] {
      return SqliteEngine().CompactDatabase(db, CreateTempFile(dir.path(), "wz", ".tmp"), "");
    };
    Replace(compact());
    if (*c.since) Sqlite(db, c.since);
    const std::string original = ReadFile(db);
    const DatabaseCopy copy = compact();
    // Stops the replace the moment it would write its journal, if it writes one.
    PowerCutIo io({db, db + "-journal"});
    io.Before(
        [&](const IoOp& op) { return op.path == db + "-journal" ? PowerCutIo::kPowerCut : 0; });
    ScopedFileIo use(io);
    if (c.written) {
      EXPECT_THROW(Replace(copy), RuntimeError);
      EXPECT_TRUE(io.cut());
    } else {
      EXPECT_EQ(Replace(copy), static_cast<int64_t>(original.size()));
      EXPECT_EQ(io.calls(), 0u) << "nothing written, not even a journal";
      EXPECT_TRUE(ReadFile(db) == original);
      EXPECT_FALSE(PathExists(db + "-journal"));
    }
    EXPECT_EQ(IntegrityCheck(db), "ok\n");
  }
}

TEST_F(JournalTest, PagesThatAlreadyHoldTheCopysContentAreNeitherSavedNorWritten) {
  constexpr uint32_t kPage = 4096;
  const std::string two_tables =
      std::string(kBulkySql) +
      "CREATE TABLE u(id INTEGER PRIMARY KEY, w TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
      " INSERT INTO u SELECT i, printf('%0300d', i) FROM n;";
  struct Case {
    const char* name;
    std::string sql;
    // Whether most pages are expected to stay as they are, so that the skipping is seen at work.
    bool mostly_unchanged;
  } cases[] = {
      // The smallest value made smaller still: its row and index entry stay where they are.
      {"compacted, then one value changed",
       std::string(kBulkySql) + "VACUUM; UPDATE t SET v = printf('%0200d', 0) WHERE id = 1;", true},
      {"only the last table shrank", two_tables + "VACUUM; DELETE FROM u WHERE id % 2 = 0;", true},
      {"half of every table deleted", kBulkySql, false},
  };
  const std::string db = dir_ / "skip.db";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-journal"}) ::unlink((db + suffix).c_str());
    MakeDatabase(db, c.sql);
    const std::string original = ReadFile(db);
    {
      const DatabaseCopy copy =
          SqliteEngine().CompactDatabase(db, CreateTempFile(dir_.path(), "wz", ".tmp"), "");
      ASSERT_TRUE(RunKilled(
          db, [&](const IoOp& op) { return IsCommit(op, db); }, [&] { Replace(copy); }));
      // The copy now has the change counter it was written with.
      const std::string compacted = ReadFile(copy.path);
      const uint32_t differ = PagesThatDiffer(original, compacted, kPage);
      const uint32_t saved =
          PagesThatDiffer(original, compacted, kPage, FreeListLeafPages(original));
      const std::string journal = ReadFile(db + "-journal");
      ASSERT_GE(journal.size(), 512u);
      const auto* header = reinterpret_cast<const uint8_t*>(journal.data());
      EXPECT_EQ(format::ReadBigEndian32(header + format::kJournalRecordCountOffset), saved);
      EXPECT_EQ(journal.size(), 512 + size_t{saved} * (kPage + 8));
      EXPECT_GE(differ, 1u) << "the change counter always changes";
      const auto pages = static_cast<uint32_t>(compacted.size() / kPage);
      if (c.mostly_unchanged) {
        EXPECT_LT(differ, pages / 2);
      } else {
        EXPECT_GT(differ, pages / 2);
      }
      // Before the commit, the database holds the copy's pages and the original's tail.
      EXPECT_EQ(ReadFile(db).substr(0, compacted.size()), compacted);
      // Rolled back by SQLite, it is the original again, byte for byte but its free leaves.
      EXPECT_EQ(IntegrityCheck(db), "ok\n");
      EXPECT_TRUE(WithoutFreeListLeaves(ReadFile(db)) == WithoutFreeListLeaves(original));
      ::unlink(copy.path.c_str());
    }
    // Not interrupted, the replace leaves exactly the copy.
    const DatabaseCopy copy =
        SqliteEngine().CompactDatabase(db, CreateTempFile(dir_.path(), "wz", ".tmp"), "");
    Replace(copy);
    EXPECT_TRUE(ReadFile(db) == ReadFile(copy.path));
    EXPECT_FALSE(PathExists(db + "-journal"));
    EXPECT_EQ(IntegrityCheck(db), "ok\n");
    EXPECT_EQ(Sqlite(db, "SELECT count(*), sum(id) FROM t;"), "2000|4000000\n");
    ::unlink(copy.path.c_str());
  }
}

// The free list's leaves hold nothing the original needs: a whole original's are not saved, as
// SQLite saves none when it reuses one. When the free list does not hold together, or the original
// may be damaged (a rebuild replaces it), every changed page is saved and comes back byte for byte.
TEST_F(JournalTest, FreeListLeavesAreSavedOnlyWhenTheListOrTheOriginalMayNotHold) {
  constexpr uint32_t kPage = 4096;
  // The dropped table's pages, megabytes of them at the front of the file, are where the compacted
  // tables go.
  const std::string sql =
      "CREATE TABLE a(x);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<6000)"
      " INSERT INTO a SELECT printf('%0500d', i) FROM n;" +
      std::string(kBulkySql) +
      "CREATE TABLE b(x);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<8000)"
      " INSERT INTO b SELECT printf('%0500d', i) FROM n;"
      "DROP TABLE a;";
  struct Case {
    const char* name;
    Original original;
    const char* damage;  // what is made wrong in the free list: "count", "cycle" or "twice"
    bool leaves_saved;
  } cases[] = {
      {"whole, sound free list", Original::kWhole, "", false},
      {"whole, the header counts one page more", Original::kWhole, "count", true},
      {"whole, a trunk that names itself next", Original::kWhole, "cycle", true},
      {"whole, a leaf listed twice", Original::kWhole, "twice", true},
      {"may be damaged", Original::kDamaged, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string db = dir / "free.db";
    MakeDatabase(db, sql);
    std::string bytes = ReadFile(db);
    const auto word = [&](size_t at) {
      return format::ReadBigEndian32(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
    };
    const auto put = [&](size_t at, uint32_t v) {
      format::WriteBigEndian32(reinterpret_cast<uint8_t*>(bytes.data()) + at, v);
    };
    const size_t trunk = (word(format::kFreelistTrunkOffset) - 1) * size_t{kPage};
    ASSERT_GT(word(trunk + format::kTrunkLeafCountOffset), 100u);
    const std::string damage = c.damage;
    if (damage == "count")
      put(format::kFreelistCountOffset, word(format::kFreelistCountOffset) + 1);
    if (damage == "cycle")
      put(trunk + format::kTrunkNextOffset, word(format::kFreelistTrunkOffset));
    if (damage == "twice") put(trunk + format::kTrunkLeavesOffset + 4, word(trunk + 8));
    testing::WriteFile(db, bytes);
    const std::vector<uint32_t> leaves = FreeListLeafPages(bytes);

    const DatabaseCopy copy =
        SqliteEngine().CompactDatabase(db, CreateTempFile(dir.path(), "wz", ".tmp"), "");
    ASSERT_TRUE(RunKilled(
        db, [&](const IoOp& op) { return IsCommit(op, db); },
        [&] { ReplaceDatabaseFile(db, copy.before, copy.path, "copy back", c.original); }));
    const std::string compacted = ReadFile(copy.path);
    const uint32_t every = PagesThatDiffer(bytes, compacted, kPage);
    const uint32_t but_leaves = PagesThatDiffer(bytes, compacted, kPage, leaves);
    ASSERT_LT(but_leaves + 50, every) << "too few free leaves among the pages overwritten";
    const std::string journal = ReadFile(db + "-journal");
    ASSERT_GE(journal.size(), 512u);
    EXPECT_EQ(format::ReadBigEndian32(reinterpret_cast<const uint8_t*>(journal.data()) +
                                      format::kJournalRecordCountOffset),
              c.leaves_saved ? every : but_leaves);
    // SQLite rolls it back.
    EXPECT_EQ(Sqlite(db, "SELECT count(*), sum(id) FROM t;"), "2000|4000000\n");
    EXPECT_FALSE(PathExists(db + "-journal"));
    if (c.leaves_saved) {
      EXPECT_TRUE(ReadFile(db) == bytes);
    } else {
      EXPECT_TRUE(WithoutFreeListLeaves(ReadFile(db)) == WithoutFreeListLeaves(bytes));
      EXPECT_FALSE(ReadFile(db) == bytes) << "the leaves hold the copy's pages";
      EXPECT_EQ(IntegrityCheck(db), "ok\n");
    }
    // Not interrupted, the replace writes the leaves it did not save too: the result is the copy.
    const DatabaseCopy again =
        SqliteEngine().CompactDatabase(db, CreateTempFile(dir.path(), "wz", ".tmp"), "");
    ReplaceDatabaseFile(db, again.before, again.path, "copy back", c.original);
    EXPECT_TRUE(ReadFile(db) == ReadFile(again.path));
    EXPECT_EQ(IntegrityCheck(db), "ok\n");
  }
}

// After a check that found the database sound, the copy back's journal was written alongside the
// check: a replace killed before its commit is rolled back from it like any other. A commit made
// between the check and the copy back outdates that journal; it is never used, and the commit
// stays.
TEST_F(JournalTest, AJournalWrittenAlongsideTheCheckRollsBackOnlyTheDatabaseItWasWrittenFor) {
  // Megabytes, or its journal is written at the copy back.
  const std::string b =
      "CREATE TABLE b(x);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<12000)"
      " INSERT INTO b SELECT printf('%0500d', i) FROM n;";
  // Shrinking by much, it has its journal begun while the copy is made, alongside the check too.
  const std::string little = std::string(kBulkySql) + b + "DELETE FROM b WHERE rowid % 2 = 0;";
  const std::string much = std::string(kBulkySql) + b + "DELETE FROM b WHERE rowid > 1200;";
  struct Case {
    const char* name;
    const std::string& sql;
    const char* meanwhile;  // run by the sqlite3 shell between the check and the copy back
  } cases[] = {
      {"shrinks by little, nothing changed meanwhile", little, ""},
      {"shrinks by little, a commit meanwhile", little,
       "INSERT INTO t VALUES (100000, 'meanwhile');"},
      {"shrinks by much, nothing changed meanwhile", much, ""},
      {"shrinks by much, a commit meanwhile", much, "INSERT INTO t VALUES (100000, 'meanwhile');"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string db = dir / "checked.db";
    MakeDatabase(db, c.sql);
    const std::string temp = CreateTempFile(dir.path(), "wz", ".tmp");
    SqliteEngine engine;
    engine.BeginCompaction(db, temp, "");
    EXPECT_EQ(engine.RepairDatabase(db, "").kept_original, "");
    const DatabaseCopy copy = engine.CompactDatabase(db, temp, "");
    if (*c.meanwhile) Sqlite(db, c.meanwhile);
    const std::string original = ReadFile(db);
    const std::string rows = Sqlite(db, "SELECT count(*), sum(id) FROM t;");
    ASSERT_TRUE(RunKilled(
        db, [&](const IoOp& op) { return IsCommit(op, db); },
        [&] { engine.ReplaceDatabase(copy); }));
    ASSERT_TRUE(PathExists(db + "-journal"));
    EXPECT_EQ(Sqlite(db, "SELECT count(*), sum(id) FROM t;"), rows);
    EXPECT_EQ(IntegrityCheck(db), "ok\n");
    EXPECT_FALSE(PathExists(db + "-journal"));
    EXPECT_TRUE(WithoutFreeListLeaves(ReadFile(db)) == WithoutFreeListLeaves(original));
  }
}

// A compaction that will leave the database much smaller has its journal begun while the copy is
// made, every page saved; it is then fitted to the copy. Killed before the commit, the replace
// rolls back to the original; not killed, it leaves the copy, free leaves and all.
TEST_F(JournalTest, AJournalBegunWhileTheCopyIsMadeRollsBackAndWritesLikeAnyOther) {
  const std::string filler =
      "CREATE TABLE b(x);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<8000)"
      " INSERT INTO b SELECT printf('%0500d', i) FROM n;";
  struct Case {
    const char* name;
    std::string sql;
  } cases[] = {
      // Megabytes of free pages at the front of the file: a free list of more than an eighth.
      {"shrinks by much",
       "CREATE TABLE a(x);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<6000)"
       " INSERT INTO a SELECT printf('%0500d', i) FROM n;" +
           std::string(kBulkySql) + filler + "DROP TABLE a;"},
      {"shrinks by little", std::string(kBulkySql) + filler},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool killed : {true, false}) {
      SCOPED_TRACE(killed ? "killed before the commit" : "not killed");
      testing::ScopedTempDir dir;
      const std::string db = dir / "early.db";
      MakeDatabase(db, c.sql);
      const std::string original = ReadFile(db);
      SqliteEngine engine;
      const DatabaseCopy copy =
          engine.CompactDatabase(db, CreateTempFile(dir.path(), "wz", ".tmp"), "");
      if (killed) {
        ASSERT_TRUE(RunKilled(
            db, [&](const IoOp& op) { return IsCommit(op, db); },
            [&] { engine.ReplaceDatabase(copy); }));
        ASSERT_TRUE(PathExists(db + "-journal"));
        EXPECT_EQ(IntegrityCheck(db), "ok\n");
        EXPECT_TRUE(WithoutFreeListLeaves(ReadFile(db)) == WithoutFreeListLeaves(original));
      } else {
        engine.ReplaceDatabase(copy);
        EXPECT_TRUE(ReadFile(db) == ReadFile(copy.path));
        EXPECT_LT(ReadFile(db).size(), original.size());
        EXPECT_EQ(IntegrityCheck(db), "ok\n");
      }
      EXPECT_EQ(Sqlite(db, "SELECT count(*), sum(id) FROM t;"), "2000|4000000\n");
      EXPECT_FALSE(PathExists(db + "-journal"));
    }
  }
}

// Wherever the copy back fails, its own rollback puts every page back: at the first block
// written, one in the middle, the last, or at the commit, when every page holds the copy's.
TEST_F(JournalTest, AnIoErrorDuringTheCopyBackLeavesTheDatabaseAsItWas) {
  const std::string db = dir_ / "eio.db";
  // Whether `op`, the `n`-th write of the copy back into the database, is the one to fail.
  using Picks = bool (*)(const IoOp& op, const std::string& db, uint64_t n, uint64_t blocks);
  struct Case {
    const char* name;
    Picks fails;
  } cases[] = {
      {"first block", [](const IoOp&, const std::string&, uint64_t n, uint64_t) { return n == 0; }},
      {"a block in the middle", [](const IoOp&, const std::string&, uint64_t n,
                                   uint64_t blocks) { return n == blocks / 2; }},
      {"last block", [](const IoOp&, const std::string&, uint64_t n,
                        uint64_t blocks) { return n == blocks - 1; }},
      {"the commit",
       [](const IoOp& op, const std::string& db, uint64_t, uint64_t) { return IsCommit(op, db); }},
  };
  for (const char* mode : {"DELETE", "WAL"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode) + ": " + c.name);
      const DatabaseCopy copy = MakeAndCompact(db, mode);
      const std::string original = ReadFile(db);
      const uint64_t blocks = (testing::FileSize(copy.path) + kBlock - 1) / kBlock;
      PowerCutIo io({db, db + "-journal"});
      uint64_t written = 0;
      bool failed = false;
      io.Before([&](const IoOp& op) {
        const bool block = op.kind == IoOp::kWrite && op.path == db;
        // Once: the rollback's own writes go through.
        if (failed || !c.fails(op, db, block ? written : UINT64_MAX, blocks)) {
          written += block;
          return 0;
        }
        failed = true;
        return EIO;
      });
      try {
        ScopedFileIo use(io);
        Replace(copy);
        ADD_FAILURE() << "the error was lost";
      } catch (const CopyKeptError&) {
        ADD_FAILURE() << "rolled back, so no copy needs keeping";
      } catch (const RuntimeError& e) {
        EXPECT_EQ(e.number(), ErrorNumberFromErrno(EIO, db));
      }
      EXPECT_TRUE(failed) << "the failing write never came";
      EXPECT_FALSE(PathExists(db + "-journal"));
      EXPECT_TRUE(WithoutFreeListLeaves(ReadFile(db)) == WithoutFreeListLeaves(original));
      EXPECT_EQ(IntegrityCheck(db), "ok\n");
    }
  }
}

// The page of SQLite's lock bytes (at 1 GiB) is never saved: SQLite's rollback stops at a record
// for it, and every record after it would be lost. The pages on either side of it are saved, and
// a rollback puts them back. Sparse files of 64 KiB pages, so that 1 GiB costs no disk.
TEST_F(JournalTest, ThePageOfTheLockBytesIsNeverSavedAndThePagesBesideItAre) {
  constexpr uint32_t kPage = 65536;
  const uint32_t lock_page = format::LockPage(kPage);
  ASSERT_EQ(lock_page, 16385u);
  const uint32_t pages = lock_page + 3;
  testing::ScopedTempDir dir(testing::ScopedTempDir::InMemory());
  const std::string db = dir / "sparse.db", copy = dir / "sparse.copy";
  const auto make = [&](const std::string& path, char fill) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_EQ(::ftruncate(fd.get(), off_t{pages} * kPage), 0);
    const std::string bytes(kPage, fill);
    for (const uint32_t page : {1u, lock_page - 1, lock_page, lock_page + 1, pages}) {
      EXPECT_EQ(::pwrite(fd.get(), bytes.data(), kPage, off_t{page - 1} * kPage), kPage);
    }
    return fd;
  };
  const UniqueFd db_fd = make(db, 'o');
  const UniqueFd copy_fd = make(copy, 'c');
  RollbackJournal journal =
      RollbackJournal::Write(db + "-journal", db_fd.get(), copy_fd.get(), kPage, pages);
  const std::string bytes = ReadFile(db + "-journal");
  std::vector<uint32_t> saved;
  for (size_t at = 512; at + kPage + 8 <= bytes.size(); at += kPage + 8) {
    saved.push_back(format::ReadBigEndian32(reinterpret_cast<const uint8_t*>(bytes.data()) + at));
  }
  EXPECT_EQ(saved, (std::vector<uint32_t>{1, lock_page - 1, lock_page + 1, pages}));
  EXPECT_FALSE(journal.Unchanged(uint64_t{lock_page - 1} * kPage, kPage))
      << "the lock page is written like any page that differs";
  // The copy written over the database, then rolled back: every saved page is the original's.
  for (const uint32_t page : {1u, lock_page - 1, lock_page + 1, pages}) {
    const std::string was(kPage, 'c');
    ASSERT_EQ(::pwrite(db_fd.get(), was.data(), kPage, off_t{page - 1} * kPage), kPage);
  }
  journal.RollBack(db_fd.get());
  std::string page_bytes(kPage, '\0');
  for (const uint32_t page : {1u, lock_page - 1, lock_page + 1, pages}) {
    SCOPED_TRACE("page " + std::to_string(page));
    ASSERT_EQ(::pread(db_fd.get(), page_bytes.data(), kPage, off_t{page - 1} * kPage), kPage);
    EXPECT_TRUE(page_bytes == std::string(kPage, 'o'));
  }
}

// A last page the original holds only in part (a file cut inside it) is saved and written whole,
// even where its bytes match the copy's: else the file would stay cut inside that page.
TEST_F(JournalTest, ALastPageHeldOnlyInPartIsWrittenWhole) {
  constexpr uint32_t kPage = 4096;
  std::string copy(3 * kPage, 'c');
  // The copy's last page: its first half what the original holds, then zeros.
  std::fill(copy.end() - kPage / 2, copy.end(), '\0');
  const std::string original = copy.substr(0, copy.size() - kPage / 2);
  testing::WriteFile(dir_ / "cut.db", original);
  testing::WriteFile(dir_ / "cut.copy", copy);
  UniqueFd db_fd(::open((dir_ / "cut.db").c_str(), O_RDWR | O_CLOEXEC));
  UniqueFd copy_fd(::open((dir_ / "cut.copy").c_str(), O_RDONLY | O_CLOEXEC));
  RollbackJournal journal =
      RollbackJournal::Write(dir_ / "cut.db-journal", db_fd.get(), copy_fd.get(), kPage, 3);
  EXPECT_TRUE(journal.Unchanged(0, 2 * kPage)) << "the whole pages that match are left alone";
  EXPECT_FALSE(journal.Unchanged(2 * kPage, kPage));
  journal.Discard();
}

// A database holds its compacted copy already only when both are as long and every byte but the
// counters SQLite bumps on a write is the same.
// Her folder on the way to the database, swapped for a link to another folder once the replace
// has looked at everything and is about to write its journal: the journal is still made, written
// and removed in the folder the database lives in, never through her link, and the replace
// completes there.
TEST(JournalFolderTest, AFolderSwappedForALinkMidReplaceDoesNotMoveTheJournal) {
  testing::InEachSharedFolder([](const std::string& shared) {
    const std::string hers = testing::MakeHerFolder(shared);
    const std::string db = hers + "/app.db";
    MakeDatabase(db, kBulkySql);
    testing::ScopedTempDir temp, elsewhere;
    if (::geteuid() == 0) testing::GiveToOtherUser(db);
    const DatabaseCopy copy =
        SqliteEngine().CompactDatabase(db, CreateTempFile(temp.path(), "wz", ".tmp"), "");
    const std::string away = hers + ".away";
    bool swapped = false, looked = false;
    std::vector<std::string> in_away, in_elsewhere;
    testing::SwapBeforeFirstName io(
        [&] { swapped = testing::SwapFolderForLink(hers, away, elsewhere.path()); },
        [&] {
          // The journal's first write: it exists by now, wherever it was made.
          if (looked || !swapped) return;
          looked = true;
          in_away = testing::FilesIn(away);
          in_elsewhere = testing::FilesIn(elsewhere.path());
        });
    {
      const HeldFile held(db);
      const HeldFile::Work work(held);
      ScopedFileIo use(io);
      ReplaceDatabaseFile(db, copy.before, copy.path, "copy back", Original::kWhole);
    }
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(looked);
    EXPECT_NE(std::find(in_away.begin(), in_away.end(), away + "/app.db-journal"), in_away.end());
    EXPECT_TRUE(in_elsewhere.empty()) << in_elsewhere.front();
    EXPECT_TRUE(testing::FilesIn(elsewhere.path()).empty());
    EXPECT_EQ(testing::FilesIn(away), std::vector<std::string>{away + "/app.db"});
    EXPECT_EQ(IntegrityCheck(away + "/app.db"), "ok\n");
    EXPECT_EQ(Sqlite(away + "/app.db", "SELECT count(*), sum(id) FROM t;"), "2000|4000000\n");
    EXPECT_EQ(testing::FileSize(away + "/app.db"), testing::FileSize(copy.path));
  });
}

TEST(HoldsSameContentTest, OnlyTheSameBytesButTheCountersAreTheSameContent) {
  constexpr size_t kPage = 4096;
  std::string copy(3 * kPage, '\0');
  for (size_t i = 0; i < copy.size(); ++i) copy[i] = static_cast<char>('a' + i % 26);
  // The copy's last page ends in zeros, as a page's unused bytes do.
  std::fill(copy.end() - kPage / 2, copy.end(), '\0');
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
    bool same;
  } cases[] = {
      {"the same bytes", [](std::string&) {}, true},
      {"another change counter, schema cookie, version-valid-for and library version",
       [](std::string& db) {
         for (const size_t at : {format::kChangeCounterOffset, format::kSchemaCookieOffset,
                                 format::kVersionValidForOffset, format::kLibraryVersionOffset}) {
           db[at + 3] = static_cast<char>(db[at + 3] + 1);
         }
       },
       true},
      {"another page size in the header", [](std::string& db) { db[format::kPageSizeOffset]++; },
       false},
      {"one byte of the last page", [](std::string& db) { db[db.size() - kPage + 1]++; }, false},
      {"the last page held in part, its missing half zeros in the copy",
       [](std::string& db) { db.resize(db.size() - kPage / 2); }, false},
      {"a page more, of zeros", [](std::string& db) { db.append(kPage, '\0'); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    std::string db = copy;
    c.change(db);
    testing::WriteFile(dir / "db", db);
    testing::WriteFile(dir / "copy", copy);
    UniqueFd db_fd(::open((dir / "db").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd copy_fd(::open((dir / "copy").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(HoldsSameContent(db_fd.get(), copy_fd.get(), copy.size()), c.same);
  }
}

}  // namespace
}  // namespace tavrel
