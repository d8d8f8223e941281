#include "engine/sqlite.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

TEST(SqliteRaiseTest, NumbersThePrimaryCodeAndCarriesSqlitesOwnText) {
  struct Case {
    const char* name;
    int rc;
    int number;
    const char* text;
  } cases[] = {
      {"busy", SQLITE_BUSY, 3005, "database is locked"},
      {"extended code", SQLITE_CORRUPT_VTAB, 3011, "database disk image is malformed"},
      {"not a database", SQLITE_NOTADB, 3026, "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      sqlite::Raise(c.rc);
      ADD_FAILURE() << "nothing raised";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.number(), c.number);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(SqliteConnectionTest, AFileThatIsNotADatabaseFailsWithSqlitesText) {
  testing::ScopedTempDir dir;
  testing::WriteFile(dir / "notes.db", "notes, not a database\n" + std::string(600, '.'));
  try {
    sqlite::Connection db(dir / "notes.db", SQLITE_OPEN_READWRITE);
    db.QueryInt("PRAGMA schema_version");
    ADD_FAILURE() << "nothing raised";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), 3026);
    EXPECT_STREQ(e.what(), "file is not a database");
  }
}

}  // namespace
}  // namespace tavrel
