// Repairs that have to rebuild the database from its tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "engine/sqlite_engine.h"
#include "files/file_helpers.h"
#include "platform/errors.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::IntegrityCheck;
using testing::MakeDatabase;
using testing::PathExists;
using testing::ReadFile;
using testing::Sqlite;

// These tests run RepairDatabase on whole files: each builds a database, damages chosen pages,
// header bytes or the file's length, repairs it and then looks at the result through fresh
// queries. Rows and page lists are mostly taken before the damage, since afterwards the trees may
// no longer be readable. An empty kept_original in the report stands for a repair that lost
// nothing; otherwise it is the path of the damaged file's copy. The fixture gives every test its
// own database folder and temporary folder, so leftovers in either can be counted.
const char* kShop =
    "PRAGMA page_size=4096;"
    "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, price INTEGER);"
    "CREATE INDEX item_name ON item(name);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000)"
    " INSERT INTO item SELECT i, printf('item %06d', i * 7 % 5000), i * 3 FROM n;";

// Gives the number of the RuntimeError that f throws, or 0 when f returns normally. An exception
// of an unrelated type passes through and fails the test.
int ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RuntimeError& e) {
    return e.number();
  }
  return 0;
}

// Makes comparisons independent of row order. Equal lines merge into one, so the queries passed
// here select the key too, and the size of the set is then the number of rows.
std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

class RebuildTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so temp_ has to stay above tmpdir_,
  // whose value is its path. For the same reason dir_ stays above db_.
  RebuildTest() : tmpdir_("TMPDIR", temp_.path()) {}

  testing::ScopedTempDir dir_;
  testing::ScopedTempDir temp_;
  testing::ScopedEnv tmpdir_;
  SqliteEngine engine_;
  const std::string db_ = dir_ / "shop.db";
};

// An index holds nothing that its table lacks, so damage to it costs no row and no original is
// kept.
TEST_F(RebuildTest, ADamagedIndexPageIsRebuiltWithEveryRow) {
  MakeDatabase(db_, kShop);
  const std::string rows = Sqlite(db_, "SELECT * FROM item ORDER BY id;");
  testing::ScramblePage(db_, testing::TreePages(db_, "item_name", "leaf").at(3));
  // Makes sure that the damage is visible to SQLite; otherwise the test could pass without any
  // repair.
  ASSERT_NE(IntegrityCheck(db_), "ok\n");

  EXPECT_EQ(engine_.RepairDatabase(db_).kept_original, "");
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
  EXPECT_EQ(Sqlite(db_, "SELECT * FROM item ORDER BY id;"), rows);
  // The plan has to name the index, which shows that it was recreated and is usable, not just that
  // the table survived. The name belongs to row 1, as 1 * 7 % 5000 is 7.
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
         // Bytes 32 to 35 of the database header hold the number of the first free-list trunk
         // page, high byte first: 00 00 01 2C is page 300. The casts below keep bytes above 0x7F
         // from turning negative.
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
         // Eight bytes from offset 32 cover both the first trunk page number and the count of free
         // pages at offset 36, so the header describes a consistent, empty list.
         const char zeros[8] = {};
         ASSERT_EQ(::pwrite(fd, zeros, 8, 32), 8);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    // Deleting 2001 neighbouring rows empties whole pages, which go to the free list. Without them
    // there would be no trunk page to damage.
    MakeDatabase(db_, std::string(kShop) + "DELETE FROM item WHERE id BETWEEN 1000 AND 3000;");
    const std::string rows = Sqlite(db_, "SELECT * FROM item ORDER BY id;");
    c.damage(db_);
    ASSERT_NE(IntegrityCheck(db_), "ok\n");
    EXPECT_EQ(engine_.RepairDatabase(db_).kept_original, "");
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    EXPECT_EQ(Sqlite(db_, "SELECT * FROM item ORDER BY id;"), rows);
  }
}

TEST_F(RebuildTest, ADamagedTableLeafLosesOnlyItsOwnRowsAndKeepsTheOriginal) {
  MakeDatabase(db_, kShop);
  const auto before = Lines(Sqlite(db_, "SELECT * FROM item;"));
  const auto leaves = testing::TreePages(db_, "item", "leaf");
  ASSERT_GT(leaves.size(), 10u);
  // A leaf from the middle leaves rows to be found on both sides of the damage.
  testing::ScramblePage(db_, leaves[leaves.size() / 2]);
  ::chmod(db_.c_str(), 0640);
  // Taken after the damage, because the kept file must equal what the repair was given, not the
  // healthy database.
  const std::string damaged = ReadFile(db_);

  const RepairReport report = engine_.RepairDatabase(db_);
  // Beside the database, named after it and the time, with its mode; nothing in the temporary
  // folder, which may not survive a reboot.
  ASSERT_EQ(report.kept_original.size(),
            db_.size() + std::string(".damaged-yyyymmdd-hhnnss").size());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(report.kept_original.rfind(db_ + ".damaged-", 0), 0u);
  // Compared inside EXPECT_TRUE so that a failure does not print two whole binary files.
  EXPECT_TRUE(ReadFile(report.kept_original) == damaged);
  struct stat st {};
  ASSERT_EQ(::stat(report.kept_original.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, including setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");

  const auto after = Lines(Sqlite(db_, "SELECT * FROM item;"));
  for (const auto& row : after) EXPECT_TRUE(before.count(row)) << "invented row " << row;
  // One 4 KiB leaf holds well under 300 of these rows; the rows on both sides of it are all there.
  EXPECT_GT(after.size(), before.size() - 300);
  // At least one row must be gone, since the scrambled leaf was the one place that held its rows
  // in full.
  EXPECT_LT(after.size(), before.size());
  // Both ends of the table survive, so reading did not stop at the damaged leaf.
  EXPECT_EQ(Sqlite(db_, "SELECT min(id), max(id) FROM item;"), "1|5000\n");
  EXPECT_EQ(Sqlite(db_,
                   "INSERT INTO item(name, price) VALUES ('new', 1); SELECT count(*) FROM "
                   "item WHERE name = 'new';"),
            "1\n");
}

// Interior pages of a rowid table hold just keys and child page numbers. Losing one hides the
// leaves below it but destroys no row, so the full set can be demanded back. Every 5000th row
// carries a 9000-byte blob, which makes the recovery follow overflow chains too.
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
    // The encoding comes first in the script because SQLite fixes it once the database has
    // content.
    MakeDatabase(db_, std::string("PRAGMA encoding='") + c.encoding + "';" + shape);
    const auto before = Lines(Sqlite(db_, "SELECT id, kind, at, hex(data) FROM event;"));
    const auto interior = testing::TreePages(db_, "event", "internal");
    // With three or more interior pages, the middle index is at least 1 and so never picks the
    // first page, which the root case uses.
    ASSERT_GT(interior.size(), 2u);
    testing::ScramblePage(db_, c.root ? interior.front() : interior[interior.size() / 2]);

    // The original is kept here although every row comes back: losing no row is not enough to drop
    // it when table pages were damaged.
    EXPECT_NE(engine_.RepairDatabase(db_).kept_original, "");
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    const auto after = Lines(Sqlite(db_, "SELECT id, kind, at, hex(data) FROM event;"));
    EXPECT_EQ(after, before);
    // The deleted rows may still be readable on free pages; a recovery that took every leaf it
    // could parse would bring them back.
    EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM event WHERE id BETWEEN 60000 AND 61000;"), "0\n");
    EXPECT_EQ(Sqlite(db_, "SELECT note FROM other;"), "untouched\n");
  }
}

TEST_F(RebuildTest, WithoutATrustworthyFreeListNoLeafIsTakenOnTrustAndTheFileStays) {
  // The DELETE leaves pages with old rows on the free list. Once the root is gone, a leaf without
  // a parent may be live or deleted, and that list is what tells them apart.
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
  // Byte 39 is the lowest of the four bytes that count the free pages, so a count of 30 becomes
  // 31.
  bytes[39] = static_cast<char>(bytes[39] + 1);
  testing::WriteFile(db_, bytes);

  // The pages still hold the rows, but none can be taken: an empty table never replaces them.
  EXPECT_EQ(ErrorOf([&] { engine_.RepairDatabase(db_); }), 3011);
  // A refused repair must leave the file exactly as it found it, byte for byte.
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
  // Each record takes 9005 bytes: 821 stay on the leaf and 8184 fill two overflow pages of 4092
  // bytes each. dbstat numbers a chain from +000000, so +000001 is its last page. The offset takes
  // the 51st such chain.
  const std::string last_pages =
      Sqlite(db_,
             "SELECT pageno FROM dbstat WHERE name = 'doc' AND pagetype = 'overflow' AND "
             "path LIKE '%+000001' ORDER BY path LIMIT 1 OFFSET 50;");
  testing::ScramblePage(db_, std::stoi(last_pages));
  ASSERT_NE(IntegrityCheck(db_), "ok\n");

  EXPECT_NE(engine_.RepairDatabase(db_).kept_original, "");
  const auto after = Lines(Sqlite(db_, "SELECT id, hex(body) FROM doc;"));
  for (const auto& row : after)
    EXPECT_TRUE(before.count(row)) << "invented row " << row.substr(0, 20);
  // An overflow page belongs to a single row, so exactly one row may be missing; its neighbours on
  // the same leaf must stay.
  EXPECT_EQ(after.size(), before.size() - 1);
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
    // Advances with each page, so two damaged leaves are scrambled from different seeds.
    unsigned seed = 1;
    for (double f : c.at) {
      // The fraction is cut to a whole index: with 50 leaves, 0.25 gives leaf 12 and 0.75 gives
      // leaf 37.
      testing::ScramblePage(db_, leaves[static_cast<size_t>(f * leaves.size())], seed++);
    }
    EXPECT_NE(engine_.RepairDatabase(db_).kept_original, "");
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    const auto after = Lines(Sqlite(db_, "SELECT k, hex(v) FROM kv;"));
    for (const auto& row : after) EXPECT_TRUE(before.count(row)) << "invented row " << row;
    // Allows for fewer than 100 lost rows per damaged leaf: more than 3900 of 4000 must remain
    // after one, more than 3800 after two.
    EXPECT_GT(after.size(), before.size() - 100 * c.at.size());
    EXPECT_EQ(Sqlite(db_, "SELECT min(k), max(k) FROM kv;"), "key-00001|key-04000\n");
    if (c.at.size() == 2) {
      // These 201 keys, 1900 to 2100 inclusive, lie in the middle of the table, between the two
      // damaged leaves. Reading inwards from both ends would miss them.
      EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM kv WHERE k BETWEEN 'key-01900' AND 'key-02100';"),
                "201\n");
    }
  }
}

TEST_F(RebuildTest, KeyLeavesUnderADamagedInteriorPageComeBackWhenTheyCanOnlyBeTheTables) {
  struct Case {
    const char* name;
    bool index_damaged_too;  // then a stray key leaf could be the index's: none is taken
  } cases[] = {{"only the table's tree damaged", false}, {"an index damaged as well", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_,
                 "PRAGMA page_size=4096;"
                 "CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB, n INTEGER) WITHOUT ROWID;"
                 "CREATE INDEX kv_n ON kv(n);"
                 "WITH RECURSIVE x(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM x WHERE i<40000)"
                 " INSERT INTO kv SELECT printf('key-%06d', i), randomblob(40), i % 1000 FROM x;");
    const auto before = Lines(Sqlite(db_, "SELECT k, hex(v), n FROM kv;"));
    const auto interior = testing::TreePages(db_, "kv", "internal");
    ASSERT_GT(interior.size(), 2u);
    // The leaves below this page stay intact but lose the parent that tells which tree they belong
    // to. In a WITHOUT ROWID table they are index pages, the same kind that kv_n uses.
    testing::ScramblePage(db_, interior[interior.size() / 2]);
    if (c.index_damaged_too)
      testing::ScramblePage(db_, testing::TreePages(db_, "kv_n", "internal").back());

    EXPECT_NE(engine_.RepairDatabase(db_).kept_original, "");
    EXPECT_EQ(IntegrityCheck(db_), "ok\n");
    const auto after = Lines(Sqlite(db_, "SELECT k, hex(v), n FROM kv;"));
    for (const auto& row : after) EXPECT_TRUE(before.count(row)) << "invented row " << row;
    if (c.index_damaged_too) {
      // The loss must be large: it shows that the orphaned leaves were left out rather than
      // assigned to the table by guesswork.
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
  // Just an index page is damaged, so every other object in the schema has to come through the
  // rebuild whole.
  testing::ScramblePage(db_, testing::TreePages(db_, "note_body", "leaf").at(2));
  ASSERT_NE(IntegrityCheck(db_), "ok\n");
  EXPECT_EQ(engine_.RepairDatabase(db_).kept_original, "");
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
  // Both kinds of note are 13 characters or longer, so the view counts 3000 + 1 = 3001. The audit
  // count of 3001 shows that copying the notes did not fire the trigger again; the new insert then
  // fires it once, giving 3002. The last statement prints nothing unless the full-text index is
  // inconsistent.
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
  // Integer arithmetic from left to right cuts the file to nine tenths and then down to a whole
  // page: 101 pages become 90. No page is left half present.
  std::filesystem::resize_file(db_, testing::FileSize(db_) * 9 / 10 / 4096 * 4096);
  const RepairReport report = engine_.RepairDatabase(db_);
  EXPECT_NE(report.kept_original, "");
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
  const auto after = Lines(Sqlite(db_, "SELECT * FROM item;"));
  for (const auto& row : after) EXPECT_TRUE(before.count(row)) << "invented row " << row;
  EXPECT_GT(after.size(), before.size() / 2);
  // The full-text index was remade from what its content still holds.
  EXPECT_EQ(Sqlite(db_, "INSERT INTO fts(fts) VALUES('integrity-check'); SELECT 'ok';"), "ok\n");
}

TEST_F(RebuildTest, AWalDatabasesKeptOriginalIsTheFileAndItsWalAsTheyWere) {
  MakeDatabase(db_, std::string("PRAGMA journal_mode=WAL;") + kShop + "CREATE TABLE later(x);");
  {
    // Rows committed to the WAL and never checkpointed, as a crashed application leaves them.
    testing::HeldSqlite app(db_, "PRAGMA wal_autocheckpoint=0; INSERT INTO later VALUES (1), (2);");
    // An orderly close of the last connection would checkpoint the WAL and delete it. Killing the
    // process leaves the two rows of later in the WAL alone.
    app.Kill();
  }
  ASSERT_GT(testing::FileSize(db_ + "-wal"), 0);
  const auto leaves = testing::TreePages(db_, "item", "leaf");
  testing::ScramblePage(db_, leaves[leaves.size() / 2]);
  const std::string damaged = ReadFile(db_);
  // Both files are read last before the repair, so that they show the exact state it starts from.
  const std::string wal = ReadFile(db_ + "-wal");

  const RepairReport report = engine_.RepairDatabase(db_);
  ASSERT_NE(report.kept_original, "");
  EXPECT_TRUE(ReadFile(report.kept_original) == damaged);
  // The WAL has to carry the kept file's name plus -wal, as that is where SQLite looks for it when
  // the copy is opened.
  EXPECT_TRUE(ReadFile(report.kept_original + "-wal") == wal);
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM later;"), "2\n");
}

TEST_F(RebuildTest, WithoutRoomForTheKeptOriginalTheFileStaysAsItWas) {
  MakeDatabase(db_, kShop);
  const auto leaves = testing::TreePages(db_, "item", "leaf");
  testing::ScramblePage(db_, leaves[leaves.size() / 2]);
  const std::string damaged = ReadFile(db_);
  // Set once the database exists, so the shortage meets the repair and not the preparation. 4096
  // bytes is a single page, far less than a copy of the file needs.
  testing::ScopedFreeSpace full(4096);
  try {
    engine_.RepairDatabase(db_);
    FAIL() << "repaired without keeping the original";
  } catch (const NotEnoughRoomError& e) {
    // The folder named is the database's own, where the original would be kept, and not the
    // temporary one.
    EXPECT_EQ(e.folder(), dir_.path());
    EXPECT_GT(e.missing(), 0u);
  }
  EXPECT_TRUE(ReadFile(db_) == damaged);
  // The database is the sole file left, so no partly written copy remains beside it.
  EXPECT_EQ(testing::FilesIn(dir_.path()).size(), 1u);
  EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
}

TEST_F(RebuildTest, NothingIsKeptWhenNothingWasLost) {
  MakeDatabase(db_, std::string("PRAGMA journal_mode=WAL;") + kShop);
  {
    // Row 1 starts with price 1 * 3 = 3. The update to 1 stays in the WAL, so the final query
    // would print 3 if the repair ignored the WAL.
    testing::HeldSqlite app(db_,
                            "PRAGMA wal_autocheckpoint=0; UPDATE item SET price = 1 WHERE id = 1;");
    app.Kill();
  }
  testing::ScramblePage(db_, testing::TreePages(db_, "item_name", "leaf").at(1));
  EXPECT_EQ(engine_.RepairDatabase(db_).kept_original, "");
  // Each PathExists adds 0 or 1, so the WAL and its shared-memory file may be present or not, but
  // a kept original would make the count too high.
  EXPECT_EQ(testing::FilesIn(dir_.path()).size(),
            1u + PathExists(db_ + "-wal") + PathExists(db_ + "-shm"));
  EXPECT_EQ(Sqlite(db_, "SELECT price FROM item WHERE id = 1;"), "1\n");
}

TEST_F(RebuildTest, AWalDatabaseStaysWal) {
  MakeDatabase(db_, std::string("PRAGMA journal_mode=WAL;") + kShop);
  testing::ScramblePage(db_, testing::TreePages(db_, "item_name", "leaf").at(1));
  engine_.RepairDatabase(db_);
  // WAL mode is recorded in the database file, so a plain query shows it. A newly created database
  // would answer delete unless the rebuild carried the mode over.
  EXPECT_EQ(Sqlite(db_, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(IntegrityCheck(db_), "ok\n");
}

}  // namespace
}  // namespace tavrel
