#include "engine/sqlite/held_vfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "engine/sqlite/sqlite.h"
#include "engine/sqlite_engine.h"
#include "files/held_file.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::ErrorTextOf;
using testing::MakeDatabase;
using testing::ReadFile;
using testing::ScopedTempDir;
using testing::WriteFile;

constexpr char kChanged[] = "3005 database changed meanwhile (another file at its path), unchanged";

// How another file takes the database's path.
enum class Swap { kRename, kLink };

void PutAt(const std::string& other, const std::string& db, Swap swap) {
  if (swap == Swap::kRename) {
    ASSERT_EQ(::rename(other.c_str(), db.c_str()), 0);
  } else {
    ASSERT_EQ(::unlink(db.c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), db.c_str()), 0);
  }
}

class HeldVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDatabase(db_,
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                 "INSERT INTO t VALUES (1, 'the held one');");
    MakeDatabase(other_,
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                 "INSERT INTO t VALUES (1, 'another');");
    // The held file, under a second name that the swaps leave in place.
    ASSERT_EQ(::link(db_.c_str(), kept_.c_str()), 0);
  }

  ScopedTempDir dir_;
  const std::string db_ = dir_ / "app.db";
  const std::string other_ = dir_ / "other.db";
  const std::string kept_ = dir_ / "held.db";
};

// SQLite's own opens of a held database, through whatever VFS the engine's connections get, open
// only the held file: another one at its path, renamed there or reached through a link, is refused.
TEST_F(HeldVfsTest, SqliteOpensOnlyTheHeldFile) {
  for (Swap swap : {Swap::kRename, Swap::kLink}) {
    SCOPED_TRACE(swap == Swap::kRename ? "renamed over it" : "a link put in its place");
    ::unlink(db_.c_str());
    ASSERT_EQ(::link(kept_.c_str(), db_.c_str()), 0);
    const std::string other = dir_ / "other-copy.db";
    WriteFile(other, ReadFile(other_));
    const std::string before = ReadFile(other);
    HeldFile held(db_);
    HeldFile::Work work(held);
    sqlite::Connection first(db_, SQLITE_OPEN_READWRITE);
    EXPECT_EQ(first.QueryText("SELECT v FROM t"), "the held one");
    PutAt(other, db_, swap);
    EXPECT_EQ(ErrorTextOf([&] {
                sqlite::Connection second(db_, SQLITE_OPEN_READWRITE);
                second.Exec("INSERT INTO t VALUES (2, 'written')");
              }),
              kChanged);
    EXPECT_EQ(ReadFile(swap == Swap::kRename ? db_ : other), before);
  }
}

// A path that names another database between two steps of a job ends the job with the message;
// neither file changes.
TEST_F(HeldVfsTest, AnotherDatabaseAtThePathBetweenStepsEndsTheJob) {
  enum class Between { kRepairAndCompaction, kCompactionAndReplace };
  struct Case {
    const char* name;
    bool wal;
    Between between;
    Swap swap;
  } cases[] = {
      {"renamed over it after the repair", false, Between::kRepairAndCompaction, Swap::kRename},
      {"a link after the repair", false, Between::kRepairAndCompaction, Swap::kLink},
      {"renamed over it after the compaction", false, Between::kCompactionAndReplace,
       Swap::kRename},
      {"a link after the compaction", false, Between::kCompactionAndReplace, Swap::kLink},
      {"WAL, renamed over it after the compaction", true, Between::kCompactionAndReplace,
       Swap::kRename},
      {"WAL, a link after the repair", true, Between::kRepairAndCompaction, Swap::kLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : {db_, kept_, other_}) ::unlink(path.c_str());
    const std::string setup =
        std::string(c.wal ? "PRAGMA journal_mode=WAL;" : "") + "CREATE TABLE m(v TEXT);";
    MakeDatabase(db_, setup + "INSERT INTO m VALUES ('the held one');" + testing::kBulkySql);
    MakeDatabase(other_, setup + "INSERT INTO m VALUES ('another');" + testing::kBulkySql);
    ASSERT_EQ(::link(db_.c_str(), kept_.c_str()), 0);
    const std::string held_before = ReadFile(kept_);
    const std::string other_before = ReadFile(other_);
    const std::string copy = dir_ / "copy.tmp";
    WriteFile(copy, "");
    SqliteEngine engine;
    std::string error;
    if (c.between == Between::kRepairAndCompaction) {
      EXPECT_EQ(ErrorTextOf([&] { engine.RepairDatabase(db_, ""); }), "");
      PutAt(other_, db_, c.swap);
      error = ErrorTextOf([&] { engine.CompactDatabase(db_, copy, ""); });
    } else {
      DatabaseCopy made;
      EXPECT_EQ(ErrorTextOf([&] { made = engine.CompactDatabase(db_, copy, ""); }), "");
      PutAt(other_, db_, c.swap);
      error = ErrorTextOf([&] { engine.ReplaceDatabase(made); });
    }
    EXPECT_EQ(error, kChanged);
    EXPECT_EQ(ReadFile(kept_), held_before);
    EXPECT_EQ(ReadFile(db_), other_before);
  }
}

// A journal or WAL beside the database that is a link, or belongs to a third user, is never opened:
// the job ends naming it, and it and the database stay as they were.
TEST_F(HeldVfsTest, ALinkedOrForeignJournalOrWalEndsTheJob) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the third user's file is made with chown";
  constexpr uid_t kThirdUid = 65534;
  struct Case {
    const char* name;
    bool wal;
    const char* suffix;
    bool link;
    const char* refusal;
  } cases[] = {
      {"a -journal that links to a file", false, "-journal", true,
       "70 a link beside the database, not followed: "},
      {"a third user's -journal", false, "-journal", false,
       "70 not the caller's nor the database owner's, not opened: "},
      {"a -wal that links to a file", true, "-wal", true,
       "70 a link beside the database, not followed: "},
      {"a third user's -wal", true, "-wal", false,
       "70 not the caller's nor the database owner's, not opened: "},
      // Opened by SQLite's shared-memory code, which no VFS method stands for.
      {"a third user's -shm", true, "-shm", false,
       "70 not the caller's nor the database owner's, not opened: "},
      {"a -shm that links to a file", true, "-shm", true,
       "70 a link beside the database, not followed: "},
  };
  const std::string target = dir_ / "target";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-journal", "-shm"}) ::unlink((db_ + suffix).c_str());
    ::unlink(target.c_str());
    MakeDatabase(db_, std::string(c.wal ? "PRAGMA journal_mode=WAL;" : "") +
                          "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                          "INSERT INTO t VALUES (1, 'root''s');");
    const std::string side = db_ + c.suffix;
    // Bytes SQLite would read as a journal or WAL to play back, were it to open them.
    const std::string planted = std::string(4096, 'x');
    if (c.link) {
      WriteFile(target, planted);
      ASSERT_EQ(::symlink(target.c_str(), side.c_str()), 0);
    } else {
      WriteFile(side, planted);
      ASSERT_EQ(::chown(side.c_str(), kThirdUid, static_cast<gid_t>(-1)), 0);
    }
    const std::string db_before = ReadFile(db_);
    SqliteEngine engine;
    EXPECT_EQ(ErrorTextOf([&] { engine.RepairDatabase(db_, ""); }), c.refusal + side);
    EXPECT_EQ(ReadFile(c.link ? target : side), planted);
    EXPECT_EQ(ReadFile(db_), db_before);
  }
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// A database whose journal is in memory: its transactions still roll back whole, and no file but
// the database is made, read, rolled back or removed in its folder, also where someone put a hot
// journal at the journal's name.
TEST(JournalInMemoryTest, TransactionsRollBackAndNoFileButTheDatabaseIsTouched) {
  struct Case {
    const char* name;
    bool planted;  // a hot journal of another database lies at the journal's name
  } cases[] = {{"nothing at the journal's name", false}, {"a planted hot journal", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string db = dir / "copy.tmp";
    WriteFile(db, "");
    std::string planted;
    if (c.planted) {
      // A hot journal made by SQLite itself for a database of the same name elsewhere.
      ScopedTempDir other;
      MakeDatabase(other / "copy.tmp", "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);");
      testing::HeldSqlite writer(
          other / "copy.tmp",
          "PRAGMA cache_size=1; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION "
          "ALL SELECT i+1 FROM n WHERE i<50) INSERT INTO t SELECT i, "
          "randomblob(5000) FROM n;");
      planted = ReadFile(other / "copy.tmp-journal");
      writer.Kill();
      ASSERT_FALSE(planted.empty());
      WriteFile(db + "-journal", planted);
    }
    sqlite::JournalInMemory(db);
    std::string sum;
    {
      sqlite::Connection conn(db, SQLITE_OPEN_READWRITE);
      conn.Exec("PRAGMA cache_size=1; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);");
      conn.Exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200)"
          " INSERT INTO t SELECT i, randomblob(3000) FROM n;");
      sum = conn.QueryText("SELECT sum(length(v) + id) FROM t;");
      // Spilled to the file many times over, through a one-page cache: the journal is read back.
      conn.Exec("BEGIN; UPDATE t SET v = randomblob(4000); DELETE FROM t WHERE id % 3 = 0;");
      conn.Exec("ROLLBACK;");
      EXPECT_EQ(conn.QueryText("SELECT sum(length(v) + id) FROM t;"), sum);
    }
    // Read back by a connection of its own, as the copy is: nothing is rolled back into it.
    sqlite::Connection again(db, SQLITE_OPEN_READONLY);
    EXPECT_EQ(again.QueryText("SELECT sum(length(v) + id) FROM t;"), sum);
    EXPECT_EQ(again.QueryText("PRAGMA integrity_check;"), "ok");
    std::vector<std::string> expected = {db};
    if (c.planted) expected.push_back(db + "-journal");
    std::vector<std::string> files = testing::FilesIn(dir.path());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, expected);
    if (c.planted) {
      EXPECT_TRUE(ReadFile(db + "-journal") == planted);
    }
  }
}

// A copy made with room ahead of its writes is, byte for byte, the copy made without, and SQLite
// never sees the room: the file is as long as it made it, while it writes and once it is done.
TEST(RoomAheadOfTest, ACopyMadeWithRoomAheadIsTheCopyMadeWithout) {
  ScopedTempDir dir;
  const std::string db = dir / "app.db";
  // Tens of megabytes, in two trees, a fifth of the rows deleted: many steps of room, and pages
  // that VACUUM INTO writes out of order.
  MakeDatabase(db,
               "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB, w TEXT); CREATE INDEX t_w ON t(w);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<30000)"
               " INSERT INTO t SELECT i, randomblob(900), hex(randomblob(8)) FROM n;"
               "DELETE FROM t WHERE id % 5 = 0;");
  const std::string ahead = dir / "ahead.tmp";
  const std::string plain = dir / "plain.tmp";
  WriteFile(ahead, "");
  sqlite::Connection conn(db, SQLITE_OPEN_READWRITE);
  const int64_t limit = conn.QueryInt("PRAGMA page_count") * conn.QueryInt("PRAGMA page_size");
  sqlite::RoomAheadOf(ahead, limit);
  struct Seen {
    std::string path;
    int64_t stored = 0;  // the longest the file was, as stored
    bool longer_than_told = false;
  } seen{ahead};
  sqlite3_progress_handler(
      conn.get(), 1000,
      [](void* arg) {
        auto* s = static_cast<Seen*>(arg);
        struct stat st {};
        if (::stat(s->path.c_str(), &st) == 0) {
          s->stored = std::max<int64_t>(s->stored, st.st_size);
          s->longer_than_told |= st.st_size > sqlite::WrittenLength(s->path);
        }
        return 0;
      },
      &seen);
  conn.Exec("VACUUM INTO '" + ahead + "'");
  sqlite3_progress_handler(conn.get(), 0, nullptr, nullptr);
  conn.Exec("VACUUM INTO '" + plain + "'");
  EXPECT_TRUE(ReadFile(ahead) == ReadFile(plain));
  EXPECT_EQ(sqlite::WrittenLength(ahead), testing::FileSize(plain));
  // The room was really made: the file was longer than SQLite knew, and no longer than the limit.
  EXPECT_TRUE(seen.longer_than_told);
  EXPECT_LE(seen.stored, limit);
  // Read back, the finished copy is a database like any other.
  sqlite::Connection again(ahead, SQLITE_OPEN_READONLY);
  EXPECT_EQ(again.QueryText("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(again.QueryInt("SELECT count(*) FROM t"), 24000);
}

}  // namespace
}  // namespace tavrel
