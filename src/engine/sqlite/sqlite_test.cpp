#include "engine/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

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

// An unknown collation is said by name, through each way a statement fails; other errors of the
// same code keep SQLite's own text.
TEST(SqliteRaiseTest, AnUnknownCollationIsSaidByNameStillAs3001) {
  testing::ScopedTempDir dir;
  sqlite::Connection db(dir / "c.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  const auto backwards = [](void*, int, const void*, int, const void*) { return 0; };
  ASSERT_EQ(sqlite3_create_collation(db.get(), "rev", SQLITE_UTF8, nullptr, +backwards), SQLITE_OK);
  db.Exec(
      "CREATE TABLE t(x TEXT COLLATE rev); CREATE INDEX t_x ON t(x); INSERT INTO t VALUES ('a')");
  // Gone, as for any connection but the application's own.
  ASSERT_EQ(sqlite3_create_collation(db.get(), "rev", SQLITE_UTF8, nullptr, nullptr), SQLITE_OK);
  const std::string needs =
      "needs the collation rev of the application that made it; left as it was";
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string text;
  } cases[] = {
      {"prepared", [&] { sqlite::Statement s(db, "SELECT 'a' < 'b' COLLATE rev"); }, needs},
      {"stepped",
       [&] {
         sqlite::Statement s(db, "PRAGMA integrity_check");
         while (s.Step()) {
         }
       },
       needs},
      {"run", [&] { db.Exec("REINDEX"); }, needs},
      {"another error", [&] { db.Exec("SELECT * FROM nowhere"); }, "SQL logic error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "nothing raised";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.number(), 3001);
      EXPECT_EQ(std::string(e.what()), c.text);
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
    db.Exec("PRAGMA page_size = 4096; CREATE TABLE IF NOT EXISTS t(a)");
    const std::string sql = c.sql;
    const auto last = sql.rfind(';');
    if (last != std::string::npos) db.Exec(sql.substr(0, last));
    EXPECT_EQ(db.QueryText(last == std::string::npos ? sql : sql.substr(last + 1)), c.result);
    db.Close();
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
  std::filesystem::current_path(dir.path());
  {
    // As a URI this would be a read-only open of another file.
    sqlite::Connection db("file:named.db?mode=ro", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.Exec("CREATE TABLE t(a)");
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(testing::PathExists(dir / "file:named.db?mode=ro"));
  EXPECT_FALSE(testing::PathExists(dir / "named.db"));
}

TEST(SqliteLibraryTest, WritesAndReadsAnEncryptedDatabase) {
  testing::ScopedTempDir dir;
  const std::string path = dir / "secret.db";
  {
    sqlite::Connection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.Exec("PRAGMA key = 'k3y'; CREATE TABLE t(a); INSERT INTO t VALUES ('hidden words')");
  }
  const std::string bytes = testing::ReadFile(path);
  EXPECT_NE(bytes.rfind("SQLite format 3", 0), 0u);
  EXPECT_EQ(bytes.find("hidden words"), std::string::npos);
  {
    sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
    db.Exec("PRAGMA key = 'k3y'");
    EXPECT_EQ(db.QueryText("SELECT a FROM t"), "hidden words");
  }
  sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
  try {
    db.QueryInt("SELECT count(*) FROM t");
    ADD_FAILURE() << "read without its key";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), 3026);
  }
}
#endif

// The check must see pages that no b-tree reaches also where the schema holds an object without a
// b-tree of its own: SQLite's integrity check then leaves out its page accounting, and rows cut
// off their tree would be dropped by a compaction that trusted it.
TEST(SqliteChecksCleanTest, EveryPageIsUsedByATreeOrTheFreeList) {
  // A page with no cells: what a table's root becomes when it is cut off from its leaves.
  const std::string empty_leaf = std::string("\x0d\0\0\0\0\x10\0\0", 8) + std::string(4088, '\0');
  struct Case {
    const char* name;
    std::string sql;  // ends with the object without a b-tree: made last, it comes first
    std::function<void(const std::string& db)> damage;
    bool clean;
  };
  // No index: an index would tell of its table's lost rows by itself.
  const std::string rows =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)"
      " INSERT INTO t SELECT i, printf('%0200d', i) FROM n;";
  const std::string view = "CREATE VIEW t_all AS SELECT * FROM t;";
  const std::string bulky_and_view = testing::kBulkySql + view;
  const auto cut_root_off = [&](const std::string& db) {
    testing::PatchFile(db, (testing::TreePages(db, "t", "internal")[0] - 1) * 4096LL, empty_leaf);
  };
  const std::vector<Case> cases = {
      {"healthy, with free pages", bulky_and_view, [](auto&) {}, true},
      // The page check reads pages as bytes: a UTF-16 database converts text, not blobs.
      {"healthy, UTF-16le", "PRAGMA encoding='UTF-16le';" + bulky_and_view, [](auto&) {}, true},
      {"healthy, UTF-16be", "PRAGMA encoding='UTF-16be';" + bulky_and_view, [](auto&) {}, true},
      // Pointer-map pages belong to the file itself, not to a tree or the free list.
      {"healthy, auto_vacuum FULL", "PRAGMA auto_vacuum=FULL;" + rows + view, [](auto&) {}, true},
      {"healthy, auto_vacuum INCREMENTAL, with free pages",
       "PRAGMA auto_vacuum=INCREMENTAL;" + bulky_and_view, [](auto&) {}, true},
      {"a view, the table's root cut off from its leaves", rows + view, cut_root_off, false},
      {"auto_vacuum FULL and a view, the table's root cut off from its leaves",
       "PRAGMA auto_vacuum=FULL;" + rows + view, cut_root_off, false},
      {"UTF-16le and a view, the table's root cut off from its leaves",
       "PRAGMA encoding='UTF-16le';" + rows + view, cut_root_off, false},
      {"a virtual table, the table's root cut off from its leaves",
       rows + "CREATE VIRTUAL TABLE words USING fts5(w);"
              "CREATE VIRTUAL TABLE vocabulary USING fts5vocab(words, 'row');",
       cut_root_off, false},
      {"a free list shorter than the header says", bulky_and_view,
       [](const std::string& db) {
         const int free_pages = std::stoi(testing::Sqlite(db, "PRAGMA freelist_count;"));
         testing::PatchFile(db, 36, testing::BigEndian(free_pages + 1, 4));
       },
       false},
      {"a free page that a tree uses too", bulky_and_view,
       [](const std::string& db) {
         const std::string header = testing::ReadFile(db).substr(32, 4);
         const uint32_t trunk = (uint32_t{static_cast<uint8_t>(header[0])} << 24) |
                                (uint32_t{static_cast<uint8_t>(header[1])} << 16) |
                                (uint32_t{static_cast<uint8_t>(header[2])} << 8) |
                                uint32_t{static_cast<uint8_t>(header[3])};
         ASSERT_NE(trunk, 0u);
         // One more page on the trunk, and in the header's count: a leaf of the table.
         const int free_pages = std::stoi(testing::Sqlite(db, "PRAGMA freelist_count;"));
         const std::string trunk_page = testing::ReadFile(db).substr((trunk - 1) * 4096LL, 8);
         const uint32_t leaves = static_cast<uint8_t>(trunk_page[7]);
         const int leaf = testing::TreePages(db, "t", "leaf")[0];
         testing::PatchFile(db, (trunk - 1) * 4096LL + 4, testing::BigEndian(leaves + 1, 4));
         testing::PatchFile(db, (trunk - 1) * 4096LL + 8 + 4 * leaves, testing::BigEndian(leaf, 4));
         testing::PatchFile(db, 36, testing::BigEndian(free_pages + 1, 4));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string path = dir / "t.db";
    testing::MakeDatabase(path, c.sql);
    c.damage(path);
    sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
    EXPECT_EQ(sqlite::ChecksClean(db), c.clean);
  }
}

TEST(SqliteStatementTest, BindsEveryKindOfValueAndRefusesATail) {
  testing::ScopedTempDir dir;
  sqlite::Connection db(dir / "binds.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite::Statement s(db, "SELECT typeof(?1), quote(?1)");
  struct Case {
    const char* name;
    std::function<void()> bind;
    const char* type;
    const char* quoted;
  } cases[] = {
      {"a double", [&] { s.Bind(1, 2.5); }, "real", "2.5"},
      {"UTF-16 text", [&] { s.BindText(1, std::string("h\0i\0", 4), SQLITE_UTF16LE); }, "text",
       "'hi'"},
      {"a blob", [&] { s.BindBlob(1, std::string("\x01\x02", 2)); }, "blob", "X'0102'"},
      {"NULL", [&] { s.BindNull(1); }, "null", "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.Reset();
    c.bind();
    ASSERT_TRUE(s.Step());
    EXPECT_EQ(s.Text(0), c.type);
    EXPECT_EQ(s.Text(1), c.quoted);
  }
  s.Reset();
  try {
    s.Bind(2, int64_t{1});
    ADD_FAILURE() << "a parameter that is not there was bound";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), kErrEngineBase + SQLITE_RANGE);
  }
  // A text that must be one statement.
  EXPECT_NO_THROW(sqlite::Statement(db, "CREATE TABLE t(a)", true));
  try {
    sqlite::Statement(db, "CREATE TABLE t(a); DROP TABLE x", true);
    ADD_FAILURE() << "a second statement went unnoticed";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), kErrEngineBase + SQLITE_CORRUPT);
  }
}

}  // namespace
}  // namespace tavrel
