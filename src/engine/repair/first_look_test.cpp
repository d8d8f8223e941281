#include "engine/repair/first_look.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/sqlite/sqlite.h"
#include "engine/sqlite_engine.h"
#include "platform/errors.h"
#include "platform/temp.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::ErrorOf;
using testing::FileSize;
using testing::WriteFile;

TEST(FirstLookTest, AnEmptyFileWhoseWalHoldsBytesIsRefused) {
  struct Case {
    const char* name;
    const char* file;
    const char* wal;  // nullptr for none
    int error;
  } cases[] = {
      {"empty, with a WAL", "", "frames", 3011},
      {"empty, an empty WAL", "", "", 0},
      {"empty, no WAL", "", nullptr, 0},
      {"shorter than the smallest page, with a WAL", "content", "frames", 3011},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string db = dir / "app.db";
    WriteFile(db, c.file);
    if (c.wal) WriteFile(db + "-wal", c.wal);
    EXPECT_EQ(ErrorOf([&] { RefuseEmptyFileWithWal(db); }), c.error);
  }
  EXPECT_EQ(ErrorOf([] { RefuseEmptyFileWithWal("/nonexistent/app.db"); }), 0);
}

// A real WAL database whose committed rows are all in its WAL, the file itself cut short of its
// first page: refused by every job, the WAL kept byte for byte; cut to a whole page, it is read.
TEST(FirstLookTest, AFileCutShortOfAPageBesideItsWalIsRefusedAndTheWalKept) {
  struct Case {
    const char* name;
    long long size;  // what the file is cut to
    int error;
  } cases[] = {
      {"cut to nothing", 0, 3011},
      {"cut to its header", 100, 3011},
      {"cut a byte short of its first page", 4095, 3011},
  };
  for (const auto& c : cases) {
    for (const bool compact : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (compact ? ", compaction" : ", repair"));
      testing::ScopedTempDir dir;
      const std::string db = dir / "app.db";
      testing::MakeDatabase(db,
                            "PRAGMA page_size=4096; PRAGMA journal_mode=WAL;"
                            "CREATE TABLE t(x);");
      {
        // Rows committed into the WAL and never checkpointed: what a killed writer leaves.
        sqlite::Connection writer(db, SQLITE_OPEN_READWRITE);
        sqlite3_db_config(writer.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        writer.Exec(
            "PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES (randomblob(3000));"
            "INSERT INTO t VALUES (randomblob(3000));");
      }
      ASSERT_EQ(::truncate(db.c_str(), c.size), 0);
      const std::string wal = testing::ReadFile(db + "-wal");
      ASSERT_GT(wal.size(), 4096u);
      SqliteEngine engine;
      EXPECT_EQ(ErrorOf([&] {
                  if (compact) {
                    engine.CompactDatabase(db, CreateTempFile(dir.path(), "wz", ".tmp"), "");
                  } else {
                    engine.RepairDatabase(db, "");
                  }
                }),
                c.error);
      EXPECT_TRUE(testing::ReadFile(db + "-wal") == wal) << "the WAL changed";
      EXPECT_EQ(FileSize(db), c.size);
    }
  }
}

TEST(FirstLookTest, ATornPageIsWhereTheLastWholePageEnds) {
  testing::ScopedTempDir dir;
  const std::string db = dir / "app.db";
  testing::MakeDatabase(db, std::string("PRAGMA page_size=4096;") + testing::kBulkySql);
  const long long size = FileSize(db);
  ASSERT_EQ(size % 4096, 0);
  EXPECT_EQ(TornPageStart(db), -1);
  ASSERT_EQ(::truncate(db.c_str(), size - 1000), 0);
  EXPECT_EQ(TornPageStart(db), size - 4096);
  // A first page that is not a database's: the WAL's header names the page size instead.
  testing::PatchFile(db, 0, std::string(100, '\xee'));
  EXPECT_EQ(TornPageStart(db), -1);
  std::string wal_header(32, '\0');
  wal_header.replace(8, 4, testing::BigEndian(4096, 4));
  WriteFile(db + "-wal", wal_header);
  EXPECT_EQ(TornPageStart(db), size - 4096);
  EXPECT_EQ(TornPageStart(dir / "missing.db"), -1);
}

}  // namespace
}  // namespace tavrel
