#include "engine/rebuild/table_copier.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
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
  without_rowid_ = IsWithoutRowid(entry);
  {
    Statement s(src_, "SELECT strict FROM pragma_table_list WHERE schema = 'main' AND name = ?1");
    s.Bind(1, table_);
    strict_ = s.Step() && s.Int(0) != 0;
  }
  // Columns in a UNIQUE or PRIMARY KEY constraint: ADD COLUMN cannot add them.
  std::set<int64_t> constrained;
  {
    Statement s(src_,
                "SELECT i.cid FROM pragma_index_list(?1) AS l, pragma_index_info(l.name) AS i "
                "WHERE l.origin IN ('u', 'pk')");
    s.Bind(1, table_);
    while (s.Step()) constrained.insert(s.Int(0));
  }
  Statement info(src_,
                 "SELECT cid, name, pk, hidden, type, \"notnull\", dflt_value "
                 "FROM pragma_table_xinfo(?1) ORDER BY cid");
  info.Bind(1, table_);
  std::map<int64_t, StoredColumn> by_cid;
  std::vector<int64_t> declared;  // the stored columns' cids, in declaration order
  int key_columns = 0;
  int integer_key = -1;
  int64_t integer_key_cid = -1;
  bool foreign_hidden = false;
  while (info.Step()) {
    const int hidden = static_cast<int>(info.Int(3));
    // 2 and 3: generated, VIRTUAL (not stored) and STORED; 1: a virtual table's hidden column.
    if (hidden == 1) foreign_hidden = true;
    if (hidden != 0 && hidden != 3) continue;
    const int64_t cid = info.Int(0);
    StoredColumn c;
    c.type = info.Text(4);
    c.text = HasTextAffinity(c.type);
    c.numeric = HasNumericAffinity(c.type);
    if (strict_) c.strict = StrictType(c.type);
    c.not_null = info.Int(5) != 0;
    c.dflt = sqlite3_column_type(info.get(), 6) == SQLITE_NULL ? "" : info.Text(6);
    c.added = hidden == 0 && info.Int(2) == 0 && !constrained.count(cid);
    if (hidden == 0) {
      if (info.Int(2) > 0) {
        ++key_columns;
        if (sqlite3_stricmp(c.type.c_str(), "INTEGER") == 0) {
          integer_key = static_cast<int>(columns_.size());
          integer_key_cid = cid;
        }
      }
      c.insert_at = static_cast<int>(columns_.size());
      columns_.push_back(Quoted(info.Text(1)));
    }
    by_cid[cid] = c;
    declared.push_back(cid);
  }
  // ADD COLUMN appends: a column declared before one that it cannot add was there from the start.
  bool original = false;
  for (auto cid = declared.rbegin(); cid != declared.rend(); ++cid) {
    StoredColumn& c = by_cid[*cid];
    original = original || !c.added;
    c.added = !original;
  }
  // A rowid alias is stored as NULL in the record; its value is the cell's rowid.
  rowid_alias_ = key_columns == 1 && !without_rowid_ ? integer_key : -1;
  // A table keyed by its primary key stores the key's columns first, then the others it stores.
  std::vector<int64_t> order = declared;
  if (without_rowid_) {
    order.clear();
    Statement s(src_,
                "SELECT x.cid FROM pragma_index_list(?1) AS l, pragma_index_xinfo(l.name) "
                "AS x WHERE l.origin = 'pk' AND x.cid >= 0 ORDER BY x.seqno");
    s.Bind(1, table_);
    while (s.Step()) order.push_back(s.Int(0));
  }
  bool lines_up = !order.empty() && order.size() == declared.size();
  for (int64_t cid : order) {
    const auto at = by_cid.find(cid);
    if (at == by_cid.end()) {
      lines_up = false;
      continue;
    }
    if (cid == integer_key_cid && rowid_alias_ >= 0)
      alias_value_ = static_cast<int>(stored_.size());
    stored_.push_back(at->second);
  }
  // A virtual table's hidden columns are not stored as they are listed: raw rows would not line up.
  raw_rows_fit_ = !foreign_hidden && lines_up;
  defaults_.resize(stored_.size());
  defaults_from_ = stored_.size();
  if (pages_) census_ = &pages_->Tree(static_cast<uint32_t>(root_));
  backing_ = CensusBacking(census_);
}

bool TableCopier::ShortRecordFits(size_t n) const {
  while (defaults_from_ > n && !defaults_floor_) {
    const StoredColumn& c = stored_[defaults_from_ - 1];
    OwnedValue value;
    if (c.added) {
      // SQLite itself says whether ADD COLUMN takes the column's definition (a constant default,
      // none for NOT NULL, the type a STRICT table allows) and what an old row reads for it.
      Connection scratch(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      scratch.Exec(std::string("CREATE TABLE s(x ANY)") + (strict_ ? " STRICT" : ""));
      scratch.Exec("INSERT INTO s VALUES (0)");
      const std::string add = "ALTER TABLE s ADD COLUMN v " + c.type +
                              (c.not_null ? " NOT NULL" : "") +
                              (c.dflt.empty() ? "" : " DEFAULT " + c.dflt);
      try {
        Statement(scratch, add, true).Step();
        Statement read(scratch, "SELECT v FROM s");
        if (read.Step()) value.reset(sqlite3_value_dup(read.Value(0)));
      } catch (const RuntimeError&) {
        // Not a column that ADD COLUMN takes: every record of the table holds it.
      }
    }
    if (!value) {
      defaults_floor_ = true;
      break;
    }
    defaults_[--defaults_from_] = std::move(value);
  }
  return defaults_from_ <= n;
}

bool TableCopier::Holds(const RawRow& row, int encoding) {
  if (!holds_) {
    std::vector<std::string> terms;
    int at = 1;
    if (!without_rowid_) terms.push_back("rowid = ?" + std::to_string(at++));
    for (size_t i = 0; i < stored_.size(); ++i) {
      if (stored_[i].insert_at < 0 || static_cast<int>(i) == alias_value_) continue;
      terms.push_back(columns_[stored_[i].insert_at] + " IS ?" + std::to_string(at++));
    }
    holds_ = std::make_unique<Statement>(
        dst_, "SELECT 1 FROM main." + Quoted(table_) + " WHERE " + AllOf(terms, 0, terms.size()));
  }
  holds_->Reset();
  int at = 1;
  if (!without_rowid_) holds_->Bind(at++, row.rowid);
  // The rowid alias is the rowid, compared already.
  for (size_t i = 0; i < stored_.size(); ++i) {
    if (stored_[i].insert_at < 0 || static_cast<int>(i) == alias_value_) continue;
    if (i < row.values.size()) {
      BindRaw(*holds_, at++, row.values[i], encoding);
    } else {
      holds_->BindValue(at++, defaults_[i].get());
    }
  }
  return holds_->Step();
}

bool TableCopier::Fits(const RawRow& row) const {
  const size_t n = row.values.size();
  if (!raw_rows_fit_ || n > stored_.size() ||
      (n < stored_.size() && !(ShortRecordFits(n) && ShortRowLooksOwn(row)))) {
    return false;
  }
  return TypesFit(row) && (alias_value_ < 0 || row.values[alias_value_].type == SQLITE_NULL);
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

void TableCopier::BindRecord(Statement& statement, int at, const RawRow& row, int encoding) const {
  for (size_t i = 0; i < stored_.size(); ++i) {
    if (stored_[i].insert_at < 0) continue;  // SQLite computes it again
    if (i >= row.values.size()) {
      statement.BindValue(at++, defaults_[i].get());
    } else if (static_cast<int>(i) == alias_value_ && row.values[i].type == SQLITE_NULL) {
      statement.Bind(at++, row.rowid);
    } else {
      BindRaw(statement, at++, row.values[i], encoding);
    }
  }
}

void TableCopier::InsertRaw(const RawRow& row, int encoding) {
  if (!without_rowid_ && untrusted_ && untrusted_->count(row.rowid)) return;
  Statement& insert = *insert_record_;
  insert.Reset();
  int at = 1;
  if (!without_rowid_) insert.Bind(at++, row.rowid);
  BindRecord(insert, at, row, encoding);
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
  if (raw_rows_fit_) {
    // The record's stored columns in its own order; generated ones are computed by SQLite.
    std::vector<std::string> record_names;
    if (!without_rowid_) record_names.push_back("rowid");
    for (const auto& c : stored_) {
      if (c.insert_at >= 0) record_names.push_back(columns_[c.insert_at]);
    }
    std::string record_marks;
    for (size_t i = 0; i < record_names.size(); ++i) record_marks += i ? ", ?" : "?";
    insert_record_ = std::make_unique<Statement>(
        dst_, into + Join(record_names) + ") VALUES (" + record_marks + ")");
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
    whole = without_rowid_ ? CopyByKey(names) : CopyByRowid(names);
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
  for (size_t i = 0; i < row.values.size() && i < stored_.size(); ++i) {
    const int type = row.values[i].type;
    const StoredColumn& c = stored_[i];
    if (c.text && (type == SQLITE_INTEGER || type == SQLITE_FLOAT)) return false;
    // A STRICT column holds its own type or NULL; a REAL one keeps whole numbers as integers.
    if (c.strict && type != SQLITE_NULL && type != c.strict &&
        !(c.strict == SQLITE_FLOAT && type == SQLITE_INTEGER)) {
      return false;
    }
  }
  return true;
}

bool TableCopier::ShortRowLooksOwn(const RawRow& row) const {
  for (size_t i = 0; i < row.values.size() && i < stored_.size(); ++i) {
    if (stored_[i].numeric && row.values[i].type == SQLITE_TEXT) return false;
  }
  if (!other_widths_) {
    other_widths_.emplace();
    std::vector<SchemaEntry> tables;
    {
      Statement s(src_,
                  "SELECT name, sql FROM sqlite_schema WHERE type = 'table' AND rootpage > 0 "
                  "AND name <> ?1");
      s.Bind(1, table_);
      while (s.TryStep() == SQLITE_ROW) tables.push_back({"table", s.Text(0), "", s.Text(1), 0});
    }
    Statement width(src_, "SELECT count(*) FROM pragma_table_xinfo(?1) WHERE hidden IN (0, 3)");
    for (const auto& t : tables) {
      if (IsWithoutRowid(t) != without_rowid_) continue;
      width.Reset();
      width.Bind(1, t.name);
      // A table whose columns cannot be read stores what it stores: any width may be its.
      if (width.TryStep() != SQLITE_ROW) {
        for (size_t n = 0; n <= stored_.size(); ++n) other_widths_->insert(n);
        break;
      }
      other_widths_->insert(static_cast<size_t>(width.Int(0)));
    }
  }
  return !other_widths_->count(row.values.size());
}

bool TableCopier::HoldsForeignCells() const {
  bool foreign = false;
  const auto check = [&](const PageRows& page) {
    for (const auto& row : page.rows) {
      const size_t n = row.values.size();
      // A short record stands where ADD COLUMN leaves one; in a table keyed by its primary key it
      // must also look like the table's, for its key alone says which rows SQL reads.
      const bool short_foreign =
          n < stored_.size() && !(ShortRecordFits(n) && (!without_rowid_ || ShortRowLooksOwn(row)));
      foreign = foreign || n > stored_.size() || short_foreign || !TypesFit(row) ||
                (alias_value_ >= 0 && static_cast<size_t>(alias_value_) < n &&
                 row.values[alias_value_].type != SQLITE_NULL);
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

bool TableCopier::CopyByKey(const std::string& names) {
  // The table's own tree, in the order of its key and backwards.
  std::string forward, backward;
  {
    Statement key(src_,
                  "SELECT x.name, x.\"desc\", x.coll FROM pragma_index_list(?1) AS l, "
                  "pragma_index_xinfo(l.name) AS x WHERE l.origin = 'pk' AND x.key = 1 "
                  "ORDER BY x.seqno");
    key.Bind(1, table_);
    while (key.Step()) {
      const std::string term = Quoted(key.Text(0)) + " COLLATE " + Quoted(key.Text(2));
      const bool desc = key.Int(1) != 0;
      forward += (forward.empty() ? "" : ", ") + term + (desc ? " DESC" : "");
      backward += (backward.empty() ? "" : ", ") + term + (desc ? "" : " DESC");
    }
  }
  const std::string select = "SELECT " + names + " FROM " + Quoted(table_) + " NOT INDEXED";
  if (forward.empty()) return ScanAll(select);
  if (ScanAll(select + " ORDER BY " + forward)) return true;
  if (!key_held_) return false;
  Statement scan(src_, select + " ORDER BY " + backward);
  int rc;
  while ((rc = scan.TryStep()) == SQLITE_ROW) {
    key_held_->Reset();
    for (size_t i = 0; i < key_params_.size(); ++i) {
      key_held_->BindValue(static_cast<int>(i) + 1, scan.Value(key_params_[i] - 1));
    }
    // Met the rows the first scan took: the damage lies behind.
    if (key_held_->Step()) break;
    Insert(scan);
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE && !IsCorrupt(rc)) sqlite::Raise(rc);
  return false;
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
