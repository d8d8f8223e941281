#include "engine/journal.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "engine/sqlite_engine.h"
#include "files/file_helpers.h"
#include "platform/errors.h"
#include "platform/temp.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::IntegrityCheck;
using testing::kBulkySql;
using testing::MakeDatabase;
using testing::PathExists;
using testing::ReadFile;
using testing::Sqlite;

constexpr uint64_t kBlock = 32768;

struct ScopedCrash {
  ScopedCrash(CrashPoint point, uint64_t after_blocks) {
    SimulateCrashForTesting(point, after_blocks);
  }
  ~ScopedCrash() { SimulateCrashForTesting(CrashPoint::kNone); }
};

struct ScopedBlockError {
  explicit ScopedBlockError(BlockHook hook) { SetBlockHookForTesting(hook); }
  ~ScopedBlockError() { SetBlockHookForTesting(nullptr); }
};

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
    return ReplaceDatabaseFile(copy.database, copy.before, copy.path, "copy back");
  }

  testing::ScopedTempDir dir_;
  SqliteEngine engine_;
};

// A replace killed before its commit leaves a hot journal; the next program to open the database
// (here the sqlite3 shell, not this code) rolls it back to the original, byte for byte.
TEST_F(JournalTest, AReplaceKilledBeforeTheCommitIsRolledBackBySqliteItself) {
  const std::string db = dir_ / "crash.db";
  struct Case {
    const char* name;
    CrashPoint point;
    // Blocks written before the crash, from the copy's count of blocks.
    uint64_t (*after)(uint64_t blocks);
  } cases[] = {
      {"journal written, not flushed", CrashPoint::kJournalWrittenNotFlushed, nullptr},
      {"no block written", CrashPoint::kAfterBlocks, [](uint64_t) { return uint64_t{0}; }},
      {"one block written", CrashPoint::kAfterBlocks, [](uint64_t) { return uint64_t{1}; }},
      {"half the blocks written", CrashPoint::kAfterBlocks, [](uint64_t n) { return n / 2; }},
      {"all but the last block", CrashPoint::kAfterBlocks, [](uint64_t n) { return n - 1; }},
      {"every block written and flushed", CrashPoint::kCopiedNotCommitted, nullptr},
  };
  for (const char* mode : {"DELETE", "WAL"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode) + ": " + c.name);
      const DatabaseCopy copy = MakeAndCompact(db, mode);
      const std::string original = ReadFile(db);
      const uint64_t blocks = (testing::FileSize(copy.path) + kBlock - 1) / kBlock;
      ASSERT_GT(blocks, 4u);
      {
        ScopedCrash crash(c.point, c.after ? c.after(blocks) : 0);
        EXPECT_THROW(Replace(copy), SimulatedCrash);
      }
      ASSERT_TRUE(PathExists(db + "-journal"));
      if (c.point == CrashPoint::kAfterBlocks && c.after(blocks) > 0) {
        EXPECT_NE(ReadFile(db), original) << "the crash came before anything was written";
      }
      EXPECT_EQ(IntegrityCheck(db), "ok\n");
      EXPECT_EQ(Sqlite(db, "SELECT count(*), sum(id) FROM t;"), "2000|4000000\n");
      EXPECT_FALSE(PathExists(db + "-journal"));
      EXPECT_TRUE(ReadFile(db) == original);
    }
  }
}

TEST_F(JournalTest, AReplaceKilledAfterTheCommitLeavesTheCompactedDatabase) {
  const std::string db = dir_ / "committed.db";
  const DatabaseCopy copy = MakeAndCompact(db, "DELETE");
  const std::string compacted = ReadFile(copy.path);
  engine_.ReplaceDatabase(copy);
  EXPECT_FALSE(PathExists(db + "-journal"));
  // The same pages as the copy; only the change counter differs.
  const std::string now = ReadFile(db);
  ASSERT_EQ(now.size(), compacted.size());
  EXPECT_EQ(now.substr(100), compacted.substr(100));
  EXPECT_EQ(Sqlite(db, "SELECT count(*), sum(id) FROM t;"), "2000|4000000\n");
}

TEST_F(JournalTest, AnIoErrorDuringTheCopyBackLeavesTheDatabaseAsItWas) {
  const std::string db = dir_ / "eio.db";
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    const DatabaseCopy copy = MakeAndCompact(db, mode);
    const std::string original = ReadFile(db);
    try {
      ScopedBlockError error([](uint64_t written) { return written == 3 ? EIO : 0; });
      Replace(copy);
      ADD_FAILURE() << "the error was lost";
    } catch (const CopyKeptError&) {
      ADD_FAILURE() << "rolled back, so no copy needs keeping";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.number(), ErrorNumberFromErrno(EIO, db));
    }
    EXPECT_FALSE(PathExists(db + "-journal"));
    EXPECT_TRUE(ReadFile(db) == original);
    EXPECT_EQ(IntegrityCheck(db), "ok\n");
  }
}

}  // namespace
}  // namespace tavrel
