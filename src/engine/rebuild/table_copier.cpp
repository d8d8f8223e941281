#include "engine/rebuild/table_copier.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace tavrel {

using sqlite::Connection;
using sqlite::Statement;

void BindRaw(Statement& statement, int at, const RawValue& v, int encoding) {
  if (v.type == SQLITE_INTEGER) {
    statement.Bind(at, v.integer);
  } else if (v.type == SQLITE_FLOAT) {
    statement.Bind(at, v.real);
  } else if (v.type == SQLITE_TEXT) {
    statement.BindText(at, v.bytes, encoding);
  } else if (v.type == SQLITE_BLOB) {
    statement.BindBlob(at, v.bytes);
  } else {
    statement.BindNull(at);
  }
}

namespace {

// Returns the conjunction of terms [from, to) ("1" for none), nested as a balanced tree: a chain
// of a table's 2000 columns would pass SQLite's bound on the depth of an expression.
std::string AllOf(const std::vector<std::string>& terms, size_t from, size_t to) {
  if (from == to) return "1";
  if (to - from == 1) return terms[from];
  const size_t mid = from + (to - from) / 2;
  return "(" + AllOf(terms, from, mid) + ") AND (" + AllOf(terms, mid, to) + ")";
}

}  // namespace

TableCopier::TableCopier(Connection& src, Connection& dst, const SchemaEntry& entry,
                         const std::set<int64_t>* untrusted, const PageCensus* pages,
                         ScanBudget& budget)
    : src_(src),
      dst_(dst),
      table_(entry.name),
      root_(entry.root),
      untrusted_(untrusted),
      pages_(pages && pages->current() ? pages : nullptr),
      budget_(budget) {
  Statement info(src_, "SELECT name, pk, hidden, type FROM pragma_table_xinfo(?1) ORDER BY cid");
  info.Bind(1, table_);
  int key_columns = 0;
  int integer_key = -1;
  bool hidden = false;
  while (info.Step()) {
    if (info.Int(2) != 0) {
      hidden = true;
      continue;
    }
    if (info.Int(1) > 0) {
      ++key_columns;
      if (sqlite3_stricmp(info.Text(3).c_str(), "INTEGER") == 0) {
        integer_key = static_cast<int>(columns_.size());
      }
    }
    columns_.push_back(Quoted(info.Text(0)));
    text_columns_.push_back(HasTextAffinity(info.Text(3)));
  }
  without_rowid_ = IsWithoutRowid(entry);
  // A rowid alias is stored as NULL in the record; its value is the cell's rowid.
  rowid_alias_ = key_columns == 1 && !without_rowid_ ? integer_key : -1;
  // A table keyed by its primary key stores the key's columns first.
  if (without_rowid_) {
    Statement order(src_,
                    "SELECT x.name FROM pragma_index_list(?1) AS l, pragma_index_xinfo(l.name) "
                    "AS x WHERE l.origin = 'pk' AND x.cid >= 0 ORDER BY x.seqno");
    order.Bind(1, table_);
    while (order.Step()) record_columns_.push_back(Quoted(order.Text(0)));
    // The record holds the key's columns first: their affinities follow the record's order.
    std::vector<bool> by_record;
    for (const auto& name : record_columns_) {
      const auto at = std::find(columns_.begin(), columns_.end(), name);
      by_record.push_back(at != columns_.end() && text_columns_[at - columns_.begin()]);
    }
    text_columns_ = std::move(by_record);
  }
  // Generated and hidden columns are not stored as they are listed: raw rows would not line up.
  raw_rows_fit_ = !hidden && (!without_rowid_ || record_columns_.size() == columns_.size());
  if (pages_) census_ = &pages_->Tree(static_cast<uint32_t>(root_));
  backing_ = CensusBacking(census_);
}

bool TableCopier::Holds(const RawRow& row, int encoding) {
  const std::vector<std::string>& names = without_rowid_ ? record_columns_ : columns_;
  const int first = without_rowid_ ? 1 : 2;  // ?1 is the rowid
  if (!holds_) {
    std::vector<std::string> terms;
    if (!without_rowid_) terms.push_back("rowid = ?1");
    for (size_t i = 0; i < names.size(); ++i) {
      if (static_cast<int>(i) == rowid_alias_) continue;
      terms.push_back(names[i] + " IS ?" + std::to_string(i + first));
    }
    holds_ = std::make_unique<Statement>(
        dst_, "SELECT 1 FROM main." + Quoted(table_) + " WHERE " + AllOf(terms, 0, terms.size()));
  }
  holds_->Reset();
  if (!without_rowid_) holds_->Bind(1, row.rowid);
  for (size_t i = 0; i < names.size() && i < row.values.size(); ++i) {
    if (static_cast<int>(i) == rowid_alias_) continue;
    BindRaw(*holds_, static_cast<int>(i + first), row.values[i], encoding);
  }
  return holds_->Step();
}

bool TableCopier::Fits(const RawRow& row) const {
  if (!raw_rows_fit_ || row.values.size() != columns_.size()) return false;
  return TypesFit(row) && (rowid_alias_ < 0 || row.values[rowid_alias_].type == SQLITE_NULL);
}

bool TableCopier::Takes(const PageRows& leaf) const {
  if (!census_ || leaf.table == without_rowid_ || !damaged_) return false;
  for (const auto& row : leaf.rows) {
    if (!Fits(row)) return false;
    if (without_rowid_) continue;
    const bool in_gap = std::any_of(census_->gaps.begin(), census_->gaps.end(), [&](auto& g) {
      return row.rowid >= g.first && row.rowid <= g.second;
    });
    if (!in_gap) return false;
  }
  return true;
}

void TableCopier::InsertRaw(const RawRow& row, int encoding) {
  if (!without_rowid_ && untrusted_ && untrusted_->count(row.rowid)) return;
  Statement& insert = without_rowid_ ? *insert_record_ : *insert_;
  insert.Reset();
  int at = 1;
  if (!without_rowid_) insert.Bind(at++, row.rowid);
  for (size_t i = 0; i < row.values.size(); ++i, ++at) {
    const RawValue& v = row.values[i];
    if (static_cast<int>(i) == rowid_alias_ && v.type == SQLITE_NULL) {
      insert.Bind(at, row.rowid);
    } else {
      BindRaw(insert, at, v, encoding);
    }
  }
  const int rc = insert.TryStep();
  if (rc != SQLITE_DONE) sqlite::Raise(rc);
}

void TableCopier::Copy() {
  if (columns_.empty()) return;
  const std::string names = Join(columns_);
  std::string marks;
  const size_t values = columns_.size() + (without_rowid_ ? 0 : 1);
  for (size_t i = 0; i < values; ++i) marks += i ? ", ?" : "?";
  const std::string into = "INSERT OR IGNORE INTO main." + Quoted(table_) + "(";
  insert_ = std::make_unique<Statement>(
      dst_, into + (without_rowid_ ? "" : "rowid, ") + names + ") VALUES (" + marks + ")");
  if (without_rowid_ && raw_rows_fit_) {
    insert_record_ = std::make_unique<Statement>(
        dst_, into + Join(record_columns_) + ") VALUES (" + marks + ")");
  }
  if (without_rowid_) {
    Statement key(src_,
                  "SELECT x.name FROM pragma_index_list(?1) AS l, pragma_index_xinfo(l.name) "
                  "AS x WHERE l.origin = 'pk' AND x.key = 1 ORDER BY x.seqno");
    key.Bind(1, table_);
    std::string where;
    while (key.Step()) {
      const auto at = std::find(columns_.begin(), columns_.end(), Quoted(key.Text(0)));
      if (at == columns_.end()) continue;
      key_params_.push_back(static_cast<int>(at - columns_.begin()) + 1);
      where += (where.empty() ? "" : " AND ") + *at + " IS ?" + std::to_string(key_params_.size());
    }
    if (!where.empty()) {
      key_held_ = std::make_unique<Statement>(
          dst_, "SELECT 1 FROM main." + Quoted(table_) + " WHERE " + where);
    }
  } else {
    key_params_ = {1};
    key_held_ = std::make_unique<Statement>(
        dst_, "SELECT 1 FROM main." + Quoted(table_) + " WHERE rowid = ?1");
  }
  const bool from_pages = census_ && raw_rows_fit_;
  damaged_ = census_ && (census_->damaged || (untrusted_ && !untrusted_->empty()) ||
                         (raw_rows_fit_ && HoldsForeignCells()));
  // A table as wide as a result may be, without a rowid alias, cannot have its rowids read by SQL
  // beside its columns: its pages are read instead.
  const bool no_room_for_rowid =
      !without_rowid_ && rowid_alias_ < 0 &&
      columns_.size() >= static_cast<size_t>(sqlite3_limit(src_.get(), SQLITE_LIMIT_COLUMN, -1));
  if (from_pages && (damaged_ || no_room_for_rowid)) return CopyFromPages();
  bool whole = false;
  {
    const ScanBudget::Scan scan(budget_);
    whole = without_rowid_ ? ScanAll("SELECT " + names + " FROM " + Quoted(table_))
                           : CopyByRowid(names);
  }
  if (whole) return;
  damaged_ = true;
  if (from_pages) {
    // SQL met damage that the walk did not: the pages are read instead, and only they count.
    dst_.Exec("DELETE FROM main." + Quoted(table_));
    key_conflicts_ = 0;
    unique_conflicts_ = 0;
    CopyFromPages();
  }
}

bool TableCopier::TypesFit(const RawRow& row) const {
  for (size_t i = 0; i < row.values.size() && i < text_columns_.size(); ++i) {
    const int type = row.values[i].type;
    if (text_columns_[i] && (type == SQLITE_INTEGER || type == SQLITE_FLOAT)) return false;
  }
  return true;
}

bool TableCopier::HoldsForeignCells() const {
  bool foreign = false;
  const auto check = [&](const PageRows& page) {
    for (const auto& row : page.rows) {
      const size_t n = row.values.size();
      foreign = foreign || n > columns_.size() || (without_rowid_ && n != columns_.size()) ||
                !TypesFit(row) ||
                (rowid_alias_ >= 0 && static_cast<size_t>(rowid_alias_) < n &&
                 row.values[rowid_alias_].type != SQLITE_NULL);
    }
  };
  if (without_rowid_) {
    pages_->ForEachKeyPage(static_cast<uint32_t>(root_), check);
  } else {
    pages_->ForEachOwnedLeaf(static_cast<uint32_t>(root_), check);
  }
  return foreign;
}

void TableCopier::CopyFromPages() {
  const int encoding = pages_->text_encoding();
  const auto take = [&](const PageRows& page) {
    for (const auto& row : page.rows) {
      if (Fits(row)) InsertRaw(row, encoding);
    }
  };
  if (without_rowid_) {
    pages_->ForEachKeyPage(static_cast<uint32_t>(root_), take);
  } else {
    pages_->ForEachOwnedLeaf(static_cast<uint32_t>(root_), take);
  }
}

void TableCopier::Insert(Statement& row, int rowid_column) {
  insert_->Reset();
  const int first = rowid_column >= 0 ? 2 : 1;
  if (rowid_column >= 0) insert_->BindValue(1, row.Value(rowid_column));
  for (int i = 0; i < row.ColumnCount(); ++i) insert_->BindValue(i + first, row.Value(i));
  const int rc = insert_->TryStep();
  if (rc != SQLITE_DONE) sqlite::Raise(rc);
  if (sqlite3_changes(dst_.get()) != 0) return;
  // Ignored for its own key, or for another UNIQUE constraint of the table.
  bool held = true;
  if (key_held_) {
    key_held_->Reset();
    for (size_t i = 0; i < key_params_.size(); ++i) {
      key_held_->BindValue(static_cast<int>(i) + 1, row.Value(key_params_[i] - 1));
    }
    held = key_held_->Step();
  }
  ++(held ? key_conflicts_ : unique_conflicts_);
}

bool TableCopier::CopyByRowid(const std::string& names) {
  // A table as wide as a result may be has no room for its rowid beside its columns: its rowid
  // alias, when it has one, is the rowid.
  const bool full_width =
      rowid_alias_ >= 0 &&
      columns_.size() >= static_cast<size_t>(sqlite3_limit(src_.get(), SQLITE_LIMIT_COLUMN, -1));
  const int rowid_at = full_width ? rowid_alias_ : 0;
  Statement scan(src_, "SELECT " + std::string(full_width ? "" : "rowid, ") + names + " FROM " +
                           Quoted(table_) + " NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid");
  bool complete = true;
  int64_t start = std::numeric_limits<int64_t>::min();
  for (;;) {
    scan.Reset();
    scan.Bind(1, start);
    int rc;
    std::optional<int64_t> last;
    while ((rc = scan.TryStep()) == SQLITE_ROW) {
      const int64_t rowid = scan.Int(rowid_at);
      if (rowid < start || (last && rowid <= *last)) {
        complete = false;
        continue;
      }
      last = rowid;
      if ((untrusted_ && untrusted_->count(rowid)) || !backing_.Backed(rowid, damaged_)) {
        complete = false;
        continue;
      }
      Insert(scan, full_width ? rowid_alias_ : -1);
    }
    if (rc == SQLITE_DONE) return complete;
    if (!IsCorrupt(rc)) sqlite::Raise(rc);
    complete = false;
    if ((rc & 0xFF) == SQLITE_INTERRUPT) return complete;
    // The first row after the last one read cannot be read; find where reading can go on.
    if (last && *last == std::numeric_limits<int64_t>::max()) return complete;
    const int64_t from = last ? *last + 1 : start;
    const auto next = NextReadable(scan, from);
    if (!next || *next <= start) return complete;
    start = *next;
  }
}

int TableCopier::Probe(Statement& scan, int64_t x) {
  scan.Reset();
  scan.Bind(1, x);
  return scan.TryStep();
}

std::optional<int64_t> TableCopier::NextReadable(Statement& scan, int64_t from) {
  constexpr uint64_t kSign = uint64_t{1} << 63;
  const auto to_key = [](int64_t v) { return static_cast<uint64_t>(v) ^ kSign; };
  const auto to_rowid = [](uint64_t k) { return static_cast<int64_t>(k ^ kSign); };
  bool interrupted = false;
  const auto passes = [&](uint64_t k, int* rc_out) {
    const int rc = Probe(scan, to_rowid(k));
    if (rc != SQLITE_ROW && rc != SQLITE_DONE && !IsCorrupt(rc)) sqlite::Raise(rc);
    interrupted = interrupted || (rc & 0xFF) == SQLITE_INTERRUPT;
    *rc_out = rc;
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  };
  const uint64_t start = to_key(from);
  uint64_t failed = start;
  uint64_t passed = 0;
  int rc_passed = SQLITE_DONE;
  for (uint64_t step = 1;; step = step > UINT64_MAX / 2 ? UINT64_MAX : step * 2) {
    const bool last = UINT64_MAX - start <= step;
    const uint64_t k = last ? UINT64_MAX : start + step;
    int rc;
    if (passes(k, &rc)) {
      passed = k;
      rc_passed = rc;
      break;
    }
    failed = k;
    if (last || interrupted) return std::nullopt;
  }
  while (passed - failed > 1 && !interrupted) {
    const uint64_t mid = failed + (passed - failed) / 2;
    int rc;
    if (passes(mid, &rc)) {
      passed = mid;
      rc_passed = rc;
    } else {
      failed = mid;
    }
  }
  if (rc_passed == SQLITE_DONE || interrupted) return std::nullopt;
  return to_rowid(passed);
}

bool TableCopier::ScanAll(const std::string& sql) {
  Statement scan(src_, sql);
  int rc;
  while ((rc = scan.TryStep()) == SQLITE_ROW) Insert(scan);
  if (rc == SQLITE_DONE) return true;
  if (!IsCorrupt(rc)) sqlite::Raise(rc);
  return false;
}

}  // namespace tavrel
