#include "engine/check/split_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "engine/connections.h"
#include "engine/sqlite/cipher.h"
#include "platform/errors.h"
#include "tests/test_support.h"

namespace tavrel::check {
namespace {

using testing::BigEndian;
using testing::MakeDatabase;
using testing::PatchFile;
using testing::ReadFile;
using testing::TreePages;

// 5000 characters of `c` (more than a page holds), as SQL.
std::string Long(char c) {
  return "replace(hex(zeroblob(2500)), '0', '" + std::string(1, c) + "')";
}

// Tables of every kind the check meets: rowid tables with plain and unique indexes, one keyed by
// its primary key, rows with overflow pages, full-text and R*Tree tables with their shadow
// tables, a view, the sequence table, and free pages. The last objects made have no tree of
// their own, which SQLite's whole check reads as a list of some trees only.
const std::string kManyTables =
    "PRAGMA page_size = 4096;"
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, w INTEGER NOT NULL);"
    "CREATE INDEX t_v ON t(v); CREATE UNIQUE INDEX t_w ON t(w);"
    "CREATE TABLE k(a TEXT, b INT, c TEXT, PRIMARY KEY(a, b)) WITHOUT ROWID;"
    "CREATE INDEX k_c ON k(c);"
    "CREATE TABLE big(id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT);"
    "CREATE TABLE a(x TEXT); CREATE TABLE b(x TEXT);"
    "CREATE VIRTUAL TABLE r USING rtree(id, x0, x1);"
    "CREATE VIRTUAL TABLE f USING fts5(body);"
    "CREATE VIEW tv AS SELECT * FROM t;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
    "INSERT INTO t SELECT i, 'v' || (i * 7919 % 3000), i FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
    "INSERT INTO k SELECT 'k' || i, i, 'c' || (i % 50) FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
    "INSERT INTO big(body) SELECT " +
    Long('x') +
    " || i FROM n;"
    "INSERT INTO a VALUES (" +
    Long('y') + "); INSERT INTO b VALUES (" + Long('z') +
    ");"
    "INSERT INTO r SELECT id, id, id + 1 FROM t WHERE id < 500;"
    "INSERT INTO f SELECT v FROM t;"
    "DELETE FROM t WHERE id % 3 = 0; DELETE FROM big WHERE id > 20;";

uint32_t Be32At(const std::string& bytes, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
}

constexpr int kPage = 4096;

// Points the overflow chain of table a's row at table b's chain, as one misdirected write of a's
// leaf would: each tree still reads whole on its own.
void ShareOverflowChain(const std::string& db) {
  const int a_leaf = TreePages(db, "a", "leaf").at(0);
  const int a_overflow = TreePages(db, "a", "overflow").at(0);
  const int b_overflow = TreePages(db, "b", "overflow").at(0);
  const std::string leaf = ReadFile(db).substr(static_cast<size_t>(a_leaf - 1) * kPage, kPage);
  const size_t at = leaf.find(BigEndian(a_overflow, 4));
  ASSERT_NE(at, std::string::npos);
  PatchFile(db, static_cast<long long>(a_leaf - 1) * kPage + at, BigEndian(b_overflow, 4));
}

// The free list's first trunk page.
uint32_t FirstTrunk(const std::string& db) { return Be32At(ReadFile(db), 32); }

// Drops the last leaf of the first trunk, header and trunk agreeing: that page is used by nothing.
void DropFreeLeaf(const std::string& db) {
  const std::string file = ReadFile(db);
  const uint32_t trunk = FirstTrunk(db);
  const uint32_t leaves = Be32At(file, (trunk - 1) * size_t{kPage} + 4);
  ASSERT_GT(leaves, 0u);
  PatchFile(db, (trunk - 1) * int64_t{kPage} + 4, BigEndian(leaves - 1, 4));
  PatchFile(db, 36, BigEndian(Be32At(file, 36) - 1, 4));
}

// Names a leaf of table t as the first trunk's first free leaf.
void FreeATablePage(const std::string& db) {
  const uint32_t trunk = FirstTrunk(db);
  PatchFile(db, (trunk - 1) * int64_t{kPage} + 8, BigEndian(TreePages(db, "t", "leaf").at(3), 4));
}

// A connection as the repair's check holds it: in a read transaction that has read.
std::unique_ptr<sqlite::Connection> OpenReading(const std::string& db, DatabaseKey& key) {
  auto main = OpenExisting(db, key, true);
  main->Exec("BEGIN");
  main->QueryInt("SELECT count(*) FROM sqlite_schema");
  return main;
}

struct Verdicts {
  bool single;
  SplitVerdict split;
  bool on_cores;
  int readers;  // connections the split opened
};

// What the whole check, the split and the two together say of `db`, on up to `threads` threads.
Verdicts CheckAllWays(const std::string& db, const std::string& connect, int threads = 4,
                      int64_t smallest_bytes = 0) {
  Verdicts v{};
  DatabaseKey key = KeyFor(db, connect);
  std::atomic<int> readers{0};
  const OpenReader open_reader = [&] {
    ++readers;
    DatabaseKey own = key;
    return OpenExisting(db, own, true);
  };
  {
    auto main = OpenReading(db, key);
    v.single = sqlite::ChecksClean(*main);
  }
  {
    auto main = OpenReading(db, key);
    v.split = CheckSplit(*main, open_reader, threads, nullptr, smallest_bytes);
    // A transaction that met damage may end with it.
    main->TryExec("COMMIT");
  }
  v.readers = readers.load();
  {
    auto main = OpenReading(db, key);
    v.on_cores = ChecksCleanOnCores(*main, open_reader, threads, nullptr);
    main->TryExec("COMMIT");
  }
  return v;
}

TEST(SplitCheckTest, EveryDamageTheWholeCheckFindsTheSplitFindsToo) {
  struct Case {
    const char* name;
    std::string sql;  // run on the database after it is made
    std::function<void(const std::string&)> damage;
    bool split = true;  // whether the split covers the file (and so finds the damage itself)
  } cases[] = {
      {"a table leaf scrambled", "",
       [](const std::string& db) {
         const auto leaves = TreePages(db, "t", "leaf");
         testing::ScramblePage(db, leaves[leaves.size() / 2]);
       }},
      {"an index leaf scrambled", "",
       [](const std::string& db) { testing::ScramblePage(db, TreePages(db, "t_v", "leaf")[1]); }},
      {"a leaf of a table keyed by its primary key scrambled", "",
       [](const std::string& db) { testing::ScramblePage(db, TreePages(db, "k", "leaf")[2]); }},
      {"an overflow page that two tables lead to", "", ShareOverflowChain},
      {"a free page that nothing uses", "", DropFreeLeaf},
      {"a free list one page longer than the header says", "",
       [](const std::string& db) {
         PatchFile(db, 36, BigEndian(Be32At(ReadFile(db), 36) - 1, 4));
       }},
      {"a table page on the free list", "", FreeATablePage},
      {"two tables on one tree",
       "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET rootpage = (SELECT rootpage FROM "
       "sqlite_schema WHERE name = 'a') WHERE name = 'b';",
       nullptr},
      {"an index of another column than its definition says",
       "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX t_v ON t(w)' "
       "WHERE name = 't_v';",
       nullptr},
      {"a NULL in a NOT NULL column",
       "INSERT INTO t VALUES (100000, NULL, 100000); PRAGMA writable_schema = ON; UPDATE "
       "sqlite_schema SET sql = replace(sql, 'v TEXT', 'v TEXT NOT NULL') WHERE name = 't';",
       nullptr},
      {"a full-text index out of step with its content", "DELETE FROM f_content WHERE rowid = 5;",
       nullptr},
      {"an R*Tree node table missing its root", "DELETE FROM r_node WHERE nodeno = 1;", nullptr},
      // The walk would follow the trigger's root into pages that no tree of the schema uses.
      {"a table's tree under a trigger's row",
       "CREATE TABLE gone(x); INSERT INTO gone SELECT " + Long('g') +
           " FROM t WHERE id < 50; CREATE TRIGGER tr AFTER INSERT ON a BEGIN SELECT 1; END; "
           "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET rootpage = (SELECT rootpage "
           "FROM sqlite_schema WHERE name = 'gone') WHERE name = 'tr'; DELETE FROM sqlite_schema "
           "WHERE name = 'gone';",
       nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string db = dir / "app.db";
    MakeDatabase(db, kManyTables + c.sql);
    if (c.damage) c.damage(db);
    const Verdicts v = CheckAllWays(db, "");
    ASSERT_FALSE(v.single) << "the fixture's damage is not damage";
    EXPECT_NE(v.split, SplitVerdict::kClean);
    if (c.split) {
      EXPECT_EQ(v.split, SplitVerdict::kDamaged);
    }
    EXPECT_FALSE(v.on_cores);
  }
}

TEST(SplitCheckTest, SoundFilesCheckCleanOnSeveralReaders) {
  const CipherScheme* chacha = nullptr;
  for (const auto& s : CipherSchemes()) {
    if (std::string(s.name) == "chacha20") chacha = &s;
  }
  struct Case {
    const char* name;
    std::string prefix;  // SQL before the tables
    const CipherScheme* scheme;
  } cases[] = {
      {"many kinds of table", "", nullptr},
      {"in WAL mode", "PRAGMA journal_mode = WAL;", nullptr},
      {"encrypted", "", chacha},
      {"encrypted, in WAL mode", "PRAGMA journal_mode = WAL;", chacha},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.scheme == nullptr && std::string(c.name).find("encrypted") != std::string::npos) {
      continue;  // a library without ciphers
    }
    testing::ScopedTempDir dir;
    const std::string db = dir / "app.db";
    const std::string password = "correct horse";
    // Kept open through the check, so that a WAL keeps its frames: SQLite takes no snapshot of an
    // empty one.
    sqlite::Connection made(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (c.scheme) ApplyKey(made, *c.scheme, password);
    made.Exec(c.prefix + kManyTables);
    const Verdicts v = CheckAllWays(db, c.scheme ? ";pwd=" + password : "");
    EXPECT_TRUE(v.single);
    EXPECT_EQ(v.split, SplitVerdict::kClean);
    EXPECT_TRUE(v.on_cores);
    EXPECT_EQ(v.readers, 3);
  }
}

TEST(SplitCheckTest, WalReadersCheckTheSnapshotOfTheMainConnection) {
  testing::ScopedTempDir dir;
  const std::string db = dir / "app.db";
  sqlite::Connection made(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  made.Exec("PRAGMA journal_mode = WAL;" + kManyTables);
  DatabaseKey key = KeyFor(db, "");
  std::atomic<int> readers{0};
  std::atomic<int> tables_seen{0};
  const OpenReader open_reader = [&] {
    ++readers;
    DatabaseKey own = key;
    auto reader = OpenExisting(db, own, true);
    // What the reader itself would see outside the snapshot.
    tables_seen = static_cast<int>(reader->QueryInt("SELECT count(*) FROM sqlite_schema"));
    return reader;
  };
  auto main = OpenReading(db, key);
  const int64_t before = main->QueryInt("SELECT count(*) FROM sqlite_schema");
  // A writer commits after the check's snapshot began: a new table, a changed first page, and
  // rows that would be damage to a check that mixed both.
  sqlite::Connection writer(db, SQLITE_OPEN_READWRITE);
  writer.Exec("CREATE TABLE later(x); INSERT INTO later VALUES (1); DELETE FROM t WHERE id < 100;");
  EXPECT_EQ(CheckSplit(*main, open_reader, 4, nullptr, 0), SplitVerdict::kClean);
  EXPECT_EQ(readers.load(), 3);
  EXPECT_EQ(tables_seen.load(), before + 1);
  main->Exec("COMMIT");
}

TEST(SplitCheckTest, LeavesToTheSingleStatementWhatItDoesNotCover) {
  struct Case {
    const char* name;
    std::string sql;
    int threads;
    int64_t smallest_bytes;
  } cases[] = {
      {"an auto-vacuum file", "PRAGMA auto_vacuum = FULL;" + kManyTables, 4, 0},
      {"an incremental-vacuum file", "PRAGMA auto_vacuum = INCREMENTAL;" + kManyTables, 4, 0},
      {"one thread", kManyTables, 1, 0},
      // SQLite takes no snapshot of a WAL with nothing in it.
      {"a WAL with nothing in it", "PRAGMA journal_mode = WAL;" + kManyTables, 4, 0},
      {"one table that is most of the work", testing::kBulkySql, 4, 0},
      {"a few pages", "CREATE TABLE s(x); INSERT INTO s VALUES (1);", 4, kSmallestSplitBytes},
      {"a table whose name reads as a number",
       kManyTables + "CREATE TABLE \"7\"(x); INSERT INTO \"7\" VALUES (1);", 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string db = dir / "app.db";
    MakeDatabase(db, c.sql);
    const Verdicts v = CheckAllWays(db, "", c.threads, c.smallest_bytes);
    EXPECT_TRUE(v.single);
    EXPECT_EQ(v.split, SplitVerdict::kNotSplit);
    EXPECT_EQ(v.readers, 0);
    EXPECT_TRUE(v.on_cores);
  }
}

TEST(SplitCheckTest, ReadersThatCannotStartLeaveTheirShareToTheMainConnection) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    testing::ScopedTempDir dir;
    const std::string db = dir / "app.db";
    MakeDatabase(db, kManyTables);
    if (damaged) ShareOverflowChain(db);
    DatabaseKey key = KeyFor(db, "");
    std::atomic<int> tries{0};
    // As a reader that finds a writer waiting for the lock does.
    const OpenReader refused = [&]() -> std::unique_ptr<sqlite::Connection> {
      ++tries;
      throw RuntimeError(kErrEngineBase + SQLITE_BUSY, "database is locked");
    };
    auto main = OpenReading(db, key);
    EXPECT_EQ(CheckSplit(*main, refused, 4, nullptr, 0),
              damaged ? SplitVerdict::kDamaged : SplitVerdict::kClean);
    EXPECT_EQ(tries.load(), 3);
    main->TryExec("COMMIT");
  }
}

}  // namespace
}  // namespace tavrel::check
