#include "engine/repair/first_look.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/errors.h"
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
      {"not empty, with a WAL", "content", "frames", 0},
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
