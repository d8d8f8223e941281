#include "engine/compaction/background_compaction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/file_helpers.h"
#include "files/prefetch.h"
#include "platform/temp.h"
#include "report/progress.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::Dump;
using testing::FileSize;
using testing::kBulkySql;
using testing::MakeDatabase;
using testing::ReadFile;

class BackgroundCompactionTest : public ::testing::Test {
 protected:
  // Starts the compaction of `db` into a new empty file, named in copy_.
  std::unique_ptr<BackgroundCompaction> Start(const std::string& db) {
    copy_ = CreateTempFile(dir_.path(), "wz", ".tmp");
    key_ = KeyFor(db, "");
    prefetch_ = std::make_unique<Prefetch>(db, AvailableMemory());
    return BackgroundCompaction::Start(db, copy_, "", key_, prefetch_.get());
  }

  testing::ScopedTempDir dir_;
  std::string copy_;
  DatabaseKey key_;
  std::unique_ptr<Prefetch> prefetch_;
};

TEST_F(BackgroundCompactionTest, HandsBackTheCopyAndForADatabaseInWalModeItsConnections) {
  struct Case {
    const char* name;
    const char* setup;
    bool live;
  } cases[] = {
      {"rollback journal", "", false},
      {"WAL", "PRAGMA journal_mode=WAL;", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = dir_ / (std::string(c.name) + ".db");
    MakeDatabase(db, std::string(c.setup) + kBulkySql);
    const std::string dump = Dump(db);
    auto alongside = Start(db);
    ASSERT_NE(alongside, nullptr);
    EXPECT_TRUE(alongside->Compacts(db, copy_, ""));
    EXPECT_FALSE(alongside->Compacts(db, copy_, ";pwd=other"));
    auto result = alongside->Finish();
    ASSERT_TRUE(result.has_value());
    alongside.reset();
    EXPECT_EQ(result->compaction.copy.database, db);
    EXPECT_EQ(result->compaction.copy.path, copy_);
    EXPECT_EQ(result->compaction.live.has_value(), c.live);
    // Handed back, the copy stays when the compaction goes.
    EXPECT_LT(FileSize(copy_), FileSize(db) * 3 / 4);
    result.reset();
    EXPECT_EQ(Dump(copy_), dump);
  }
}

// A WAL beside a file whose header says rollback: the raw way's connection would checkpoint and
// delete it as it closes, before the repair could keep it. Such a database waits.
TEST_F(BackgroundCompactionTest, NoneStartsBesideAStrayWal) {
  const std::string db = dir_ / "stray.db";
  MakeDatabase(db, std::string("PRAGMA journal_mode=WAL;") + kBulkySql);
  {
    testing::HeldSqlite writer(db, "PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES(2, 'x');");
    writer.Kill();
  }
  ASSERT_GT(FileSize(db + "-wal"), 0);
  testing::PatchFile(db, 18, "\x01\x01");
  const std::string bytes = ReadFile(db);
  const std::string wal = ReadFile(db + "-wal");
  EXPECT_EQ(Start(db), nullptr);
  EXPECT_TRUE(ReadFile(db) == bytes);
  EXPECT_TRUE(ReadFile(db + "-wal") == wal);
  EXPECT_EQ(FileSize(copy_), 0);
}

// Cancelled at work, or failed, it leaves the job's file empty for the compaction proper.
TEST_F(BackgroundCompactionTest, CancelledOrFailedItLeavesItsFileEmpty) {
  const std::string db = dir_ / "big.db";
  MakeDatabase(db,
               "CREATE TABLE b(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
               "WHERE i<20000) INSERT INTO b SELECT randomblob(1000) FROM n;");
  const std::string bytes = ReadFile(db);
  Start(db).reset();
  EXPECT_EQ(FileSize(copy_), 0);
  EXPECT_FALSE(testing::PathExists(copy_ + "-journal"));
  EXPECT_TRUE(ReadFile(db) == bytes);

  const std::string not_db = dir_ / "not.db";
  testing::WriteFile(not_db, testing::PatternBytes(8192));
  auto alongside = Start(not_db);
  ASSERT_NE(alongside, nullptr);
  EXPECT_FALSE(alongside->Finish().has_value());
  alongside.reset();
  EXPECT_EQ(FileSize(copy_), 0);
}

// The copy lies in a temporary folder others may write: a file someone put at its journal's name
// first, that she holds open to read what lands there, is never written into, read or removed,
// and the copy, which keeps its journal in memory, is made all the same.
TEST_F(BackgroundCompactionTest, AFileAtTheCopysJournalNameIsNeverWrittenInto) {
  const std::string db = dir_ / "app.db";
  MakeDatabase(db, kBulkySql);
  copy_ = CreateTempFile(dir_.path(), "wz", ".tmp");
  const std::string journal = copy_ + "-journal";
  testing::WriteFile(journal, "");
  ASSERT_EQ(::chmod(journal.c_str(), 0666), 0);
  const int held = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  key_ = KeyFor(db, "");
  prefetch_ = std::make_unique<Prefetch>(db, AvailableMemory());
  auto compaction = BackgroundCompaction::Start(db, copy_, "", key_, prefetch_.get());
  ASSERT_NE(compaction, nullptr);
  EXPECT_TRUE(compaction->Finish().has_value());
  compaction.reset();
  struct stat st {
  }, named{};
  ASSERT_EQ(::fstat(held, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat(journal.c_str(), &named), 0) << "her file was removed";
  EXPECT_EQ(named.st_ino, st.st_ino);
  ::close(held);
  EXPECT_EQ(testing::IntegrityCheck(copy_), "ok\n");
  EXPECT_EQ(testing::Sqlite(copy_, "SELECT count(*), sum(id) FROM t;"), "2000|4000000\n");
}

// Waited for, it shows how far it has got by the pages it has read, in the same bytes as the copy's
// file (its copy of half-empty pages is half their size), and ends full. How far a report gets
// before the end depends on when the wait looks: only its order and bound are checked.
TEST_F(BackgroundCompactionTest, WaitedForItRisesWithinItsTotalAndEndsFull) {
  const std::string db = dir_ / "half.db";
  MakeDatabase(db,
               "PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<120000)"
               " INSERT INTO t SELECT i, randomblob(500) FROM n; DELETE FROM t WHERE id % 2 = 0;");
  struct Sink : ProgressSink {
    void ShowProgress(int64_t done, int64_t total) override {
      if (total > 0) shares.emplace_back(done, total);
    }
    std::vector<std::pair<int64_t, int64_t>> shares;
  } sink;
  const ProgressScope scope(&sink, std::chrono::steady_clock::duration::zero());
  auto alongside = Start(db);
  ASSERT_NE(alongside, nullptr);
  ASSERT_TRUE(alongside->Finish().has_value());
  ASSERT_FALSE(sink.shares.empty());
  const auto [done, total] = sink.shares.back();
  EXPECT_EQ(done, total);
  EXPECT_LT(FileSize(copy_), total * 2 / 3);
  int64_t before = 0;
  for (const auto& [so_far, of] : sink.shares) {
    EXPECT_EQ(of, total);
    EXPECT_GE(so_far, before);
    EXPECT_LE(so_far, total);
    before = so_far;
  }
}

}  // namespace
}  // namespace tavrel
