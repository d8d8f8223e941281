#include "engine/rebuild.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "engine/page_salvage.h"
#include "engine/sqlite.h"
#include "platform/errors.h"

namespace tavrel {
namespace {

using sqlite::Connection;
using sqlite::Statement;

struct SchemaEntry {
  std::string type, name, sql;
  int64_t root = 0;
};

// Case-insensitive: the schema keeps the keywords' case as they were typed.
bool StartsWith(const std::string& s, const char* prefix) {
  const size_t n = std::char_traits<char>::length(prefix);
  return s.size() >= n && sqlite3_strnicmp(s.c_str(), prefix, static_cast<int>(n)) == 0;
}

std::string Quoted(const std::string& name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

bool IsCorruption(const RuntimeError& e) {
  return e.number() == kErrEngineBase + SQLITE_CORRUPT ||
         e.number() == kErrEngineBase + SQLITE_NOTADB;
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
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), entry.sql.c_str(), -1, &stmt, &tail);
  if (rc == SQLITE_OK && tail && *tail) rc = SQLITE_CORRUPT;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) sqlite::Raise(rc);
}

std::vector<SchemaEntry> ReadSchema(Connection& src) {
  std::vector<SchemaEntry> schema;
  try {
    Statement s(src, "SELECT type, name, sql, rootpage FROM sqlite_schema ORDER BY rowid");
    while (s.Step()) schema.push_back({s.Text(0), s.Text(1), s.Text(2), s.Int(3)});
  } catch (const RuntimeError& e) {
    if (IsCorruption(e)) RaiseMalformed();
    throw;
  }
  return schema;
}

std::string Join(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return joined;
}

// The root pages of every b-tree in the file, the schema's own first.
std::vector<uint32_t> RootsOf(const std::vector<SchemaEntry>& schema) {
  std::vector<uint32_t> roots = {1};
  for (const auto& e : schema) {
    if (e.root > 0 && e.root <= UINT32_MAX) roots.push_back(static_cast<uint32_t>(e.root));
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
        unsigned tree = 0;
        unsigned page = 0;
        unsigned cell = 0;
        if (std::sscanf(line.c_str(), "Tree %u page %u cell %u:", &tree, &page, &cell) == 3 ||
            std::sscanf(line.c_str(), "On tree page %u cell %u:", &page, &cell) == 2) {
          cells.emplace_back(page, cell);
        }
      }
    }
  } catch (const RuntimeError&) {
    // A check that cannot run names nothing; the scan's own errors still count.
  }
  return cells;
}

bool TableExists(Connection& db, const std::string& name) {
  Statement s(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
  s.Bind(1, name);
  return s.Step();
}

// Copies the rows of one table that can be read, in key order, straight from the table's b-tree.
class TableCopier {
 public:
  // Rows whose rowids are in `untrusted` are left behind even when they can be read.
  TableCopier(Connection& src, Connection& dst, const std::string& table, int64_t root,
              const std::set<int64_t>* untrusted)
      : src_(src), dst_(dst), table_(table), root_(root), untrusted_(untrusted) {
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
    }
    Statement list(src_, "SELECT wr FROM pragma_table_list(?1)");
    list.Bind(1, table_);
    without_rowid_ = list.Step() && list.Int(0) != 0;
    // A rowid alias is stored as NULL in the record; its value is the cell's rowid.
    rowid_alias_ = key_columns == 1 && !without_rowid_ ? integer_key : -1;
    // A table keyed by its primary key stores the key's columns first.
    std::vector<std::string> record_columns;
    if (without_rowid_) {
      Statement order(src_,
                      "SELECT x.name FROM pragma_index_list(?1) AS l, pragma_index_xinfo(l.name) "
                      "AS x WHERE l.origin = 'pk' AND x.cid >= 0 ORDER BY x.seqno");
      order.Bind(1, table_);
      while (order.Step()) record_columns.push_back(Quoted(order.Text(0)));
      record_names_ = Join(record_columns);
    }
    // Generated and hidden columns are not stored as they are listed: raw rows would not line up.
    raw_rows_fit_ = !hidden && (!without_rowid_ || record_columns.size() == columns_.size());
  }

  int64_t root() const { return root_; }
  bool without_rowid() const { return without_rowid_; }

  // Whether a row read from the pages lines up with what this table stores, value for column.
  bool Fits(const RawRow& row) const {
    const bool ready = without_rowid_ ? insert_record_ != nullptr : insert_ != nullptr;
    return raw_rows_fit_ && ready && row.values.size() == columns_.size();
  }

  // Whether every row of `leaf` can be this table's: a table leaf for a rowid table, with rowids in
  // the ranges that could not be read, or a key leaf for a table keyed by its primary key.
  bool Takes(const OrphanLeaf& leaf) const {
    if (leaf.table == without_rowid_) return false;
    if (!without_rowid_ && gaps_.empty()) return false;
    for (const auto& row : leaf.rows) {
      if (!Fits(row)) return false;
      bool in_gap = without_rowid_;
      for (const auto& [lo, hi] : gaps_) in_gap = in_gap || (row.rowid >= lo && row.rowid <= hi);
      if (!in_gap) return false;
    }
    return true;
  }

  void InsertRaw(const RawRow& row, int encoding) {
    Statement& insert = without_rowid_ ? *insert_record_ : *insert_;
    insert.Reset();
    sqlite3_stmt* stmt = insert.get();
    int at = 1;
    if (!without_rowid_) sqlite3_bind_int64(stmt, at++, row.rowid);
    for (size_t i = 0; i < row.values.size(); ++i, ++at) {
      const RawValue& v = row.values[i];
      if (static_cast<int>(i) == rowid_alias_ && v.type == SQLITE_NULL) {
        sqlite3_bind_int64(stmt, at, row.rowid);
      } else if (v.type == SQLITE_INTEGER) {
        sqlite3_bind_int64(stmt, at, v.integer);
      } else if (v.type == SQLITE_FLOAT) {
        sqlite3_bind_double(stmt, at, v.real);
      } else if (v.type == SQLITE_TEXT) {
        sqlite3_bind_text64(stmt, at, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT,
                            static_cast<unsigned char>(encoding));
      } else if (v.type == SQLITE_BLOB) {
        sqlite3_bind_blob64(stmt, at, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(stmt, at);
      }
    }
    const int rc = insert.TryStep();
    if (rc != SQLITE_DONE) sqlite::Raise(rc);
  }

  // Returns false when rows had to be left behind.
  bool Copy() {
    if (columns_.empty()) return true;
    const std::string names = Join(columns_);
    std::string marks;
    const size_t values = columns_.size() + (without_rowid_ ? 0 : 1);
    for (size_t i = 0; i < values; ++i) marks += i ? ", ?" : "?";
    const std::string into = "INSERT OR IGNORE INTO main." + Quoted(table_) + "(";
    insert_ = std::make_unique<Statement>(
        dst_, into + (without_rowid_ ? "" : "rowid, ") + names + ") VALUES (" + marks + ")");
    if (without_rowid_ && raw_rows_fit_) {
      insert_record_ =
          std::make_unique<Statement>(dst_, into + record_names_ + ") VALUES (" + marks + ")");
    }
    return without_rowid_ ? CopyByPrimaryKey(names) : CopyByRowid(names);
  }

 private:
  void Insert(Statement& row) {
    insert_->Reset();
    for (int i = 0; i < row.ColumnCount(); ++i) insert_->BindValue(i + 1, row.Value(i));
    const int rc = insert_->TryStep();
    if (rc != SQLITE_DONE) sqlite::Raise(rc);
  }

  static bool Corrupt(int rc) {
    return (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB;
  }

  bool CopyByRowid(const std::string& names) {
    Statement scan(src_, "SELECT rowid, " + names + " FROM " + Quoted(table_) +
                             " NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid");
    bool complete = true;
    int64_t start = std::numeric_limits<int64_t>::min();
    for (;;) {
      scan.Reset();
      scan.Bind(1, start);
      int rc;
      int64_t last = start;
      bool any = false;
      while ((rc = scan.TryStep()) == SQLITE_ROW) {
        last = scan.Int(0);
        any = true;
        if (untrusted_ && untrusted_->count(last)) {
          complete = false;
          continue;
        }
        Insert(scan);
      }
      if (rc == SQLITE_DONE) return complete;
      if (!Corrupt(rc)) sqlite::Raise(rc);
      complete = false;
      // The first row at or after `from` cannot be read; find where reading can go on.
      const int64_t from = any ? last + 1 : start;
      if (any && last == std::numeric_limits<int64_t>::max()) return complete;
      const auto next = NextReadable(scan, from);
      gaps_.emplace_back(from, next ? *next - 1 : std::numeric_limits<int64_t>::max());
      if (!next) return complete;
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
    const auto passes = [&](uint64_t k, int* rc_out) {
      const int rc = Probe(scan, to_rowid(k));
      if (rc != SQLITE_ROW && rc != SQLITE_DONE && !Corrupt(rc)) sqlite::Raise(rc);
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
      if (last) return std::nullopt;
    }
    while (passed - failed > 1) {
      const uint64_t mid = failed + (passed - failed) / 2;
      int rc;
      if (passes(mid, &rc)) {
        passed = mid;
        rc_passed = rc;
      } else {
        failed = mid;
      }
    }
    if (rc_passed == SQLITE_DONE) return std::nullopt;
    return to_rowid(passed);
  }

  // A table keyed by its primary key: read forwards until a damaged page, then backwards from the
  // end until the damage again; rows already taken are ignored.
  bool CopyByPrimaryKey(const std::string& names) {
    const std::string from = " FROM " + Quoted(table_);
    if (ScanAll("SELECT " + names + from)) return true;
    std::string reversed;
    Statement keys(src_,
                   "SELECT x.name, x.desc, x.coll FROM pragma_index_list(?1) AS l, "
                   "pragma_index_xinfo(l.name) AS x WHERE l.origin = 'pk' AND x.key = 1 "
                   "ORDER BY x.seqno");
    keys.Bind(1, table_);
    while (keys.Step()) {
      reversed += std::string(reversed.empty() ? "" : ", ") + Quoted(keys.Text(0)) + " COLLATE " +
                  Quoted(keys.Text(2)) + (keys.Int(1) ? " ASC" : " DESC");
    }
    if (!reversed.empty()) ScanAll("SELECT " + names + from + " ORDER BY " + reversed);
    return false;
  }

  // Returns true when the scan read to its end.
  bool ScanAll(const std::string& sql) {
    Statement scan(src_, sql);
    int rc;
    while ((rc = scan.TryStep()) == SQLITE_ROW) Insert(scan);
    if (rc == SQLITE_DONE) return true;
    if (!Corrupt(rc)) sqlite::Raise(rc);
    return false;
  }

  Connection& src_;
  Connection& dst_;
  std::string table_;
  std::vector<std::string> columns_;
  bool without_rowid_ = false;
  int rowid_alias_ = -1;
  bool raw_rows_fit_ = false;
  std::vector<std::pair<int64_t, int64_t>> gaps_;  // rowids, both ends included, not read
  int64_t root_ = 0;
  const std::set<int64_t>* untrusted_ = nullptr;
  std::string record_names_;
  std::unique_ptr<Statement> insert_;
  std::unique_ptr<Statement> insert_record_;
};

// Rows under a damaged interior page are out of SQL's reach, but their leaf pages may be whole. A
// table leaf goes to the one damaged rowid table that can take all of its rows. A key leaf may
// also come from a damaged index, so it goes to a table keyed by its primary key only when that
// table's tree is the one key tree in the file that met damage.
void TakeRowsFromPages(const PageReader& file, const std::vector<SchemaEntry>& schema,
                       const std::vector<std::unique_ptr<TableCopier>>& damaged) {
  const int encoding = file.text_encoding();
  std::vector<int64_t> damaged_key_trees;
  for (uint32_t root : file.damaged_roots()) {
    for (const auto& e : schema) {
      if (e.root != root) continue;
      const bool keyed_table = std::any_of(damaged.begin(), damaged.end(), [&](const auto& t) {
        return t->root() == root && t->without_rowid();
      });
      if (e.type == "index" || keyed_table) damaged_key_trees.push_back(root);
    }
  }
  // A table keyed by its primary key that SQL could not read past its damage is read page by
  // page along its own tree; keys already taken are ignored.
  for (const auto& table : damaged) {
    if (!table->without_rowid()) continue;
    file.ForEachKeyPage(static_cast<uint32_t>(table->root()), [&](const OrphanLeaf& page) {
      for (const auto& row : page.rows) {
        if (table->Fits(row)) table->InsertRaw(row, encoding);
      }
    });
  }
  file.ForEachOrphanLeaf([&](const OrphanLeaf& leaf) {
    TableCopier* owner = nullptr;
    int owners = 0;
    for (const auto& table : damaged) {
      if (!leaf.table && (damaged_key_trees.size() != 1 || damaged_key_trees[0] != table->root())) {
        continue;
      }
      if (table->Takes(leaf)) {
        owner = table.get();
        ++owners;
      }
    }
    if (owners != 1) return;
    for (const auto& row : leaf.rows) owner->InsertRaw(row, encoding);
  });
}

}  // namespace

RebuildOutcome RebuildDatabase(const std::string& source, const std::string& fresh) {
  Connection src(source, SQLITE_OPEN_READONLY);
  // Lets SQLite read a file that is shorter than its header says (a truncated copy, say) and
  // tolerate schema entries it cannot parse; the connection writes nothing.
  src.Exec("PRAGMA writable_schema = ON");
  const std::vector<SchemaEntry> schema = ReadSchema(src);
  Connection dst(fresh, SQLITE_OPEN_READWRITE);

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

  bool had_statistics = false;
  for (const auto& e : schema) {
    if (e.type == "table" && StartsWith(e.sql, "CREATE VIRTUAL TABLE ")) RunSchemaSql(dst, e);
  }
  std::vector<SchemaEntry> tables;
  for (const auto& e : schema) {
    if (e.type != "table" || e.sql.empty() || StartsWith(e.sql, "CREATE VIRTUAL TABLE ")) continue;
    if (StartsWith(e.name, "sqlite_stat")) {
      // Statistics are remade from the rows rather than copied.
      had_statistics = true;
      continue;
    }
    if (TableExists(dst, e.name)) {
      // A virtual table's own storage, made with it; its rows come from the original.
      dst.Exec("DELETE FROM main." + Quoted(e.name));
    } else if (e.name != "sqlite_sequence") {
      RunSchemaSql(dst, e);
    }
    tables.push_back(e);
  }

  // The file read page by page, made when first needed; none when it cannot be read that way,
  // and then the rows read through SQL stand alone.
  std::optional<PageReader> pages;
  bool pages_tried = false;
  const auto page_reader = [&]() -> const PageReader* {
    if (!pages_tried) {
      pages_tried = true;
      try {
        pages.emplace(source, RootsOf(schema));
      } catch (const RuntimeError&) {
      }
    }
    return pages ? &*pages : nullptr;
  };

  std::map<uint32_t, std::set<int64_t>> untrusted;
  if (const auto cells = BrokenCells(src); !cells.empty()) {
    if (const PageReader* file = page_reader()) untrusted = file->RowidsOfCells(cells);
  }

  RebuildOutcome outcome;
  std::vector<std::unique_ptr<TableCopier>> damaged;
  for (const auto& table : tables) {
    if (!TableExists(dst, table.name)) continue;
    try {
      const auto bad = untrusted.find(static_cast<uint32_t>(table.root));
      auto copier = std::make_unique<TableCopier>(src, dst, table.name, table.root,
                                                  bad == untrusted.end() ? nullptr : &bad->second);
      if (!copier->Copy()) {
        outcome.rows_lost = true;
        damaged.push_back(std::move(copier));
      }
    } catch (const RuntimeError& e) {
      // A table whose very layout cannot be read gives nothing; the others still count.
      if (!IsCorruption(e)) throw;
      outcome.rows_lost = true;
    }
  }
  if (!damaged.empty()) {
    if (const PageReader* file = page_reader()) TakeRowsFromPages(*file, schema, damaged);
  }
  damaged.clear();
  for (const auto& e : schema) {
    if ((e.type == "index" || e.type == "trigger" || e.type == "view") && !e.sql.empty()) {
      RunSchemaSql(dst, e);
    }
  }
  if (outcome.rows_lost) {
    // A full-text index that lost some of its storage no longer matches its content: rebuild it
    // from the content. Tables that keep no content of their own cannot, and stay as they are.
    for (const auto& e : schema) {
      if (e.type != "table" || !StartsWith(e.sql, "CREATE VIRTUAL TABLE ")) continue;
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
