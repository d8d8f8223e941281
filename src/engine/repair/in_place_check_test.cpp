#include "engine/repair/in_place_check.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::IntegrityCheck;
using testing::kBulkySql;
using testing::MakeDatabase;
using testing::ReadFile;
using testing::Sqlite;

// The index's definition says ascending while its tree holds the keys descending: REINDEX mends it.
const char* const kMisorderedIndex =
    "CREATE INDEX t_desc ON t(v DESC); PRAGMA writable_schema=ON;"
    "UPDATE sqlite_schema SET sql='CREATE INDEX t_desc ON t(v ASC)' WHERE name='t_desc';";

TEST(InPlaceCheckTest, SoundOrMendedByReindexOrLeftForTheRebuild) {
  struct Case {
    const char* name;
    const char* sql;
    bool scramble_leaf;
    bool sound;
    bool unchanged;  // the file byte for byte
    int stops;       // of the compaction alongside
  } cases[] = {
      {"clean", "", false, true, true, 0},
      {"a misordered index", kMisorderedIndex, false, true, false, 1},
      // The check cannot finish, and SQLite then refuses writes until the transaction ends: the
      // caller stops the compaction before the rebuild.
      {"a damaged table leaf", "", true, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string db = dir / "app.db";
    MakeDatabase(db, std::string(kBulkySql) + c.sql);
    if (c.scramble_leaf) {
      const auto leaves = testing::TreePages(db, "t", "leaf");
      testing::ScramblePage(db, leaves[leaves.size() / 2]);
    }
    const std::string rows = c.scramble_leaf ? "" : Sqlite(db, "SELECT * FROM t NOT INDEXED;");
    const std::string before = ReadFile(db);
    DatabaseKey key = KeyFor(db, "");
    Prefetch prefetch(db, AvailableMemory());
    KeptOriginal original;
    int stops = 0;
    EXPECT_EQ(CheckInPlace(db, key, -1, prefetch, original, [&] { ++stops; }), c.sound);
    // A compaction alongside saw a database of no use once anything is to be mended.
    EXPECT_EQ(stops, c.stops);
    EXPECT_EQ(ReadFile(db) == before, c.unchanged);
    if (c.sound) {
      EXPECT_EQ(IntegrityCheck(db), "ok\n");
      EXPECT_EQ(Sqlite(db, "SELECT * FROM t NOT INDEXED;"), rows);
    }
    // A rollback-mode database is mended under its journal: nothing to keep.
    EXPECT_EQ(original.Release(), "");
  }
}

}  // namespace
}  // namespace tavrel
