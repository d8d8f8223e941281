// One table copied from a damaged file by SQL alone, as when its pages cannot be read one by one.
#include "engine/rebuild/table_copier.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <sstream>
#include <string>

#include "engine/rebuild/schema.h"
#include "engine/sqlite/sqlite.h"
#include "files/file_helpers.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::MakeDatabase;
using testing::ReadFile;
using testing::Sqlite;

// Both tests build a small SQLite database in a temporary folder and check TableCopier against it.
// The first records the rows of a table, zeroes one leaf page, copies the table into a second
// database and compares the rows as sets of output lines. The second never copies: it hands Fits a
// record made by hand and checks the verdict. Holding lines in a set makes the comparison
// independent of row order, which a backward read would change, but it also merges equal lines, so
// sizes count distinct rows.
std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// A table keyed by its primary key is read in key order up to a damaged leaf and then from its
// last key backwards: only the rows of the leaf are left out, in whichever order its key runs.
TEST(TableCopierTest, AScanWithoutCensusGoesOnPastADamagedLeaf) {
  // Yields i from 1 to 4000: the row 3999 still adds one, while 4000 fails i<4000 and ends the
  // recursion. It goes after the CREATE TABLE and directly before the INSERT it belongs to.
  const std::string rows =
      "WITH RECURSIVE x(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM x WHERE i<4000) ";
  struct Case {
    const char* name;
    // In the third table i / 3 is integer division, so i = 1, 2, 3 give the keys (0, B1), (0, B2),
    // (1, B0), and no pair repeats. The INSERT names a, b and v because generated columns take no
    // values, yet SELECT * returns g and s, so the comparison covers them as well.
    std::string sql;  // makes table t
  } cases[] = {
      {"a rowid table", "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);" + rows +
                            "INSERT INTO t SELECT i, hex(randomblob(20)) FROM x;"},
      {"keyed by its primary key",
       "CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID;" + rows +
           "INSERT INTO t SELECT printf('key-%05d', i), hex(randomblob(20)) FROM x;"},
      {"keyed by two columns, one descending, with generated columns",
       "CREATE TABLE t(a INTEGER, g AS (a * 2), b TEXT COLLATE NOCASE, s AS (b || '!') STORED,"
       " v TEXT, PRIMARY KEY(a DESC, b)) WITHOUT ROWID;" +
           rows +
           "INSERT INTO t(a, b, v) SELECT i / 3, 'B' || (i % 3), hex(randomblob(20)) FROM x;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string src_path = dir / "src.db";
    const std::string dst_path = dir / "dst.db";
    MakeDatabase(src_path, "PRAGMA page_size=4096;" + c.sql);
    const auto before = Lines(Sqlite(src_path, "SELECT * FROM t;"));
    const auto leaves = testing::TreePages(src_path, "t", "leaf");
    // With more than ten leaves the middle one has intact neighbours on both sides, so both
    // reading directions have rows to bring back.
    ASSERT_GT(leaves.size(), 10u);
    const int page = leaves[leaves.size() / 2];
    // Read before the page is zeroed, because the cell count below must come from the intact leaf.
    const std::string bytes = ReadFile(src_path);
    // Page numbers start at 1, so page 5 begins at byte 16384. The ULL factor makes the product 64
    // bits wide.
    const size_t at = (page - 1) * 4096ULL;
    // Bytes 3 and 4 of a b-tree page hold its cell count, high byte first: 0x00 0x4B means 75. On
    // these leaves each cell is one row. Without the casts a byte above 0x7F could be
    // sign-extended and spoil the sum.
    const size_t cells =
        (static_cast<uint8_t>(bytes[at + 3]) << 8) | static_cast<uint8_t>(bytes[at + 4]);
    // Zero is no valid b-tree page type, so SQLite reports corruption when a scan reaches this
    // leaf instead of returning wrong rows.
    testing::PatchFile(src_path, static_cast<long long>(at), std::string(4096, '\0'));
    const std::string create = Sqlite(src_path, "SELECT sql FROM sqlite_schema WHERE name = 't';");

    {
      sqlite::Connection src(src_path, SQLITE_OPEN_READONLY);
      sqlite::Connection dst(dst_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      dst.Exec(create);
      dst.Exec("BEGIN");  // as the rebuild copies: one transaction, not one a row
      ScanBudget budget(src, static_cast<int64_t>(bytes.size() / 4096));
      sqlite::Statement entry_sql(src,
                                  "SELECT type, name, tbl_name, sql, rootpage FROM sqlite_schema "
                                  "WHERE name = 't'");
      ASSERT_TRUE(entry_sql.Step());
      const SchemaEntry entry{entry_sql.Text(0), entry_sql.Text(1), entry_sql.Text(2),
                              entry_sql.Text(3), entry_sql.Int(4)};
      // The two null pointers leave the copier with just the connections, the schema entry and the
      // budget.
      TableCopier copier(src, dst, entry, nullptr, nullptr, budget);
      copier.Copy();
      EXPECT_TRUE(copier.damaged());
      EXPECT_EQ(copier.key_conflicts(), 0);
      // Must come before the connection closes at the end of the block, or SQLite would roll the
      // copied rows back and the next query would find none.
      dst.Exec("COMMIT");
    }
    const auto after = Lines(Sqlite(dst_path, "SELECT * FROM t;"));
    for (const auto& row : after) EXPECT_TRUE(before.count(row)) << "invented row " << row;
    // An exact count: if the zeroed leaf held 75 of 4000 rows, 3925 must arrive. Fewer means that
    // a readable neighbour was skipped.
    EXPECT_EQ(after.size(), before.size() - cells);
  }
}

// A row read from the pages with fewer values than its table stores is one from before ALTER TABLE
// ADD COLUMN only where each missing column is one that ADD COLUMN takes, as SQLite itself decides;
// generated columns stored or not, the types of a STRICT table and the rowid alias decide too.
TEST(TableCopierTest, ARowFitsItsTableOnlyWhereSqliteCouldHaveWrittenIt) {
  // Stands in the place of the INTEGER PRIMARY KEY in most cases: SQLite stores NULL there and
  // keeps the value as the rowid.
  RawValue null;
  RawValue text;
  text.type = SQLITE_TEXT;
  text.bytes = "a";
  RawValue number;
  number.type = SQLITE_INTEGER;
  number.integer = 5;
  struct Case {
    const char* name;
    // The neighbours of t matter. A two-value row could be a short row of t or a full row of a
    // two-column rowid table, so it is refused. A WITHOUT ROWID neighbour keeps its rows on index
    // pages, where no row of t can stand, so the same values fit.
    std::string sql;  // makes table t, and others beside it
    // In the order of the stored record, not of the declaration: the key columns of a WITHOUT
    // ROWID table come first and VIRTUAL columns are absent. {null, text} for t(id, v, d)
    // therefore means that d is missing.
    std::vector<RawValue> values;
    bool fits;
  } cases[] = {
      {"all values",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, d INTEGER DEFAULT 7);",
       {null, text, number},
       true},
      {"a constant default missing",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, d INTEGER DEFAULT 7);",
       {null, text},
       true},
      {"two added columns missing",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, d, e REAL);",
       {null},
       true},
      {"more values than stored",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);",
       {null, text, text},
       false},
      {"a CURRENT_TIMESTAMP default missing",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, at DEFAULT CURRENT_TIMESTAMP);",
       {null, text},
       false},
      {"an expression default missing",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, e DEFAULT (1 + 1));",
       {null, text},
       false},
      {"NOT NULL without a default missing",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, n TEXT NOT NULL);",
       {null, text},
       false},
      {"NOT NULL with a default missing",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, n TEXT NOT NULL DEFAULT 'q');",
       {null, text},
       true},
      {"a UNIQUE column missing",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, u TEXT UNIQUE);",
       {null, text},
       false},
      {"a STORED generated column missing",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, g AS (v || 'x') STORED);",
       {null, text},
       false},
      {"a VIRTUAL generated column, never stored",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, g AS (v || 'x'));",
       {null, text},
       true},
      {"a VIRTUAL generated column stored as a value",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, g AS (v || 'x'));",
       {null, text, text},
       false},
      {"the rowid alias stored as a value",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);",
       {number, text},
       false},
      {"a number in a STRICT table's TEXT column",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, n INT) STRICT;",
       {null, number, number},
       false},
      {"text in a STRICT table's INT column",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, n INT) STRICT;",
       {null, text, text},
       false},
      {"a STRICT table's added column missing",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, n INT DEFAULT 3) STRICT;",
       {null, text},
       true},
      {"text in a numeric column of a short row",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, d TEXT DEFAULT 'x');",
       {null, text},
       false},
      {"a short row as wide as another table's",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, d DEFAULT 1);"
       "CREATE TABLE other(id INTEGER PRIMARY KEY, w TEXT);",
       {null, text},
       false},
      {"a short row as wide as a table of the other kind",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, d DEFAULT 1);"
       "CREATE TABLE other(k TEXT PRIMARY KEY, w TEXT) WITHOUT ROWID;",
       {null, text},
       true},
      {"keyed by its primary key, an added column missing",
       "CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT, d DEFAULT 1) WITHOUT ROWID;",
       {text, text},
       true},
      // The record holds k first, then v: a record without v lacks a column declared before the
      // key, which was there from the start.
      {"keyed by its primary key, a column declared before the key missing",
       "CREATE TABLE t(v TEXT, k TEXT, PRIMARY KEY(k)) WITHOUT ROWID;",
       {text},
       false},
      {"a column declared before a STORED generated one missing",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, d DEFAULT 1, g AS (v || d) STORED);",
       {null, text},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string path = dir / "t.db";
    MakeDatabase(path, c.sql);
    sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
    ScanBudget budget(db, 4);
    sqlite::Statement entry(db,
                            "SELECT type, name, tbl_name, sql, rootpage FROM sqlite_schema "
                            "WHERE name = 't'");
    ASSERT_TRUE(entry.Step());
    // One connection serves as both source and destination, as nothing is copied here. The copier
    // is const, so Fits has to judge a row without changing it.
    const TableCopier copier(
        db, db, {entry.Text(0), entry.Text(1), entry.Text(2), entry.Text(3), entry.Int(4)}, nullptr,
        nullptr, budget);
    RawRow row;
    row.values = c.values;
    EXPECT_EQ(copier.Fits(row), c.fits);
  }
}

}  // namespace
}  // namespace tavrel
