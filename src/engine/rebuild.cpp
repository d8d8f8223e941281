#include "engine/rebuild.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "engine/page_salvage.h"
#include "engine/sqlite.h"
#include "platform/errors.h"

namespace tavrel {
namespace {

using sqlite::Connection;
using sqlite::Statement;

struct SchemaEntry {
  std::string type, name, table, sql;
  int64_t root = 0;
};

// Case-insensitive: the schema keeps the keywords' case as they were typed.
bool StartsWith(const std::string& s, const char* prefix) {
  const size_t n = std::char_traits<char>::length(prefix);
  return s.size() >= n && sqlite3_strnicmp(s.c_str(), prefix, static_cast<int>(n)) == 0;
}

// SQLite's rule for a declared type: "INT" anywhere makes it integer; otherwise "CHAR", "CLOB" or
// "TEXT" makes it text.
bool HasTextAffinity(const std::string& declared) {
  std::string t;
  for (char c : declared) t += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (t.find("INT") != std::string::npos) return false;
  return t.find("CHAR") != std::string::npos || t.find("CLOB") != std::string::npos ||
         t.find("TEXT") != std::string::npos;
}

bool IsVirtual(const SchemaEntry& e) {
  return e.type == "table" && StartsWith(e.sql, "CREATE VIRTUAL TABLE ");
}

// A table keyed by its primary key says so after its column list.
bool IsWithoutRowid(const SchemaEntry& e) {
  const size_t close = e.sql.rfind(')');
  if (e.type != "table" || close == std::string::npos) return false;
  std::string tail;
  for (size_t i = close + 1; i < e.sql.size(); ++i) {
    const char c = e.sql[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') tail += static_cast<char>(c | 0x20);
  }
  return tail.find("withoutrowid") != std::string::npos;
}

std::string Quoted(const std::string& name) { return sqlite::QuotedName(name); }

bool IsCorruption(const RuntimeError& e) {
  return e.number() == kErrEngineBase + SQLITE_CORRUPT ||
         e.number() == kErrEngineBase + SQLITE_NOTADB;
}

bool IsCorrupt(int rc) {
  return (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB ||
         (rc & 0xFF) == SQLITE_INTERRUPT;
}

// Errors that say the statement itself is at fault (damaged SQL text, a constraint the rows break),
// not the machine: the object is left out and the rebuild goes on.
bool IsStatementFault(const RuntimeError& e) {
  const int rc = e.number() - kErrEngineBase;
  return rc == SQLITE_ERROR || rc == SQLITE_CORRUPT || rc == SQLITE_CONSTRAINT ||
         rc == SQLITE_MISMATCH || rc == SQLITE_RANGE || rc == SQLITE_TOOBIG ||
         rc == SQLITE_NOTADB || rc == SQLITE_AUTH;
}

[[noreturn]] void RaiseMalformed() { sqlite::Raise(SQLITE_CORRUPT); }

// Runs one schema statement of the damaged database in the fresh one. It must be the one CREATE
// statement its entry says it is: the schema table is data, and nothing else in it is run.
void RunSchemaSql(Connection& db, const SchemaEntry& entry) {
  static const struct {
    const char* type;
    const char* prefixes[3];
  } kAllowed[] = {
      {"table", {"CREATE TABLE ", "CREATE VIRTUAL TABLE ", nullptr}},
      {"index", {"CREATE INDEX ", "CREATE UNIQUE INDEX ", nullptr}},
      {"view", {"CREATE VIEW ", nullptr, nullptr}},
      {"trigger", {"CREATE TRIGGER ", nullptr, nullptr}},
  };
  bool allowed = false;
  for (const auto& a : kAllowed) {
    if (entry.type != a.type) continue;
    for (const char* p : a.prefixes) allowed = allowed || (p && StartsWith(entry.sql, p));
  }
  if (!allowed) RaiseMalformed();
  Statement statement(db, entry.sql, true);
  statement.Step();
}

std::vector<SchemaEntry> ReadSchema(Connection& src) {
  std::vector<SchemaEntry> schema;
  try {
    Statement s(src,
                "SELECT type, name, tbl_name, sql, rootpage FROM sqlite_schema ORDER BY rowid");
    while (s.Step()) schema.push_back({s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Int(4)});
  } catch (const RuntimeError& e) {
    if (IsCorruption(e)) RaiseMalformed();
    throw;
  }
  return schema;
}

// The schema must read as a schema: known kinds of object, names, no two tables on one root, and
// no more entries on its pages than SQL read from them.
void CheckSchema(const std::vector<SchemaEntry>& schema, const PageReader& pages) {
  std::set<int64_t> table_roots;
  bool any_table = false;
  for (const auto& e : schema) {
    if (e.type != "table" && e.type != "index" && e.type != "view" && e.type != "trigger") {
      RaiseMalformed();
    }
    if (e.name.empty() || e.name.find('\0') != std::string::npos) RaiseMalformed();
    if (e.type == "table" && !IsVirtual(e)) {
      any_table = true;
      if (e.root > 0 && !table_roots.insert(e.root).second) RaiseMalformed();
    }
  }
  if (!pages.current()) return;
  if (pages.SchemaPageLies() || pages.OrphanSchemaCells() > 0) RaiseMalformed();
  if (pages.Tree(1).cells > static_cast<int64_t>(schema.size())) RaiseMalformed();
  if (!any_table && pages.OrphanLeafPages() > 0) RaiseMalformed();
}

std::string Join(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return joined;
}

// The b-trees of the file, the schema's own first.
std::vector<TreeRoot> RootsOf(const std::vector<SchemaEntry>& schema) {
  std::vector<TreeRoot> roots = {{1, true}};
  for (const auto& e : schema) {
    if (e.root <= 0 || e.root > UINT32_MAX || (e.type != "table" && e.type != "index")) continue;
    roots.push_back({static_cast<uint32_t>(e.root), e.type == "table" && !IsWithoutRowid(e)});
  }
  return roots;
}

// The cells that the integrity check names ("Tree T page P cell C: ...", before SQLite 3.44 "On
// tree page P cell C: ..."): a row read from one of them may carry a damaged overflow chain's
// bytes, which SQLite reads without complaint.
std::vector<std::pair<uint32_t, uint32_t>> BrokenCells(Connection& src) {
  std::vector<std::pair<uint32_t, uint32_t>> cells;
  try {
    Statement check(src, "PRAGMA integrity_check(1000000)");
    while (check.Step()) {
      // A row may hold several lines: the first comes after "*** in database main ***".
      std::istringstream lines(check.Text(0));
      for (std::string line; std::getline(lines, line);) {
        // The tree's shape is the census's to judge: a tree that reaches another's page finds
        // its cells out of order or at the wrong depth, and they are still that tree's rows.
        if (line.find("out of order") != std::string::npos ||
            line.find("depth differs") != std::string::npos) {
          continue;
        }
        unsigned page = 0;
        unsigned cell = 0;
        if (std::sscanf(line.c_str(), "On tree page %u cell %u:", &page, &cell) == 2 ||
            std::sscanf(line.c_str(), "Tree %*u page %u cell %u:", &page, &cell) == 2) {
          cells.emplace_back(page, cell);
        }
      }
    }
  } catch (const RuntimeError&) {
    // A check that cannot run names nothing; the census still sees the damage.
  }
  return cells;
}

bool TableExists(Connection& db, const std::string& name) {
  Statement s(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
  s.Bind(1, name);
  return s.Step();
}

// The columns of table `name` as `db` declares them: names, types, key positions, hidden flags.
std::string ColumnLayout(Connection& db, const std::string& name) {
  Statement s(db,
              "SELECT group_concat(name || ' ' || type || ' ' || pk || ' ' || hidden, ', ') "
              "FROM pragma_table_xinfo(?1)");
  s.Bind(1, name);
  return s.Step() ? s.Text(0) : std::string();
}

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

// SQL statements on the damaged file stop once they have done work out of proportion to its size:
// a tree whose pages point back into themselves could otherwise be read without end.
class ScanBudget {
 public:
  ScanBudget(Connection& db, int64_t pages) : db_(db), per_scan_(kCallsPerPage * (pages + 16)) {
    sqlite3_progress_handler(db_.get(), kOpsPerCall, &ScanBudget::Tick, this);
  }
  ~ScanBudget() { sqlite3_progress_handler(db_.get(), 0, nullptr, nullptr); }
  void Renew() { left_ = per_scan_; }

 private:
  static constexpr int kOpsPerCall = 1000;
  static constexpr int64_t kCallsPerPage = 400;
  static int Tick(void* self) { return --static_cast<ScanBudget*>(self)->left_ < 0 ? 1 : 0; }

  Connection& db_;
  int64_t per_scan_;
  int64_t left_ = 0;
};

// Copies the rows of one table: through SQL when its tree is whole, otherwise from the census's
// clean cells on the pages that its tree owns.
class TableCopier {
 public:
  // Rows whose rowids are in `untrusted` are left behind even when they can be read. `pages` is
  // null when the file cannot be read page by page.
  TableCopier(Connection& src, Connection& dst, const SchemaEntry& entry,
              const std::set<int64_t>* untrusted, const PageReader* pages, ScanBudget& budget)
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
  }

  int64_t root() const { return root_; }
  bool without_rowid() const { return without_rowid_; }

  // Whether the result holds `row` (a row that Fits), rowid and values alike.
  bool Holds(const RawRow& row, int encoding) {
    const std::vector<std::string>& names = without_rowid_ ? record_columns_ : columns_;
    const int first = without_rowid_ ? 1 : 2;  // ?1 is the rowid
    if (!holds_) {
      std::string where = without_rowid_ ? "1" : "rowid = ?1";
      for (size_t i = 0; i < names.size(); ++i) {
        if (static_cast<int>(i) == rowid_alias_) continue;
        where += " AND " + names[i] + " IS ?" + std::to_string(i + first);
      }
      holds_ = std::make_unique<Statement>(
          dst_, "SELECT 1 FROM main." + Quoted(table_) + " WHERE " + where);
    }
    holds_->Reset();
    if (!without_rowid_) holds_->Bind(1, row.rowid);
    for (size_t i = 0; i < names.size() && i < row.values.size(); ++i) {
      if (static_cast<int>(i) == rowid_alias_) continue;
      BindRaw(*holds_, static_cast<int>(i + first), row.values[i], encoding);
    }
    return holds_->Step();
  }
  const std::string& name() const { return table_; }
  // Whether rows had to be read around damage.
  bool damaged() const { return damaged_; }
  // Rows that SQL read of this table whose key another row read before it already held: the file
  // holds two rows for one key, and which of them was the table's cannot be told.
  int64_t key_conflicts() const { return key_conflicts_; }

  // Whether a row read from the pages lines up with what this table stores, value for column.
  bool Fits(const RawRow& row) const {
    if (!raw_rows_fit_ || row.values.size() != columns_.size()) return false;
    return TypesFit(row) && (rowid_alias_ < 0 || row.values[rowid_alias_].type == SQLITE_NULL);
  }

  // Whether every row of an orphan `leaf` can be this table's: a table leaf whose rowids all lie
  // where this table's tree could not be read, or a key leaf for a table keyed by its primary key.
  bool Takes(const OrphanLeaf& leaf) const {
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

  // Adds a row read from the pages; a row already there (backed by its own tree) stays.
  void InsertRaw(const RawRow& row, int encoding) {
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

  void Copy() {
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
    const bool from_pages = census_ && raw_rows_fit_;
    damaged_ = census_ && (census_->damaged || (untrusted_ && !untrusted_->empty()) ||
                           (raw_rows_fit_ && HoldsForeignCells()));
    if (from_pages && damaged_) return CopyFromPages();
    budget_.Renew();
    const bool whole = without_rowid_ ? ScanAll("SELECT " + names + " FROM " + Quoted(table_))
                                      : CopyByRowid(names);
    if (whole) return;
    damaged_ = true;
    if (from_pages) {
      // SQL met damage that the walk did not: the pages are read instead, and only they count.
      dst_.Exec("DELETE FROM main." + Quoted(table_));
      key_conflicts_ = 0;
      CopyFromPages();
    }
  }

 private:
  // A column of text affinity stores numbers as text: a number in it comes from another tree.
  bool TypesFit(const RawRow& row) const {
    for (size_t i = 0; i < row.values.size() && i < text_columns_.size(); ++i) {
      const int type = row.values[i].type;
      if (text_columns_[i] && (type == SQLITE_INTEGER || type == SQLITE_FLOAT)) return false;
    }
    return true;
  }

  // Whether a page this table's tree owns holds cells that cannot be this table's rows: more values
  // than it has columns (fewer may be rows from before a column was added), a key record of
  // another length, or a rowid alias stored as a value. SQL would read them as rows.
  bool HoldsForeignCells() const {
    bool foreign = false;
    const auto check = [&](const OrphanLeaf& page) {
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

  void CopyFromPages() {
    const int encoding = pages_->text_encoding();
    const auto take = [&](const OrphanLeaf& page) {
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

  void Insert(Statement& row) {
    insert_->Reset();
    for (int i = 0; i < row.ColumnCount(); ++i) insert_->BindValue(i + 1, row.Value(i));
    const int rc = insert_->TryStep();
    if (rc != SQLITE_DONE) sqlite::Raise(rc);
    if (sqlite3_changes(dst_.get()) == 0) ++key_conflicts_;
  }

  // Rows SQL reads of a damaged tree are taken only where the census saw the same rowid in it.
  bool Backed(int64_t rowid) {
    if (!census_ || !damaged_) return true;
    if (backed_.empty() && !census_->rowids.empty()) {
      backed_.insert(census_->rowids.begin(), census_->rowids.end());
    }
    return backed_.count(rowid) != 0;
  }

  // Reads in rowid order, resuming past rows that cannot be read. The resume point only moves
  // forward: a row at or below the last one taken (a damaged tree returning rows out of order) is
  // passed over. Returns true when the scan read to its end without meeting damage.
  bool CopyByRowid(const std::string& names) {
    Statement scan(src_, "SELECT rowid, " + names + " FROM " + Quoted(table_) +
                             " NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid");
    bool complete = true;
    int64_t start = std::numeric_limits<int64_t>::min();
    for (;;) {
      scan.Reset();
      scan.Bind(1, start);
      int rc;
      std::optional<int64_t> last;
      while ((rc = scan.TryStep()) == SQLITE_ROW) {
        const int64_t rowid = scan.Int(0);
        if (rowid < start || (last && rowid <= *last)) {
          complete = false;
          continue;
        }
        last = rowid;
        if ((untrusted_ && untrusted_->count(rowid)) || !Backed(rowid)) {
          complete = false;
          continue;
        }
        Insert(scan);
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

  // Probe: can a scan from rowid `x` read its first row (or find none left)?
  int Probe(Statement& scan, int64_t x) {
    scan.Reset();
    scan.Bind(1, x);
    return scan.TryStep();
  }

  // Returns the smallest start past `from` (which fails) at which the scan reads again, found by
  // doubling the distance and then halving it; nothing when no row after it can be read. The
  // search runs on rowids shifted into unsigned order, where the distances cannot overflow.
  std::optional<int64_t> NextReadable(Statement& scan, int64_t from) {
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

  // Returns true when the scan read to its end.
  bool ScanAll(const std::string& sql) {
    Statement scan(src_, sql);
    int rc;
    while ((rc = scan.TryStep()) == SQLITE_ROW) Insert(scan);
    if (rc == SQLITE_DONE) return true;
    if (!IsCorrupt(rc)) sqlite::Raise(rc);
    return false;
  }

  Connection& src_;
  Connection& dst_;
  std::string table_;
  int64_t root_ = 0;
  const std::set<int64_t>* untrusted_ = nullptr;
  const PageReader* pages_ = nullptr;
  const TreeCensus* census_ = nullptr;
  ScanBudget& budget_;
  std::vector<std::string> columns_;
  std::vector<std::string> record_columns_;
  std::vector<bool> text_columns_;  // by the record's order of values
  std::unique_ptr<Statement> holds_;
  bool without_rowid_ = false;
  int rowid_alias_ = -1;
  bool raw_rows_fit_ = false;
  bool damaged_ = false;
  int64_t key_conflicts_ = 0;
  std::unordered_set<int64_t> backed_;
  std::unique_ptr<Statement> insert_;
  std::unique_ptr<Statement> insert_record_;
};

// Orphan leaves (under a damaged interior page, or past a broken tree) may be whole. A table leaf
// goes to the one damaged rowid table that can take all of its rows where its tree has a gap. A key
// leaf may also come from a damaged index, so it goes to a table keyed by its primary key only when
// that table's tree is the one key tree in the file that met damage. Returns the rows on orphan
// leaves that some table could hold, taken or not.
int64_t TakeOrphans(const PageReader& file, const std::vector<SchemaEntry>& schema,
                    const std::vector<std::unique_ptr<TableCopier>>& tables) {
  const int encoding = file.text_encoding();
  std::vector<int64_t> damaged_key_trees;
  for (uint32_t root : file.damaged_roots()) {
    for (const auto& e : schema) {
      if (e.root == root && (e.type == "index" || IsWithoutRowid(e))) {
        damaged_key_trees.push_back(root);
      }
    }
  }
  int64_t seen = 0;
  file.ForEachOrphanLeaf(
      [&](const OrphanLeaf& leaf) {
        if (leaf.table) {
          for (const auto& row : leaf.rows) {
            if (std::any_of(tables.begin(), tables.end(),
                            [&](const auto& t) { return !t->without_rowid() && t->Fits(row); })) {
              ++seen;
            }
          }
        }
        if (!file.orphans_trusted()) return;
        TableCopier* owner = nullptr;
        int owners = 0;
        for (const auto& table : tables) {
          if (!leaf.table &&
              (damaged_key_trees.size() != 1 || damaged_key_trees[0] != table->root())) {
            continue;
          }
          if (table->Takes(leaf)) {
            owner = table.get();
            ++owners;
          }
        }
        if (owners != 1) return;
        for (const auto& row : leaf.rows) owner->InsertRaw(row, encoding);
      },
      false);
  return seen;
}

// Counts the rows on orphan leaves (pages no tree reaches rightly) that some table could hold and
// that some table that could hold them lacks: which table such a row was is not known, and two
// tables may hold the same rows (a full-text table's content beside its source).
int64_t OrphansLeftOut(const PageReader& file,
                       const std::vector<std::unique_ptr<TableCopier>>& tables) {
  int64_t left = 0;
  file.ForEachOrphanLeaf(
      [&](const OrphanLeaf& leaf) {
        for (const auto& row : leaf.rows) {
          bool fits = false;
          bool held = true;
          for (const auto& t : tables) {
            if (t->without_rowid() == leaf.table || !t->Fits(row)) continue;
            fits = true;
            if (!t->Holds(row, file.text_encoding())) {
              held = false;
              break;
            }
          }
          if (fits && !held) ++left;
        }
      },
      false);
  return left;
}

// The values a table's AUTOINCREMENT counter has reached, by table name: from SQL and from the
// census's cells of sqlite_sequence, the larger of the two.
std::map<std::string, RawValue> SequenceValues(Connection& src, const PageReader* pages,
                                               const std::vector<SchemaEntry>& schema) {
  std::map<std::string, RawValue> seq;
  const auto note = [&](const std::string& name, int64_t value) {
    RawValue& v = seq[name];
    if (v.type != SQLITE_INTEGER || v.integer < value) {
      v.type = SQLITE_INTEGER;
      v.integer = value;
    }
  };
  try {
    Statement s(src, "SELECT name, seq FROM sqlite_sequence");
    while (s.TryStep() == SQLITE_ROW) {
      if (sqlite3_column_type(s.get(), 1) == SQLITE_INTEGER) note(s.Text(0), s.Int(1));
    }
  } catch (const RuntimeError&) {
  }
  if (!pages || !pages->current()) return seq;
  for (const auto& e : schema) {
    if (e.type != "table" || e.name != "sqlite_sequence" || e.root <= 0) continue;
    pages->ForEachOwnedLeaf(static_cast<uint32_t>(e.root), [&](const OrphanLeaf& leaf) {
      for (const auto& row : leaf.rows) {
        if (row.values.size() != 2 || row.values[0].type != SQLITE_TEXT ||
            row.values[1].type != SQLITE_INTEGER) {
          continue;
        }
        // The name as SQL reads it: text in the file's encoding, converted by SQLite.
        Statement conv(src, "SELECT ?1");
        BindRaw(conv, 1, row.values[0], pages->text_encoding());
        if (conv.Step()) note(conv.Text(0), row.values[1].integer);
      }
    });
  }
  return seq;
}

// Carries every AUTOINCREMENT counter over as the larger of its old value and the highest id that
// survived, so that no id of a deleted row is handed out again.
void CarrySequences(Connection& dst, const std::map<std::string, RawValue>& seq) {
  if (!TableExists(dst, "sqlite_sequence")) return;
  Statement update(dst, "UPDATE main.sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1");
  Statement insert(dst,
                   "INSERT INTO main.sqlite_sequence(name, seq) SELECT ?1, ?2 WHERE NOT EXISTS "
                   "(SELECT 1 FROM main.sqlite_sequence WHERE name = ?1)");
  for (const auto& [name, value] : seq) {
    for (Statement* s : {&update, &insert}) {
      s->Reset();
      s->Bind(1, name);
      s->Bind(2, value.integer);
      s->Step();
    }
  }
}

// A unique index that the recovered rows break (two cells for one key, from a copied page, say):
// the table's rows are put back one by one under the index, so the first row of each key stays and
// the others are left out. Triggers do not exist yet, so nothing fires.
void MakeUniqueIndexKeepingFirstRows(Connection& dst, const SchemaEntry& index,
                                     const TableCopier* table) {
  if (!table) RaiseMalformed();
  const std::string t = "main." + Quoted(table->name());
  Statement info(dst, "SELECT name FROM pragma_table_xinfo(?1) WHERE hidden = 0 ORDER BY cid");
  info.Bind(1, table->name());
  std::vector<std::string> cols;
  while (info.Step()) cols.push_back(Quoted(info.Text(0)));
  const std::string names = Join(cols);
  const std::string keep = table->without_rowid() ? "" : "rowid, ";
  dst.Exec("DROP TABLE IF EXISTS temp.tavrel_keep");
  dst.Exec("CREATE TEMP TABLE tavrel_keep AS SELECT " + keep + names + " FROM " + t +
           (table->without_rowid() ? "" : " ORDER BY rowid"));
  dst.Exec("DELETE FROM " + t);
  RunSchemaSql(dst, index);
  dst.Exec("INSERT OR IGNORE INTO " + t + "(" + keep + names + ") SELECT * FROM temp.tavrel_keep" +
           (table->without_rowid() ? "" : " ORDER BY 1"));
  dst.Exec("DROP TABLE temp.tavrel_keep");
}

// Counts the census's rows of one table that the result does not hold. For a rowid table these are
// the rowids its own tree holds and those its indexes name: an index entry ends with the rowid of
// its row, and a row whose page left the table's tree (put on the free list, say) is still named
// there.
int64_t MissingRows(Connection& dst, const PageReader& pages, const TableCopier& table,
                    const std::vector<std::string>& key_names,
                    const std::vector<SchemaEntry>& schema) {
  const TreeCensus& census = pages.Tree(static_cast<uint32_t>(table.root()));
  if (!table.without_rowid()) {
    Statement has(dst, "SELECT 1 FROM main." + Quoted(table.name()) + " WHERE rowid = ?1");
    std::set<int64_t> missing;
    const auto check = [&](int64_t rowid) {
      has.Reset();
      has.Bind(1, rowid);
      if (!has.Step()) missing.insert(rowid);
    };
    for (int64_t rowid : census.rowids) check(rowid);
    for (const auto& e : schema) {
      if (e.type != "index" || e.root <= 0 ||
          sqlite3_stricmp(e.table.c_str(), table.name().c_str()) != 0) {
        continue;
      }
      pages.ForEachKeyPage(static_cast<uint32_t>(e.root), [&](const OrphanLeaf& page) {
        for (const auto& entry : page.rows) {
          if (!entry.values.empty() && entry.values.back().type == SQLITE_INTEGER) {
            check(entry.values.back().integer);
          }
        }
      });
    }
    return static_cast<int64_t>(missing.size());
  }
  if (key_names.empty()) return 0;
  std::string where;
  for (size_t i = 0; i < key_names.size(); ++i) {
    where += (i ? " AND " : "") + key_names[i] + " IS ?" + std::to_string(i + 1);
  }
  Statement has(dst, "SELECT 1 FROM main." + Quoted(table.name()) + " WHERE " + where);
  int64_t missing = 0;
  pages.ForEachKeyPage(static_cast<uint32_t>(table.root()), [&](const OrphanLeaf& page) {
    for (const auto& row : page.rows) {
      if (row.values.size() < key_names.size()) continue;
      has.Reset();
      for (size_t i = 0; i < key_names.size(); ++i) {
        BindRaw(has, static_cast<int>(i + 1), row.values[i], pages.text_encoding());
      }
      if (!has.Step()) ++missing;
    }
  });
  return missing;
}

}  // namespace

bool HasOrphanLeaves(Connection& db, const std::string& path, int64_t torn_at) {
  try {
    const PageReader pages(path, RootsOf(ReadSchema(db)), torn_at);
    return pages.current() && pages.OrphanLeafPages() > 0;
  } catch (const RuntimeError& e) {
    // Pages too damaged to be read are for the rebuild, which says so.
    if (IsCorruption(e)) return true;
    throw;
  }
}

RebuildOutcome RebuildDatabase(const std::string& source, const std::string& fresh,
                               int64_t torn_at) {
  Connection src(source, SQLITE_OPEN_READONLY);
  // Lets SQLite read a file that is shorter than its header says (a truncated copy, say) and
  // tolerate schema entries it cannot parse; the connection writes nothing.
  src.Exec("PRAGMA writable_schema = ON");
  const std::vector<SchemaEntry> schema = ReadSchema(src);

  // The census: the whole file read page by page. A file that cannot be read so has no schema to
  // trust either.
  std::optional<PageReader> census;
  try {
    census.emplace(source, RootsOf(schema), torn_at);
  } catch (const RuntimeError& e) {
    if (!IsCorruption(e)) throw;
    RaiseMalformed();
  }
  CheckSchema(schema, *census);
  const PageReader* pages = census->current() ? &*census : nullptr;

  Connection dst(fresh, SQLITE_OPEN_READWRITE);
  // Old schemas may quote string literals with double quotes; SQLite still reads them from files.
  sqlite3_db_config(dst.get(), SQLITE_DBCONFIG_DQS_DDL, 1, nullptr);
  sqlite3_db_config(dst.get(), SQLITE_DBCONFIG_DQS_DML, 1, nullptr);

  // Settings first: the page size and encoding only take before the first table.
  const std::string encoding = src.QueryText("PRAGMA encoding");
  if (encoding != "UTF-8" && encoding != "UTF-16le" && encoding != "UTF-16be") RaiseMalformed();
  dst.Exec("PRAGMA page_size = " + std::to_string(src.QueryInt("PRAGMA page_size")));
  dst.Exec("PRAGMA encoding = '" + encoding + "'");
  dst.Exec("PRAGMA auto_vacuum = " + std::to_string(src.QueryInt("PRAGMA auto_vacuum")));
  dst.Exec("PRAGMA user_version = " + std::to_string(src.QueryInt("PRAGMA user_version")));
  dst.Exec("PRAGMA application_id = " + std::to_string(src.QueryInt("PRAGMA application_id")));
  // A scratch file until it is checked and flushed: no journal, no syncs.
  dst.Exec("PRAGMA journal_mode = OFF");
  dst.Exec("PRAGMA synchronous = OFF");
  dst.Exec("BEGIN");

  RebuildOutcome outcome;
  const auto left_out = [&](const RuntimeError& e) {
    if (!IsStatementFault(e)) throw;
    ++outcome.objects_lost;
  };
  bool had_statistics = false;
  for (const auto& e : schema) {
    if (!IsVirtual(e)) continue;
    try {
      RunSchemaSql(dst, e);
    } catch (const RuntimeError& err) {
      left_out(err);
    }
  }
  std::vector<SchemaEntry> tables;
  std::set<std::string> misdeclared;
  for (const auto& e : schema) {
    if (e.type != "table" || e.sql.empty() || IsVirtual(e)) continue;
    if (StartsWith(e.name, "sqlite_stat")) {
      // Statistics are remade from the rows rather than copied.
      had_statistics = true;
      continue;
    }
    if (e.name == "sqlite_sequence") continue;  // made with the first AUTOINCREMENT table
    if (TableExists(dst, e.name)) {
      // A virtual table's own storage, made with it; its rows come from the original. Declared
      // otherwise there than its table declares it now (damaged text in the schema), its rows
      // would be read under the wrong columns: none are read, and the account tells.
      dst.Exec("DELETE FROM main." + Quoted(e.name));
      if (ColumnLayout(src, e.name) != ColumnLayout(dst, e.name)) misdeclared.insert(e.name);
    } else {
      try {
        RunSchemaSql(dst, e);
      } catch (const RuntimeError& err) {
        left_out(err);
        continue;
      }
    }
    tables.push_back(e);
  }

  std::map<uint32_t, std::set<int64_t>> untrusted;
  if (pages) {
    if (const auto cells = BrokenCells(src); !cells.empty())
      untrusted = pages->RowidsOfCells(cells);
  }

  ScanBudget budget(src, pages ? pages->page_count() : src.QueryInt("PRAGMA page_count"));
  std::vector<std::unique_ptr<TableCopier>> copiers;
  int64_t sql_losses = 0;  // without a census: tables whose rows could not all be read
  for (const auto& table : tables) {
    if (misdeclared.count(table.name)) {
      ++sql_losses;
      continue;
    }
    try {
      const auto bad = untrusted.find(static_cast<uint32_t>(table.root));
      auto copier = std::make_unique<TableCopier>(
          src, dst, table, bad == untrusted.end() ? nullptr : &bad->second, pages, budget);
      copier->Copy();
      if (copier->damaged() && !pages) ++sql_losses;
      copiers.push_back(std::move(copier));
    } catch (const RuntimeError& e) {
      // A table whose very layout cannot be read gives nothing; the others still count.
      if (!IsCorruption(e) && e.number() != kErrEngineBase + SQLITE_INTERRUPT) throw;
      ++sql_losses;
    }
  }
  int64_t orphan_rows = 0;
  if (pages) orphan_rows = TakeOrphans(*pages, schema, copiers);
  CarrySequences(dst, SequenceValues(src, pages, schema));

  const auto copier_of = [&](const std::string& table) -> const TableCopier* {
    for (const auto& c : copiers) {
      if (sqlite3_stricmp(c->name().c_str(), table.c_str()) == 0) return c.get();
    }
    return nullptr;
  };
  int64_t deduplicated = 0;
  // Indexes first, then triggers and views: a trigger must not fire while rows are put back.
  for (const char* kind : {"index", "trigger", "view"}) {
    for (const auto& e : schema) {
      if (e.type != kind || e.sql.empty()) continue;
      try {
        RunSchemaSql(dst, e);
      } catch (const RuntimeError& err) {
        if (e.type == "index" && err.number() == kErrEngineBase + SQLITE_CONSTRAINT) {
          try {
            const std::string t = "main." + Quoted(e.table);
            const int64_t before = dst.QueryInt("SELECT count(*) FROM " + t);
            MakeUniqueIndexKeepingFirstRows(dst, e, copier_of(e.table));
            deduplicated += before - dst.QueryInt("SELECT count(*) FROM " + t);
            continue;
          } catch (const RuntimeError& again) {
            left_out(again);
            continue;
          }
        }
        left_out(err);
      }
    }
  }

  // The account: every row the census saw on a table's own pages must be in the result.
  int64_t seen = orphan_rows;
  int64_t held = 0;
  for (const auto& e : tables) {
    const TableCopier* copier = copier_of(e.name);
    if (copier && copier->damaged()) outcome.damaged_pages = true;
    const int64_t rows = copier ? dst.QueryInt("SELECT count(*) FROM main." + Quoted(e.name)) : 0;
    if (!pages) continue;
    const TreeCensus& c = pages->Tree(static_cast<uint32_t>(e.root));
    if (c.damaged) outcome.damaged_pages = true;
    int64_t missing = c.cells;
    if (copier) {
      std::vector<std::string> keys;
      if (copier->without_rowid()) {
        Statement k(dst,
                    "SELECT x.name FROM pragma_index_list(?1) AS l, pragma_index_xinfo(l.name) "
                    "AS x WHERE l.origin = 'pk' AND x.key = 1 ORDER BY x.seqno");
        k.Bind(1, e.name);
        while (k.Step()) keys.push_back(Quoted(k.Text(0)));
      }
      missing = MissingRows(dst, *pages, *copier, keys, schema);
    }
    outcome.rows_lost += missing + c.bad_cells + (copier ? copier->key_conflicts() : 0);
    if (c.cells > 0 && rows == 0) RaiseMalformed();
    // Cells that decode but stand where their tree says they cannot (a half-written file's old
    // leaves under its new tree) were rows of the file too.
    seen += c.cells + c.bad_cells;
    held += rows;
  }
  if (!pages) {
    outcome.rows_lost += sql_losses + deduplicated;
    if (sql_losses) outcome.damaged_pages = true;
  }
  if (pages) {
    outcome.pages_unread = pages->UnreadPages();
    outcome.rows_lost += OrphansLeftOut(*pages, copiers);
  }
  // Less than half of what the pages hold never replaces them.
  if (pages && held * 2 < seen) RaiseMalformed();
  copiers.clear();  // their statements on the fresh database

  if (outcome.lost()) {
    // A full-text index that lost some of its storage no longer matches its content: rebuild it
    // from the content. Tables that keep no content of their own cannot, and stay as they are.
    for (const auto& e : schema) {
      if (!IsVirtual(e)) continue;
      const std::string q = Quoted(e.name);
      sqlite3_exec(dst.get(), ("INSERT INTO main." + q + "(" + q + ") VALUES ('rebuild')").c_str(),
                   nullptr, nullptr, nullptr);
    }
  }
  if (had_statistics) dst.Exec("ANALYZE");
  dst.Exec("COMMIT");
  if (!sqlite::ChecksClean(dst)) RaiseMalformed();
  dst.Close();
  return outcome;
}

}  // namespace tavrel
