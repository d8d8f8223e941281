// The census on real SQLite files damaged at known bytes: which rows it trusts, and which it must
// not.
#include "engine/salvage/page_census.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "engine/format/file_format.h"
#include "engine/sqlite/sqlite.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::BigEndian;
using testing::ErrorOf;
using testing::MakeDatabase;
using testing::PatchFile;
using testing::ReadFile;
using testing::Sqlite;
using testing::TreePages;

uint32_t RootOf(const std::string& db, const std::string& name) {
  return static_cast<uint32_t>(
      std::stoul(Sqlite(db, "SELECT rootpage FROM sqlite_schema WHERE name = '" + name + "';")));
}

uint32_t Word(const std::string& file, size_t at) {
  return format::ReadBigEndian32(reinterpret_cast<const uint8_t*>(file.data() + at));
}
uint32_t Half(const std::string& file, size_t at) {
  return format::ReadBigEndian16(reinterpret_cast<const uint8_t*>(file.data() + at));
}

// The rowids of the rows that `each` visits, and the pages it visits them on.
struct Visited {
  std::set<int64_t> rowids;
  std::set<uint32_t> pages;
};
Visited Visit(const std::function<void(const std::function<void(const PageRows&)>&)>& each) {
  Visited out;
  each([&](const PageRows& page) {
    out.pages.insert(page.page);
    for (const RawRow& row : page.rows) out.rowids.insert(row.rowid);
  });
  return out;
}

class PageCensusTest : public ::testing::Test {
 protected:
  testing::ScopedTempDir dir_;
  const std::string db_ = dir_ / "census.db";
};

TEST_F(PageCensusTest, AFileWhosePagesSQLiteWouldNotReadIsRefused) {
  struct Case {
    const char* name;
    size_t offset;
    std::string bytes;
  } cases[] = {
      {"a page size that is no power of two", format::kPageSizeOffset, BigEndian(1000, 2)},
      {"a page size below 512", format::kPageSizeOffset, BigEndian(256, 2)},
      // Pages of 512 with 33 reserved keep 479 in use, fewer than SQLite reads.
      {"too few usable bytes", format::kReservedBytesOffset, std::string(1, '\x21')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, "PRAGMA page_size=512; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    EXPECT_EQ(ErrorOf([&] { PageCensus census(db_, {{1, true}}); }), 0) << "before the damage";
    PatchFile(db_, static_cast<long long>(c.offset), c.bytes);
    EXPECT_EQ(ErrorOf([&] { PageCensus census(db_, {{1, true}}); }), 3011);
  }
}

// Three rows of 5000 bytes on one leaf, each with one overflow page of its own: a cell whose
// overflow page is held elsewhere too reads someone else's bytes, and is not taken.
TEST_F(PageCensusTest, ACellWhoseOverflowPageIsHeldElsewhereIsNotTaken) {
  const std::string sql =
      "PRAGMA page_size=4096;"
      "CREATE TABLE doc(id INTEGER PRIMARY KEY, body BLOB);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3)"
      " INSERT INTO doc SELECT i, randomblob(5000) FROM n;"
      "CREATE TABLE junk(x);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20)"
      " INSERT INTO junk SELECT randomblob(3000) FROM n;"
      "DELETE FROM junk;";
  // The first overflow page of the cell at `cell` on doc's root leaf.
  const auto overflow_of = [&](int cell) {
    return static_cast<uint32_t>(
        std::stoul(Sqlite(db_, "SELECT pageno FROM dbstat WHERE name = 'doc' AND path = '/00" +
                                   std::to_string(cell) + "+000000';")));
  };
  struct Case {
    const char* name;
    // Damages the file; `page` is the overflow page of the second cell (rowid 2).
    std::function<void(uint32_t page)> damage;
    std::set<int64_t> rowids;
  } cases[] = {
      {"untouched", [](uint32_t) {}, {1, 2, 3}},
      // The first leaf the free list's trunk names becomes that overflow page: the list stays
      // whole, and says the page is free.
      {"its overflow page on the free list",
       [&](uint32_t page) {
         const std::string file = ReadFile(db_);
         const uint32_t trunk = Word(file, format::kFreelistTrunkOffset);
         ASSERT_NE(trunk, 0u);
         ASSERT_GT(Word(file, (trunk - 1) * 4096 + format::kTrunkLeafCountOffset), 0u);
         PatchFile(db_, (trunk - 1) * 4096LL + format::kTrunkLeavesOffset, BigEndian(page, 4));
       },
       {1, 3}},
      // The third cell's overflow pointer (its last 4 bytes on the leaf) names the same page: the
      // page is both cells', so it is neither's.
      {"its overflow page used by another cell too",
       [&](uint32_t page) {
         const std::string file = ReadFile(db_);
         const uint32_t root = RootOf(db_, "doc");
         const size_t leaf = (root - 1) * 4096;
         const uint32_t third = Half(file, leaf + format::kLeafHeaderSize + 4);
         const uint32_t second = Half(file, leaf + format::kLeafHeaderSize + 2);
         // Cells are packed from the page's end in the order written: the third stands first,
         // and its last 4 bytes sit just before the second.
         ASSERT_LT(third, second);
         PatchFile(db_, static_cast<long long>(leaf + second - 4), BigEndian(page, 4));
       },
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, sql);
    const uint32_t root = RootOf(db_, "doc");
    ASSERT_EQ(TreePages(db_, "doc", "leaf"), std::vector<int>{static_cast<int>(root)});
    c.damage(overflow_of(1));

    const PageCensus census(db_, {{1, true}, {root, true}, {RootOf(db_, "junk"), true}});
    const TreeCensus& tree = census.Tree(root);
    EXPECT_EQ(std::set<int64_t>(tree.rowids.begin(), tree.rowids.end()), c.rowids);
    EXPECT_EQ(tree.cells, static_cast<int64_t>(c.rowids.size()));
    EXPECT_EQ(tree.bad_cells, static_cast<int64_t>(3 - c.rowids.size()));
    EXPECT_EQ(tree.damaged, c.rowids.size() != 3);
    EXPECT_EQ(Visit([&](const auto& v) { census.ForEachOwnedLeaf(root, v); }).rowids, c.rowids);
  }
}

// A table of 40 leaves under one interior page, cut off from one of them: the leaf's rows are
// no rows of the table's, whether or not the orphans may be taken.
TEST_F(PageCensusTest, RowsOnALeafThatTheTablesTreeDoesNotReachAreNeverItsOwn) {
  struct Case {
    const char* name;
    // Damages the root (its bytes at `root_at`, with `cells` cells) so that the leaf under its
    // last cell is not reached.
    std::function<void(size_t root_at, uint32_t cells, int first_leaf)> damage;
  } cases[] = {
      {"the root's last cell cut off",
       [&](size_t root_at, uint32_t cells, int) {
         PatchFile(db_, static_cast<long long>(root_at + format::kCellCountOffset),
                   BigEndian(cells - 1, 2));
       }},
      {"the root's last cell pointing at the first leaf",
       [&](size_t root_at, uint32_t cells, int first_leaf) {
         const uint32_t cell =
             Half(ReadFile(db_), root_at + format::kInteriorHeaderSize + 2 * (cells - 1));
         PatchFile(db_, static_cast<long long>(root_at + cell),
                   BigEndian(static_cast<uint32_t>(first_leaf), 4));
       }},
  };
  for (const auto& c : cases) {
    for (const bool free_list_whole : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (free_list_whole ? "" : ", the free list broken"));
      ::unlink(db_.c_str());
      MakeDatabase(db_,
                   "PRAGMA page_size=1024;"
                   "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<320)"
                   " INSERT INTO t SELECT i, printf('%0100d', i) FROM n;");
      const uint32_t root = RootOf(db_, "t");
      const auto leaves = TreePages(db_, "t", "leaf");
      ASSERT_EQ(TreePages(db_, "t", "internal"), std::vector<int>{static_cast<int>(root)});
      ASSERT_GT(leaves.size(), 10u);
      const size_t root_at = (root - 1) * size_t{1024};
      const uint32_t cells = Half(ReadFile(db_), root_at + format::kCellCountOffset);
      ASSERT_EQ(cells + 1, leaves.size());
      const auto cut_off = static_cast<uint32_t>(leaves[leaves.size() - 2]);
      c.damage(root_at, cells, leaves.front());
      if (!free_list_whole) {
        // The header counts a free page that the (empty) list does not hold.
        PatchFile(db_, format::kFreelistCountOffset, BigEndian(1, 4));
      }

      const PageCensus census(db_, {{1, true}, {root, true}});
      EXPECT_EQ(census.orphans_trusted(), free_list_whole);
      const Visited owned = Visit([&](const auto& v) { census.ForEachOwnedLeaf(root, v); });
      const Visited orphans = Visit([&](const auto& v) { census.ForEachOrphanLeaf(v, false); });
      EXPECT_FALSE(owned.pages.count(cut_off));
      EXPECT_EQ(orphans.pages, std::set<uint32_t>{cut_off});
      ASSERT_FALSE(orphans.rowids.empty());
      const auto& rowids = census.Tree(root).rowids;
      for (int64_t r : orphans.rowids) {
        EXPECT_FALSE(owned.rowids.count(r)) << r;
        EXPECT_EQ(std::count(rowids.begin(), rowids.end(), r), 0) << r;
      }
      // Every row is somewhere: on the leaves the table owns, or on the one cut off.
      EXPECT_EQ(owned.rowids.size() + orphans.rowids.size(), 320u);
      // Taken on trust only when the free list can be believed.
      EXPECT_EQ(Visit([&](const auto& v) { census.ForEachOrphanLeaf(v); }).pages.size(),
                free_list_whole ? 1u : 0u);
    }
  }
}

// A leaf that its tree reaches, every row of which decodes cleanly but lies outside the bounds the
// tree gives it, is a leaf of another time: a copy back cut short leaves the first pages of a
// compacted copy over the old file, and the new tree leads to the old leaves. Their rows are
// orphans, never counted as the tree's broken cells; a leaf that copies another page byte for
// byte holds that page's rows, and stays unread.
TEST_F(PageCensusTest, ALeafWhoseRowsAllLieOutsideItsTreesBoundsIsAnOrphan) {
  struct Case {
    const char* name;
    bool half_written;  // else a leaf of the tree copied over the one after it
  } cases[] = {
      {"a half-written copy back", true},
      {"a leaf copied over another", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : testing::FilesIn(dir_.path())) ::unlink(f.c_str());
    MakeDatabase(db_,
                 "PRAGMA page_size=1024;"
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600)"
                 " INSERT INTO t SELECT i, printf('%0100d', i) FROM n;"
                 "DELETE FROM t WHERE id % 2 = 0;");
    const std::string rows = Sqlite(db_, "SELECT id, v FROM t;");
    std::set<int64_t> live;
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);) live.insert(std::stoll(line));
    const std::string compacted = dir_ / "compacted.db";
    std::set<uint32_t> moved;  // leaves of the new tree that hold other rows than it says
    if (c.half_written) {
      Sqlite(db_, "VACUUM INTO '" + compacted + "';");
      const auto new_leaves = TreePages(compacted, "t", "leaf");
      const auto old_leaves = TreePages(db_, "t", "leaf");
      PatchFile(db_, 0, ReadFile(compacted).substr(0, 8 * 1024));
      for (int n : new_leaves) {
        if (n > 8 && std::count(old_leaves.begin(), old_leaves.end(), n)) moved.insert(n);
      }
    } else {
      const auto leaves = TreePages(db_, "t", "leaf");
      testing::CopyPage(db_, leaves[3], leaves[4], 1024);
    }
    const uint32_t root = RootOf(db_, "t");

    const PageCensus census(db_, {{1, true}, {root, true}});
    const Visited owned = Visit([&](const auto& v) { census.ForEachOwnedLeaf(root, v); });
    // The orphans that the tree reaches; the old leaves past the new file's end are orphans too.
    Visited orphans;
    census.ForEachOrphanLeaf([&](const PageRows& leaf) {
      EXPECT_FALSE(leaf.stale_free) << leaf.page;
      if (!leaf.displaced) return;
      orphans.pages.insert(leaf.page);
      for (const RawRow& row : leaf.rows) orphans.rowids.insert(row.rowid);
    });
    EXPECT_TRUE(census.Tree(root).damaged);
    if (!c.half_written) {
      EXPECT_TRUE(orphans.pages.empty());
      EXPECT_GT(census.Tree(root).bad_cells, 0);
      continue;
    }
    ASSERT_GT(moved.size(), 10u);
    EXPECT_EQ(orphans.pages, moved);
    EXPECT_EQ(census.Tree(root).bad_cells, 0);
    for (uint32_t n : moved) EXPECT_FALSE(owned.pages.count(n)) << n;
    // Rows of the old file, every one live: the deleted ones lie on no leaf of it.
    for (int64_t r : orphans.rowids) EXPECT_TRUE(live.count(r)) << r;
    for (int64_t r : owned.rowids) EXPECT_TRUE(live.count(r)) << r;
    EXPECT_GT(owned.rowids.size() + orphans.rowids.size(), live.size() / 2);
  }
}

// The new tree of a half-written file may lead to a leaf that was free in the old file, which its
// trunk still names: the leaf holds rows deleted before the copy, and is never taken.
TEST_F(PageCensusTest, ADisplacedLeafThatAnOldTrunkNamesIsStale) {
  const std::string compacted = dir_ / "compacted.db";
  {
    // The engine's own library: where its pages go decides which free page the new tree reaches.
    sqlite::Connection db(db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.Exec(
        "PRAGMA page_size=4096;"
        "CREATE TABLE reading(id INTEGER PRIMARY KEY, sensor TEXT NOT NULL, value REAL, raw BLOB,"
        " extra ANY) STRICT;"
        "CREATE INDEX reading_sensor ON reading(sensor);"
        "CREATE TABLE tag(name TEXT PRIMARY KEY, weight INTEGER) STRICT, WITHOUT ROWID;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<9000)"
        " INSERT INTO reading SELECT i, printf('s%03d', i % 211), i / 8.0,"
        " CAST(printf('%x', i) AS BLOB), CASE i % 3 WHEN 0 THEN i WHEN 1 THEN 'x' || i ELSE i / "
        "4.0 END FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500)"
        " INSERT INTO tag SELECT printf('tag %03d', i), i * 3 FROM n;"
        "DELETE FROM reading WHERE id BETWEEN 5000 AND 5400;");
    db.Exec("VACUUM INTO '" + compacted + "'");
  }
  const auto new_leaves = TreePages(compacted, "reading", "leaf");
  const std::string old_file = ReadFile(db_);
  // The free leaves that stay table leaves, that the new tree reaches past what the copy wrote.
  std::set<uint32_t> stale;
  for (uint32_t n : testing::FreeListLeafPages(old_file)) {
    if (n > 8 && old_file[(n - 1) * size_t{4096}] == format::kTableLeafPage &&
        std::count(new_leaves.begin(), new_leaves.end(), static_cast<int>(n))) {
      stale.insert(n);
    }
  }
  ASSERT_FALSE(stale.empty());
  PatchFile(db_, 0, ReadFile(compacted).substr(0, 32768));
  const uint32_t root = RootOf(db_, "reading");

  const PageCensus census(db_, {{1, true}, {root, true}});
  std::set<uint32_t> displaced, taken;
  std::set<int64_t> rowids;
  census.ForEachOrphanLeaf([&](const PageRows& leaf) {
    if (leaf.displaced) displaced.insert(leaf.page);
    if (leaf.stale_free) return;
    taken.insert(leaf.page);
    for (const RawRow& row : leaf.rows) rowids.insert(row.rowid);
  });
  for (uint32_t n : stale) {
    EXPECT_TRUE(displaced.count(n)) << n;
    EXPECT_FALSE(taken.count(n)) << n;
  }
  EXPECT_FALSE(displaced.empty());
  for (int64_t r : rowids) EXPECT_FALSE(r >= 5000 && r <= 5400) << r;
}

// A leaf the table's tree reaches is the table's even where the free list names it too; a leaf
// that a second table's tree reaches as well is neither's.
TEST_F(PageCensusTest, ALeafTheTreeReachesIsItsOwnUnlessAnotherTreeReachesIt) {
  struct Case {
    const char* name;
    // Damages the file so that `leaf` of t is claimed by someone else too; `other` is a leaf of u.
    std::function<void(uint32_t leaf, uint32_t other)> damage;
    bool t_owns;
  } cases[] = {
      {"the free list's trunk names it, the header counting it",
       [&](uint32_t leaf, uint32_t) {
         const std::string file = ReadFile(db_);
         const size_t trunk = (Word(file, format::kFreelistTrunkOffset) - 1) * size_t{1024};
         const uint32_t listed = Word(file, trunk + format::kTrunkLeafCountOffset);
         PatchFile(db_, static_cast<long long>(trunk + format::kTrunkLeavesOffset + 4 * listed),
                   BigEndian(leaf, 4));
         PatchFile(db_, static_cast<long long>(trunk + format::kTrunkLeafCountOffset),
                   BigEndian(listed + 1, 4));
         PatchFile(db_, format::kFreelistCountOffset,
                   BigEndian(Word(file, format::kFreelistCountOffset) + 1, 4));
       },
       true},
      {"the header makes it the first trunk",
       [&](uint32_t leaf, uint32_t) {
         PatchFile(db_, format::kFreelistTrunkOffset, BigEndian(leaf, 4));
       },
       true},
      {"u's root reaches it in place of u's own leaf",
       [&](uint32_t leaf, uint32_t other) {
         const std::string file = ReadFile(db_);
         const size_t u_at = (RootOf(db_, "u") - 1) * size_t{1024};
         const uint32_t cells = Half(file, u_at + format::kCellCountOffset);
         for (uint32_t i = 0; i < cells; ++i) {
           const uint32_t cell = Half(file, u_at + format::kInteriorHeaderSize + 2 * i);
           if (Word(file, u_at + cell) == other) {
             PatchFile(db_, static_cast<long long>(u_at + cell), BigEndian(leaf, 4));
           }
         }
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_,
                 "PRAGMA page_size=1024;"
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                 "CREATE TABLE u(id INTEGER PRIMARY KEY, v TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<320)"
                 " INSERT INTO t SELECT i, printf('%0100d', i) FROM n;"
                 "INSERT INTO u SELECT * FROM t;"
                 "PRAGMA secure_delete=ON; CREATE TABLE junk(x);"
                 "INSERT INTO junk VALUES (randomblob(8000)); DROP TABLE junk;");
    ASSERT_NE(Word(ReadFile(db_), format::kFreelistTrunkOffset), 0u);
    const uint32_t t = RootOf(db_, "t");
    const uint32_t u = RootOf(db_, "u");
    const auto leaves = TreePages(db_, "t", "leaf");
    const auto u_leaves = TreePages(db_, "u", "leaf");
    const auto leaf = static_cast<uint32_t>(leaves[leaves.size() / 2]);
    const auto other = static_cast<uint32_t>(u_leaves.front());
    c.damage(leaf, other);

    const PageCensus census(db_, {{1, true}, {t, true}, {u, true}});
    const Visited t_owned = Visit([&](const auto& v) { census.ForEachOwnedLeaf(t, v); });
    const Visited u_owned = Visit([&](const auto& v) { census.ForEachOwnedLeaf(u, v); });
    EXPECT_EQ(t_owned.pages.count(leaf), c.t_owns ? 1u : 0u);
    EXPECT_FALSE(u_owned.pages.count(leaf));
    if (c.t_owns) {
      EXPECT_EQ(t_owned.rowids.size(), 320u);
      EXPECT_EQ(census.Tree(t).rowids.size(), 320u);
      EXPECT_EQ(census.UnreadPages(), 0);
    } else {
      EXPECT_TRUE(census.Tree(t).damaged);
      EXPECT_TRUE(census.Tree(u).damaged);
    }
  }
}

// A key leaf that is byte for byte another tree's leaf, its records of another length than its own
// tree's keys, is left to no tree; leaves alike in two trees alike (two indexes of one column) stay
// each tree's own.
TEST_F(PageCensusTest, AKeyLeafCopiedFromAnotherKeyTreeIsNotItsOwnTreesLeaf) {
  struct Case {
    const char* name;
    const char* source;  // its middle leaf is written over one of the target's
    const char* target;
    bool last;  // over the target's last leaf, not its first
    bool copy;  // the target keeps no leaf of the source's
  } cases[] = {
      {"kv's leaf over pair's last", "kv", "pair", true, true},
      {"kv's leaf over pair's first", "kv", "pair", false, true},
      {"pair's leaf over kv's last", "pair", "kv", true, true},
      {"one index's leaf over its twin's", "w1", "w2", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_,
                 "PRAGMA page_size=4096;"
                 "CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB, ck INTEGER) WITHOUT ROWID;"
                 "CREATE TABLE pair(a INTEGER, b TEXT, w INTEGER, ck INTEGER, PRIMARY KEY(a, b))"
                 " WITHOUT ROWID;"
                 "CREATE INDEX w1 ON pair(w); CREATE INDEX w2 ON pair(w);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)"
                 " INSERT INTO kv SELECT printf('key-%06d', i), randomblob(40), i FROM n;"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
                 " INSERT INTO pair SELECT i / 3, printf('b%d', i % 3), i % 1000, i FROM n;");
    const auto from = TreePages(db_, c.source, "leaf");
    const auto to = TreePages(db_, c.target, "leaf");
    ASSERT_GT(to.size(), 2u);
    const auto over = static_cast<uint32_t>(c.last ? to.back() : to.front());
    testing::CopyPage(db_, from[from.size() / 2], static_cast<int>(over));
    const uint32_t target = RootOf(db_, c.target);
    const uint32_t source = RootOf(db_, c.source);
    std::vector<TreeRoot> roots = {{1, true}};
    for (const char* name : {"kv", "pair", "w1", "w2"}) roots.push_back({RootOf(db_, name), false});

    const PageCensus census(db_, roots);
    const Visited owned = Visit([&](const auto& v) { census.ForEachKeyPage(target, v); });
    EXPECT_EQ(owned.pages.count(over), c.copy ? 0u : 1u);
    EXPECT_EQ(Visit([&](const auto& v) {
                census.ForEachKeyPage(source, v);
              }).pages.count(static_cast<uint32_t>(from[from.size() / 2])),
              1u)
        << "the source keeps its leaf";
    EXPECT_EQ(census.Tree(target).damaged, c.copy);
    EXPECT_FALSE(census.Tree(source).damaged);
    EXPECT_EQ(census.OrphanLeafPages(), c.copy ? 1 : 0);
  }
}

// Real cells around the thresholds where a table leaf stops keeping a payload whole (X = 4061 on
// pages of 4096) and where the part it keeps drops from K back to M: the census reads each row
// whole, byte for byte as SQLite does, which it cannot with the overflow pointer misplaced.
TEST_F(PageCensusTest, PayloadsAroundTheLocalThresholdsReadAsSQLiteReadsThem) {
  // Payload sizes: a blob of n bytes takes a record of n + 4 (header size, the rowid alias's
  // NULL, the blob's two-byte type).
  const int64_t payloads[] = {4060, 4061, 4062, 4063, 4581, 4582, 8153, 8154};
  std::string sql = "PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB);";
  for (size_t i = 0; i < std::size(payloads); ++i) {
    sql += "INSERT INTO t VALUES (" + std::to_string(i + 1) + ", randomblob(" +
           std::to_string(payloads[i] - 4) + "));";
  }
  MakeDatabase(db_, sql);
  ASSERT_EQ(Sqlite(db_, "SELECT count(*) FROM dbstat WHERE name = 't' AND pagetype = 'overflow';"),
            "7\n")
      << "one overflow page for each payload past 4061, two for the last";
  std::map<int64_t, std::string> expected;
  std::istringstream rows(Sqlite(db_, "SELECT id, hex(body) FROM t;"));
  for (std::string line; std::getline(rows, line);) {
    expected[std::stoll(line.substr(0, line.find('|')))] = line.substr(line.find('|') + 1);
  }
  ASSERT_EQ(expected.size(), std::size(payloads));

  const uint32_t root = RootOf(db_, "t");
  const PageCensus census(db_, {{1, true}, {root, true}});
  EXPECT_FALSE(census.Tree(root).damaged);
  EXPECT_EQ(census.Tree(root).bad_cells, 0);
  std::map<int64_t, std::string> read;
  census.ForEachOwnedLeaf(root, [&](const PageRows& page) {
    for (const RawRow& row : page.rows) {
      ASSERT_EQ(row.values.size(), 2u);
      std::string hex;
      for (unsigned char b : row.values[1].bytes) {
        static const char kDigits[] = "0123456789ABCDEF";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
      }
      read[row.rowid] = hex;
    }
  });
  EXPECT_TRUE(read == expected);
  EXPECT_EQ(read.size(), expected.size());
}

// Three rows of t whose bodies spill onto two overflow pages each, beside a table u and free
// pages; the chain of row 2 is damaged. `body` is the size of each body: 2069 bytes leave 70
// bytes of room on the last overflow page of 1024, 3000 bytes fill it.
class OverflowChainTest : public PageCensusTest {
 protected:
  void Make(int body) {
    ::unlink(db_.c_str());
    MakeDatabase(db_,
                 "PRAGMA page_size=1024;"
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB);"
                 "CREATE TABLE u(id INTEGER PRIMARY KEY, v TEXT);"
                 "INSERT INTO u VALUES (1, 'one'), (2, 'two');"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3)"
                 " INSERT INTO t SELECT i, randomblob(" +
                     std::to_string(body) +
                     ") FROM n;"
                     "PRAGMA secure_delete=ON; CREATE TABLE junk(x);"
                     "INSERT INTO junk VALUES (randomblob(5000)); DROP TABLE junk;");
    std::istringstream rows(Sqlite(db_, "SELECT id, hex(body) FROM t;"));
    original_.clear();
    for (std::string line; std::getline(rows, line);) {
      original_[std::stoll(line.substr(0, line.find('|')))] = line.substr(line.find('|') + 1);
    }
    std::istringstream pages(Sqlite(
        db_,
        "SELECT pageno FROM dbstat WHERE name = 't' AND pagetype = 'overflow' ORDER BY path;"));
    chains_.clear();
    for (std::string line; std::getline(pages, line);) chains_.push_back(std::stoul(line));
    ASSERT_EQ(chains_.size(), 6u) << "two overflow pages for each row";
    const std::string file = ReadFile(db_);
    free_page_ = Word(file, format::kFreelistTrunkOffset);
    ASSERT_NE(free_page_, 0u);
    page_count_ = static_cast<uint32_t>(file.size() / 1024);
  }
  // Row 2's overflow pages, first and last.
  uint32_t first() const { return chains_[2]; }
  uint32_t last() const { return chains_[3]; }
  void PointOn(uint32_t page, uint32_t next) {
    PatchFile(db_, (page - 1) * 1024LL + format::kOverflowNextOffset, BigEndian(next, 4));
  }
  // The bodies of t's rows that the census takes, as hex, by rowid.
  std::map<int64_t, std::string> Bodies(const PageCensus& census, uint32_t root) {
    std::map<int64_t, std::string> out;
    census.ForEachOwnedLeaf(root, [&](const PageRows& page) {
      for (const RawRow& row : page.rows) {
        std::string hex;
        for (unsigned char b : row.values.at(1).bytes) {
          static const char kDigits[] = "0123456789ABCDEF";
          hex += kDigits[b >> 4];
          hex += kDigits[b & 15];
        }
        out[row.rowid] = hex;
      }
    });
    return out;
  }

  std::map<int64_t, std::string> original_;
  std::vector<uint32_t> chains_;
  uint32_t free_page_ = 0;
  uint32_t page_count_ = 0;
};

// SQL reads a value whole once its chain's pages hold every byte, whatever the last page's
// pointer says; the census takes it whole too, unless that page may have been written over.
TEST_F(OverflowChainTest, AValueWhoseLastOverflowPagePointsOnIsWhole) {
  struct Case {
    const char* name;
    int body;
    std::function<uint32_t()> next;  // where row 2's last page points
    bool kept;
  } cases[] = {
      {"into itself", 2069, [this] { return last(); }, true},
      {"into itself, the page full", 3000, [this] { return last(); }, true},
      {"back at the chain's first page, the page full", 3000, [this] { return first(); }, true},
      {"onto another table's leaf", 2069, [this] { return RootOf(db_, "u"); }, true},
      {"onto a free page", 2069, [this] { return free_page_; }, true},
      {"onto another row's chain", 2069, [this] { return chains_[0]; }, true},
      {"past the end of the file", 2069, [this] { return page_count_ + 40; }, true},
      // With no blank room to vouch for the page, only a pointer to a b-tree page of the file
      // says that the pointer alone was damaged (noise or a stale page of another chain names
      // anything else), and the record must end exactly where its size says.
      {"onto another table's leaf, the page full", 3000, [this] { return RootOf(db_, "u"); }, true},
      {"onto its own table's root, the page full", 3000, [this] { return RootOf(db_, "t"); }, true},
      {"onto a free page, the page full", 3000, [this] { return free_page_; }, false},
      {"past the end of the file, the page full", 3000, [this] { return page_count_ + 40; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.body);
    const uint32_t next = c.next();
    PointOn(last(), next);
    const std::string sql = Sqlite(db_, "SELECT hex(body) FROM t WHERE id = 2;");
    EXPECT_EQ(sql, original_.at(2) + "\n") << "SQLite reads the value whole";
    ASSERT_NE(testing::IntegrityCheck(db_), "ok\n");

    const uint32_t root = RootOf(db_, "t");
    const uint32_t u = RootOf(db_, "u");
    const PageCensus census(db_, {{1, true}, {root, true}, {u, true}});
    const TreeCensus& tree = census.Tree(root);
    std::map<int64_t, std::string> want = original_;
    if (!c.kept) want.erase(2);
    EXPECT_TRUE(Bodies(census, root) == want);
    EXPECT_EQ(std::set<int64_t>(tree.rowids.begin(), tree.rowids.end()).count(2), c.kept ? 1u : 0u);
    EXPECT_EQ(tree.bad_cells, c.kept ? 0 : 1);
    EXPECT_TRUE(tree.damaged) << "SQL's check does not pass";
    EXPECT_EQ(census.Tree(u).rowids, (std::vector<int64_t>{1, 2}));
    EXPECT_FALSE(census.Tree(u).damaged);
  }
}

// A payload size lowered so that the value ends on a page boundary leaves a chain whose last page
// points on to the rest of the value, and no blank room: the record's header still asks for the
// whole value, so the row is left behind and counted, never cut short.
TEST_F(OverflowChainTest, AValueWhoseSizeWasLoweredToAPageBoundaryIsNotTaken) {
  const auto varint2 = [](int v) {
    return std::string{static_cast<char>(0x80 | (v >> 7)), static_cast<char>(v & 0x7F)};
  };
  struct Case {
    const char* name;
    int body;
    int lowered_to;  // row 2's payload size after the damage: its first overflow page full
  } cases[] = {
      {"from two full overflow pages to one", 3000, 1984},
      {"from a page and a half to one page", 2069, 1123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.body);
    // Row 2's cell: its payload size, rowid 2, then a record header of NULL and the blob.
    const std::string cell =
        varint2(c.body + 4) + "\x02\x04" + std::string(1, '\0') + varint2(12 + 2 * c.body);
    const std::string file = ReadFile(db_);
    const size_t at = file.find(cell);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(file.find(cell, at + 1), std::string::npos);
    PatchFile(db_, static_cast<long long>(at), varint2(c.lowered_to));

    const uint32_t root = RootOf(db_, "t");
    const PageCensus census(db_, {{1, true}, {root, true}, {RootOf(db_, "u"), true}});
    std::map<int64_t, std::string> want = original_;
    want.erase(2);
    EXPECT_TRUE(Bodies(census, root) == want);
    const auto& rowids = census.Tree(root).rowids;
    EXPECT_EQ(std::set<int64_t>(rowids.begin(), rowids.end()), (std::set<int64_t>{1, 3}));
    EXPECT_EQ(census.Tree(root).bad_cells, 1);
    EXPECT_TRUE(census.Tree(root).damaged);
  }
}

// A last page that points on and is byte for byte another page of the file was written there
// whole: its bytes are that page's, and the row is left behind and counted.
TEST_F(OverflowChainTest, ALastOverflowPageThatCopiesAnotherPageIsNotTheValues) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::set<int64_t> rowids;
  } cases[] = {
      // It points on into row 1's chain, and its every byte is row 1's.
      {"row 1's first overflow page over it",
       [this] {
         testing::CopyPage(db_, static_cast<int>(chains_[0]), static_cast<int>(last()), 1024);
       },
       {1, 3}},
      // Row 3's last page points back into its own chain; written over row 2's, it points into
      // row 3's chain with blank room after the bytes. Which page is the copy no byte says.
      {"row 3's last page, pointing back, over it",
       [this] {
         PointOn(chains_[5], chains_[4]);
         testing::CopyPage(db_, static_cast<int>(chains_[5]), static_cast<int>(last()), 1024);
       },
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(2069);
    c.damage();
    const uint32_t root = RootOf(db_, "t");
    const PageCensus census(db_, {{1, true}, {root, true}, {RootOf(db_, "u"), true}});
    std::map<int64_t, std::string> want;
    for (int64_t r : c.rowids) want[r] = original_.at(r);
    EXPECT_TRUE(Bodies(census, root) == want);
    const auto& rowids = census.Tree(root).rowids;
    EXPECT_EQ(std::set<int64_t>(rowids.begin(), rowids.end()), c.rowids);
    EXPECT_EQ(census.Tree(root).bad_cells, static_cast<int64_t>(3 - c.rowids.size()));
    EXPECT_TRUE(census.Tree(root).damaged);
  }
}

// A chain that runs into a page a tree owns, or that comes back to a page before it has every
// byte, ends there: its row is left behind and counted, never completed with that page's bytes.
TEST_F(OverflowChainTest, AChainThatRunsIntoATreePageOrLoopsBeforeItIsWholeEndsThere) {
  struct Case {
    const char* name;
    std::function<uint32_t()> next;  // where row 2's first page points
  } cases[] = {
      {"into another table's leaf", [this] { return RootOf(db_, "u"); }},
      {"into its own table's tree", [this] { return RootOf(db_, "t"); }},
      {"into the schema's page", [] { return 1u; }},
      {"into itself", [this] { return first(); }},
      {"into another row's chain", [this] { return chains_[5]; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(2069);
    PointOn(first(), c.next());
    const uint32_t root = RootOf(db_, "t");
    const uint32_t u = RootOf(db_, "u");
    const PageCensus census(db_, {{1, true}, {root, true}, {u, true}});
    std::map<int64_t, std::string> want = original_;
    want.erase(2);
    if (std::string(c.name) == "into another row's chain") want.erase(3);  // neither's page now
    EXPECT_TRUE(Bodies(census, root) == want);
    const auto& rowids = census.Tree(root).rowids;
    EXPECT_EQ(std::count(rowids.begin(), rowids.end(), 2), 0);
    EXPECT_EQ(census.Tree(root).bad_cells, static_cast<int64_t>(3 - want.size()));
    EXPECT_TRUE(census.Tree(root).damaged);
    EXPECT_EQ(census.Tree(u).rowids, (std::vector<int64_t>{1, 2}));
  }
}

// A key leaf whose cell count was lowered, in a file where a third of the rows were deleted first
// (their bytes left in the leaf's free blocks): the keys past the count are the tree's where its
// order is known, and never a deleted one.
// A table interior page whose cell count was lowered to nothing leads the walk to its right child
// alone; the pointers after its header still lead to the cells that name the other children, and
// the tree reaches them. Where those pointers are gone too, nothing names the other children.
TEST_F(PageCensusTest, AnInteriorPageWhoseCountWasZeroedStillLeadsToEveryChild) {
  struct Case {
    const char* name;
    bool pointers_zeroed;  // the pointers after the header zeroed as well
  } cases[] = {
      {"the count zeroed", false},
      {"the count and the pointers zeroed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    std::string sql = "PRAGMA page_size=1024; BEGIN;";
    for (int i = 0; i < 300; ++i) {
      sql += "CREATE TABLE t" + std::to_string(i) + "(id INTEGER PRIMARY KEY, label TEXT);";
    }
    MakeDatabase(db_, sql + "COMMIT;");
    ASSERT_EQ(TreePages(db_, "sqlite_schema", "internal").at(0), 1);
    const std::string file = ReadFile(db_);
    const uint32_t cells = (static_cast<uint8_t>(file[103]) << 8) | static_cast<uint8_t>(file[104]);
    ASSERT_GT(cells, 1u);
    PatchFile(db_, 103, std::string(2, '\0'));
    if (c.pointers_zeroed) PatchFile(db_, 112, std::string(2 * cells, '\0'));

    const PageCensus census(db_, {{1, true}});
    const TreeCensus& schema = census.Tree(1);
    std::vector<int64_t> all(300);
    for (int64_t i = 0; i < 300; ++i) all[static_cast<size_t>(i)] = i + 1;
    if (c.pointers_zeroed) {
      EXPECT_LT(schema.rowids.size(), 300u);
      EXPECT_EQ(schema.rowids.back(), 300);
      EXPECT_GT(census.OrphanLeafPages(), 0);
    } else {
      EXPECT_EQ(schema.rowids, all);
      EXPECT_EQ(census.OrphanLeafPages(), 0);
      EXPECT_TRUE(schema.damaged) << "SQL reads the last child alone";
    }
  }
}

TEST_F(PageCensusTest, KeysPastAKeyLeafsLoweredCountAreItsOwnAndDeletedOnesAreNot) {
  const KeyField asc{};
  const KeyField desc{true, Collation::kBinary};
  struct Case {
    const char* name;
    const char* schema;  // t(k, v): 3000 rows, a third deleted
    const char* tree;
    KeyOrder order;
    bool takes;  // the keys past the count are taken
  } cases[] = {
      {"a keyed table", "CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID;", "t",
       KeyOrder{true, {asc}}, true},
      {"an index, descending", "CREATE TABLE t(k TEXT, v INTEGER); CREATE INDEX i ON t(k DESC);",
       "i", KeyOrder{true, {desc, asc}}, true},
      {"an index whose order is not known",
       "CREATE TABLE t(k TEXT, v INTEGER); CREATE INDEX i ON t(k DESC);", "i", KeyOrder{}, false},
      // Read as ascending, the descending keys past the count are out of order.
      {"an index read in the wrong order",
       "CREATE TABLE t(k TEXT, v INTEGER); CREATE INDEX i ON t(k DESC);", "i",
       KeyOrder{true, {asc, asc}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_, std::string("PRAGMA page_size=1024; PRAGMA secure_delete=OFF;") + c.schema +
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                          "i<3000) INSERT INTO t SELECT printf('key %06d', i), i FROM n;"
                          "DELETE FROM t WHERE v % 3 = 1;");
    std::set<std::string> live;
    std::istringstream in(Sqlite(db_, "SELECT k FROM t;"));
    for (std::string line; std::getline(in, line);) live.insert(line);
    ASSERT_EQ(live.size(), 2000u);
    const uint32_t root = RootOf(db_, c.tree);
    const auto leaves = TreePages(db_, c.tree, "leaf");
    size_t at = 0;
    for (size_t i = 2; i < leaves.size() && !at; ++i) {
      const size_t page = (leaves[i] - 1) * size_t{1024};
      if (Half(ReadFile(db_), page + format::kFirstFreeblockOffset) != 0) at = page;
    }
    ASSERT_NE(at, 0u) << "no leaf holds free blocks";
    const uint32_t cells = Half(ReadFile(db_), at + format::kCellCountOffset);
    PatchFile(db_, static_cast<long long>(at + format::kCellCountOffset), BigEndian(cells / 2, 2));

    const PageCensus census(
        db_, {{1, true}, {RootOf(db_, "t"), false, c.order}, {root, false, c.order}});
    const TreeCensus& tree = census.Tree(root);
    std::set<std::string> keys;
    int64_t entries = 0;
    census.ForEachKeyPage(root, [&](const PageRows& page) {
      for (const RawRow& row : page.rows) {
        ++entries;
        ASSERT_FALSE(row.values.empty());
        keys.insert(row.values[0].bytes);
      }
    });
    for (const auto& k : keys) EXPECT_TRUE(live.count(k)) << "a deleted key " << k;
    const int64_t hidden = cells - cells / 2;
    EXPECT_EQ(entries, 2000 - (c.takes ? 0 : hidden));
    EXPECT_EQ(tree.cells, entries);
    EXPECT_EQ(tree.bad_cells, 0);
    EXPECT_EQ(tree.damaged, c.takes);
  }
}

// One key of a table's root damaged: raised by one bit, the rows after it that lie below it are
// still the tree's, read in order; lowered, the rows before it that lie above it are not. A leaf
// copied over the one after it holds no row of the tree's, not even a stale copy whose last rows
// were deleted since: they lie above what the walk took, but nothing on that leaf goes past the
// key.
TEST_F(PageCensusTest, ARaisedInteriorKeyCostsNoRowAndALoweredOneOrACopiedLeafDoes) {
  enum Damage { kRaised, kLowered, kCopied, kStale };
  struct Case {
    const char* name;
    Damage damage;
  } cases[] = {
      {"a key raised by its lowest clear bit", kRaised},
      {"a key lowered by its lowest set bit", kLowered},
      {"the leaf after the key a copy of the one before", kCopied},
      {"the leaf after the key a copy of the one before, from before its last rows were deleted",
       kStale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    MakeDatabase(db_,
                 "PRAGMA page_size=1024;"
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)"
                 " INSERT INTO t SELECT i, printf('%020d', i) FROM n;");
    const uint32_t root = RootOf(db_, "t");
    const auto leaves = TreePages(db_, "t", "leaf");
    ASSERT_EQ(TreePages(db_, "t", "internal"), std::vector<int>{static_cast<int>(root)});
    const std::string file = ReadFile(db_);
    const size_t root_at = (root - 1) * size_t{1024};
    const auto key_at = [&](uint32_t i) {
      return root_at + Half(file, root_at + format::kInteriorHeaderSize + 2 * i) + 4;
    };
    const auto key_of = [&](uint32_t i) {
      const auto b0 = static_cast<uint8_t>(file[key_at(i)]);
      return b0 & 0x80 ? int64_t{b0 & 0x7f} << 7 | static_cast<uint8_t>(file[key_at(i) + 1])
                       : int64_t{b0};
    };
    // The first key of two bytes, with its neighbours on either side.
    uint32_t i = 1;
    while (!(static_cast<uint8_t>(file[key_at(i)]) & 0x80)) ++i;
    const int64_t key = key_of(i);
    int64_t lost = 0;
    int64_t damaged_key = key;
    if (c.damage == kCopied || c.damage == kStale) {
      const size_t before = (leaves[i] - 1) * size_t{1024};
      const size_t after = (leaves[i + 1] - 1) * size_t{1024};
      lost = Half(file, after + format::kCellCountOffset);
      if (c.damage == kStale) {
        // The last three fifths of the leaf before the key deleted, too few for the leaf to be
        // merged: the key stays where it was, and most of the stale copy's rows lie above the
        // rows left.
        damaged_key = key - Half(file, before + format::kCellCountOffset) * 3 / 5;
        Sqlite(db_, "PRAGMA secure_delete=ON; DELETE FROM t WHERE id > " +
                        std::to_string(damaged_key) + " AND id <= " + std::to_string(key) + ";");
        ASSERT_EQ(TreePages(db_, "t", "leaf"), leaves);
        lost += key - damaged_key;
      }
      PatchFile(db_, static_cast<long long>(after), file.substr(before, 1024));
    } else {
      int bit = 0;
      while (((key >> bit) & 1) != (c.damage == kLowered ? 1 : 0)) ++bit;
      damaged_key = key ^ (int64_t{1} << bit);
      ASSERT_GT(damaged_key, key_of(i - 1));
      ASSERT_LT(damaged_key, key_of(i + 1));
      PatchFile(db_, static_cast<long long>(key_at(i) + 1),
                std::string(1, static_cast<char>(file[key_at(i) + 1] ^ (1 << bit))));
      if (c.damage == kLowered) lost = key - damaged_key;
    }

    const PageCensus census(db_, {{1, true}, {root, true}});
    const TreeCensus& tree = census.Tree(root);
    const std::set<int64_t> rowids(tree.rowids.begin(), tree.rowids.end());
    EXPECT_EQ(rowids.size(), tree.rowids.size()) << "a row counted twice";
    EXPECT_EQ(static_cast<int64_t>(rowids.size()), 2000 - lost);
    EXPECT_TRUE(tree.damaged);
    for (int64_t r = damaged_key + 1; r <= key; ++r) EXPECT_FALSE(rowids.count(r)) << r;
    EXPECT_EQ(Visit([&](const auto& v) { census.ForEachOwnedLeaf(root, v); }).rowids, rowids);
  }
}

}  // namespace
}  // namespace tavrel
