#include "engine/sqlite/sqlite_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "engine/compaction/compaction.h"
#include "engine/connections.h"
#include "engine/sqlite_engine.h"
#include "platform/temp.h"
#include "report/progress.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using Reports = std::vector<std::pair<int64_t, int64_t>>;

class RecordingSink : public ProgressSink {
 public:
  void ShowProgress(int64_t done, int64_t total) override { reports.emplace_back(done, total); }
  // The reports that came with a total, which must be one and the same.
  Reports Shares() const {
    Reports shares;
    for (const auto& r : reports) {
      if (r.second > 0) shares.push_back(r);
    }
    return shares;
  }
  Reports reports;
};

void ExpectRisingTo(const Reports& shares, int64_t total, double at_least) {
  ASSERT_GE(shares.size(), 2u);
  for (size_t i = 0; i < shares.size(); ++i) {
    EXPECT_EQ(shares[i].second, total);
    if (i > 0) {
      EXPECT_GE(shares[i].first, shares[i - 1].first);
    }
  }
  EXPECT_LT(shares.front().first, shares.back().first);
  EXPECT_GE(static_cast<double>(shares.back().first), at_least * static_cast<double>(total));
  EXPECT_LE(shares.back().first, total + total / 20);
}

class SqliteProgressTest : public ::testing::Test {
 protected:
  SqliteProgressTest() {
    // About 8 MB in use after the delete, which frees whole pages, four times the copy's page
    // cache: the copy's file grows as the cache spills, so it shows how far the copy has got.
    testing::MakeDatabase(db_,
                          "PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                          "i<8000) INSERT INTO t SELECT i, randomblob(2000) FROM n;"
                          "DELETE FROM t WHERE id > 4000;");
  }

  testing::ScopedTempDir dir_;
  const std::string db_ = dir_ / "app.db";
  SqliteEngine engine_;
  RecordingSink sink_;
  // Every report that a sink would get a few times a second, here at once.
  ProgressScope scope_{&sink_, std::chrono::steady_clock::duration::zero()};
};

TEST_F(SqliteProgressTest, ACompactionRisesToThePagesInUseAndTheCopyBackToAllItWrites) {
  const int64_t in_use =
      std::stoll(testing::Sqlite(db_,
                                 "SELECT (SELECT page_count FROM pragma_page_count) - (SELECT "
                                 "freelist_count FROM pragma_freelist_count);")) *
      4096;
  const DatabaseCopy copy =
      engine_.CompactDatabase(db_, CreateTempFile(dir_.path(), "wz", ".tmp"), "");
  // The copy's last few megabytes stay in its page cache until it commits.
  ExpectRisingTo(sink_.Shares(), in_use, 0.4);

  sink_.reports.clear();
  const int64_t old_size = testing::FileSize(db_);
  const int64_t new_size = testing::FileSize(copy.path);
  engine_.ReplaceDatabase(copy);
  // The pages of the original that the copy overwrites are saved first, then the copy written.
  ExpectRisingTo(sink_.Shares(), std::min(old_size, new_size) + new_size, 0.99);
}

TEST_F(SqliteProgressTest, ACheckThatCannotTellHowFarItIsSaysThatItIsAtWork) {
  engine_.RepairDatabase(db_, "");
  EXPECT_FALSE(sink_.reports.empty());
  EXPECT_TRUE(sink_.Shares().empty());
}

// Makes `db` with every other row deleted: the pages stay in use, half empty.
void MakeHalfEmptyDatabase(const std::string& db) {
  testing::MakeDatabase(
      db,
      "PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<60000)"
      " INSERT INTO t SELECT i, randomblob(500) FROM n; DELETE FROM t WHERE id % 2 = 0;");
}

// Every other row deleted: the pages stay in use, half empty, and the copy is half their size. The
// reports come a few times a second, as in a job: each step's last one still says it is done.
TEST(StepProgressTest, EachStepsLastReportIsAllOfItWhateverTheEstimate) {
  testing::ScopedTempDir dir;
  const std::string db = dir / "half.db";
  const char* sql =
      "PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<60000)"
      " INSERT INTO t SELECT i, randomblob(500) FROM n; DELETE FROM t WHERE id % 2 = 0;";
  struct Case {
    const char* name;
    bool alongside_the_check;
  } cases[] = {{"compaction", false}, {"compaction alongside the check", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MakeDatabase(db, sql);
    SqliteEngine engine;
    RecordingSink sink;
    const ProgressScope scope(&sink);
    const std::string copy_path = CreateTempFile(dir.path(), "wz", ".tmp");
    if (c.alongside_the_check) {
      engine.BeginCompaction(db, copy_path, "");
      engine.RepairDatabase(db, "");
    }
    sink.reports.clear();
    const DatabaseCopy copy = engine.CompactDatabase(db, copy_path, "");
    ASSERT_FALSE(sink.Shares().empty());
    const auto [done, total] = sink.Shares().back();
    EXPECT_EQ(done, total);
    // The estimate was the pages in use: twice what the copy holds.
    EXPECT_GT(total, testing::FileSize(copy.path) * 3 / 2);

    SCOPED_TRACE("copy back");
    sink.reports.clear();
    engine.ReplaceDatabase(copy);
    ASSERT_FALSE(sink.Shares().empty());
    EXPECT_EQ(sink.Shares().back().first, sink.Shares().back().second);
    ::unlink(db.c_str());
    ::unlink(copy_path.c_str());
  }
}

// Its copy is half the size of its pages in use: measured by the copy's file alone, the bar would
// stop near 50 % and jump at the end.
TEST(StepProgressTest, ACopyOfHalfEmptyPagesRisesByThePagesItReads) {
  testing::ScopedTempDir dir;
  const std::string db = dir / "half.db";
  MakeHalfEmptyDatabase(db);
  SqliteEngine engine;
  RecordingSink sink;
  const ProgressScope scope(&sink, std::chrono::steady_clock::duration::zero());
  const DatabaseCopy copy =
      engine.CompactDatabase(db, CreateTempFile(dir.path(), "wz", ".tmp"), "");
  Reports shares = sink.Shares();
  ASSERT_GE(shares.size(), 3u);
  const int64_t total = shares.back().second;
  ASSERT_LT(testing::FileSize(copy.path), total * 2 / 3);
  shares.pop_back();  // the step's end, which says all of it in any case
  ExpectRisingTo(shares, total, 0.8);
}

// A read-ahead beyond its window follows how far the copy has read, also where no progress is
// shown (a job without a window).
TEST(StepProgressTest, ACopyTellsHowFarItHasReadWithoutAWindowToShowIt) {
  testing::ScopedTempDir dir;
  const std::string db = dir / "half.db";
  MakeHalfEmptyDatabase(db);
  DatabaseKey key;
  auto connection = OpenExisting(db, key);
  std::vector<uint64_t> reached;
  VacuumInto(*connection, CreateTempFile(dir.path(), "wz", ".tmp"),
             [&](uint64_t bytes) { reached.push_back(bytes); });
  ASSERT_GE(reached.size(), 3u);
  EXPECT_TRUE(std::is_sorted(reached.begin(), reached.end()));
  // Nearly every page of the file is read once, each after the ones before it were told.
  EXPECT_GE(reached.back(), static_cast<uint64_t>(testing::FileSize(db)) * 3 / 4);
  EXPECT_LE(reached.back(), static_cast<uint64_t>(testing::FileSize(db)));
}

}  // namespace
}  // namespace tavrel
