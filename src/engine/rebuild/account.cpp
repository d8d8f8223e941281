#include "engine/rebuild/account.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/rebuild/schema.h"
#include "platform/errors.h"

namespace tavrel {
namespace {

// A rebuild that may not replace the file, said with what it would have lacked and what to do.
[[noreturn]] void RaiseTooLittle(const std::string& lacking) {
  throw RuntimeError(kErrEngineBase + SQLITE_CORRUPT,
                     "database disk image is malformed; a rebuild would hold " + lacking +
                         ": left as it was; keep the file, and read what you need from a copy");
}

}  // namespace

void RebuildAccount::AddTable(const TreeCensus* tree, const TableTally& table) {
  if (table.damaged) outcome_.damaged_pages = true;
  if (!tree) return;
  if (tree->damaged) outcome_.damaged_pages = true;
  // A table that was not read at all lacks every row that the census saw of it.
  const int64_t missing = table.copied ? table.missing : tree->cells;
  outcome_.rows_lost += missing + tree->bad_cells + table.key_conflicts;
  if (tree->cells > 0 && table.rows == 0) {
    RaiseTooLittle("none of the " + std::to_string(tree->cells) +
                   " rows its pages show of one of its tables");
  }
  // Cells that decode but stand where their tree says they cannot (a half-written file's old
  // leaves under its new tree) were rows of the file too.
  seen_ += tree->cells + tree->bad_cells;
  held_ += table.rows;
}

void RebuildAccount::TableLeftBehind(const TreeCensus& tree) {
  outcome_.damaged_pages = true;
  outcome_.rows_lost += tree.cells + tree.bad_cells;
  seen_ += tree.cells + tree.bad_cells;
}

RebuildOutcome RebuildAccount::Close(int64_t pages_unread, int64_t orphans_left_out) {
  if (!census_) {
    outcome_.rows_lost += tables_not_whole_ + deduplicated_;
    if (tables_not_whole_) outcome_.damaged_pages = true;
    return outcome_;
  }
  outcome_.pages_unread = pages_unread;
  outcome_.rows_lost += orphans_left_out;
  // Less than half of what the pages hold never replaces them.
  if (held_ * 2 < seen_) {
    RaiseTooLittle("only " + std::to_string(held_) + " of the " + std::to_string(seen_) +
                   " rows its pages show");
  }
  return outcome_;
}

bool CensusBacking::Backed(int64_t rowid, bool damaged) {
  if (!tree_ || !damaged) return true;
  if (rowids_.empty() && !tree_->rowids.empty()) {
    rowids_.insert(tree_->rowids.begin(), tree_->rowids.end());
  }
  return rowids_.count(rowid) != 0;
}

bool IndexKnowsLostRows(sqlite::Connection& db) {
  std::vector<std::pair<std::string, std::string>> indexes;
  {
    sqlite::Statement list(db,
                           "SELECT s.name, s.tbl_name FROM sqlite_schema AS s WHERE s.type = "
                           "'index' AND EXISTS (SELECT 1 FROM pragma_index_list(s.tbl_name) AS i "
                           "WHERE i.name = s.name AND i.partial = 0) AND EXISTS (SELECT 1 FROM "
                           "pragma_table_list AS t WHERE t.schema = 'main' AND t.name = "
                           "s.tbl_name AND t.wr = 0)");
    while (list.Step()) indexes.emplace_back(list.Text(0), list.Text(1));
  }
  for (const auto& [index, table] : indexes) {
    const std::string t = "main." + sqlite::QuotedName(table);
    try {
      const int64_t rows = db.QueryInt("SELECT count(*) FROM " + t + " NOT INDEXED");
      // A bare count(*) is read off the narrowest tree whatever INDEXED BY says (the table's own
      // when the index is as wide): a WHERE makes SQLite walk the index itself.
      const int64_t entries = db.QueryInt("SELECT count(*) FROM " + t + " INDEXED BY " +
                                          sqlite::QuotedName(index) + " WHERE 1");
      if (entries > rows) return true;
    } catch (const RuntimeError&) {
    }
  }
  return false;
}

}  // namespace tavrel
