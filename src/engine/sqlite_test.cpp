/*
 * These tests drive the SQLite wrapper against real files in temporary folders, to pin down how
 * failures become numbered errors and what the linked library can do. Result codes are tried
 * directly through Raise, then through a connection to a plain text file. A table of SQL snippets
 * then probes library features, with a new database for each one that runs. The checks on file
 * names and encryption are built only without TAVREL_SYSTEM_SQLITE.
 */
#include "engine/sqlite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/errors.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

// An extended SQLite code keeps its primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, or
// 11 + 256, and has to come out as 3011 with the text for 11.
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
    // SQLite may put off reading the header until a statement needs it, so opening alone need not
    // fail; this query forces the read.
    db.QueryInt("PRAGMA schema_version");
    ADD_FAILURE() << "nothing raised";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), 3026);
    EXPECT_STREQ(e.what(), "file is not a database");
  }
}

// What the engine and the issues built on it need from the SQLite library it is linked with. The
// bundled library has it all; a packager's system library need not have what is marked so.
TEST(SqliteLibraryTest, HasWhatTheEngineNeeds) {
#ifdef TAVREL_SYSTEM_SQLITE
  const bool bundled = false;
#else
  const bool bundled = true;
#endif
  struct Case {
    const char* name;
    // Statements separated by semicolons, of which the last is the query compared with `result`;
    // it must not contain or be followed by a semicolon.
    const char* sql;
    const char* result;
    bool bundled_only;
  } cases[] = {
      {"raw pages", "SELECT length(data) FROM sqlite_dbpage WHERE pgno = 1", "4096", true},
      {"page statistics", "SELECT count(*) > 0 FROM dbstat", "1", false},
      {"full-text search 3",
       "CREATE VIRTUAL TABLE f3 USING fts3(x); INSERT INTO f3 VALUES ('old page');"
       "SELECT count(*) FROM f3 WHERE f3 MATCH 'page'",
       "1", false},
      {"full-text search 4",
       "CREATE VIRTUAL TABLE f4 USING fts4(x); INSERT INTO f4 VALUES ('old page');"
       "SELECT count(*) FROM f4 WHERE f4 MATCH 'old'",
       "1", false},
      {"full-text search 5",
       "CREATE VIRTUAL TABLE f5 USING fts5(x); INSERT INTO f5 VALUES ('old page');"
       "SELECT count(*) FROM f5 WHERE f5 MATCH 'page'",
       "1", false},
      {"R*Tree",
       "CREATE VIRTUAL TABLE r USING rtree(id, x0, x1); INSERT INTO r VALUES (1, 0, 5);"
       "SELECT id FROM r WHERE x0 <= 3 AND x1 >= 3",
       "1", false},
      {"JSON", "SELECT json_extract('{\"a\": [1, 7]}', '$.a[1]')", "7", false},
      // Old schemas still load: a double-quoted word that names no column is a string.
      {"double-quoted strings in a schema",
       "CREATE TABLE old(a TEXT DEFAULT \"none\");"
       "CREATE INDEX old_a ON old(a) WHERE a <> \"gone\"; INSERT INTO old DEFAULT VALUES;"
       "SELECT a FROM old",
       "none", false},
  };
  testing::ScopedTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bundled_only && !bundled) continue;
    sqlite::Connection db(dir / "features.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The page size only takes hold before the first page is written, so it precedes the table.
    // Creating the table then gives page 1 real content, which the raw page case measures as 4096
    // bytes.
    db.Exec("PRAGMA page_size = 4096; CREATE TABLE IF NOT EXISTS t(a)");
    const std::string sql = c.sql;
    const auto last = sql.rfind(';');
    // Splits at the last semicolon: the setup before it is executed, the rest is queried. The JSON
    // case has none, so its whole text is the query.
    if (last != std::string::npos) db.Exec(sql.substr(0, last));
    EXPECT_EQ(db.QueryText(last == std::string::npos ? sql : sql.substr(last + 1)), c.result);
    db.Close();
    // The next case then starts from an empty file and can set its page size again.
    std::filesystem::remove(dir / "features.db");
  }
  // The job's steps run off the GUI thread.
  EXPECT_EQ(sqlite3_threadsafe(), 1);
  // The header and the library linked are the same SQLite.
  EXPECT_STREQ(sqlite3_libversion(), SQLITE_VERSION);
}

#ifndef TAVREL_SYSTEM_SQLITE
TEST(SqliteLibraryTest, ReadsNoFileNameAsAUri) {
  testing::ScopedTempDir dir;
  const auto cwd = std::filesystem::current_path();
  // SQLite takes a name for a URI only if it begins with "file:", so the test needs a relative
  // name; a folder in front would hide the difference.
  std::filesystem::current_path(dir.path());
  {
    // As a URI this would be a read-only open of another file.
    sqlite::Connection db("file:named.db?mode=ro", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.Exec("CREATE TABLE t(a)");
  }
  // The working directory belongs to the whole process, so later tests would inherit the change.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(testing::PathExists(dir / "file:named.db?mode=ro"));
  EXPECT_FALSE(testing::PathExists(dir / "named.db"));
}

TEST(SqliteLibraryTest, WritesAndReadsAnEncryptedDatabase) {
  testing::ScopedTempDir dir;
  const std::string path = dir / "secret.db";
  {
    sqlite::Connection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The key has to be set before the first page is read or written, hence its place ahead of the
    // table.
    db.Exec("PRAGMA key = 'k3y'; CREATE TABLE t(a); INSERT INTO t VALUES ('hidden words')");
  }
  const std::string bytes = testing::ReadFile(path);
  // rfind from position 0 gives 0 only when the file starts with the text, so this says that the
  // plain SQLite header is absent.
  EXPECT_NE(bytes.rfind("SQLite format 3", 0), 0u);
  EXPECT_EQ(bytes.find("hidden words"), std::string::npos);
  {
    sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
    db.Exec("PRAGMA key = 'k3y'");
    EXPECT_EQ(db.QueryText("SELECT a FROM t"), "hidden words");
  }
  sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
  try {
    // Without the key the encrypted header is unreadable, so the error is the same 3026 as for a
    // file that is no database.
    db.QueryInt("SELECT count(*) FROM t");
    ADD_FAILURE() << "read without its key";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), 3026);
  }
}
#endif

}  // namespace
}  // namespace tavrel
