// Repairs that have to rebuild the database from its tables.
#include "engine/rebuild/rebuild.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "engine/salvage/page_census.h"
#include "engine/sqlite/sqlite.h"
#include "engine/sqlite_engine.h"
#include "files/file_helpers.h"
#include "platform/errors.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::ErrorOf;
using testing::IntegrityCheck;
using testing::MakeDatabase;
using testing::PathExists;
using testing::ReadFile;
using testing::Sqlite;

const char* kShop =
    "PRAGMA page_size=4096;"
    "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, price INTEGER);"
    "CREATE INDEX item_name ON item(name);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000)"
    " INSERT INTO item SELECT i, printf('item %06d', i * 7 % 5000), i * 3 FROM n;";

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// Expects every row of `after` to be one of `before`: a repair never invents a row.
void ExpectNoInventedRow(const std::set<std::string>& after, const std::set<std::string>& before) {
  for (const auto& row : after)
    EXPECT_TRUE(before.count(row)) << "invented row " << row.substr(0, 80);
}

class RebuildTest : public ::testing::Test {
 protected:
  RebuildTest() : tmpdir_("TMPDIR", temp_.path()) {}

  testing::ScopedTempDir dir_;
  testing::ScopedTempDir temp_;
  testing::ScopedEnv tmpdir_;
  SqliteEngine engine_;
  const std::string db_ = dir_ / "shop.db";
};

// A rebuild that lost nothing still keeps the damaged original, byte for byte as it was, and says
// nothing is missing.
void ExpectKeptWhole(const RepairReport& report, const std::string& damaged) {
  ASSERT_NE(report.kept_original, "");
  EXPECT_TRUE(ReadFile(report.kept_original) == damaged);
  EXPECT_EQ(report.rows_lost, 0);
  EXPECT_EQ(report.objects_lost, 0);
  EXPECT_FALSE(report.incomplete);
}

TEST_F(RebuildTest, ADamagedIndexPageIsRebuiltWithEveryRow) {
  MakeDatabase(db_, kShop);
  const std::string rows = Sqlite(db_, "SELECT * FROM item ORDER BY id;");
  testing::ScramblePage(db_, testing::TreePages(db_, "item_name", "leaf").at(3));
  ASSERT_NE(IntegrityCheck(db_), "ok\n");
  const std::string damaged = ReadFile(db_);

  ExpectKeptWhole(engine_.RepairDatabase(db_, ""), damaged);
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
  EXPECT_EQ(Sqlite(db_, "SELECT * FROM item ORDER BY id;"), rows);
  EXPECT_NE(Sqlite(db_, "EXPLAIN QUERY PLAN SELECT id FROM item WHERE name = 'item 000007';")
                .find("INDEX item_name"),
            std::string::npos);
  EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
}

TEST_F(RebuildTest, FreeListDamageAndUnusedPagesKeepEveryRow) {
  struct Case {
    const char* name;
    // Returns the header change that damages the free list of `db`.
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"scrambled free-list trunk page",
       [](const std::string& db) {
         const std::string header = ReadFile(db).substr(32, 4);
         const int trunk = (static_cast<unsigned char>(header[0]) << 24) |
                           (static_cast<unsigned char>(header[1]) << 16) |
                           (static_cast<unsigned char>(header[2]) << 8) |
                           static_cast<unsigned char>(header[3]);
         testing::ScramblePage(db, trunk);
       }},
      {"pages that nothing uses",
       [](const std::string& db) {
         // The header forgets the free list: its pages belong to nobody.
         const int fd = ::open(db.c_str(), O_WRONLY);
         const char zeros[8] = {};
         ASSERT_EQ(::pwrite(fd, zeros, 8, 32), 8);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, std::string(kShop) + "DELETE FROM item WHERE id BETWEEN 1000 AND 3000;");
    const std::string rows = Sqlite(db_, "SELECT * FROM item ORDER BY id;");
    c.damage(db_);
    ASSERT_NE(IntegrityCheck(db_), "ok\n");
    const std::string damaged = ReadFile(db_);
    ExpectKeptWhole(engine_.RepairDatabase(db_, ""), damaged);
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    EXPECT_EQ(Sqlite(db_, "SELECT * FROM item ORDER BY id;"), rows);
  }
}

TEST_F(RebuildTest, ADamagedTableLeafLosesOnlyItsOwnRowsAndKeepsTheOriginal) {
  MakeDatabase(db_, kShop);
  const auto before = Lines(Sqlite(db_, "SELECT * FROM item;"));
  const auto leaves = testing::TreePages(db_, "item", "leaf");
  ASSERT_GT(leaves.size(), 10u);
  testing::ScramblePage(db_, leaves[leaves.size() / 2]);
  ::chmod(db_.c_str(), 0640);
  const std::string damaged = ReadFile(db_);

  const RepairReport report = engine_.RepairDatabase(db_, "");
  // Beside the database, named after it and the time, with its mode; nothing in the temporary
  // folder, which may not survive a reboot.
  ASSERT_EQ(report.kept_original.size(),
            db_.size() + std::string(".damaged-yyyymmdd-hhnnss").size());
  EXPECT_EQ(report.kept_original.rfind(db_ + ".damaged-", 0), 0u);
  EXPECT_TRUE(ReadFile(report.kept_original) == damaged);
  struct stat st {};
  ASSERT_EQ(::stat(report.kept_original.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");

  const auto after = Lines(Sqlite(db_, "SELECT * FROM item;"));
  ExpectNoInventedRow(after, before);
  // One 4 KiB leaf holds well under 300 of these rows; the rows on both sides of it are all there.
  EXPECT_GT(after.size(), before.size() - 300);
  EXPECT_LT(after.size(), before.size());
  EXPECT_EQ(Sqlite(db_, "SELECT min(id), max(id) FROM item;"), "1|5000\n");
  EXPECT_EQ(Sqlite(db_,
                   "INSERT INTO item(name, price) VALUES ('new', 1); SELECT count(*) FROM "
                   "item WHERE name = 'new';"),
            "1\n");
}

TEST_F(RebuildTest, RowsUnderADamagedInteriorPageComeBackFromTheirLeaves) {
  // Rows deleted before the damage sit on free pages; they must stay deleted.
  const std::string shape =
      "PRAGMA page_size=4096;"
      "CREATE TABLE event(id INTEGER PRIMARY KEY, kind TEXT, at REAL, data BLOB);"
      "CREATE TABLE other(id INTEGER PRIMARY KEY, note TEXT);"
      "INSERT INTO other VALUES (1, 'untouched');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<120000)"
      " INSERT INTO event SELECT i, 'kind ' || (i % 13), i / 7.0,"
      "  CASE WHEN i % 5000 = 0 THEN randomblob(9000) END FROM n;"
      "DELETE FROM event WHERE id BETWEEN 60000 AND 61000;";
  struct Case {
    const char* name;
    bool root;
    const char* encoding;
  } cases[] = {{"an interior page below the root", false, "UTF-8"},
               {"the table's root page, UTF-16 text", true, "UTF-16le"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, std::string("PRAGMA encoding='") + c.encoding + "';" + shape);
    const auto before = Lines(Sqlite(db_, "SELECT id, kind, at, hex(data) FROM event;"));
    const auto interior = testing::TreePages(db_, "event", "internal");
    ASSERT_GT(interior.size(), 2u);
    testing::ScramblePage(db_, c.root ? interior.front() : interior[interior.size() / 2]);

    EXPECT_NE(engine_.RepairDatabase(db_, "").kept_original, "");
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    const auto after = Lines(Sqlite(db_, "SELECT id, kind, at, hex(data) FROM event;"));
    EXPECT_EQ(after, before);
    EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM event WHERE id BETWEEN 60000 AND 61000;"), "0\n");
    EXPECT_EQ(Sqlite(db_, "SELECT note FROM other;"), "untouched\n");
  }
}

TEST_F(RebuildTest, WithoutATrustworthyFreeListNoLeafIsTakenOnTrustAndTheFileStays) {
  MakeDatabase(db_,
               "PRAGMA page_size=4096;"
               "CREATE TABLE event(id INTEGER PRIMARY KEY, kind TEXT);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<120000)"
               " INSERT INTO event SELECT i, 'kind ' || (i % 13) FROM n;"
               "DELETE FROM event WHERE id BETWEEN 60000 AND 70000;");
  const auto interior = testing::TreePages(db_, "event", "internal");
  ASSERT_FALSE(interior.empty());
  testing::ScramblePage(db_, interior.front());
  // The header now counts one free page more than the list holds: the list is not to be believed.
  std::string bytes = ReadFile(db_);
  bytes[39] = static_cast<char>(bytes[39] + 1);
  testing::WriteFile(db_, bytes);

  // The pages still hold the rows, but none can be taken: an empty table never replaces them.
  EXPECT_EQ(ErrorOf([&] { engine_.RepairDatabase(db_, ""); }), 3011);
  EXPECT_TRUE(ReadFile(db_) == bytes);
  EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
}

TEST_F(RebuildTest, ARowWhoseLastOverflowPageIsDamagedIsNotTakenWithGarbage) {
  // SQLite reads the tail of a chain without checking it; only the integrity check sees that the
  // last page points on.
  MakeDatabase(db_,
               "PRAGMA page_size=4096;"
               "CREATE TABLE doc(id INTEGER PRIMARY KEY, body BLOB);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200)"
               " INSERT INTO doc SELECT i, randomblob(9000) FROM n;");
  const auto before = Lines(Sqlite(db_, "SELECT id, hex(body) FROM doc;"));
  const std::string last_pages =
      Sqlite(db_,
             "SELECT pageno FROM dbstat WHERE name = 'doc' AND pagetype = 'overflow' AND "
             "path LIKE '%+000001' ORDER BY path LIMIT 1 OFFSET 50;");
  testing::ScramblePage(db_, std::stoi(last_pages));
  ASSERT_NE(IntegrityCheck(db_), "ok\n");

  EXPECT_NE(engine_.RepairDatabase(db_, "").kept_original, "");
  const auto after = Lines(Sqlite(db_, "SELECT id, hex(body) FROM doc;"));
  ExpectNoInventedRow(after, before);
  EXPECT_EQ(after.size(), before.size() - 1);
}

// SQL reads a value whole once its chain's pages hold every byte, and so does the repair: a last
// overflow page that merely points on loses nothing, though the check names its cell.
TEST_F(RebuildTest, ARowWhoseLastOverflowPageMerelyPointsOnIsKeptWhole) {
  struct Case {
    const char* name;
    std::function<uint32_t(uint32_t last)> next;  // where row 7's last overflow page points
    // Of each body, on pages of 1024: 2069 bytes leave 70 blank on the second overflow page,
    // 3000 fill it.
    int body = 2069;
  } cases[] = {
      {"into itself", [](uint32_t last) { return last; }},
      {"onto another table's leaf",
       [this](uint32_t) {
         return static_cast<uint32_t>(
             std::stoul(Sqlite(db_, "SELECT rootpage FROM sqlite_schema WHERE name = 'u';")));
       }},
      {"past the end of the file", [](uint32_t) { return 100000u; }},
      {"onto another table's leaf, the page full",
       [this](uint32_t) {
         return static_cast<uint32_t>(
             std::stoul(Sqlite(db_, "SELECT rootpage FROM sqlite_schema WHERE name = 'u';")));
       },
       3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    // Two overflow pages for each body.
    MakeDatabase(db_,
                 "PRAGMA page_size=1024;"
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB);"
                 "CREATE TABLE u(id INTEGER PRIMARY KEY, v TEXT);"
                 "INSERT INTO u VALUES (1, 'one');"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20)"
                 " INSERT INTO t SELECT i, randomblob(" +
                     std::to_string(c.body) + ") FROM n;");
    const auto before = Lines(Sqlite(db_, "SELECT id, hex(body) FROM t;"));
    const auto last = static_cast<uint32_t>(
        std::stoul(Sqlite(db_,
                          "SELECT pageno FROM dbstat WHERE name = 't' AND pagetype = 'overflow' "
                          "ORDER BY path LIMIT 1 OFFSET 13;")));
    testing::PatchFile(db_, (last - 1) * 1024LL, testing::BigEndian(c.next(last), 4));
    ASSERT_NE(IntegrityCheck(db_), "ok\n");

    engine_.RepairDatabase(db_, "");
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    EXPECT_EQ(Lines(Sqlite(db_, "SELECT id, hex(body) FROM t;")), before);
    EXPECT_EQ(Sqlite(db_, "SELECT v FROM u;"), "one\n");
  }
}

TEST_F(RebuildTest, AWithoutRowidTableLosesOnlyItsDamagedLeaves) {
  struct Case {
    const char* name;
    std::vector<double> at;  // where the damaged leaves stand, as fractions of the leaf list
  } cases[] = {
      {"one leaf: read forwards and backwards", {0.5}},
      // SQL stops at both; the leaves between them are read along the table's own tree.
      {"two leaves apart", {0.25, 0.75}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_,
                 "CREATE TABLE kv(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4000)"
                 " INSERT INTO kv SELECT printf('key-%05d', i), randomblob(40) FROM n;");
    const auto before = Lines(Sqlite(db_, "SELECT k, hex(v) FROM kv;"));
    const auto leaves = testing::TreePages(db_, "kv", "leaf");
    ASSERT_GT(leaves.size(), 20u);
    unsigned seed = 1;
    for (double f : c.at) {
      testing::ScramblePage(db_, leaves[static_cast<size_t>(f * leaves.size())], seed++);
    }
    EXPECT_NE(engine_.RepairDatabase(db_, "").kept_original, "");
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    const auto after = Lines(Sqlite(db_, "SELECT k, hex(v) FROM kv;"));
    ExpectNoInventedRow(after, before);
    EXPECT_GT(after.size(), before.size() - 100 * c.at.size());
    EXPECT_EQ(Sqlite(db_, "SELECT min(k), max(k) FROM kv;"), "key-00001|key-04000\n");
    if (c.at.size() == 2) {
      EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM kv WHERE k BETWEEN 'key-01900' AND 'key-02100';"),
                "201\n");
    }
  }
}

TEST_F(RebuildTest, KeyLeavesUnderADamagedInteriorPageComeBackWhenTheyCanOnlyBeTheTables) {
  enum Index { kWhole, kDamaged, kCountLowered };
  struct Case {
    const char* name;
    // Damaged, a stray key leaf could be the index's where its entries are as wide as the rows:
    // none is taken. Narrower entries cannot be rows. A leaf whose cells past its count are read
    // back loses the index no page.
    Index index;
    const char* columns;  // the index's
    bool taken;
  } cases[] = {{"only the table's tree damaged", kWhole, "n", true},
               {"an index as wide as the rows damaged as well", kDamaged, "n, v", false},
               {"an index of narrower entries damaged as well", kDamaged, "n", true},
               {"an index leaf's cell count lowered as well", kCountLowered, "n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_,
                 std::string("PRAGMA page_size=4096;"
                             "CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB, n INTEGER) WITHOUT ROWID;"
                             "CREATE INDEX kv_n ON kv(") +
                     c.columns +
                     ");"
                     "WITH RECURSIVE x(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM x WHERE i<40000)"
                     " INSERT INTO kv SELECT printf('key-%06d', i), randomblob(40), i % 1000 "
                     "FROM x;");
    const auto before = Lines(Sqlite(db_, "SELECT k, hex(v), n FROM kv;"));
    const auto interior = testing::TreePages(db_, "kv", "internal");
    ASSERT_GT(interior.size(), 2u);
    testing::ScramblePage(db_, interior[interior.size() / 2]);
    if (c.index == kDamaged)
      testing::ScramblePage(db_, testing::TreePages(db_, "kv_n", "internal").back());
    if (c.index == kCountLowered) {
      const long long at = (testing::TreePages(db_, "kv_n", "leaf").at(3) - 1) * 4096LL;
      const std::string head = ReadFile(db_).substr(static_cast<size_t>(at), 8);
      const uint32_t cells = static_cast<uint8_t>(head[3]) << 8 | static_cast<uint8_t>(head[4]);
      testing::PatchFile(db_, at + 3, testing::BigEndian(cells / 2, 2));
    }

    EXPECT_NE(engine_.RepairDatabase(db_, "").kept_original, "");
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    const auto after = Lines(Sqlite(db_, "SELECT k, hex(v), n FROM kv;"));
    ExpectNoInventedRow(after, before);
    if (!c.taken) {
      EXPECT_LT(after.size(), before.size() - 500);
    } else {
      // Only the keys that stood on the damaged interior page itself are gone.
      EXPECT_GT(after.size(), before.size() - 100);
    }
  }
}

TEST_F(RebuildTest, ViewsTriggersFtsAndWithoutRowidTablesWorkAfterARebuild) {
  MakeDatabase(db_,
               "PRAGMA user_version=9; PRAGMA application_id=77;"
               "CREATE TABLE note(id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT);"
               "CREATE INDEX note_body ON note(body);"
               "CREATE TABLE kv(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
               "CREATE VIEW long_notes AS SELECT id FROM note WHERE length(body) > 12;"
               "CREATE TABLE audit(n);"
               "CREATE TRIGGER note_ins AFTER INSERT ON note BEGIN INSERT INTO audit "
               "VALUES(new.id); END;"
               "CREATE VIRTUAL TABLE fts USING fts5(body);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
               " INSERT INTO note(body) SELECT printf('note number %d', i) FROM n;"
               "INSERT INTO note(body) VALUES ('healthy files');"
               "INSERT INTO kv VALUES ('b', 2), ('a', 1);"
               "INSERT INTO fts SELECT body FROM note;"
               "ANALYZE;");
  testing::ScramblePage(db_, testing::TreePages(db_, "note_body", "leaf").at(2));
  ASSERT_NE(IntegrityCheck(db_), "ok\n");
  const std::string damaged = ReadFile(db_);
  ExpectKeptWhole(engine_.RepairDatabase(db_, ""), damaged);
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
  EXPECT_EQ(Sqlite(db_,
                   "SELECT count(*) FROM long_notes; SELECT k FROM kv;"
                   "SELECT body FROM fts WHERE fts MATCH 'healthy';"
                   "SELECT count(*) FROM audit;"
                   "INSERT INTO note(body) VALUES ('x'); SELECT count(*) FROM audit;"
                   "SELECT max(id) FROM note; SELECT count(*) > 0 FROM sqlite_stat1;"
                   "PRAGMA user_version; PRAGMA application_id;"
                   "INSERT INTO fts(fts) VALUES('integrity-check');"),
            "3001\na\nb\nhealthy files\n3001\n3002\n3002\n1\n9\n77\n");
}

TEST_F(RebuildTest, ATruncatedFileKeepsWhatItStillHolds) {
  MakeDatabase(db_, std::string(kShop) +
                        "CREATE VIRTUAL TABLE fts USING fts5(name);"
                        "INSERT INTO fts SELECT name FROM item;");
  const auto before = Lines(Sqlite(db_, "SELECT * FROM item;"));
  std::filesystem::resize_file(db_, testing::FileSize(db_) * 9 / 10 / 4096 * 4096);
  const RepairReport report = engine_.RepairDatabase(db_, "");
  EXPECT_NE(report.kept_original, "");
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
  const auto after = Lines(Sqlite(db_, "SELECT * FROM item;"));
  ExpectNoInventedRow(after, before);
  EXPECT_GT(after.size(), before.size() / 2);
  // The full-text index was remade from what its content still holds.
  EXPECT_EQ(Sqlite(db_, "INSERT INTO fts(fts) VALUES('integrity-check'); SELECT 'ok';"), "ok\n");
}

// Damaged files that say less, or other, than they hold. Every fixture row carries a checksum of
// its other columns, so that a row the original never held shows.
std::string CheckedRows(const std::string& table, int rows) {
  return "CREATE TABLE " + table + "(id INTEGER PRIMARY KEY, v TEXT, ck TEXT);" +
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
         std::to_string(rows) + ") INSERT INTO " + table + "(id, v) SELECT i, printf('" + table +
         " %06d %s', i, hex(randomblob(20))) FROM n;" + "UPDATE " + table + " SET ck = hex(sha3('" +
         table + "|' || id || '|' || v));";
}

std::string TwoTables(int rows) {
  return "PRAGMA page_size=4096;" + CheckedRows("a", rows) + CheckedRows("b", rows) +
         "CREATE INDEX b_v ON b(v);";
}

int64_t HeaderField(const std::string& db, size_t offset) {
  const std::string h = ReadFile(db).substr(offset, 4);
  int64_t v = 0;
  for (char c : h) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// What a repair of a damaged file did: refused it, or replaced it and said what it kept.
struct Outcome {
  int error = 0;
  RepairReport report;
};

Outcome RepairOf(SqliteEngine& engine, const std::string& db) {
  try {
    return {0, engine.RepairDatabase(db, "")};
  } catch (const RuntimeError& e) {
    return {e.number(), {}};
  }
}

// The rows of each table, as the shell prints them.
std::map<std::string, std::set<std::string>> RowsOf(const std::string& db,
                                                    const std::vector<std::string>& tables) {
  std::map<std::string, std::set<std::string>> rows;
  for (const auto& t : tables) rows[t] = Lines(Sqlite(db, "SELECT * FROM " + t + ";"));
  return rows;
}

// What every repair must keep to: a refusal is 3011 with the file as it was; a replacement checks
// clean, holds no row that the original did not, and keeps the damaged original whenever a row of
// it is missing. Returns the rows the result lacks.
size_t ExpectTrustworthy(const Outcome& outcome, const std::string& db, const std::string& damaged,
                         const std::map<std::string, std::set<std::string>>& before) {
  if (outcome.error) {
    EXPECT_EQ(outcome.error, 3011);
    EXPECT_TRUE(ReadFile(db) == damaged) << "the file changed on a failed repair";
    return 0;
  }
  EXPECT_EQ(IntegrityCheck(db), "ok\n");
  size_t missing = 0;
  for (const auto& [table, rows] : before) {
    EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM " + table + " WHERE ck IS NOT hex(sha3('" + table +
                             "|' || id || '|' || v));"),
              "0\n")
        << table << ": a row whose checksum does not hold";
    const auto after = Lines(Sqlite(db, "SELECT * FROM " + table + ";"));
    ExpectNoInventedRow(after, rows);
    for (const auto& row : rows) missing += after.count(row) == 0;
  }
  if (missing) {
    EXPECT_NE(outcome.report.kept_original, "") << missing << " rows lost without a kept original";
    // Said as rows the census saw, or as pages whose rows could not even be counted.
    EXPECT_GT(outcome.report.rows_lost + outcome.report.pages_unread, 0);
    if (!outcome.report.kept_original.empty()) {
      EXPECT_TRUE(ReadFile(outcome.report.kept_original) == damaged);
    }
  }
  return missing;
}

// The schema's one page says it holds fewer entries than it does, the others still on it: they are
// read from the page, and both tables come back whole, the damaged original kept.
TEST_F(RebuildTest, ASchemaPageWhoseCountWasLoweredIsReadFromItsCells) {
  struct Case {
    const char* name;
    std::string count;  // the schema page's cell count after the damage
  } cases[] = {
      {"the schema page says it holds no cells", std::string(2, '\0')},
      {"the schema page says it holds one of its three cells", testing::BigEndian(1, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : testing::FilesIn(dir_.path())) ::unlink(f.c_str());
    MakeDatabase(db_, TwoTables(3000));
    const auto before = RowsOf(db_, {"a", "b"});
    testing::PatchFile(db_, 100 + 3, c.count);
    const std::string damaged = ReadFile(db_);

    const Outcome outcome = RepairOf(engine_, db_);

    ASSERT_EQ(outcome.error, 0);
    EXPECT_EQ(ExpectTrustworthy(outcome, db_, damaged, before), 0u);
    ASSERT_NE(outcome.report.kept_original, "");
    EXPECT_TRUE(ReadFile(outcome.report.kept_original) == damaged);
    EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM sqlite_schema;"), "3\n");
  }
}

TEST_F(RebuildTest, ASchemaThatCannotBeTrustedLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    const char* encoding;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"a UTF-16 file whose header says UTF-8", "UTF-16le",
       [](const std::string& db) { testing::PatchFile(db, 56, testing::BigEndian(1, 4)); }},
      {"the header reserves a byte at the end of pages that use it", "UTF-8",
       [](const std::string& db) { testing::PatchFile(db, 20, std::string(1, '\1')); }},
      {"the file ends inside its first page", "UTF-8",
       [](const std::string& db) { std::filesystem::resize_file(db, 2000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, std::string("PRAGMA encoding='") + c.encoding + "';" + TwoTables(3000));
    c.damage(db_);
    const std::string damaged = ReadFile(db_);
    EXPECT_EQ(ErrorOf([&] { engine_.RepairDatabase(db_, ""); }), 3011);
    EXPECT_TRUE(ReadFile(db_) == damaged);
    EXPECT_EQ(testing::FilesIn(dir_.path()).size(), 1u);
    EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
  }
}

TEST_F(RebuildTest, AWalDatabaseWhoseFileWasCutToNothingKeepsItsWal) {
  MakeDatabase(db_, "PRAGMA journal_mode=WAL;" + TwoTables(300));
  {
    testing::HeldSqlite app(db_, "PRAGMA wal_autocheckpoint=0; INSERT INTO a(v) VALUES ('late');");
    app.Kill();
  }
  std::filesystem::resize_file(db_, 0);
  const std::string wal = ReadFile(db_ + "-wal");
  ASSERT_FALSE(wal.empty());
  // The WAL holds every page there is: a plain open would delete it.
  EXPECT_EQ(ErrorOf([&] { engine_.RepairDatabase(db_, ""); }), 3011);
  EXPECT_EQ(testing::FileSize(db_), 0);
  EXPECT_TRUE(ReadFile(db_ + "-wal") == wal);
}

TEST_F(RebuildTest, AWalDatabaseCutInsideAPageTakesNothingFromThatPage) {
  struct Case {
    const char* name;
    bool first_page_scrambled;  // then only the WAL names the page size
  } cases[] = {{"cut inside a page", false}, {"and its first page scrambled", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((db_ + suffix).c_str());
    MakeDatabase(db_,
                 "PRAGMA page_size=4096;" + CheckedRows("a", 1500) + "PRAGMA journal_mode=WAL;");
    // Read before the WAL is written: a shell's close would checkpoint it.
    const auto before = RowsOf(db_, {"a"});
    {
      // A table made in the WAL only: its checkpoint writes past the cut and makes the cut page
      // look whole, zeros and all.
      testing::HeldSqlite app(db_, "PRAGMA wal_autocheckpoint=0;" + CheckedRows("b", 1500));
      app.Kill();
    }
    std::filesystem::resize_file(db_, 10 * 4096 + 2197);
    if (c.first_page_scrambled) testing::ScramblePage(db_, 1);
    const std::string damaged = ReadFile(db_);

    const Outcome outcome = RepairOf(engine_, db_);
    ASSERT_EQ(outcome.error, 0);
    EXPECT_GT(ExpectTrustworthy(outcome, db_, damaged, before), 0u);
  }
}

TEST_F(RebuildTest, TreesThatLeadBackIntoThemselvesOrAreCutShortStillEnd) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"a file of 4 KiB pages cut at 33,028 bytes",
       [](const std::string& db) { std::filesystem::resize_file(db, 33028); }},
      {"a child pointer that leads back to the root",
       [](const std::string& db) {
         const auto interior = testing::TreePages(db, "a", "internal");
         ASSERT_GT(interior.size(), 2u);
         testing::PatchFile(db, (interior.back() - 1) * 4096LL + 8,
                            testing::BigEndian(interior.front(), 4));
       }},
      {"an interior page copied over another of its tree",
       [](const std::string& db) {
         const auto interior = testing::TreePages(db, "a", "internal");
         ASSERT_GT(interior.size(), 2u);
         testing::CopyPage(db, interior[1], interior.back());
       }},
      {"a leaf copied over another leaf of its tree",
       [](const std::string& db) {
         const auto leaves = testing::TreePages(db, "a", "leaf");
         testing::CopyPage(db, leaves[leaves.size() - 3], leaves[2]);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, TwoTables(20000));
    const auto before = RowsOf(db_, {"a", "b"});
    c.damage(db_);
    const std::string damaged = ReadFile(db_);
    ExpectTrustworthy(RepairOf(engine_, db_), db_, damaged, before);
  }
}

TEST_F(RebuildTest, LeavesThatNoTreeReachesAnyMoreAreCountedAsLeftBehind) {
  // A root overwritten by one of its own subtrees: a smaller tree that reads cleanly, and leaves
  // that nothing reaches.
  struct Case {
    const char* name;
    const char* table;
    std::string sql;  // "" for TwoTables
  } cases[] = {
      {"a rowid table", "a", ""},
      // As a full-text table's content holds its source's rows.
      {"a rowid table whose rows another table holds too", "a",
       CheckedRows("a", 40000) + "CREATE TABLE copy(id INTEGER PRIMARY KEY, v TEXT, ck TEXT);"
                                 "INSERT INTO copy SELECT * FROM a;"},
      {"a table keyed by its primary key", "kv",
       "CREATE TABLE kv(k TEXT PRIMARY KEY, v TEXT, ck TEXT) WITHOUT ROWID;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<40000)"
       " INSERT INTO kv(k, v) SELECT printf('key-%06d', i), hex(randomblob(20)) FROM n;"
       "UPDATE kv SET ck = hex(sha3(k || v));"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, c.sql.empty() ? TwoTables(40000) : "PRAGMA page_size=4096;" + c.sql);
    const std::string select = std::string("SELECT * FROM ") + c.table + ";";
    const auto before = Lines(Sqlite(db_, select));
    const auto interior = testing::TreePages(db_, c.table, "internal");
    ASSERT_GT(interior.size(), 2u);
    testing::CopyPage(db_, interior.back(), interior.front());
    const std::string damaged = ReadFile(db_);

    const RepairReport report = engine_.RepairDatabase(db_, "");
    ASSERT_NE(report.kept_original, "");
    EXPECT_TRUE(ReadFile(report.kept_original) == damaged);
    EXPECT_GT(report.rows_lost, 0);
    const auto after = Lines(Sqlite(db_, select));
    ExpectNoInventedRow(after, before);
  }
}

TEST_F(RebuildTest, AnotherTablesPagesNeverBecomeThisTablesRows) {
  MakeDatabase(db_, TwoTables(30000));
  const auto before = RowsOf(db_, {"a", "b"});
  const auto a_interior = testing::TreePages(db_, "a", "internal");
  const auto b_leaves = testing::TreePages(db_, "b", "leaf");
  testing::CopyPage(db_, a_interior.back(), b_leaves[b_leaves.size() / 2]);
  const std::string damaged = ReadFile(db_);

  const Outcome outcome = RepairOf(engine_, db_);
  ASSERT_EQ(outcome.error, 0);
  // One leaf of b is gone; a is whole, and none of its rows turned up in b.
  const size_t missing = ExpectTrustworthy(outcome, db_, damaged, before);
  EXPECT_GT(missing, 0u);
  EXPECT_LT(missing, 100u);
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM a;"), "30000\n");
}

// A view made last hides such damage from SQLite's own check: the rows cut off the table's tree
// must not be dropped as though the file were healthy, nor the other table's rows taken.
TEST_F(RebuildTest, ARootOverwrittenByAnotherTablesLeafIsSeenBehindAView) {
  MakeDatabase(db_, TwoTables(3000) + "CREATE VIEW a_ids AS SELECT id FROM a;");
  const auto before = RowsOf(db_, {"a", "b"});
  const auto b_leaves = testing::TreePages(db_, "b", "leaf");
  testing::CopyPage(db_, b_leaves[b_leaves.size() / 2],
                    testing::TreePages(db_, "a", "internal")[0]);
  const std::string damaged = ReadFile(db_);

  const Outcome outcome = RepairOf(engine_, db_);
  if (outcome.error == 0) {
    EXPECT_NE(outcome.report.kept_original, "");
  }
  ExpectTrustworthy(outcome, db_, damaged, before);
}

// One flipped bit in a key makes it another row's key: SQL reads two rows for one key, and which
// one the table held cannot be told. The one left out is a loss, said and kept.
TEST_F(RebuildTest, TwoRowsForOneKeyAreALossThatIsSaid) {
  MakeDatabase(db_,
               "PRAGMA page_size=4096;"
               "CREATE TABLE kv(k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
               " INSERT INTO kv SELECT printf('key-%06d', i), printf('value %d', i) FROM n;");
  // 'key-001983' becomes 'key-002983' where it lies, a page away from the real one.
  const std::string bytes = ReadFile(db_);
  const size_t at = bytes.find("key-001983value 1983");
  ASSERT_NE(at, std::string::npos);
  testing::PatchFile(db_, static_cast<long long>(at) + 6, "2");
  ASSERT_NE(IntegrityCheck(db_), "ok\n");

  const Outcome outcome = RepairOf(engine_, db_);
  ASSERT_EQ(outcome.error, 0);
  EXPECT_NE(outcome.report.kept_original, "");
  EXPECT_GE(outcome.report.rows_lost, 1);
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM kv WHERE k = 'key-002983';"), "1\n");
}

// The table's last leaf is cut from its tree and put on the free list, where rows are stale: only
// the index still names its rows. A REINDEX would make the index agree and lose them in silence.
TEST_F(RebuildTest, RowsWhoseLeafWentToTheFreeListAreNamedByTheirIndex) {
  MakeDatabase(
      db_,
      "PRAGMA page_size=4096;"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
      " INSERT INTO t SELECT i, printf('value %06d', i) FROM n;"
      "CREATE TABLE junk(x); INSERT INTO junk VALUES (randomblob(5000)); DROP TABLE junk;");
  const auto be32 = [](const std::string& bytes, size_t at) {
    return (uint32_t{static_cast<uint8_t>(bytes[at])} << 24) |
           (uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 8) |
           uint32_t{static_cast<uint8_t>(bytes[at + 3])};
  };
  const std::string bytes = ReadFile(db_);
  const long long root = (testing::TreePages(db_, "t", "internal").at(0) - 1) * 4096LL;
  const uint32_t cells = (uint32_t{static_cast<uint8_t>(bytes[root + 3])} << 8) |
                         static_cast<uint8_t>(bytes[root + 4]);
  const uint32_t right_leaf = be32(bytes, root + 8);
  const size_t last_cell = (size_t{static_cast<uint8_t>(bytes[root + 12 + 2 * (cells - 1)])} << 8) |
                           static_cast<uint8_t>(bytes[root + 13 + 2 * (cells - 1)]);
  // The last cell's child becomes the right child, and the cell is gone.
  testing::PatchFile(db_, root + 8, testing::BigEndian(be32(bytes, root + last_cell), 4));
  testing::PatchFile(db_, root + 3, testing::BigEndian(cells - 1, 2));
  // The leaf that was the right child joins the free list.
  const long long trunk = (be32(bytes, 32) - 1) * 4096LL;
  const uint32_t leaves = be32(bytes, trunk + 4);
  testing::PatchFile(db_, trunk + 8 + 4 * leaves, testing::BigEndian(right_leaf, 4));
  testing::PatchFile(db_, trunk + 4, testing::BigEndian(leaves + 1, 4));
  testing::PatchFile(db_, 36, testing::BigEndian(be32(bytes, 36) + 1, 4));
  const int64_t rows = std::stoll(Sqlite(db_, "SELECT count(*) FROM t;"));
  ASSERT_LT(rows, 3000);

  const Outcome outcome = RepairOf(engine_, db_);
  ASSERT_EQ(outcome.error, 0);
  EXPECT_NE(outcome.report.kept_original, "");
  EXPECT_EQ(outcome.report.rows_lost, 3000 - rows);
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
}

// A full-text table's storage is made anew with the table; where the original's schema declares
// that storage otherwise (a damaged byte in its text), its rows read under the wrong columns would
// be rows the table never held.
TEST_F(RebuildTest, AFullTextTablesStorageDeclaredOtherwiseIsNotReadUnderTheWrongColumns) {
  MakeDatabase(db_,
               "PRAGMA page_size=4096;"
               "CREATE TABLE note(id INTEGER PRIMARY KEY, body TEXT);"
               "CREATE VIRTUAL TABLE fts USING fts5(body);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)"
               " INSERT INTO note SELECT i, printf('note %d of the day', i) FROM n;"
               "INSERT INTO fts(rowid, body) SELECT id, body FROM note;"
               "DELETE FROM fts WHERE rowid % 3 = 0;");
  const std::string declared = "'fts_content'(id INTEGER PRIMARY KEY";
  const size_t at = ReadFile(db_).find(declared);
  ASSERT_NE(at, std::string::npos);
  testing::PatchFile(db_, static_cast<long long>(at + declared.find("PRIMARY")), "X");
  const auto leaves = testing::TreePages(db_, "note", "leaf");
  testing::ScramblePage(db_, leaves[leaves.size() / 2]);
  const std::string damaged = ReadFile(db_);

  const Outcome outcome = RepairOf(engine_, db_);
  if (outcome.error) {
    EXPECT_EQ(outcome.error, 3011);
    EXPECT_TRUE(ReadFile(db_) == damaged);
  } else {
    EXPECT_NE(outcome.report.kept_original, "");
    // Every document is the note of its own rowid, or gone.
    EXPECT_EQ(Sqlite(db_,
                     "SELECT count(*) FROM fts_content AS c WHERE c.c0 IS NOT "
                     "printf('note %d of the day', c.id);"),
              "0\n");
  }
}

// What keeps a REINDEX from freeing pages whose rows only the raw pages still show.
TEST_F(RebuildTest, LeavesThatNoTreeReachesAreFoundBeforeAnIndexIsDropped) {
  struct Case {
    const char* name;
    bool cut_a_leaf_off;  // its parent's cell for it removed: the leaf stays, unreached
    bool orphans;
  } cases[] = {{"a sound database", false, false}, {"a table leaf cut off its tree", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, TwoTables(3000));
    if (c.cut_a_leaf_off) {
      // The interior page's first cell is gone: its cell count lowered, its pointers moved up.
      const long long root = (testing::TreePages(db_, "a", "internal").at(0) - 1) * 4096LL;
      const std::string page = ReadFile(db_).substr(static_cast<size_t>(root), 4096);
      const uint32_t cells =
          (uint32_t{static_cast<uint8_t>(page[3])} << 8) | static_cast<uint8_t>(page[4]);
      testing::PatchFile(db_, root + 3, testing::BigEndian(cells - 1, 2));
      testing::PatchFile(db_, root + 12, page.substr(14, 2 * (cells - 1)));
    }
    sqlite::Connection db(db_, SQLITE_OPEN_READWRITE);
    EXPECT_EQ(HasOrphanLeaves(db, db_, -1), c.orphans);
  }
}

// While a WAL beside the file holds newer pages, the file's own pages are not the database: rows
// deleted in the WAL still stand there, and a census of them would take them back.
TEST_F(RebuildTest, TheFilesPagesAreNoCensusWhileAWalHoldsNewerOnes) {
  MakeDatabase(db_, std::string("PRAGMA journal_mode=WAL;") + TwoTables(2000));
  const auto root = static_cast<uint32_t>(
      std::stoul(Sqlite(db_, "SELECT rootpage FROM sqlite_schema WHERE name = 'a';")));
  {
    testing::HeldSqlite app(db_, "PRAGMA wal_autocheckpoint=0; DELETE FROM a WHERE id > 1000;");
    app.Kill();
  }
  ASSERT_GT(testing::FileSize(db_ + "-wal"), 0);
  // Read before anything opens the database again: its close would checkpoint the WAL.
  const PageCensus pending(db_, {{1, true}, {root, true}});
  EXPECT_FALSE(pending.current());
  EXPECT_TRUE(pending.Tree(root).rowids.empty());
}

TEST_F(RebuildTest, AKeyedTablesTreeThatReachesAnotherTreesLeafTakesNoneOfItsCells) {
  struct Case {
    const char* name;
    const char* source;  // a leaf of this tree is written over a leaf of `target`
    const char* target;
    const char* bad;    // counts the target's rows whose checksum does not hold
    bool last = false;  // over the target's last leaf, not one in the middle
  } cases[] = {
      {"another keyed table's leaf, of another length", "kv", "pair",
       "SELECT count(*) FROM pair WHERE ck IS NOT hex(sha3(a || b || w));"},
      // Text keys sort after pair's numbers: in order there, no bound says they are not pair's.
      {"another keyed table's leaf over the last one", "kv", "pair",
       "SELECT count(*) FROM pair WHERE ck IS NOT hex(sha3(a || b || w));", true},
      // (w, a, b): as many values as kv has columns, but numbers where kv stores text.
      {"an index's leaf of the same length", "pair_w", "kv",
       "SELECT count(*) FROM kv WHERE ck IS NOT hex(sha3(k || v));"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_,
                 "PRAGMA page_size=4096;"
                 "CREATE TABLE kv(k TEXT PRIMARY KEY, v TEXT, ck TEXT) WITHOUT ROWID;"
                 "CREATE TABLE pair(a INTEGER, b TEXT, w INTEGER, ck TEXT, PRIMARY KEY(a, b))"
                 " WITHOUT ROWID;"
                 "CREATE INDEX pair_w ON pair(w);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
                 " INSERT INTO kv(k, v) SELECT printf('key-%06d', i), hex(randomblob(20)) FROM n;"
                 "UPDATE kv SET ck = hex(sha3(k || v));"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<9000)"
                 " INSERT INTO pair(a, b, w) SELECT i / 3, printf('b%d', i % 3), i FROM n;"
                 "UPDATE pair SET ck = hex(sha3(a || b || w));");
    const std::string select = std::string("SELECT * FROM ") + c.target + ";";
    const auto before = Lines(Sqlite(db_, select));
    const auto from = testing::TreePages(db_, c.source, "leaf");
    const auto to = testing::TreePages(db_, c.target, "leaf");
    testing::CopyPage(db_, from[from.size() / 2], c.last ? to.back() : to[to.size() / 2]);

    const RepairReport report = engine_.RepairDatabase(db_, "");
    EXPECT_NE(report.kept_original, "");
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    EXPECT_EQ(Sqlite(db_, c.bad), "0\n");
    const auto after = Lines(Sqlite(db_, select));
    ExpectNoInventedRow(after, before);
    EXPECT_GT(after.size(), before.size() - 200);
  }
}

// The smallest and largest rowid of the cells on table leaf `page` of `db` (4 KiB pages).
std::pair<int64_t, int64_t> RowidRange(const std::string& db, int page) {
  const std::string bytes = ReadFile(db).substr(static_cast<size_t>(page - 1) * 4096, 4096);
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(bytes.at(at)); };
  const auto varint = [&](size_t& at) {
    int64_t v = 0;
    for (int i = 0; i < 9; ++i) {
      const uint8_t b = byte(at++);
      if (i == 8) return (v << 8) | b;
      v = (v << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    return v;
  };
  std::pair<int64_t, int64_t> range{INT64_MAX, INT64_MIN};
  for (size_t i = 0, cells = byte(3) << 8 | byte(4); i < cells; ++i) {
    size_t at = byte(8 + 2 * i) << 8 | byte(9 + 2 * i);
    varint(at);  // the payload's size
    const int64_t rowid = varint(at);
    range = {std::min(range.first, rowid), std::max(range.second, rowid)};
  }
  return range;
}

// A leaf of another rowid table written over one of this table's leaves, with rowids that lie
// within that leaf's bounds: the tree reads cleanly and SQL would read the cells as rows, but they
// cannot be this table's, and none of them is taken.
TEST_F(RebuildTest, ARowidTablesTreeThatReachesAnotherTablesLeafTakesNoneOfItsCells) {
  struct Case {
    const char* name;
    const char* source;  // a leaf of this table is written over a leaf of t
  } cases[] = {
      {"a table of one column more", "wide"},
      // Values for t's three columns, but the first a number where t's rowid alias stores none.
      {"a table of as many columns, without a rowid alias", "plain"},
  };
  const std::string sql =
      "PRAGMA page_size=4096;"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, ck TEXT);"
      "CREATE INDEX t_v ON t(v);"
      "CREATE TABLE wide(id INTEGER PRIMARY KEY, v TEXT, ck TEXT, more TEXT);"
      "CREATE TABLE plain(n INTEGER, v TEXT, ck TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
      " INSERT INTO t SELECT i, printf('t%06d', i), hex(sha3(i || 't')) FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
      " INSERT INTO wide SELECT i, printf('w%06d', i), 'w', printf('%0200d', i) FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
      " INSERT INTO plain(rowid, n, v, ck) SELECT i, i, printf('p%0200d', i), 'p' FROM n;";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, sql);
    const auto before = Lines(Sqlite(db_, "SELECT * FROM t;"));
    const auto to = testing::TreePages(db_, "t", "leaf");
    const int target = to[to.size() / 2];
    const auto bounds = RowidRange(db_, target);
    int from = 0;
    for (const int page : testing::TreePages(db_, c.source, "leaf")) {
      const auto range = RowidRange(db_, page);
      if (range.first > bounds.first && range.second < bounds.second) from = page;
    }
    ASSERT_NE(from, 0) << "no leaf of " << c.source << " within " << bounds.first << ".."
                       << bounds.second;
    testing::CopyPage(db_, from, target);

    const RepairReport report = engine_.RepairDatabase(db_, "");
    EXPECT_NE(report.kept_original, "");
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM t WHERE ck IS NOT hex(sha3(id || 't'));"), "0\n");
    const auto after = Lines(Sqlite(db_, "SELECT * FROM t;"));
    ExpectNoInventedRow(after, before);
    EXPECT_GT(after.size(), before.size() - 200);
  }
}

TEST_F(RebuildTest, ACellThatCannotBeReadIsDroppedNeverTurnedIntoNulls) {
  MakeDatabase(db_, TwoTables(3000));
  const auto before = RowsOf(db_, {"a", "b"});
  const int leaf = testing::TreePages(db_, "a", "leaf").at(3);
  // Cell 5 now starts past the end of its page.
  testing::PatchFile(db_, (leaf - 1) * 4096LL + 8 + 2 * 5, testing::BigEndian(4090, 2));
  const std::string damaged = ReadFile(db_);

  const Outcome outcome = RepairOf(engine_, db_);
  ASSERT_EQ(outcome.error, 0);
  EXPECT_EQ(ExpectTrustworthy(outcome, db_, damaged, before), 1u);
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM a WHERE v IS NULL;"), "0\n");
}

TEST_F(RebuildTest, AnAutoincrementCounterNeverGoesBack) {
  struct Case {
    const char* name;
    const char* damaged_tree;  // the leaf of this tree is scrambled
    bool rows_lost;
  } cases[] = {
      {"no row lost: a scrambled free-list trunk", nullptr, false},
      {"rows of another table lost", "other", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_,
                 "PRAGMA page_size=4096;"
                 "CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);"
                 "CREATE TABLE other(x);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300)"
                 " INSERT INTO s(v) SELECT printf('%0100d', i) FROM n;"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
                 " INSERT INTO other SELECT printf('%0100d', i) FROM n;"
                 "DELETE FROM s WHERE id > 290; DELETE FROM other WHERE rowid > 2500;");
    if (c.damaged_tree) {
      testing::ScramblePage(db_, testing::TreePages(db_, c.damaged_tree, "leaf").at(3));
    } else {
      testing::ScramblePage(db_, static_cast<int>(HeaderField(db_, 32)));
    }
    ASSERT_NE(IntegrityCheck(db_), "ok\n");
    const RepairReport report = engine_.RepairDatabase(db_, "");
    EXPECT_NE(report.kept_original, "");
    EXPECT_EQ(report.incomplete, c.rows_lost);
    EXPECT_EQ(Sqlite(db_, "SELECT seq FROM sqlite_sequence WHERE name = 's';"), "300\n");
    EXPECT_EQ(Sqlite(db_, "INSERT INTO s(v) VALUES ('new'); SELECT max(id) FROM s;"), "301\n");
  }
}

TEST_F(RebuildTest, DuplicateCellsUnderAUniqueIndexKeepTheFirstRowOfEachKey) {
  MakeDatabase(db_,
               "PRAGMA page_size=4096;"
               "CREATE TABLE u(id INTEGER PRIMARY KEY, k TEXT UNIQUE, v TEXT);"
               "CREATE INDEX u_v ON u(v);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
               " INSERT INTO u SELECT i, printf('k%06d', i), printf('v%06d', i % 100) FROM n;");
  const auto before = Lines(Sqlite(db_, "SELECT * FROM u;"));
  const auto leaves = testing::TreePages(db_, "u", "leaf");
  // The same keys twice in the table's tree: REINDEX and the unique index meet a conflict.
  testing::CopyPage(db_, leaves[2], leaves[6]);
  const std::string damaged = ReadFile(db_);

  const RepairReport report = engine_.RepairDatabase(db_, "");
  EXPECT_NE(report.kept_original, "");
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
  const auto after = Lines(Sqlite(db_, "SELECT * FROM u;"));
  ExpectNoInventedRow(after, before);
  EXPECT_GT(after.size(), before.size() - 200);
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM sqlite_schema WHERE type = 'index';"), "2\n");
}

// One row's key rewritten in its cell to a key that a later row holds: the recovered rows break
// the unique index, REINDEX cannot mend it, and the rebuild keeps the first row in key order,
// leaves the later one behind as one row lost, and still makes the index and every later object.
TEST_F(RebuildTest, RowsThatBreakAUniqueIndexLeaveTheLaterRowBehindAndTheIndexStands) {
  struct Case {
    const char* name;
    std::string table;  // t(id, k, v), keyed by id
    std::string index;  // the unique index on k, if not declared in the table
    std::string after;  // run once the index holds
  } cases[] = {
      {"UNIQUE in a rowid table", "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE, v TEXT)",
       "", ""},
      {"UNIQUE in a table keyed by id",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE, v TEXT) WITHOUT ROWID", "", ""},
      {"CREATE UNIQUE INDEX on a rowid table",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, v TEXT)", "CREATE UNIQUE INDEX t_k ON t(k)",
       ""},
      {"CREATE UNIQUE INDEX on a table keyed by id",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, v TEXT) WITHOUT ROWID",
       "CREATE UNIQUE INDEX t_k ON t(k)", ""},
      // Rows the index leaves out may share keys: they all stay.
      {"partial UNIQUE INDEX on a rowid table",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, v TEXT)",
       "CREATE UNIQUE INDEX t_k ON t(k) WHERE id <= 2900",
       "UPDATE t SET k = printf('k%06d', id - 2900) WHERE id > 2900"},
      {"partial UNIQUE INDEX on a table keyed by id",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, v TEXT) WITHOUT ROWID",
       "CREATE UNIQUE INDEX t_k ON t(k) WHERE id <= 2900",
       "UPDATE t SET k = printf('k%06d', id - 2900) WHERE id > 2900"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, "PRAGMA page_size=4096;" + c.table + ";" +
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                          "i<3000) INSERT INTO t SELECT i, printf('k%06d', i), printf('v%06d', i) "
                          "FROM n;" +
                          (c.index.empty() ? "" : c.index + ";") +
                          (c.after.empty() ? "" : c.after + ";") +
                          "CREATE INDEX t_v ON t(v);"
                          "CREATE VIEW tv AS SELECT k FROM t;"
                          "CREATE TABLE log(x);"
                          "CREATE TRIGGER t_log AFTER INSERT ON t BEGIN INSERT INTO log "
                          "VALUES (new.k); END;");
    const std::string indexes =
        Sqlite(db_, "SELECT name, \"unique\", partial FROM pragma_index_list('t') ORDER BY name;");
    const std::string others = "SELECT * FROM t WHERE id NOT IN (100, 1500) ORDER BY id;";
    const std::string kept = Sqlite(db_, others);
    // Row 100's key becomes row 1500's, in place: same length, so the cell still decodes.
    const std::string bytes = ReadFile(db_);
    const size_t at = bytes.find("k000100v000100");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find("k000100v000100", at + 1), std::string::npos);
    testing::PatchFile(db_, static_cast<long long>(at), "k001500");
    ASSERT_NE(IntegrityCheck(db_), "ok\n");

    const Outcome outcome = RepairOf(engine_, db_);
    ASSERT_EQ(outcome.error, 0);
    EXPECT_NE(outcome.report.kept_original, "");
    EXPECT_EQ(outcome.report.rows_lost, 1);
    EXPECT_EQ(outcome.report.objects_lost, 0);
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    EXPECT_EQ(Sqlite(db_,
                     "SELECT name, \"unique\", partial FROM pragma_index_list('t') "
                     "ORDER BY name;"),
              indexes);
    EXPECT_EQ(Sqlite(db_, "SELECT id, v FROM t WHERE k = 'k001500';"), "100|v000100\n");
    EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM t WHERE id = 1500;"), "0\n");
    EXPECT_EQ(Sqlite(db_, others), kept);
    EXPECT_EQ(Sqlite(db_,
                     "SELECT type, name FROM sqlite_schema WHERE type IN ('view', "
                     "'trigger') ORDER BY name;"),
              "trigger|t_log\nview|tv\n");
    EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM log;"), "0\n");
  }
}

TEST_F(RebuildTest, AnObjectWithDamagedSqlIsLeftOutAndTheRestGoesOn) {
  struct Case {
    const char* name;
    const char* needle;  // a flipped bit in this text of the schema
    const char* lost;
  } cases[] = {
      {"a trigger", "INSERT INTO log", "a_ins"},
      {"an index", "INDEX b_v ON b", "b_v"},
      {"a view", "AS SELECT id FROM a", "a_view"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, TwoTables(3000) +
                          "CREATE TABLE log(x);"
                          "CREATE TRIGGER a_ins AFTER INSERT ON a BEGIN INSERT INTO log "
                          "VALUES (new.id); END;"
                          "CREATE VIEW a_view AS SELECT id FROM a WHERE id > 10;");
    const auto before = RowsOf(db_, {"a", "b"});
    const std::string bytes = ReadFile(db_);
    const size_t at = bytes.find(c.needle);
    ASSERT_NE(at, std::string::npos);
    testing::PatchFile(db_, static_cast<long long>(at + 3), std::string(1, bytes[at + 3] ^ 0x40));
    const std::string damaged = ReadFile(db_);

    const Outcome outcome = RepairOf(engine_, db_);
    ASSERT_EQ(outcome.error, 0);
    EXPECT_EQ(ExpectTrustworthy(outcome, db_, damaged, before), 0u);
    EXPECT_EQ(outcome.report.objects_lost, 1);
    EXPECT_TRUE(ReadFile(outcome.report.kept_original) == damaged);
    EXPECT_EQ(Sqlite(db_, std::string("SELECT count(*) FROM sqlite_schema WHERE name = '") +
                              c.lost + "';"),
              "0\n");
    EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM sqlite_schema;"), "5\n");
  }
}

TEST_F(RebuildTest, PagesPastAHeaderPageCountThatIsTooSmallAreRead) {
  MakeDatabase(db_, TwoTables(6003));
  const auto before = RowsOf(db_, {"a", "b"});
  const int64_t pages = HeaderField(db_, 28);
  testing::PatchFile(db_, 28, testing::BigEndian(static_cast<uint32_t>(pages / 2), 4));
  const std::string damaged = ReadFile(db_);

  const Outcome outcome = RepairOf(engine_, db_);
  ASSERT_EQ(outcome.error, 0);
  EXPECT_EQ(ExpectTrustworthy(outcome, db_, damaged, before), 0u);
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM a; SELECT count(*) FROM b;"), "6003\n6003\n");
}

TEST_F(RebuildTest, AWithoutRowidLeafKeepsItsGoodCellsWhenOneIsBad) {
  MakeDatabase(db_,
               "PRAGMA page_size=65536;"
               "CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB, ck TEXT) WITHOUT ROWID;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)"
               " INSERT INTO kv(k, v) SELECT printf('key-%06d', i), randomblob(200 + i % 300)"
               " FROM n;"
               "UPDATE kv SET ck = hex(sha3(k || hex(v)));");
  const auto before = Lines(Sqlite(db_, "SELECT k, hex(v), ck FROM kv;"));
  const auto leaves = testing::TreePages(db_, "kv", "leaf");
  ASSERT_GT(leaves.size(), 6u);
  int damaged_cells = 0;
  for (size_t i = 1; i < leaves.size(); i += 3, ++damaged_cells) {
    testing::PatchFile(db_, (leaves[i] - 1) * 65536LL + 8 + 2 * (3 + i),
                       testing::BigEndian(65530, 2));
  }
  ASSERT_GE(damaged_cells, 3);

  const RepairReport report = engine_.RepairDatabase(db_, "");
  EXPECT_NE(report.kept_original, "");
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM kv WHERE ck IS NOT hex(sha3(k || hex(v)));"), "0\n");
  const auto after = Lines(Sqlite(db_, "SELECT k, hex(v), ck FROM kv;"));
  ExpectNoInventedRow(after, before);
  EXPECT_EQ(after.size(), before.size() - damaged_cells);
}

TEST_F(RebuildTest, AHalfWrittenCopyBackNeverEmptiesTheDatabase) {
  // What a killed copy back (or another tool's crash) leaves: the first blocks of a compacted
  // copy over the old content.
  struct Case {
    const char* name;
    int rows;
    int blocks;  // of 32 KiB
    // Most of the file's rows stand on old leaves that the new tree cannot own: the file stays.
    bool refused;
  } cases[] = {
      // The new tree reaches old leaves whose rows lie outside the bounds it gives them: they
      // are taken as the orphans they are, and the file is rebuilt.
      {"4,000 rows, one block", 4000, 1, false},
      {"4,000 rows, five blocks", 4000, 5, false},
      {"120,000 rows, 287 blocks", 120000, 287, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, std::string("PRAGMA page_size=4096;") + CheckedRows("a", c.rows) +
                          "DELETE FROM a WHERE id % 3 = 0;");
    const auto before = RowsOf(db_, {"a"});
    const std::string copy = dir_ / "copy.db";
    Sqlite(db_, "VACUUM INTO '" + copy + "';");
    testing::PatchFile(db_, 0, ReadFile(copy).substr(0, c.blocks * 32768));
    ::unlink(copy.c_str());
    const std::string damaged = ReadFile(db_);

    const Outcome outcome = RepairOf(engine_, db_);
    EXPECT_EQ(outcome.error, c.refused ? 3011 : 0);
    const size_t missing = ExpectTrustworthy(outcome, db_, damaged, before);
    // A result that lacks more than half of the rows never replaces the file.
    EXPECT_LT(missing * 2, before.at("a").size());
  }
}

// A copy back cut short over a table keyed by its primary key leaves the old file's leaves past
// the new tree's reach. Its index met damage too, yet no entry of it is as wide as a row: those
// leaves hold the table's rows, and they come back. Where an index's entries are as wide, an old
// leaf could be either's, and the file stays as it was.
TEST_F(RebuildTest, AKeyedTablesOldLeavesComeBackWhereNoIndexEntryIsAsWide) {
  struct Case {
    const char* name;
    const char* index;
    bool refused;
  } cases[] = {
      {"entries of two values beside rows of three", "CREATE INDEX stock_cost ON stock(cost);",
       false},
      {"entries as wide as the rows", "CREATE INDEX stock_cost ON stock(cost, qty);", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : testing::FilesIn(dir_.path())) ::unlink(f.c_str());
    MakeDatabase(db_, std::string("PRAGMA page_size=4096;"
                                  "CREATE TABLE stock(sku TEXT PRIMARY KEY, qty INTEGER, cost "
                                  "INTEGER) WITHOUT ROWID;") +
                          c.index +
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                          "i<9000) INSERT INTO stock SELECT printf('SKU-%06d', i), i % 23, "
                          "i * 7 % 500 FROM n;"
                          "DELETE FROM stock WHERE sku BETWEEN 'SKU-003000' AND 'SKU-003300';");
    const std::set<std::string> before = Lines(Sqlite(db_, "SELECT * FROM stock;"));
    const std::string copy = dir_ / "copy.db";
    Sqlite(db_, "VACUUM INTO '" + copy + "';");
    testing::PatchFile(db_, 0, ReadFile(copy).substr(0, 32768));
    ::unlink(copy.c_str());
    const std::string damaged = ReadFile(db_);

    const Outcome outcome = RepairOf(engine_, db_);

    if (c.refused) {
      EXPECT_EQ(outcome.error, 3011);
      EXPECT_TRUE(ReadFile(db_) == damaged);
      continue;
    }
    ASSERT_EQ(outcome.error, 0);
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    EXPECT_NE(outcome.report.kept_original, "");
    const std::set<std::string> after = Lines(Sqlite(db_, "SELECT * FROM stock;"));
    for (const auto& row : after) EXPECT_TRUE(before.count(row)) << row;
    EXPECT_GT(after.size() * 2, before.size());
    EXPECT_GT(outcome.report.rows_lost, 0);
  }
}

TEST_F(RebuildTest, AnOldSchemaWithDoubleQuotedStringsIsRebuiltWhole) {
  MakeDatabase(
      db_,
      "PRAGMA page_size=4096;"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT DEFAULT \"none\" CHECK (v != \"bad\"));"
      "CREATE INDEX t_v ON t(v) WHERE v != \"x\";"
      "CREATE TABLE other(x);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
      " INSERT INTO t SELECT i, printf('v%06d', i) FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
      " INSERT INTO other SELECT printf('%0100d', i) FROM n;");
  testing::ScramblePage(db_, testing::TreePages(db_, "other", "leaf").at(3));

  const RepairReport report = engine_.RepairDatabase(db_, "");
  EXPECT_EQ(report.objects_lost, 0);
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
  EXPECT_EQ(Sqlite(db_,
                   "SELECT count(*) FROM t; SELECT count(*) FROM sqlite_schema WHERE name = 't_v';"
                   "INSERT INTO t(id) VALUES (5000); SELECT v FROM t WHERE id = 5000;"),
            "3000\n1\nnone\n");
}

TEST_F(RebuildTest, AWalDatabasesKeptOriginalIsTheFileAndItsWalAsTheyWere) {
  MakeDatabase(db_, std::string("PRAGMA journal_mode=WAL;") + kShop + "CREATE TABLE later(x);");
  {
    // Rows committed to the WAL and never checkpointed, as a crashed application leaves them.
    testing::HeldSqlite app(db_, "PRAGMA wal_autocheckpoint=0; INSERT INTO later VALUES (1), (2);");
    app.Kill();
  }
  ASSERT_GT(testing::FileSize(db_ + "-wal"), 0);
  const auto leaves = testing::TreePages(db_, "item", "leaf");
  testing::ScramblePage(db_, leaves[leaves.size() / 2]);
  const std::string damaged = ReadFile(db_);
  const std::string wal = ReadFile(db_ + "-wal");

  const RepairReport report = engine_.RepairDatabase(db_, "");
  ASSERT_NE(report.kept_original, "");
  EXPECT_TRUE(ReadFile(report.kept_original) == damaged);
  EXPECT_TRUE(ReadFile(report.kept_original + "-wal") == wal);
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM later;"), "2\n");
}

TEST_F(RebuildTest, WithoutRoomForTheKeptOriginalTheFileStaysAsItWas) {
  MakeDatabase(db_, kShop);
  const auto leaves = testing::TreePages(db_, "item", "leaf");
  testing::ScramblePage(db_, leaves[leaves.size() / 2]);
  const std::string damaged = ReadFile(db_);
  testing::ScopedFreeSpace full(4096);
  try {
    engine_.RepairDatabase(db_, "");
    FAIL() << "repaired without keeping the original";
  } catch (const NotEnoughRoomError& e) {
    EXPECT_EQ(e.folder(), dir_.path());
    EXPECT_GT(e.missing(), 0u);
  }
  EXPECT_TRUE(ReadFile(db_) == damaged);
  EXPECT_EQ(testing::FilesIn(dir_.path()).size(), 1u);
  EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
}

// The account says nothing was lost, and the original is kept all the same, with the WAL frames it
// had not taken in yet: the kept pair reads as the database read before the repair.
TEST_F(RebuildTest, TheOriginalIsKeptWithItsWalWhenNothingWasLost) {
  MakeDatabase(db_, std::string("PRAGMA journal_mode=WAL;") + kShop);
  {
    testing::HeldSqlite app(db_,
                            "PRAGMA wal_autocheckpoint=0; UPDATE item SET price = 1 WHERE id = 1;");
    app.Kill();
  }
  testing::ScramblePage(db_, testing::TreePages(db_, "item_name", "leaf").at(1));
  const RepairReport report = engine_.RepairDatabase(db_, "");
  ASSERT_NE(report.kept_original, "");
  EXPECT_EQ(report.rows_lost, 0);
  EXPECT_FALSE(report.incomplete);
  EXPECT_EQ(Sqlite(db_, "SELECT price FROM item WHERE id = 1;"), "1\n");
  EXPECT_EQ(Sqlite(report.kept_original, "SELECT price FROM item WHERE id = 1;"), "1\n");
}

TEST_F(RebuildTest, AWalDatabaseStaysWal) {
  MakeDatabase(db_, std::string("PRAGMA journal_mode=WAL;") + kShop);
  testing::ScramblePage(db_, testing::TreePages(db_, "item_name", "leaf").at(1));
  engine_.RepairDatabase(db_, "");
  EXPECT_EQ(Sqlite(db_, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
}

// Guards of the census that keep a damaged cell from becoming a row. The root of `a` is
// scrambled, so every leaf is an orphan and its rows come back only from the census; and the
// integrity check cannot reach these leaves to name the damaged cell instead.
TEST_F(RebuildTest, AnOrphanCellWhoseBytesDoNotEndWhereItsSizeSaysIsLeftOut) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"the last page of an overflow chain points on",
       [](const std::string& db) {
         // The chain's bytes are all there by count; only its end shows that the page is noise.
         const std::string last =
             Sqlite(db,
                    "SELECT pageno FROM dbstat WHERE name = 'a' AND pagetype = 'overflow' "
                    "ORDER BY path DESC LIMIT 1;");
         testing::ScramblePage(db, std::stoi(last));
       }},
      {"a record whose body ends a byte before its payload",
       [](const std::string& db) {
         // Header: its size, NULL for the rowid alias, v of 49 bytes, ck of 64 (varint 81 0D).
         // ck one byte shorter reads the rest of ck as a shorter value and leaves a byte over.
         const std::string bytes = ReadFile(db);
         const size_t at = bytes.find(std::string("\x05\x00\x6f\x81\x0d", 5) + "a 001234 ");
         ASSERT_NE(at, std::string::npos);
         testing::PatchFile(db, static_cast<long long>(at + 4), "\x0b");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_,
                 "PRAGMA page_size=4096;"
                 "CREATE TABLE a(id INTEGER PRIMARY KEY, v TEXT, ck TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
                 " INSERT INTO a(id, v) SELECT i, printf('a %06d %s', i,"
                 "  hex(randomblob(CASE WHEN i % 40 = 0 THEN 5000 ELSE 20 END))) FROM n;"
                 "UPDATE a SET ck = hex(sha3('a|' || id || '|' || v));");
    const auto before = RowsOf(db_, {"a"});
    const auto interior = testing::TreePages(db_, "a", "internal");
    ASSERT_EQ(interior.size(), 1u);
    c.damage(db_);
    testing::ScramblePage(db_, interior.front());
    const std::string damaged = ReadFile(db_);

    const Outcome outcome = RepairOf(engine_, db_);
    ASSERT_EQ(outcome.error, 0);
    EXPECT_EQ(ExpectTrustworthy(outcome, db_, damaged, before), 1u);
  }
}

// Two tables of one shape lose the leaves below the same interior page: each orphan could be
// either table's, so neither may take it.
TEST_F(RebuildTest, AnOrphanLeafThatTwoTablesCouldTakeGoesToNeither) {
  MakeDatabase(db_, "PRAGMA page_size=4096;" + CheckedRows("a", 30000) + CheckedRows("b", 30000));
  const auto before = RowsOf(db_, {"a", "b"});
  for (const char* table : {"a", "b"}) {
    const auto interior = testing::TreePages(db_, table, "internal");
    ASSERT_GT(interior.size(), 2u);
    testing::ScramblePage(db_, interior[interior.size() / 2]);
  }
  const std::string damaged = ReadFile(db_);

  const Outcome outcome = RepairOf(engine_, db_);
  ASSERT_EQ(outcome.error, 0);
  EXPECT_GT(ExpectTrustworthy(outcome, db_, damaged, before), 0u);
}

// Deleted rows whose old leaf lies past the end of the file, where no tree or free list reaches
// it: the table has a gap elsewhere, and rowids outside it were never lost.
TEST_F(RebuildTest, AnOrphanLeafOutsideTheTablesGapIsNotTaken) {
  MakeDatabase(db_, "PRAGMA page_size=4096;" + CheckedRows("a", 3000));
  const auto leaves = testing::TreePages(db_, "a", "leaf");
  ASSERT_GT(leaves.size(), 10u);
  const std::string stale = ReadFile(db_).substr((leaves.back() - 1) * 4096LL, 4096);
  Sqlite(db_, "DELETE FROM a WHERE id > 2900;");
  const auto before = RowsOf(db_, {"a"});
  testing::PatchFile(db_, testing::FileSize(db_), stale);
  testing::ScramblePage(db_, leaves[leaves.size() / 2]);
  const std::string damaged = ReadFile(db_);

  const Outcome outcome = RepairOf(engine_, db_);
  ASSERT_EQ(outcome.error, 0);
  EXPECT_GT(ExpectTrustworthy(outcome, db_, damaged, before), 0u);
}

// A leaf that no tree reaches, with numbers where this table keeps text: not its rows, however
// well their count of values fits. SQLite stores a number put in a text column as text, so a
// float that would fit is no proof either.
TEST_F(RebuildTest, AnOrphanLeafWithNumbersWhereTheTableKeepsTextIsNotTaken) {
  struct Case {
    const char* name;
    const char* columns;  // of table n
    const char* values;   // of row i
  } cases[] = {
      {"integers", "x INTEGER, y INTEGER", "i * 3, i * 7"},
      {"floats", "x REAL, y REAL", "i + 0.5, i + 0.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-journal", "-wal"}) ::unlink((db_ + suffix).c_str());
    MakeDatabase(db_, "PRAGMA page_size=4096;" + CheckedRows("a", 3000) +
                          "CREATE TABLE n(id INTEGER PRIMARY KEY, " + c.columns +
                          ");"
                          "WITH RECURSIVE k(i) AS (SELECT 5001 UNION ALL SELECT i+1 FROM k WHERE "
                          "i<5100) INSERT INTO n SELECT i, " +
                          c.values + " FROM k;");
    const auto before = RowsOf(db_, {"a"});
    // A leaf of n, left where no tree reaches it; a's whole tree cut off at its root.
    const std::string leaf_of_n =
        ReadFile(db_).substr((testing::TreePages(db_, "n", "leaf").at(0) - 1) * 4096LL, 4096);
    testing::PatchFile(db_, testing::FileSize(db_), leaf_of_n);
    testing::ScramblePage(db_, testing::TreePages(db_, "a", "internal").at(0));
    const std::string damaged = ReadFile(db_);

    const Outcome outcome = RepairOf(engine_, db_);
    ExpectTrustworthy(outcome, db_, damaged, before);
    if (outcome.error == 0) {
      EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM a WHERE id > 5000;"), "0\n");
    }
  }
}

// The schema table is data: SQL after the one statement an entry names is another's, and runs
// nowhere; the entry is left out whole rather than run in part.
TEST_F(RebuildTest, ASchemaEntryWithMoreThanOneStatementIsLeftOut) {
  // The schema table is data: what its SQL column says is run only when it is the one CREATE
  // statement that its entry's type says it is.
  struct Case {
    const char* name;
    const char* sql;  // SQL of the view's entry, from the view's own
  } cases[] = {
      {"a second statement after it", "sql || '; CREATE TABLE evil(x)'"},
      {"another kind of statement", "'INSERT INTO a VALUES (999999, ''evil'', ''x'')'"},
      {"a table where a view should be", "'CREATE TABLE evil(x)'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, TwoTables(3000) + "CREATE VIEW a_view AS SELECT id FROM a;");
    const auto before = RowsOf(db_, {"a", "b"});
    testing::ScramblePage(db_, testing::TreePages(db_, "b_v", "leaf").at(1));
    // Last: a schema SQLite itself cannot read any more.
    Sqlite(db_, std::string("PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql = ") + c.sql +
                    " WHERE name = 'a_view';");
    const std::string damaged = ReadFile(db_);

    const Outcome outcome = RepairOf(engine_, db_);
    ASSERT_EQ(outcome.error, 0);
    EXPECT_EQ(ExpectTrustworthy(outcome, db_, damaged, before), 0u);
    EXPECT_EQ(outcome.report.objects_lost, 1);
    EXPECT_EQ(Sqlite(db_, "SELECT name FROM sqlite_schema WHERE name IN ('a_view', 'evil');"), "");
  }
}

// The guards that keep data, each decided by a fixture damaged at known bytes so that it alone
// stands between the damage and a result that would lose or invent rows.

// The 2-byte big-endian number at `at` of `bytes`.
uint32_t Be16(const std::string& bytes, size_t at) {
  return (uint32_t{static_cast<uint8_t>(bytes.at(at))} << 8) |
         static_cast<uint8_t>(bytes.at(at + 1));
}

// A varint of the file format at `at` of `bytes`; `at` moves past it.
int64_t Varint(const std::string& bytes, size_t& at) {
  int64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    const uint8_t b = static_cast<uint8_t>(bytes.at(at++));
    if (i == 8) return (v << 8) | b;
    v = (v << 7) | (b & 0x7f);
    if (!(b & 0x80)) break;
  }
  return v;
}

// Takes the last cell off table leaf `page` (4 KiB pages) of `db` as though it had never been
// there: one cell fewer, and the content area begun past its bytes, so that the page itself checks
// clean. Returns the rowid of that cell.
int64_t CutLastCell(const std::string& db, int page) {
  const long long at = (page - 1) * 4096LL;
  const std::string bytes = ReadFile(db).substr(static_cast<size_t>(at), 4096);
  const uint32_t cells = Be16(bytes, 3);
  const uint32_t content = Be16(bytes, 5);
  size_t cell = Be16(bytes, 8 + 2 * (cells - 1));
  EXPECT_EQ(cell, content) << "the last cell is not the first of the content area";
  const int64_t payload = Varint(bytes, cell);
  const int64_t rowid = Varint(bytes, cell);
  const size_t end = cell + static_cast<size_t>(payload);
  testing::PatchFile(db, at + 3, testing::BigEndian(cells - 1, 2));
  testing::PatchFile(db, at + 5, testing::BigEndian(static_cast<uint32_t>(end), 2));
  return rowid;
}

// A row gone from its table's tree while its index still names it: a REINDEX would make the index
// agree and the loss check clean. The rebuild finds the row missing, says so and keeps the file.
TEST_F(RebuildTest, ARowOnlyItsIndexStillNamesIsALossThatIsSaidNotMendedAway) {
  struct Case {
    const char* name;
    const char* table;
  } cases[] = {
      {"a table of more columns than its index", "t(id INTEGER PRIMARY KEY, v TEXT, more TEXT)"},
      // Its rows no wider than the index's entries: count(*) is then read off the table's tree.
      {"a table of one column and its key", "t(id INTEGER PRIMARY KEY, v TEXT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, std::string("PRAGMA page_size=4096; CREATE TABLE ") + c.table + ";" +
                          "CREATE INDEX t_v ON t(v);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                          "i<3000) INSERT INTO t(id, v) SELECT i, printf('value %06d', i) FROM n;");
    const int64_t cut = CutLastCell(db_, testing::TreePages(db_, "t", "leaf").at(4));
    ASSERT_NE(IntegrityCheck(db_), "ok\n");
    const std::string damaged = ReadFile(db_);

    const Outcome outcome = RepairOf(engine_, db_);
    ASSERT_EQ(outcome.error, 0);
    EXPECT_NE(outcome.report.kept_original, "");
    EXPECT_EQ(outcome.report.rows_lost, 1);
    if (!outcome.report.kept_original.empty()) {
      EXPECT_TRUE(ReadFile(outcome.report.kept_original) == damaged);
    }
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM t; SELECT count(*) FROM t WHERE id = " +
                              std::to_string(cut) + ";"),
              "2999\n0\n");
  }
}

// The one leaf of table b now holds rows of another table, numbers where b keeps text: none of
// them is b's, and a result that holds none of the rows the census saw of b never replaces the
// file, however many rows of the other tables it holds.
TEST_F(RebuildTest, ATableWhoseRowsTheCensusSawNeverComesOutEmpty) {
  MakeDatabase(db_, "PRAGMA page_size=4096;" + CheckedRows("a", 3000) + CheckedRows("b", 20) +
                        "CREATE INDEX b_v ON b(v);"
                        "CREATE TABLE n(id INTEGER PRIMARY KEY, x INTEGER, pad BLOB);"
                        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE "
                        "i<100) INSERT INTO n SELECT i, i * 3, randomblob(300) FROM k;");
  const auto b = testing::TreePages(db_, "b", "leaf");
  ASSERT_EQ(b.size(), 1u);
  testing::CopyPage(db_, testing::TreePages(db_, "n", "leaf").at(2), b[0]);
  const std::string damaged = ReadFile(db_);

  EXPECT_EQ(ErrorOf([&] { engine_.RepairDatabase(db_, ""); }), 3011);
  EXPECT_TRUE(ReadFile(db_) == damaged);
  EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
}

// A byte changed in a full-text table's content: every page reads cleanly and every row is there,
// but the full-text index no longer matches the content, in the rebuilt file as in the original.
// A result that does not check clean never replaces the file.
TEST_F(RebuildTest, ARebuiltFileThatDoesNotCheckCleanNeverReplacesTheOriginal) {
  if (sqlite3_libversion_number() < 3044000) {
    GTEST_SKIP() << "the integrity check reads full-text tables from SQLite 3.44 on";
  }
  MakeDatabase(db_,
               "PRAGMA page_size=4096;"
               "CREATE VIRTUAL TABLE fts USING fts5(body);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500)"
               " INSERT INTO fts SELECT printf('note number %d of the day', i) FROM n;");
  const std::string bytes = ReadFile(db_);
  const size_t at = bytes.find("note number 123 of");
  ASSERT_NE(at, std::string::npos);
  testing::PatchFile(db_, static_cast<long long>(at + 6), "x");
  const std::string damaged = ReadFile(db_);

  EXPECT_EQ(ErrorOf([&] { engine_.RepairDatabase(db_, ""); }), 3011);
  EXPECT_TRUE(ReadFile(db_) == damaged);
  EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
}

// A child pointer of table t's root now leads to a leaf of table o, with rowids where t's own
// leaf had its: SQL reads o's cells as t's rows. t has a generated column, so its rows are read
// through SQL rather than from the pages; only the census can tell that leaf is not t's alone.
TEST_F(RebuildTest, RowsSqlReadsOfADamagedTreeAreTakenOnlyWhereTheCensusSawThem) {
  // o's rows are wider than t's: a leaf of o holds fewer rowids than one of t.
  MakeDatabase(db_, "PRAGMA page_size=4096;" + CheckedRows("t", 3000) +
                        "ALTER TABLE t ADD COLUMN g TEXT GENERATED ALWAYS AS (substr(v, 1, 8));"
                        "CREATE TABLE o(id INTEGER PRIMARY KEY, v TEXT, ck TEXT);"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                        "i<3000) INSERT INTO o SELECT i, printf('o %06d %s', i, "
                        "hex(randomblob(100))), 'o' FROM n;");
  const auto before = RowsOf(db_, {"t"});
  const int root = testing::TreePages(db_, "t", "internal").at(0);
  const std::string page = ReadFile(db_).substr((root - 1) * 4096LL, 4096);
  const auto o_leaves = testing::TreePages(db_, "o", "leaf");
  long long pointer = -1;
  int into = 0;
  // The cell of a child whose rowids hold those of a leaf of o: its pointer goes to that leaf.
  for (uint32_t i = 1; i < Be16(page, 3) && pointer < 0; ++i) {
    const size_t cell = Be16(page, 12 + 2 * i);
    const int child = static_cast<int>((Be16(page, cell) << 16) | Be16(page, cell + 2));
    const auto bounds = RowidRange(db_, child);
    for (const int leaf : o_leaves) {
      const auto range = RowidRange(db_, leaf);
      if (range.first > bounds.first && range.second < bounds.second) {
        pointer = (root - 1) * 4096LL + static_cast<long long>(cell);
        into = leaf;
        break;
      }
    }
  }
  ASSERT_GE(pointer, 0) << "no leaf of o within a child of t";
  testing::PatchFile(db_, pointer, testing::BigEndian(static_cast<uint32_t>(into), 4));
  const std::string damaged = ReadFile(db_);

  const Outcome outcome = RepairOf(engine_, db_);
  ASSERT_EQ(outcome.error, 0);
  // t is read from its pages, generated column and all: the leaf that its pointer no longer
  // reaches comes back as an orphan, and o's leaf, which o's tree reaches too, is neither's.
  EXPECT_EQ(ExpectTrustworthy(outcome, db_, damaged, before), 0u);
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM t WHERE v LIKE 'o %';"), "0\n");
}

// In a file that keeps a pointer map, the map names another owner for the first overflow page of
// one row: the integrity check names that row's cell, though its bytes decode cleanly and the
// census counts it. What its chain holds cannot be vouched for, and the row is left behind.
TEST_F(RebuildTest, ACellTheCheckNamesIsNotTakenFromThePagesThoughItDecodes) {
  MakeDatabase(db_, "PRAGMA page_size=4096; PRAGMA auto_vacuum=FULL;" + CheckedRows("a", 3000) +
                        "UPDATE a SET v = v || hex(randomblob(3000)) WHERE id = 1234;"
                        "UPDATE a SET ck = hex(sha3('a|' || id || '|' || v));");
  const auto before = RowsOf(db_, {"a"});
  const int overflow = std::stoi(
      Sqlite(db_,
             "SELECT pageno FROM dbstat WHERE name = 'a' AND pagetype = 'overflow' ORDER BY path "
             "LIMIT 1;"));
  // The first pointer-map page is page 2; each entry is a type and a 4-byte parent.
  const long long entry = 4096LL + 5 * (overflow - 3);
  ASSERT_EQ(ReadFile(db_).at(static_cast<size_t>(entry)), 3);  // the first page of a chain
  testing::PatchFile(db_, entry + 1, testing::BigEndian(2, 4));
  ASSERT_NE(IntegrityCheck(db_).find("ptr map"), std::string::npos);
  const std::string damaged = ReadFile(db_);

  const Outcome outcome = RepairOf(engine_, db_);
  ASSERT_EQ(outcome.error, 0);
  EXPECT_EQ(ExpectTrustworthy(outcome, db_, damaged, before), 1u);
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM a WHERE id = 1234;"), "0\n");
  EXPECT_GE(outcome.report.rows_lost, 1);
}

// The rowids of the cells that table leaf `page` (4 KiB pages) of `db` counts, in pointer order.
std::vector<int64_t> RowidsOnLeaf(const std::string& db, int page) {
  const std::string bytes = ReadFile(db).substr((page - 1) * 4096ULL, 4096);
  std::vector<int64_t> rowids;
  for (uint32_t i = 0; i < Be16(bytes, 3); ++i) {
    size_t cell = Be16(bytes, 8 + 2 * i);
    Varint(bytes, cell);  // the payload's size
    rowids.push_back(Varint(bytes, cell));
  }
  return rowids;
}

// A table leaf whose cell count was lowered while its cells stayed where they were: SQL reads the
// counted cells only, and the rows of the others come back from the page itself. Rows deleted
// from the leaf before (their bytes left in free blocks) stay deleted.
TEST_F(RebuildTest, RowsPastALeafsLoweredCellCountComeBackAndDeletedOnesDoNot) {
  struct Case {
    const char* name;
    // Returns the cell count to write over a leaf's `cells`.
    uint32_t (*count)(uint32_t cells);
    bool deletes;  // a third of the leaf's rows, its last one among them, deleted first
  } cases[] = {
      {"one cell fewer", [](uint32_t n) { return n - 1; }, false},
      {"half the cells", [](uint32_t n) { return n / 2; }, false},
      {"a single cell", [](uint32_t) { return 1u; }, false},
      {"half of what the deletions left", [](uint32_t n) { return n / 2; }, true},
      {"one cell fewer than the deletions left", [](uint32_t n) { return n - 1; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_,
                 "PRAGMA page_size=4096; PRAGMA secure_delete=OFF;"
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
                 " INSERT INTO t SELECT i, printf('value %06d', i) FROM n;");
    const int leaf = testing::TreePages(db_, "t", "leaf").at(4);
    std::vector<int64_t> deleted;
    if (c.deletes) {
      const auto rowids = RowidsOnLeaf(db_, leaf);
      for (size_t i = 1; i < rowids.size(); i += 3) deleted.push_back(rowids[i]);
      deleted.push_back(rowids.back());
      std::string sql = "PRAGMA secure_delete=OFF; DELETE FROM t WHERE id IN (0";
      for (int64_t id : deleted) sql += "," + std::to_string(id);
      Sqlite(db_, sql + ");");
      ASSERT_EQ(testing::TreePages(db_, "t", "leaf").at(4), leaf);
      // The deleted rows' bytes are still on the leaf.
      const std::string page = ReadFile(db_).substr((leaf - 1) * 4096ULL, 4096);
      char text[16];
      std::snprintf(text, sizeof text, "value %06lld", static_cast<long long>(deleted[0]));
      ASSERT_NE(page.find(text), std::string::npos);
    }
    const std::string rows = Sqlite(db_, "SELECT * FROM t ORDER BY id;");
    const long long at = (leaf - 1) * 4096LL;
    const uint32_t cells = Be16(ReadFile(db_).substr(static_cast<size_t>(at), 8), 3);
    testing::PatchFile(db_, at + 3, testing::BigEndian(c.count(cells), 2));
    ASSERT_NE(IntegrityCheck(db_).find("Fragmentation"), std::string::npos);
    ASSERT_NE(Sqlite(db_, "SELECT * FROM t ORDER BY id;"), rows);
    const std::string damaged = ReadFile(db_);

    const Outcome outcome = RepairOf(engine_, db_);
    ASSERT_EQ(outcome.error, 0);
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    EXPECT_EQ(Sqlite(db_, "SELECT * FROM t ORDER BY id;"), rows);
    std::string ids = "0";
    for (int64_t id : deleted) ids += "," + std::to_string(id);
    EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM t WHERE id IN (" + ids + ");"), "0\n");
    EXPECT_EQ(outcome.report.rows_lost, 0);
    // A leaf read past what its header says is damage: the original stays beside the result.
    ASSERT_NE(outcome.report.kept_original, "");
    EXPECT_TRUE(ReadFile(outcome.report.kept_original) == damaged);
    EXPECT_NE(Sqlite(db_, "EXPLAIN QUERY PLAN SELECT id FROM t WHERE v = 'value 000007';")
                  .find("INDEX t_v"),
              std::string::npos);
  }
}

// A key leaf (of a table keyed by its primary key, or of an index) whose cell count was lowered
// while its cells stayed: the cells past the count come back where they continue the leaf's key
// order as the schema declares it; the rows deleted from the leaf before, whose bytes lie in its
// free blocks, stay deleted.
TEST_F(RebuildTest, KeysPastAKeyLeafsLoweredCellCountComeBackAndDeletedOnesDoNot) {
  struct Case {
    const char* name;
    const char* schema;  // a table t(k, v) of 3000 rows, v from 1 to 3000
    const char* tree;    // whose leaf is damaged
    bool keyed;          // t is keyed by k: its rows come from the pages
  } cases[] = {
      {"a keyed table", "CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID;", "t", true},
      // Descending, and without case: keys in byte order would read as out of order.
      {"a keyed table, its key descending and without case",
       "CREATE TABLE t(k TEXT COLLATE NOCASE, v INTEGER, PRIMARY KEY(k DESC)) WITHOUT ROWID;", "t",
       true},
      {"a keyed table, its key a number and a text",
       "CREATE TABLE t(k TEXT, v INTEGER, PRIMARY KEY(v, k)) WITHOUT ROWID;", "t", true},
      {"an index", "CREATE TABLE t(k TEXT, v INTEGER); CREATE INDEX t_k ON t(k DESC, v);", "t_k",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, std::string("PRAGMA page_size=4096; PRAGMA secure_delete=OFF;") + c.schema +
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                          "i<3000) INSERT INTO t SELECT printf('%s %06d', iif(i % 2, 'Key', "
                          "'key'), i), i FROM n;"
                          // A third of the rows deleted: their cells' bytes stay in free blocks.
                          "DELETE FROM t WHERE v % 3 = 1;");
    // A leaf in the middle of the tree that holds free blocks.
    const auto leaves = testing::TreePages(db_, c.tree, "leaf");
    long long at = -1;
    std::string page;
    for (size_t i = 2; i < leaves.size() && at < 0; ++i) {
      page = ReadFile(db_).substr((leaves[i] - 1) * 4096ULL, 4096);
      if (Be16(page, 1) != 0) at = (leaves[i] - 1) * 4096LL;
    }
    ASSERT_GE(at, 0) << "no leaf holds free blocks";
    ASSERT_EQ(static_cast<uint8_t>(page[0]), 10);
    const std::string rows = Sqlite(db_, "SELECT k, v FROM t ORDER BY v;");
    const uint32_t cells = Be16(page, 3);
    testing::PatchFile(db_, at + 3, testing::BigEndian(cells / 2, 2));
    ASSERT_NE(IntegrityCheck(db_).find("Fragmentation"), std::string::npos);
    const std::string damaged = ReadFile(db_);

    const Outcome outcome = RepairOf(engine_, db_);
    ASSERT_EQ(outcome.error, 0);
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    EXPECT_TRUE(Sqlite(db_, "SELECT k, v FROM t ORDER BY v;") == rows)
        << Sqlite(db_, "SELECT count(*) FROM t;") << " rows, of 2000";
    EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM t WHERE v % 3 = 1;"), "0\n");
    EXPECT_EQ(outcome.report.rows_lost, 0);
    if (c.keyed) {
      ASSERT_NE(outcome.report.kept_original, "");
      EXPECT_TRUE(ReadFile(outcome.report.kept_original) == damaged);
    }
  }
}

// The entries past an index leaf's lowered cell count name rows too: where the table lost the
// leaf holding those rows, every one of them is counted as lost, not only those that the counted
// entries name.
TEST_F(RebuildTest, RowsThatOnlyEntriesPastAnIndexLeafsCountNameAreCountedLost) {
  MakeDatabase(db_,
               "PRAGMA page_size=4096;"
               "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
               " INSERT INTO t SELECT i, printf('value %06d', i) FROM n;");
  const int index_leaf = testing::TreePages(db_, "t_v", "leaf").at(3);
  const long long index_at = (index_leaf - 1) * 4096LL;
  const std::string index_page = ReadFile(db_).substr(static_cast<size_t>(index_at), 4096);
  const uint32_t entries = Be16(index_page, 3);
  // The rowid of the index leaf's last entry: the last value of its record (an integer of two
  // bytes, the record's last two bytes).
  size_t cell = Be16(index_page, 8 + 2 * (entries - 1));
  const int64_t size = Varint(index_page, cell);
  const int64_t hidden_rowid = (static_cast<uint8_t>(index_page[cell + size - 2]) << 8) |
                               static_cast<uint8_t>(index_page[cell + size - 1]);
  ASSERT_EQ(Sqlite(db_, "SELECT v FROM t WHERE id = " + std::to_string(hidden_rowid) + ";"),
            "value " + std::string(6 - std::to_string(hidden_rowid).size(), '0') +
                std::to_string(hidden_rowid) + "\n");
  // The table leaf that holds that row is zeroed, and the index leaf counts half its entries.
  int table_leaf = 0;
  for (int leaf : testing::TreePages(db_, "t", "leaf")) {
    const auto rowids = RowidsOnLeaf(db_, leaf);
    if (std::count(rowids.begin(), rowids.end(), hidden_rowid)) table_leaf = leaf;
  }
  ASSERT_NE(table_leaf, 0);
  const auto lost = RowidsOnLeaf(db_, table_leaf);
  testing::PatchFile(db_, (table_leaf - 1) * 4096LL, std::string(4096, '\0'));
  testing::PatchFile(db_, index_at + 3, testing::BigEndian(entries / 2, 2));

  const Outcome outcome = RepairOf(engine_, db_);
  ASSERT_EQ(outcome.error, 0);
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM t;"), std::to_string(3000 - lost.size()) + "\n");
  EXPECT_EQ(outcome.report.rows_lost, static_cast<int64_t>(lost.size()));
  EXPECT_NE(outcome.report.kept_original, "");
}

// One key of a table's interior page damaged by one flipped bit. Raised, it lies above the first
// rows of the leaf after it, which SQL still reads in order: every row comes back and none is
// counted lost. Lowered, it lies below the last rows of the leaf before it: those rows lie above
// the bound their tree gives them, and are left behind and counted. Flipped past a neighbouring
// key, it breaks the page's order, and neither of the two keys bounds a leaf: every row comes
// back.
TEST_F(RebuildTest, AnInteriorKeyRaisedCostsNoRowAndOneLoweredIsCounted) {
  struct Case {
    const char* name;
    bool raised;   // a clear bit of the key set, or a set one cleared
    bool largest;  // the largest such flip that leaves the key between its neighbours, or the least
    bool by_sql;   // a generated column: the rows are read through SQL, not from the pages
    bool past = false;  // flipped past the next key (raised) or the one before (lowered)
  } cases[] = {
      {"raised by its lowest clear bit", true, false, false},
      {"raised as far as one bit goes", true, true, false},
      {"raised as far as one bit goes, the rows read through SQL", true, true, true},
      {"lowered by its lowest set bit", false, false, false},
      {"lowered as far as one bit goes", false, true, false},
      {"lowered as far as one bit goes, the rows read through SQL", false, true, true},
      {"raised past the next key", true, false, false, true},
      {"lowered past the key before", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    // Pages of 32 KiB: some 250 rows a leaf, under a root of a dozen keys of two bytes each.
    MakeDatabase(db_,
                 "PRAGMA page_size=32768;" + CheckedRows("a", 3000) +
                     (c.by_sql ? "ALTER TABLE a ADD COLUMN g GENERATED ALWAYS AS (id * 2);" : ""));
    const int root = std::stoi(Sqlite(db_, "SELECT rootpage FROM sqlite_schema WHERE name='a';"));
    constexpr long long kPage = 32768;
    const std::string page = ReadFile(db_).substr(static_cast<size_t>((root - 1) * kPage), kPage);
    ASSERT_EQ(static_cast<uint8_t>(page[0]), 5);
    const auto before = RowsOf(db_, {"a"});
    const uint32_t cells = Be16(page, 3);
    std::vector<int64_t> keys;
    std::vector<size_t> key_at;
    for (uint32_t i = 0; i < cells; ++i) {
      size_t at = Be16(page, 12 + 2 * i) + 4;
      key_at.push_back(at);
      keys.push_back(Varint(page, at));
      ASSERT_EQ(at - key_at.back(), 2u) << "a key of two bytes";
    }
    // The key, the bit flipped (0 to 13 of its 14) and what it becomes.
    long long patch_at = -1;
    std::string patch;
    int64_t key = 0, damaged_key = 0, best = 0;
    for (uint32_t i = 0; i < cells; ++i) {
      const int64_t prev = i ? keys[i - 1] : 0;
      const int64_t next = i + 1 < cells ? keys[i + 1] : 3001;
      for (int bit = 0; bit < 14; ++bit) {
        const int64_t value = int64_t{1} << bit;
        if (((keys[i] & value) == 0) != c.raised) continue;
        const int64_t flipped = keys[i] ^ value;
        const bool between = flipped > prev && flipped < next;
        if (between == c.past || flipped <= 0 || flipped > 3000) continue;
        if (patch_at >= 0 && (c.largest ? value <= best : value >= best)) continue;
        best = value;
        key = keys[i];
        damaged_key = flipped;
        std::string bytes = page.substr(key_at[i], 2);
        bytes[bit < 7 ? 1 : 0] = static_cast<char>(bytes[bit < 7 ? 1 : 0] ^ (1 << (bit % 7)));
        patch_at = (root - 1) * kPage + static_cast<long long>(key_at[i]);
        patch = bytes;
      }
    }
    ASSERT_GE(patch_at, 0);
    testing::PatchFile(db_, patch_at, patch);
    size_t check = static_cast<size_t>(patch_at - (root - 1) * kPage);
    ASSERT_EQ(Varint(ReadFile(db_).substr(static_cast<size_t>((root - 1) * kPage), kPage), check),
              damaged_key);
    ASSERT_NE(IntegrityCheck(db_), "ok\n");
    EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM a;"), "3000\n") << "SQL reads every row";
    const std::string damaged = ReadFile(db_);

    const Outcome outcome = RepairOf(engine_, db_);
    ASSERT_EQ(outcome.error, 0);
    const size_t missing = ExpectTrustworthy(outcome, db_, damaged, before);
    if (c.raised || c.past) {
      EXPECT_EQ(missing, 0u);
      EXPECT_EQ(outcome.report.rows_lost, 0);
    } else {
      // The rows above the lowered key and up to the true one.
      EXPECT_GE(missing, static_cast<size_t>(key - damaged_key));
      EXPECT_EQ(outcome.report.rows_lost, static_cast<int64_t>(missing));
      EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM a WHERE id > " + std::to_string(damaged_key) +
                                " AND id <= " + std::to_string(key) + ";"),
                "0\n");
    }
  }
}

}  // namespace

// --- Overflow pages the free list holds: a repair takes no row that reads through one. ---

// The free list's first leaf rewritten as the overflow page of row 2: SQLite reads the row as it
// was, but the page is free to be reused, and its bytes are no row's to keep.
TEST_F(RebuildTest, ARowWhoseOverflowPageIsOnTheFreeListIsNotTaken) {
  MakeDatabase(db_,
               "PRAGMA page_size=4096;"
               "CREATE TABLE doc(id INTEGER PRIMARY KEY, body BLOB);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3)"
               " INSERT INTO doc SELECT i, randomblob(5000) FROM n;"
               "CREATE TABLE junk(x);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20)"
               " INSERT INTO junk SELECT randomblob(3000) FROM n;"
               "DELETE FROM junk;");
  const auto before = Lines(Sqlite(db_, "SELECT id, hex(body) FROM doc;"));
  const auto overflow = static_cast<uint32_t>(std::stoul(
      Sqlite(db_, "SELECT pageno FROM dbstat WHERE name = 'doc' AND path = '/001+000000';")));
  const auto trunk = static_cast<uint32_t>(HeaderField(db_, 32));
  ASSERT_NE(trunk, 0u);
  testing::PatchFile(db_, (trunk - 1) * 4096LL + 8, testing::BigEndian(overflow, 4));
  ASSERT_NE(IntegrityCheck(db_), "ok\n");
  const std::string damaged = ReadFile(db_);

  const Outcome outcome = RepairOf(engine_, db_);
  ASSERT_EQ(outcome.error, 0);
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
  const auto after = Lines(Sqlite(db_, "SELECT id, hex(body) FROM doc;"));
  ExpectNoInventedRow(after, before);
  EXPECT_EQ(Sqlite(db_, "SELECT group_concat(id) FROM doc;"), "1,3\n");
  EXPECT_TRUE(ReadFile(outcome.report.kept_original) == damaged);
  EXPECT_EQ(outcome.report.rows_lost, 1);

}  // namespace

namespace {

// A table of `columns` columns (id, v and ck first, the rest with defaults that every row stores),
// with `rows` checked rows.
std::string WideTable(const std::string& table, int columns, int rows, bool rowid_alias = true) {
  std::string sql = "CREATE TABLE " + table + "(id INTEGER" + (rowid_alias ? " PRIMARY KEY" : "") +
                    ", v TEXT, ck TEXT";
  for (int i = 3; i < columns; ++i) {
    sql += ", c" + std::to_string(i) + " INTEGER DEFAULT " + std::to_string(i);
  }
  return sql + ");" + "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
         std::to_string(rows) + ") INSERT INTO " + table + "(id, v) SELECT i, printf('" + table +
         " %06d', i) FROM n;" + "UPDATE " + table + " SET ck = hex(sha3('" + table +
         "|' || id || '|' || v));";
}

}  // namespace

// Reading the column list of a table of many columns is no scan of its rows: the first table of
// the schema, however wide, is copied whole when another table is damaged, and when its own tree
// is, every row of it that the result lacks is said.
TEST_F(RebuildTest, AWideFirstTableIsCopiedWholeOrItsMissingRowsAreSaid) {
  struct Case {
    const char* name;
    int columns;
    int rows;
    bool own_root;  // its own root is damaged, not a leaf of the other table
    bool rowid_alias = true;
  } cases[] = {
      {"70 columns, another table's leaf damaged", 70, 40, false},
      {"200 columns, another table's leaf damaged", 200, 40, false},
      {"2000 columns, another table's leaf damaged", 2000, 10, false},
      {"2000 columns without a rowid alias, another table's leaf damaged", 2000, 10, false, false},
      {"70 columns, its own root damaged", 70, 400, true},
      {"200 columns, its own root damaged", 200, 150, true},
      {"2000 columns, its own root damaged", 2000, 40, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, "PRAGMA page_size=4096;" + WideTable("w", c.columns, c.rows, c.rowid_alias) +
                          CheckedRows("b", 3000) + "CREATE INDEX w_v ON w(v);");
    const auto before = RowsOf(db_, {"w", "b"});
    ASSERT_EQ(before.at("w").size(), static_cast<size_t>(c.rows));
    if (c.own_root) {
      const auto interior = testing::TreePages(db_, "w", "internal");
      ASSERT_FALSE(interior.empty());
      testing::ScramblePage(db_, interior.front());
    } else {
      const auto leaves = testing::TreePages(db_, "b", "leaf");
      testing::ScramblePage(db_, leaves[leaves.size() / 2]);
    }
    const std::string damaged = ReadFile(db_);

    const Outcome outcome = RepairOf(engine_, db_);
    ExpectTrustworthy(outcome, db_, damaged, before);
    if (!c.own_root) {
      ASSERT_EQ(outcome.error, 0);
      EXPECT_EQ(Lines(Sqlite(db_, "SELECT * FROM w;")), before.at("w"));
      continue;
    }
    if (outcome.error) continue;
    size_t missing = 0;
    const auto after = Lines(Sqlite(db_, "SELECT * FROM w;"));
    for (const auto& row : before.at("w")) missing += after.count(row) == 0;
    // The index names every row of the table: none can go missing unsaid.
    EXPECT_GE(outcome.report.rows_lost, static_cast<int64_t>(missing));
  }
}

// A live leaf that the free list names too belongs to its tree: the free list is what is wrong,
// and every row comes back.
TEST_F(RebuildTest, ALeafTheFreeListNamesTooKeepsItsRows) {
  struct Case {
    const char* name;
    // Puts `leaf` on the free list of `db`.
    std::function<void(const std::string& db, uint32_t leaf)> damage;
  } cases[] = {
      {"on a trunk's leaf list, the header's count raised with it",
       [](const std::string& db, uint32_t leaf) {
         const long long trunk = (HeaderField(db, 32) - 1) * 4096LL;
         const auto leaves = static_cast<uint32_t>(HeaderField(db, trunk + 4));
         testing::PatchFile(db, trunk + 8 + 4 * leaves, testing::BigEndian(leaf, 4));
         testing::PatchFile(db, trunk + 4, testing::BigEndian(leaves + 1, 4));
         testing::PatchFile(db, 36,
                            testing::BigEndian(static_cast<uint32_t>(HeaderField(db, 36)) + 1, 4));
       }},
      {"made the first trunk",
       [](const std::string& db, uint32_t leaf) {
         testing::PatchFile(db, 32, testing::BigEndian(leaf, 4));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    // Freed pages are zeroed: none of them holds a row that could pass for a lost one.
    MakeDatabase(db_, TwoTables(3000) +
                          "PRAGMA secure_delete=ON; CREATE TABLE junk(x);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20)"
                          " INSERT INTO junk SELECT randomblob(3000) FROM n; DROP TABLE junk;");
    ASSERT_NE(HeaderField(db_, 32), 0);
    const auto before = RowsOf(db_, {"a", "b"});
    const auto leaves = testing::TreePages(db_, "a", "leaf");
    c.damage(db_, static_cast<uint32_t>(leaves[leaves.size() / 2]));
    ASSERT_NE(IntegrityCheck(db_), "ok\n");
    const std::string damaged = ReadFile(db_);

    const Outcome outcome = RepairOf(engine_, db_);
    ASSERT_EQ(outcome.error, 0);
    EXPECT_EQ(ExpectTrustworthy(outcome, db_, damaged, before), 0u);
    EXPECT_EQ(outcome.report.rows_lost, 0);
  }
}

// A leaf that two tables' trees reach is neither's: its cells are left behind and counted, never
// taken as rows of the table whose pointer went astray.
TEST_F(RebuildTest, ALeafTwoTablesTreesReachIsLeftBehindAndCounted) {
  MakeDatabase(db_, TwoTables(3000));
  const auto before = RowsOf(db_, {"a", "b"});
  const auto interior = testing::TreePages(db_, "a", "internal");
  ASSERT_EQ(interior.size(), 1u);
  const auto a_leaves = testing::TreePages(db_, "a", "leaf");
  const auto b_leaves = testing::TreePages(db_, "b", "leaf");
  // The same place in both trees: b's leaf holds the rowids that a's pointer leads to.
  const size_t slot = a_leaves.size() / 2;
  ASSERT_LT(slot, b_leaves.size());
  const long long root = (interior[0] - 1) * 4096LL;
  const long long cell = HeaderField(db_, root + 12 + 2 * slot) >> 16;
  ASSERT_EQ(HeaderField(db_, root + cell), a_leaves[slot]);
  testing::PatchFile(db_, root + cell, testing::BigEndian(b_leaves[slot], 4));
  ASSERT_NE(IntegrityCheck(db_), "ok\n");
  const std::string damaged = ReadFile(db_);

  const Outcome outcome = RepairOf(engine_, db_);
  ASSERT_EQ(outcome.error, 0);
  const size_t missing = ExpectTrustworthy(outcome, db_, damaged, before);
  EXPECT_GT(missing, 0u);
  EXPECT_GE(outcome.report.rows_lost, static_cast<int64_t>(missing));
  // None of b's rows went to a, whose checksums name their own table.
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM a WHERE v LIKE 'b %';"), "0\n");
}

// A copy over the file cut short leaves the first pages of a compacted database, whose header
// names no free list, over the old file, whose free pages still hold rows deleted long ago and
// the trunk that listed them. Those rows never come back; the rows that stand on the old file's
// live pages do.
TEST_F(RebuildTest, RowsOnPagesThatAnOldFreeListNamesNeverComeBack) {
  const std::string compacted = dir_ / "compacted.db";
  {
    // The engine's own library: where its pages go decides which stale pages the tree reaches.
    sqlite::Connection db(db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.Exec(
        "PRAGMA page_size=4096;"
        "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, price INTEGER);"
        "CREATE INDEX item_name ON item(name);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000)"
        " INSERT INTO item SELECT i, printf('item %06d', i * 7 % 20000), i * 3 FROM n;"
        "DELETE FROM item WHERE id BETWEEN 12000 AND 13000;");
    ASSERT_GT(db.QueryInt("PRAGMA freelist_count"), 1);
    db.Exec("VACUUM INTO '" + compacted + "'");
  }
  const std::set<std::string> before = Lines(Sqlite(db_, "SELECT * FROM item;"));
  testing::PatchFile(db_, 0, ReadFile(compacted).substr(0, 32768));
  ::unlink(compacted.c_str());
  ASSERT_NE(IntegrityCheck(db_), "ok\n");

  const RepairReport report = engine_.RepairDatabase(db_, "");

  EXPECT_NE(report.kept_original, "");
  EXPECT_TRUE(report.incomplete);
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM item WHERE id BETWEEN 12000 AND 13000;"), "0\n");
  const std::set<std::string> after = Lines(Sqlite(db_, "SELECT * FROM item;"));
  EXPECT_GT(after.size(), before.size() / 3);
  for (const auto& row : after) EXPECT_TRUE(before.count(row)) << row;
}

// A header whose page size field was damaged: the rebuild reads the pages in the size they were
// written in, and every row is back, the damaged original kept as it was.
TEST_F(RebuildTest, APageSizeFieldDamagedCostsNoRow) {
  const std::string shop = std::string(kShop).substr(std::string(kShop).find(';') + 1);
  // No index that would name the rows of a page read as unreadable.
  const std::string table_alone =
      "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000)"
      " INSERT INTO item SELECT i, printf('item %06d', i) FROM n;";
  struct Case {
    const char* name;
    int written;
    std::string field;  // the header's bytes 16-17 after the damage
    std::string sql;
  } cases[] = {
      {"4096 read as 1024", 4096, std::string("\x04\x00", 2), shop},
      {"4096 read as 16384", 4096, std::string("\x40\x00", 2), shop},
      // Pages of the named size would end inside the last page: a file cut inside a page.
      {"4096 read as 16384, a file that would look cut", 4096, std::string("\x40\x00", 2),
       table_alone},
      {"65536 read as 512", 65536, std::string("\x02\x00", 2), shop},
      {"1024 read as no size at all", 1024, std::string("\x0b\xb8", 2), shop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : testing::FilesIn(dir_.path())) ::unlink(f.c_str());
    MakeDatabase(db_, "PRAGMA page_size=" + std::to_string(c.written) + ";" + c.sql);
    const std::string rows = Sqlite(db_, "SELECT * FROM item ORDER BY id;");
    testing::PatchFile(db_, 16, c.field);
    const std::string damaged = ReadFile(db_);

    const RepairReport report = engine_.RepairDatabase(db_, "");

    ExpectKeptWhole(report, damaged);
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    EXPECT_EQ(Sqlite(db_, "PRAGMA page_size;"), std::to_string(c.written) + "\n");
    EXPECT_EQ(Sqlite(db_, "SELECT * FROM item ORDER BY id;"), rows);
  }
}

namespace {

// 1500 tables of two rows each (t0000 ... t1499, rows (1, 'x<n>', n) and (2, 'y<n>', 2n)): their
// schema spreads over many pages of `page_size` bytes.
std::string ManyTables(int page_size) {
  std::string sql = "PRAGMA page_size=" + std::to_string(page_size) + "; BEGIN;";
  for (int i = 0; i < 1500; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "t%04d", i);
    const std::string n = std::to_string(i);
    sql += std::string("CREATE TABLE ") + name +
           "(id INTEGER PRIMARY KEY, label TEXT, amount INTEGER);";
    sql += std::string("INSERT INTO ") + name + " VALUES (1, 'x" + n + "', " + n + "), (2, 'y" + n +
           "', " + std::to_string(2 * i) + ");";
  }
  return sql + "COMMIT;";
}

// The tables of `db` by name, each with its rows as the dump gives them.
std::map<std::string, std::set<std::string>> RowsByTable(const std::string& db) {
  std::map<std::string, std::set<std::string>> tables;
  for (const auto& line : Lines(testing::Dump(db))) {
    if (line.rfind("CREATE TABLE ", 0) == 0) {
      tables[line.substr(13, line.find('(') - 13)];
    } else if (line.rfind("INSERT INTO ", 0) == 0) {
      const size_t end = line.find(' ', 12);
      tables[line.substr(12, end - 12)].insert(line);
    }
  }
  return tables;
}

// Removes `db` and whatever a repair kept beside it.
void RemoveWithKept(const std::string& db) {
  const std::string folder = std::filesystem::path(db).parent_path();
  for (const auto& f : testing::FilesIn(folder)) std::filesystem::remove(f);
}

TEST_F(RebuildTest, ADamagedPageOfASchemaOverManyPagesCostsOnlyTheTablesItDefined) {
  struct Case {
    const char* name;
    int page_size;
    const char* kind;      // of the schema's page that is damaged
    bool noise;            // noise over it, or zeros
    bool counts_half;      // the header counts half of the file's pages
    const char* settings;  // before the tables are made
  } cases[] = {
      {"a schema leaf zeroed", 4096, "leaf", false, false, ""},
      {"a schema leaf of noise", 4096, "leaf", true, false, ""},
      {"a schema interior page zeroed", 1024, "internal", false, false, ""},
      {"a schema interior page of noise", 1024, "internal", true, false, ""},
      {"a schema leaf zeroed, the header counting half of the pages", 4096, "leaf", false, true,
       ""},
      {"a schema leaf zeroed in a UTF-16 file with pointer maps", 4096, "leaf", false, false,
       "PRAGMA encoding = 'UTF-16le'; PRAGMA auto_vacuum = FULL;"},
      // The first page, an interior page, then leads to its right child alone; the pointers
      // after its header still lead to the cells that name the others.
      {"the first page's cell count zeroed", 4096, "first", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveWithKept(db_);
    MakeDatabase(db_, c.settings + ManyTables(c.page_size));
    const std::string settings = Sqlite(db_, "PRAGMA encoding; PRAGMA auto_vacuum;");
    const auto before = RowsByTable(db_);
    ASSERT_EQ(before.size(), 1500u);
    const bool leaf = std::string(c.kind) == "leaf";
    const bool first = std::string(c.kind) == "first";
    // Below the first page: a leaf, or an interior page that leads to many leaves.
    const auto pages = testing::TreePages(db_, "sqlite_schema", first ? "internal" : c.kind);
    ASSERT_GT(pages.size(), first ? 0u : 2u);
    const int page = first ? 1 : leaf ? pages[pages.size() / 2] : pages[1];
    ASSERT_EQ(page == 1, first);
    // A leaf takes the definitions on it along; an interior page's leaves are all still there.
    const int64_t tables_lost =
        leaf ? std::stoll(Sqlite(
                   db_, "SELECT ncell FROM dbstat WHERE pageno = " + std::to_string(page) + ";"))
             : 0;
    ASSERT_TRUE(!leaf || tables_lost > 0);
    if (first) {
      testing::PatchFile(db_, 100 + 3, std::string(2, '\0'));
      ASSERT_LT(std::stoul(Sqlite(db_, "SELECT count(*) FROM sqlite_schema;")), 1500u);
    } else if (c.noise) {
      testing::ScramblePage(db_, page, 7, c.page_size);
    } else {
      testing::PatchFile(db_, static_cast<long long>(page - 1) * c.page_size,
                         std::string(static_cast<size_t>(c.page_size), '\0'));
    }
    if (c.counts_half) {
      testing::PatchFile(
          db_, 28,
          testing::BigEndian(static_cast<uint32_t>(testing::FileSize(db_) / c.page_size / 2), 4));
    }

    const RepairReport report = engine_.RepairDatabase(db_, "");
    EXPECT_NE(report.kept_original, "");
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    const auto after = RowsByTable(db_);
    EXPECT_EQ(static_cast<int64_t>(after.size()), 1500 - tables_lost);
    // Every table that is there has its rows, all of them and no other.
    for (const auto& [table, rows] : after) {
      ASSERT_TRUE(before.count(table)) << "invented table " << table;
      EXPECT_EQ(rows, before.at(table)) << table;
    }
    EXPECT_EQ(report.rows_lost, 2 * tables_lost);
    EXPECT_EQ(report.objects_lost, tables_lost > 0 ? 1 : 0);
    EXPECT_EQ(Sqlite(db_, "PRAGMA encoding; PRAGMA auto_vacuum;"), settings);
    EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
  }
}

TEST_F(RebuildTest, ASchemaEntryOfADroppedTableNeverComesBack) {
  struct Case {
    const char* name;
    bool forget_free_list;  // the header forgets its free list: the old pages belong to nobody
    // The first page's cell count zeroed, where otherwise a leaf of the schema is zeroed: the
    // first page then names only its last child, and the pointers after the header the rest.
    bool first_count_zeroed = false;
  } cases[] = {
      {"the dropped entries on free pages", false},
      {"the dropped entries on pages nothing uses", true},
      {"the dropped entries on free pages, the first page's count zeroed", false, true},
      {"the dropped entries on pages nothing uses, the first page's count zeroed", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveWithKept(db_);
    std::string drops;
    for (int i = 100; i < 300; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "t%04d", i);
      drops += std::string("DROP TABLE ") + name + ";";
    }
    // Freed pages keep what they held, as they do where SQLite was built so.
    MakeDatabase(db_, "PRAGMA secure_delete = OFF;" + ManyTables(4096) + drops);
    // The fixture: schema pages that went to the free list still hold dropped entries.
    const std::string file = ReadFile(db_);
    bool stale = false;
    for (uint32_t p : testing::FreeListLeafPages(file)) {
      stale = stale ||
              file.substr((p - 1) * 4096ull, 4096).find("CREATE TABLE t02") != std::string::npos;
    }
    ASSERT_TRUE(stale);
    const auto before = RowsByTable(db_);
    ASSERT_EQ(before.size(), 1300u);
    if (c.forget_free_list) testing::PatchFile(db_, 32, std::string(8, '\0'));
    const auto leaves = testing::TreePages(db_, "sqlite_schema", "leaf");
    if (c.first_count_zeroed) {
      ASSERT_EQ(testing::TreePages(db_, "sqlite_schema", "internal").at(0), 1);
      testing::PatchFile(db_, 100 + 3, std::string(2, '\0'));
    } else {
      testing::PatchFile(db_, (leaves.at(leaves.size() - 3) - 1) * 4096ll, std::string(4096, '\0'));
    }

    const RepairReport report = engine_.RepairDatabase(db_, "");
    EXPECT_NE(report.kept_original, "");
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    const auto after = RowsByTable(db_);
    if (c.first_count_zeroed) {
      EXPECT_EQ(after.size(), before.size());
    } else {
      EXPECT_LT(after.size(), before.size());
      EXPECT_GT(after.size(), before.size() - 100);
    }
    for (const auto& [table, rows] : after) {
      ASSERT_TRUE(before.count(table)) << "a dropped table came back: " << table;
      EXPECT_EQ(rows, before.at(table)) << table;
    }
    // Orphans of dropped tables are counted: nothing says they are not rows of the file's.
    if (!c.first_count_zeroed || c.forget_free_list) {
      EXPECT_GT(report.rows_lost, 0);
    }
  }
}

// The schema entry of an R*Tree's nodes' table no longer decodes: its pages are still there, as
// leaves no tree reaches, and the entries are remade from the nodes they hold. Where the nodes
// are gone too, whether their table's entry is or not, the entries are left behind and counted.
TEST_F(RebuildTest, AnRtreeWhoseNodesTableLostItsDefinitionIsRemadeFromItsNodesPages) {
  struct Case {
    const char* name;
    const char* nodes_zeroed;  // the kind of box_node's pages zeroed ("": none)
    int notes;                 // rows of the plain table beside it
    bool definition_lost = true;
  } cases[] = {
      {"every node's page whole", "", 1},
      {"a node's page zeroed as well", "one leaf", 1},
      {"every node's page zeroed as well", "every page", 20000},
      {"every node's page zeroed, their table's entry whole", "every page", 20000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveWithKept(db_);
    MakeDatabase(db_,
                 "PRAGMA page_size=4096; CREATE VIRTUAL TABLE box USING rtree(id, minx, maxx, "
                 "miny, maxy, +label);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                 "i<5000) INSERT INTO box SELECT i, i*0.5, i*0.5+3, i%97, i%97+2, "
                 "'box '||i FROM n;"
                 "CREATE TABLE note(id INTEGER PRIMARY KEY, text TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                     std::to_string(c.notes) + ") INSERT INTO note SELECT i, 'kept ' || i FROM n;");
    const auto before = Lines(Sqlite(db_, "SELECT * FROM box;"));
    ASSERT_EQ(before.size(), 5000u);
    const auto notes = Lines(Sqlite(db_, "SELECT * FROM note;"));
    const auto leaves = testing::TreePages(db_, "box_node", "leaf");
    ASSERT_GT(leaves.size(), 20u);
    std::vector<int> zeroed;
    if (std::string(c.nodes_zeroed) == "one leaf") zeroed = {leaves[leaves.size() / 2]};
    if (std::string(c.nodes_zeroed) == "every page") {
      zeroed = leaves;
      for (int p : testing::TreePages(db_, "box_node", "internal")) zeroed.push_back(p);
    }
    const size_t nodes_zeroed =
        zeroed.size() == 1 ? std::stoul(Sqlite(db_, "SELECT ncell FROM dbstat WHERE pageno = " +
                                                        std::to_string(zeroed[0]) + ";"))
                           : 0;
    // The record of box_node's schema entry overwritten: its header no longer fits its payload.
    const std::string first = ReadFile(db_).substr(0, 4096);
    const size_t text = first.find("CREATE TABLE \"box_node\"");
    ASSERT_NE(text, std::string::npos);
    size_t cell = 0;
    for (int i = 0; i < static_cast<uint8_t>(first[104]); ++i) {
      const size_t at = (static_cast<uint8_t>(first[108 + 2 * i]) << 8) |
                        static_cast<uint8_t>(first[109 + 2 * i]);
      if (at < text && at > cell) cell = at;
    }
    ASSERT_GT(cell, 0u);
    if (c.definition_lost) {
      testing::PatchFile(db_, static_cast<long long>(cell) + 3, std::string(24, '\xee'));
    }
    for (int p : zeroed) testing::PatchFile(db_, (p - 1) * 4096ll, std::string(4096, '\0'));

    const RepairReport report = engine_.RepairDatabase(db_, "");
    EXPECT_NE(report.kept_original, "");
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    EXPECT_EQ(Sqlite(db_, "SELECT rtreecheck('box');"), "ok\n");
    EXPECT_EQ(Lines(Sqlite(db_, "SELECT * FROM note;")), notes);
    const auto after = Lines(Sqlite(db_, "SELECT * FROM box;"));
    ExpectNoInventedRow(after, before);
    if (zeroed.empty()) {
      EXPECT_EQ(after, before);
    } else if (zeroed.size() == 1) {
      // A node holds at most 51 entries: the others are all back.
      EXPECT_GE(after.size(), before.size() - 51 * nodes_zeroed);
      EXPECT_LT(after.size(), before.size());
    } else {
      EXPECT_TRUE(after.empty());
    }
    EXPECT_EQ(report.rows_lost, static_cast<int64_t>(before.size() - after.size()));
    EXPECT_EQ(report.objects_lost, c.definition_lost ? 1 : 0) << "the nodes' table's entry";
  }
}

TEST_F(RebuildTest, AnRtreeWithADamagedNodeIsRemadeFromTheEntriesItsOtherNodesHold) {
  struct Case {
    const char* name;
    const char* module;
    bool noise;  // noise over the node's page, or zeros
  } cases[] = {
      {"a node's page zeroed", "rtree", false},
      {"a node's page of noise, 32-bit integer coordinates", "rtree_i32", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveWithKept(db_);
    MakeDatabase(db_, std::string("PRAGMA page_size=4096; CREATE VIRTUAL TABLE box USING ") +
                          c.module +
                          "(id, minx, maxx, miny, maxy, +label);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                          "i<5000) INSERT INTO box SELECT i, i*0.5, i*0.5+3, i%97, i%97+2, "
                          "'box '||i FROM n;"
                          "CREATE TABLE note(id INTEGER PRIMARY KEY, text TEXT);"
                          "INSERT INTO note VALUES (1, 'kept');");
    const auto before = Lines(Sqlite(db_, "SELECT * FROM box;"));
    ASSERT_EQ(before.size(), 5000u);
    const auto nodes = testing::TreePages(db_, "box_node", "leaf");
    ASSERT_GT(nodes.size(), 20u);
    const int page = nodes[nodes.size() / 2];
    const size_t nodes_there = std::stoul(
        Sqlite(db_, "SELECT ncell FROM dbstat WHERE pageno = " + std::to_string(page) + ";"));
    if (c.noise) {
      testing::ScramblePage(db_, page, 5);
    } else {
      testing::PatchFile(db_, (page - 1) * 4096ll, std::string(4096, '\0'));
    }

    const RepairReport report = engine_.RepairDatabase(db_, "");
    EXPECT_NE(report.kept_original, "");
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    EXPECT_EQ(Sqlite(db_, "SELECT rtreecheck('box');"), "ok\n");
    const auto after = Lines(Sqlite(db_, "SELECT * FROM box;"));
    ExpectNoInventedRow(after, before);
    // A node holds at most 51 entries: the others are all back, and the loss is said.
    EXPECT_GE(after.size(), before.size() - 51 * nodes_there);
    EXPECT_LT(after.size(), before.size());
    EXPECT_EQ(report.rows_lost, static_cast<int64_t>(before.size() - after.size()));
    // Found through the index as by reading every entry.
    EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM box WHERE minx >= 1000 AND maxy <= 50;"),
              Sqlite(db_, "SELECT count(*) FROM box WHERE +minx >= 1000 AND +maxy <= 50;"));
    EXPECT_NE(Sqlite(db_, "SELECT count(*) FROM box WHERE minx >= 1000 AND maxy <= 50;"), "0\n");
    EXPECT_EQ(Sqlite(db_, "SELECT text FROM note;"), "kept\n");
  }
}

}  // namespace

// Every shape of table SQLite makes comes back from its pages around a zeroed page: each row that
// stood on an undamaged page is back as SQLite read it from the original (values and types, the
// defaults of columns added after it was written, generated columns computed again), none is made
// up, and the rows left behind are the damaged page's own.
TEST_F(RebuildTest, EveryShapeOfTableComesBackFromItsUndamagedPages) {
  const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<";
  struct Shape {
    const char* name;
    std::string sql;  // makes table t
    int page_size = 4096;
    int reserve = 0;      // bytes reserved at the end of each page
    bool indexed = true;  // an index names every row, so that a row left behind is counted
  } shapes[] = {
      {"rows from before columns were added",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);" + rows +
           "3000) INSERT INTO t SELECT i, printf('v%05d', i) FROM n;"
           "ALTER TABLE t ADD COLUMN d INTEGER DEFAULT 7;"
           "ALTER TABLE t ADD COLUMN e TEXT DEFAULT 'x';"
           "ALTER TABLE t ADD COLUMN r REAL DEFAULT 2;"
           "ALTER TABLE t ADD COLUMN z;"
           "ALTER TABLE t ADD COLUMN b BLOB DEFAULT x'0102';"
           "ALTER TABLE t ADD COLUMN m NUMERIC DEFAULT '12';"
           "ALTER TABLE t ADD COLUMN q TEXT DEFAULT -3;"
           "ALTER TABLE t ADD COLUMN g AS (v || d);"
           "UPDATE t SET d = 8, z = 'set' WHERE id % 10 = 0;"
           "CREATE INDEX t_v ON t(v);"},
      {"rows from before columns were added, WITHOUT ROWID",
       "CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID;" + rows +
           "3000) INSERT INTO t SELECT printf('k%05d', i), i FROM n;"
           "ALTER TABLE t ADD COLUMN d TEXT DEFAULT 'dflt';"
           "ALTER TABLE t ADD COLUMN r REAL DEFAULT 1;"
           "ALTER TABLE t ADD COLUMN g AS (v * 2);"
           "UPDATE t SET d = 'new' WHERE v % 7 = 0;"
           "CREATE INDEX t_v ON t(v);"},
      {"generated columns",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, g1 AS (a * 2) VIRTUAL, s TEXT,"
       " g2 TEXT AS (upper(s)) STORED, b REAL);" +
           rows +
           "3000) INSERT INTO t(id, a, s, b) SELECT i, i % 97, printf('s%05d', i), i / 4.0 FROM n;"
           "CREATE INDEX t_s ON t(s);"},
      {"generated columns, WITHOUT ROWID",
       "CREATE TABLE t(a INTEGER, g1 AS (a + 1) VIRTUAL, s TEXT, g2 AS (s || '!') STORED, k TEXT,"
       " PRIMARY KEY(k, a)) WITHOUT ROWID;" +
           rows +
           "3000) INSERT INTO t(a, s, k) SELECT i % 5, printf('s%05d', i), printf('k%05d', i / 5)"
           " FROM n;"
           "CREATE INDEX t_s ON t(s);"},
      {"STRICT",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, i INT, r REAL, s TEXT, b BLOB, x ANY) STRICT;" +
           rows +
           "3000) INSERT INTO t SELECT i, i * 3, i / 8.0, printf('s%05d', i), randomblob(8),"
           " CASE i % 3 WHEN 0 THEN i WHEN 1 THEN 's' || i ELSE 1.5 END FROM n;"
           "CREATE INDEX t_s ON t(s);"},
      {"STRICT, WITHOUT ROWID",
       "CREATE TABLE t(k TEXT PRIMARY KEY, i INT, r REAL, x ANY) STRICT, WITHOUT ROWID;" + rows +
           "3000) INSERT INTO t SELECT printf('k%05d', i), i, i / 8.0,"
           " CASE i % 3 WHEN 0 THEN i WHEN 1 THEN 's' || i ELSE x'00' END FROM n;"
           "CREATE INDEX t_i ON t(i);"},
      {"48 bytes reserved on each page",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, w BLOB);" + rows +
           "3000) INSERT INTO t SELECT i, printf('v%05d', i), randomblob(20) FROM n;"
           "CREATE INDEX t_v ON t(v);",
       4096, 48},
      {"512-byte pages",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);" + rows +
           "3000) INSERT INTO t SELECT i, printf('v%05d', i) FROM n;"
           "CREATE INDEX t_v ON t(v);",
       512},
      {"65536-byte pages, WITHOUT ROWID",
       "CREATE TABLE t(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID;" + rows +
           "3000) INSERT INTO t SELECT printf('k%05d', i), randomblob(60) FROM n;",
       65536, 0, false},
      {"2000 columns", WideTable("t", 2000, 40) + "CREATE INDEX t_v ON t(v);"},
      {"partial and expression indexes",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, n INTEGER);" + rows +
           "3000) INSERT INTO t SELECT i, printf('v%05d', i), i % 50 FROM n;"
           "CREATE INDEX t_even ON t(n) WHERE n % 2 = 0;"
           "CREATE INDEX t_lower ON t(lower(v), n * 2);"
           "CREATE UNIQUE INDEX t_v ON t(v) WHERE n > 10;"},
  };
  struct Damage {
    const char* name;
    const char* kind;  // the kind of t's page that is zeroed
  } damages[] = {{"a zeroed leaf", "leaf"}, {"a zeroed interior page", "internal"}};
  for (const auto& shape : shapes) {
    for (const char* encoding : {"UTF-8", "UTF-16le", "UTF-16be"}) {
      for (const auto& damage : damages) {
        SCOPED_TRACE(std::string(shape.name) + ", " + encoding + ", " + damage.name);
        ::unlink(db_.c_str());
        MakeDatabase(
            db_, (shape.reserve ? ".filectrl reserve_bytes " + std::to_string(shape.reserve) + "\n"
                                : std::string()) +
                     "PRAGMA encoding='" + encoding +
                     "'; PRAGMA page_size=" + std::to_string(shape.page_size) + ";" + shape.sql);
        // Every column, generated ones too, quoted: values and their types.
        std::string columns = Sqlite(db_,
                                     "SELECT group_concat('quote(\"' || name || '\")', ', ') FROM "
                                     "pragma_table_xinfo('t');");
        columns.pop_back();  // the shell's newline
        const std::string query = "SELECT " + columns + " FROM t;";
        const auto before = Lines(Sqlite(db_, query));
        const auto pages = testing::TreePages(db_, "t", damage.kind);
        ASSERT_FALSE(pages.empty());
        const int page = pages[pages.size() / 2];
        const long long at = static_cast<long long>(page - 1) * shape.page_size;
        const std::string bytes = ReadFile(db_);
        // The cells of the zeroed page are its rows, but an interior page of a rowid table holds
        // only keys.
        const bool holds_rows = damage.kind == std::string("leaf") ||
                                shape.sql.find("WITHOUT ROWID") != std::string::npos;
        const size_t lost = holds_rows ? Be16(bytes, static_cast<size_t>(at) + 3) : 0;
        testing::PatchFile(db_, at, std::string(static_cast<size_t>(shape.page_size), '\0'));
        ASSERT_NE(IntegrityCheck(db_), "ok\n");

        const Outcome outcome = RepairOf(engine_, db_);
        ASSERT_EQ(outcome.error, 0);
        EXPECT_NE(outcome.report.kept_original, "");
        EXPECT_EQ(IntegrityCheck(db_), "ok\n");
        const auto after = Lines(Sqlite(db_, query));
        ExpectNoInventedRow(after, before);
        size_t missing = 0;
        for (const auto& row : before) missing += after.count(row) == 0;
        EXPECT_EQ(missing, lost);
        if (shape.indexed) {
          EXPECT_EQ(outcome.report.rows_lost, static_cast<int64_t>(missing));
        } else {
          // Nothing names the zeroed page's rows: they are said as a page whose rows are unknown.
          EXPECT_EQ(outcome.report.rows_lost, 0);
          EXPECT_GT(outcome.report.pages_unread, 0);
        }
      }
    }
  }
}

// A record shorter than its table stores may be a row from before a column was added, or a row of
// another table that stores that many values. Where such a table exists its leaf, reached by the
// wider table's tree, gives the wider table none of its cells.
TEST_F(RebuildTest, ALeafOfANarrowerTableIsNotTakenAsRowsFromBeforeAnAddedColumn) {
  MakeDatabase(db_,
               "PRAGMA page_size=4096;"
               "CREATE TABLE kv(k TEXT PRIMARY KEY, v TEXT, ck TEXT) WITHOUT ROWID;"
               "CREATE TABLE wide(k TEXT PRIMARY KEY, v TEXT, ck TEXT) WITHOUT ROWID;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
               " INSERT INTO kv(k, v) SELECT printf('key-%06d', i), hex(randomblob(20)) FROM n;"
               "UPDATE kv SET ck = hex(sha3('kv' || k || v));"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
               " INSERT INTO wide(k, v) SELECT printf('key-%06d', i), hex(randomblob(20)) FROM n;"
               "ALTER TABLE wide ADD COLUMN extra DEFAULT 'x';"
               "UPDATE wide SET ck = hex(sha3('wide' || k || v));");
  const auto before = Lines(Sqlite(db_, "SELECT * FROM wide;"));
  const auto from = testing::TreePages(db_, "kv", "leaf");
  const auto to = testing::TreePages(db_, "wide", "leaf");
  testing::CopyPage(db_, from[from.size() / 2], to[to.size() / 2]);

  const RepairReport report = engine_.RepairDatabase(db_, "");
  EXPECT_NE(report.kept_original, "");
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM wide WHERE ck IS NOT hex(sha3('wide' || k || v));"),
            "0\n");
  const auto after = Lines(Sqlite(db_, "SELECT * FROM wide;"));
  ExpectNoInventedRow(after, before);
  EXPECT_GT(after.size(), before.size() - 200);
}

// A keyed table whose tree is its root and leaves, beside an index of fewer, narrower leaves: its
// root copied over one of the index's leaves leads the index to every leaf of the table, one level
// deeper than its own. The table's leaves are still the table's, and every row comes back.
TEST_F(RebuildTest, ATablesRootCopiedOverAnIndexLeafLeavesTheTableItsLeaves) {
  MakeDatabase(db_,
               "PRAGMA page_size=4096;"
               "CREATE TABLE stock(sku TEXT PRIMARY KEY, qty INTEGER, cost INTEGER) WITHOUT ROWID;"
               "CREATE INDEX stock_qty ON stock(qty);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<9000)"
               " INSERT INTO stock SELECT printf('SKU-%06d', i), i % 23, i * 7 % 500 FROM n;");
  const auto interior = testing::TreePages(db_, "stock", "internal");
  const auto index_leaves = testing::TreePages(db_, "stock_qty", "leaf");
  const auto table_leaves = testing::TreePages(db_, "stock", "leaf");
  ASSERT_EQ(interior.size(), 1u) << "the table's tree is its root and leaves";
  ASSERT_GT(table_leaves.size(), index_leaves.size());
  const std::string rows = Sqlite(db_, "SELECT * FROM stock ORDER BY sku;");
  testing::CopyPage(db_, interior[0], index_leaves[index_leaves.size() / 2]);
  ASSERT_NE(IntegrityCheck(db_), "ok\n");

  const RepairReport report = engine_.RepairDatabase(db_, "");

  EXPECT_NE(report.kept_original, "");
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
  EXPECT_EQ(Sqlite(db_, "SELECT * FROM stock ORDER BY sku;"), rows);
}

// A leaf of rows that spill onto overflow pages, copied over a later leaf of its tree: the copy's
// cells lie outside the bounds of where it stands and are no row of the tree, though they name the
// same overflow pages as the leaf they came from. The rows of that leaf come back; only the
// overwritten leaf's are lost, and counted.
TEST_F(RebuildTest, ALeafCopiedOverAnotherOfItsTreeKeepsItsOverflowingRows) {
  MakeDatabase(db_,
               "PRAGMA page_size=4096;"
               "CREATE TABLE doc(id INTEGER PRIMARY KEY, title TEXT, body BLOB);"
               "CREATE INDEX doc_title ON doc(title);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600)"
               " INSERT INTO doc SELECT i, 'doc ' || i, zeroblob(9000) || randomblob(8) FROM n;");
  const auto leaves = testing::TreePages(db_, "doc", "leaf");
  ASSERT_GT(leaves.size(), 8u);
  const std::string file = ReadFile(db_);
  // The rowids on the overwritten leaf, which are lost with it.
  std::set<std::string> lost;
  const std::string page =
      file.substr(static_cast<size_t>(leaves[leaves.size() - 3] - 1) * 4096, 4096);
  for (uint32_t i = 0; i < Be16(page, 3); ++i) {
    size_t at = Be16(page, 8 + 2 * i);
    Varint(page, at);
    lost.insert(std::to_string(Varint(page, at)));
  }
  const auto before = Lines(Sqlite(db_, "SELECT id, hex(body) FROM doc;"));
  testing::CopyPage(db_, leaves[2], leaves[leaves.size() - 3]);
  ASSERT_NE(IntegrityCheck(db_), "ok\n");

  const RepairReport report = engine_.RepairDatabase(db_, "");

  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
  // Counted at least: the copy's cells, which name rows held elsewhere, may be counted too.
  EXPECT_GE(report.rows_lost, static_cast<int64_t>(lost.size()));
  const auto after = Lines(Sqlite(db_, "SELECT id, hex(body) FROM doc;"));
  for (const auto& row : after) EXPECT_TRUE(before.count(row)) << "made up: " << row;
  std::set<std::string> ids;
  for (const auto& row : after) ids.insert(row.substr(0, row.find('|')));
  for (const auto& row : before) {
    const std::string id = row.substr(0, row.find('|'));
    EXPECT_EQ(ids.count(id), lost.count(id) ? 0u : 1u) << id;
  }
}

}  // namespace tavrel
