// The account of a rebuild: what its result left behind of the original, counted against the
// census of the original's pages, and the rules that decide whether the result may replace it.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "engine/salvage/page_census.h"
#include "engine/sqlite/sqlite.h"

namespace tavrel {

struct RebuildOutcome {
  // Rows that the page-by-page census of the original saw (or cells that no longer decode) and
  // that the result does not hold.
  int64_t rows_lost = 0;
  // Tables, indexes, triggers and views of the schema that the result does not hold.
  int64_t objects_lost = 0;
  // A table's pages could not all be read as what its tree says: what they held is not known.
  bool damaged_pages = false;
  // Pages that the trees lead to and that could not be read at all.
  int64_t pages_unread = 0;

  // True when the result may hold less than the original: the original is then to be kept.
  bool lost() const { return rows_lost > 0 || objects_lost > 0 || damaged_pages; }
};

// One table of the rebuild as its copy left it.
struct TableTally {
  bool copied = false;        // false when its rows were not read at all
  bool damaged = false;       // its rows had to be read around damage
  int64_t rows = 0;           // rows the result holds
  int64_t missing = 0;        // rows the census saw of it that the result lacks (when copied)
  int64_t key_conflicts = 0;  // rows read for a key that an earlier row already held
};

// Sums up what the result lacks, table by table, into a RebuildOutcome; raises 3011 (the original
// is then not replaced) as soon as the sums show the result cannot stand for the original.
class RebuildAccount {
 public:
  // `census` says whether the original could be read page by page: without one, a table whose
  // rows could not all be read counts as one row lost, as nothing says how many it held.
  explicit RebuildAccount(bool census) : census_(census) {}

  // Counts a table, index, trigger or view of the schema that the result does not hold.
  void ObjectLeftOut() { ++outcome_.objects_lost; }
  // Notes that a part of the original (its schema, an R*Tree's storage) was read around damage:
  // what it held is not all known, so the original is to be kept.
  void KeepOriginal() { outcome_.damaged_pages = true; }
  // Counts a table whose rows could not all be read; it weighs only without a census.
  void TableNotWhole() { ++tables_not_whole_; }
  // Counts rows that a unique index had to leave out; without a census nothing else tells them.
  void Deduplicated(int64_t rows) { deduplicated_ += rows; }
  // Counts rows on leaves that no tree reaches rightly and that some table could hold: rows of
  // the original as much as the tables' own.
  void OrphansSeen(int64_t rows) { seen_ += rows; }

  // Counts one table against what the census saw of its tree (null without a census). Raises
  // 3011 when the census saw rows of it and the result holds none.
  void AddTable(const TreeCensus* tree, const TableTally& table);

  // Counts every row the census saw on `tree` as left behind, as rows the original held: a
  // table the result holds but could not fill, whose rows stay in the kept original.
  void TableLeftBehind(const TreeCensus& tree);

  // Returns the outcome, with the census's `pages_unread` and the `orphans_left_out` that a table
  // able to hold them lacks. Raises 3011 when, with a census, the result holds fewer than half of
  // the rows that the census saw.
  RebuildOutcome Close(int64_t pages_unread, int64_t orphans_left_out);

 private:
  bool census_;
  RebuildOutcome outcome_;
  int64_t tables_not_whole_ = 0;
  int64_t deduplicated_ = 0;
  int64_t seen_ = 0;
  int64_t held_ = 0;
};

// Which rows that SQL reads of one table's tree may be taken: a damaged tree's only where the
// census saw the same rowid in it, since SQL may read another tree's cells through it.
class CensusBacking {
 public:
  // `tree` is the census of the table's tree, null without a census (every row is then taken).
  explicit CensusBacking(const TreeCensus* tree) : tree_(tree) {}

  // Whether the row at `rowid` may be taken from a tree that is `damaged` or not.
  bool Backed(int64_t rowid, bool damaged);

 private:
  const TreeCensus* tree_;
  std::unordered_set<int64_t> rowids_;  // the census's rowids, gathered at the first look
};

// Whether an index (not a partial one, of a table with rowids) holds more entries than its table
// has rows: the table's tree lost rows that the index still knows of, and REINDEX would make the
// loss check clean. Counts that cannot be read say nothing.
bool IndexKnowsLostRows(sqlite::Connection& db);

}  // namespace tavrel
