// The account of a rebuild, at the bounds of each of its rules.
#include "engine/rebuild/account.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::ErrorOf;

// A table as the account gets it: what the census saw of its tree (none without a census), and
// what its copy left in the result.
struct Table {
  // Empty stands for a rebuild without a census: the loop below then hands AddTable a null tree,
  // and AddTable returns after looking only at the tally's damaged flag.
  std::optional<TreeCensus> tree;
  TableTally tally;
};

// Fills only the counts and the damaged flag, which are all that AddTable reads of a tree;
// `rowids` stays empty, as only CensusBacking looks there.
TreeCensus Tree(int64_t cells, int64_t bad_cells = 0, bool damaged = false) {
  TreeCensus t;
  t.cells = cells;
  t.bad_cells = bad_cells;
  t.damaged = damaged;
  return t;
}

// Sets `copied`, so AddTable takes `missing` as given. A table that was not read at all is written
// as a plain TableTally{} instead, for which AddTable counts every cell of the tree as missing.
TableTally Copied(int64_t rows, int64_t missing = 0, int64_t key_conflicts = 0,
                  bool damaged = false) {
  TableTally t;
  t.copied = true;
  t.rows = rows;
  t.missing = missing;
  t.key_conflicts = key_conflicts;
  t.damaged = damaged;
  return t;
}

// A refusal names what the rebuild would have lacked, and what to do, not a bare "malformed".
TEST(RebuildAccountTest, ARefusalSaysWhatTheRebuildWouldHaveLacked) {
  // The tail that RaiseTooLittle puts after whatever was lacking, the same for both refusals.
  const std::string next = ": left as it was; keep the file, and read what you need from a copy";
  struct Case {
    const char* name;
    TreeCensus tree;
    TableTally table;
    std::string says;
  } cases[] = {
      {"fewer than half of the rows", Tree(10), Copied(4, 6),
       "database disk image is malformed; a rebuild would hold only 4 of the 10 rows its pages "
       "show" +
           next},
      {"a table that comes out empty", Tree(7), Copied(0, 7),
       "database disk image is malformed; a rebuild would hold none of the 7 rows its pages show "
       "of one of its tables" +
           next},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RebuildAccount account(true);
    try {
      // The two cases are refused at different calls. The empty table raises here, since the
      // census saw 7 cells and no row is held; the other passes here and raises in Close, since 4
      // * 2 < 10. Both calls therefore stand inside the try.
      account.AddTable(&c.tree, c.table);
      account.Close(0, 0);
      ADD_FAILURE() << "not refused";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.number(), 3011);
      EXPECT_EQ(std::string(e.what()), c.says);
    }
  }
}

// Each case feeds one account and compares the outcome. The half rule weighs held * 2 against
// seen: 5 of 10 passes, as 10 < 10 is false, while 6 cells and 6 broken ones make 12 seen, so 5
// held is refused. Losses add up: 3 missing, 2 broken cells and 1 key conflict give 6. A table
// with no held rows is refused only if the census saw whole cells of it; 2 broken cells alone just
// count as 2 lost.
TEST(RebuildAccountTest, SaysWhatWasLeftBehindAndRefusesAResultThatCannotStandForTheOriginal) {
  struct Case {
    const char* name;
    bool census;
    std::vector<Table> tables;
    // Weighs only in the half rule, as rows seen: with 10 rows held of a table of 10, 10 orphans
    // give 20 < 20 and pass, 11 give 20 < 21 and are refused.
    int64_t orphans_seen = 0;
    // Added to rows_lost by Close, but only with a census. In the case without one, the 5 rows
    // lost are 2 tables not whole plus 3 deduplicated rows, not the 5 orphans given here.
    int64_t orphans_left_out = 0;
    int64_t not_whole = 0;     // tables whose rows could not all be read
    int64_t deduplicated = 0;  // rows a unique index left out
    int64_t objects_left_out = 0;
    int64_t pages_unread = 0;
    int error = 0;  // 3011 when the result may not replace the original
    int64_t rows_lost = 0;
    bool damaged_pages = false;
  } cases[] = {
      {.name = "every row the census saw is held",
       .census = true,
       .tables = {{Tree(10), Copied(10)}}},
      {.name = "a table the census saw comes out empty beside a whole one",
       .census = true,
       .tables = {{Tree(100), Copied(100)}, {Tree(10), Copied(0, 10)}},
       .error = 3011},
      {.name = "a table the census saw no row of comes out empty",
       .census = true,
       .tables = {{Tree(100), Copied(100)}, {Tree(0), Copied(0)}}},
      {.name = "a table that could not be read lacks every row the census saw of it",
       .census = true,
       .tables = {{Tree(100), Copied(100)}, {Tree(7, 2), TableTally{}}},
       .error = 3011},
      {.name = "a table that could not be read, of which the census saw only broken cells",
       .census = true,
       .tables = {{Tree(100), Copied(100)}, {Tree(0, 2), TableTally{}}},
       .rows_lost = 2},
      {.name = "missing rows, broken cells and rows for one key all count",
       .census = true,
       .tables = {{Tree(100, 2), Copied(97, 3, 1)}},
       .rows_lost = 6},
      {.name = "exactly half of what the census saw is held",
       .census = true,
       .tables = {{Tree(10), Copied(5, 5)}},
       .rows_lost = 5},
      {.name = "one row fewer than half is held",
       .census = true,
       .tables = {{Tree(10), Copied(4, 6)}},
       .error = 3011},
      {.name = "broken cells weigh in the half",
       .census = true,
       .tables = {{Tree(6, 6), Copied(5, 1)}},
       .error = 3011},
      {.name = "orphans that tip the half",
       .census = true,
       .tables = {{Tree(10), Copied(10)}},
       .orphans_seen = 11,
       .error = 3011},
      {.name = "orphans up to the half, some of them left out",
       .census = true,
       .tables = {{Tree(10), Copied(10)}},
       .orphans_seen = 10,
       .orphans_left_out = 4,
       .rows_lost = 4},
      {.name = "a damaged tree",
       .census = true,
       .tables = {{Tree(10, 0, true), Copied(10)}},
       .damaged_pages = true},
      {.name = "a copy read around damage",
       .census = true,
       .tables = {{Tree(10), Copied(10, 0, 0, true)}},
       .damaged_pages = true},
      {.name = "with a census, tables not whole and unique keys weigh through the census only",
       .census = true,
       .tables = {{Tree(10), Copied(10)}},
       .not_whole = 2,
       .deduplicated = 3,
       .objects_left_out = 1,
       .pages_unread = 4},
      {.name = "without a census, each table not whole and each row a unique index left out is "
               "lost",
       .census = false,
       .tables = {{std::nullopt, Copied(10, 0, 0, true)}},
       .orphans_seen = 7,
       .orphans_left_out = 5,
       .not_whole = 2,
       .deduplicated = 3,
       .objects_left_out = 1,
       .pages_unread = 4,
       .rows_lost = 5,
       .damaged_pages = true},
      {.name = "without a census, an empty table is no refusal",
       .census = false,
       .tables = {{std::nullopt, Copied(0)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RebuildAccount account(c.census);
    RebuildOutcome outcome;
    // The refusal may come from AddTable or from Close, so the whole sequence runs inside one
    // call. Close goes last because it judges the sums that the other calls build up.
    const int error = ErrorOf([&] {
      for (int64_t i = 0; i < c.objects_left_out; ++i) account.ObjectLeftOut();
      for (int64_t i = 0; i < c.not_whole; ++i) account.TableNotWhole();
      account.Deduplicated(c.deduplicated);
      account.OrphansSeen(c.orphans_seen);
      for (const auto& t : c.tables) account.AddTable(t.tree ? &*t.tree : nullptr, t.tally);
      outcome = account.Close(c.pages_unread, c.orphans_left_out);
    });
    EXPECT_EQ(error, c.error);
    // After a refusal Close has returned nothing, so `outcome` still holds its defaults and says
    // nothing about the case.
    if (error) continue;
    EXPECT_EQ(outcome.rows_lost, c.rows_lost);
    // Objects left out count the same with or without a census, so the input is the expected value
    // in both.
    EXPECT_EQ(outcome.objects_lost, c.objects_left_out);
    EXPECT_EQ(outcome.damaged_pages, c.damaged_pages);
    // Without a census Close returns before it stores the unread pages, so the 4 given there must
    // come out as 0.
    EXPECT_EQ(outcome.pages_unread, c.census ? c.pages_unread : 0);
  }
}

TEST(RebuildOutcomeTest, TheOriginalIsKeptWhenAnythingMayBeMissing) {
  struct Case {
    const char* name;
    // Initialized in member order: rows_lost, objects_lost, damaged_pages, pages_unread.
    // Reordering the members of RebuildOutcome would change what these cases mean.
    RebuildOutcome outcome;
    bool lost;
  } cases[] = {
      {"nothing left behind", {}, false},
      {"one row", {1, 0, false, 0}, true},
      {"one object", {0, 1, false, 0}, true},
      {"damaged pages", {0, 0, true, 0}, true},
      // Pages that could not be read belonged to a tree that is damaged already, or held nothing.
      {"unread pages alone", {0, 0, false, 3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome.lost(), c.lost);
  }
}

TEST(CensusBackingTest, ADamagedTreesRowsAreTakenOnlyWhereTheCensusSawThem) {
  TreeCensus seen;
  // The gaps matter: 4 lies between two seen rowids and 9 past the last, so a check by range
  // instead of by membership would fail a case.
  seen.rowids = {3, 5, 8};
  const TreeCensus nothing_seen;
  struct Case {
    const char* name;
    const TreeCensus* tree;
    bool damaged;
    int64_t rowid;
    bool backed;
  } cases[] = {
      {"no census", nullptr, true, 4, true},
      {"a sound tree, a rowid the census did not see", &seen, false, 4, true},
      {"a damaged tree, a rowid the census saw", &seen, true, 5, true},
      {"a damaged tree, a rowid between two the census saw", &seen, true, 4, false},
      {"a damaged tree, a rowid past the last the census saw", &seen, true, 9, false},
      {"a damaged tree of which the census saw no row", &nothing_seen, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, since the rowids gathered at the first look stay with it.
    CensusBacking backing(c.tree);
    EXPECT_EQ(backing.Backed(c.rowid, c.damaged), c.backed);
    // The census's rowids, gathered at the first look, answer the same the second time.
    EXPECT_EQ(backing.Backed(c.rowid, c.damaged), c.backed);
  }
}

// Lowers the cell count of page `page` (4 KiB pages, not the first) of `db` by one: its last cell
// is no longer the tree's.
void DropLastCell(const std::string& db, int page) {
  // Pages are numbered from 1, so page 3 starts at byte 8192. The first page is excluded because
  // the 100-byte file header stands before its b-tree header.
  const long long at = (page - 1) * 4096LL;
  const std::string header = testing::ReadFile(db).substr(static_cast<size_t>(at), 8);
  // The cell count is the big-endian 16-bit number at bytes 3 and 4 of the b-tree page header:
  // bytes 0x01 0x2C mean 300 cells.
  const uint32_t cells =
      (uint32_t{static_cast<uint8_t>(header[3])} << 8) | static_cast<uint8_t>(header[4]);
  // Keeps at least one cell on the page. A failed ASSERT leaves only this helper, before the
  // patch, and the calling test runs on.
  ASSERT_GT(cells, 1u);
  // Only the two count bytes change. The cell's content and the other trees stay as they were, so
  // an index goes on naming the row that its table no longer shows.
  testing::PatchFile(db, at + 3, testing::BigEndian(cells - 1, 2));
}

// Losing a table row leaves 1999 rows against 2000 index entries, which is reported; losing an
// index entry leaves 1999 entries against 2000 rows, which is not, as only a surplus of entries
// counts. Indexes of WITHOUT ROWID tables are dropped by the function's own list query, so `kv`
// gives false.
TEST(IndexKnowsLostRowsTest, AnIndexWithMoreEntriesThanItsTableHasRowsKnowsOfLostRows) {
  struct Case {
    const char* name;
    const char* tree;  // its last leaf loses its last cell ("" for none)
    bool knows;
  } cases[] = {
      {"a sound database", "", false},
      {"a table lost one row that its index still names", "wide", true},
      // Its rows no wider than the index's entries: count(*) alone is read off the table's tree.
      {"a table as narrow as its index lost one row that the index still names", "t", true},
      {"an index lost one entry", "wide_v", false},
      // Its key tree is the table: count(*) reads the same tree either way.
      {"a table keyed by its primary key lost one row that its index still names", "kv", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that one case's damage does not reach the next.
    testing::ScopedTempDir dir;
    const std::string db = dir / "t.db";
    // The page size must stay the 4096 that DropLastCell computes offsets with. The 2000 rows
    // spread each tree over several pages, so its leaves are not its root.
    testing::MakeDatabase(
        db,
        "PRAGMA page_size=4096;"
        "CREATE TABLE wide(id INTEGER PRIMARY KEY, v TEXT, more TEXT);"
        "CREATE INDEX wide_v ON wide(v);"
        "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v);"
        "CREATE TABLE kv(k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID; CREATE INDEX kv_v ON kv(v);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)"
        " INSERT INTO wide SELECT i, printf('value %06d', i), 'more' FROM n;"
        "INSERT INTO t SELECT id, v FROM wide;"
        "INSERT INTO kv SELECT printf('key %06d', id), v FROM wide;");
    if (*c.tree) DropLastCell(db, testing::TreePages(db, c.tree, "leaf").back());
    // Opened only after the file is patched, so that no page cached earlier hides the change.
    // Declared after `dir`, it is also closed before `dir` is destroyed.
    sqlite::Connection connection(db, SQLITE_OPEN_READWRITE);
    EXPECT_EQ(IndexKnowsLostRows(connection), c.knows);
  }
}

}  // namespace
}  // namespace tavrel
