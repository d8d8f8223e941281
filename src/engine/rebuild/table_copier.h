// One table of the damaged database copied into the fresh one: through SQL where its tree is whole,
// from the census's clean cells where it is not; and the budget that ends a scan of a tree that
// leads back into itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/rebuild/account.h"
#include "engine/rebuild/schema.h"
#include "engine/salvage/page_census.h"
#include "engine/sqlite/sqlite.h"

namespace tavrel {

// Binds `v`, a value read from the pages (text in the file's `encoding`), as parameter `at`.
void BindRaw(sqlite::Statement& statement, int at, const RawValue& v, int encoding);

// A scan of a table's rows on the damaged file stops once it has done work out of proportion to
// the file's size: a tree whose pages point back into themselves could otherwise be read without
// end. Only scans are bounded: other statements (a wide table's column list, a counter) run free.
class ScanBudget {
 public:
  ScanBudget(sqlite::Connection& db, int64_t pages)
      : db_(db), per_scan_(kCallsPerPage * (pages + 16)) {
    sqlite3_progress_handler(db_.get(), kOpsPerCall, &ScanBudget::Tick, this);
  }
  ~ScanBudget() { sqlite3_progress_handler(db_.get(), 0, nullptr, nullptr); }

  // Bounds the statements on the file by a whole budget for as long as it lives.
  class Scan {
   public:
    explicit Scan(ScanBudget& budget) : budget_(budget) {
      budget_.left_ = budget_.per_scan_;
      budget_.armed_ = true;
    }
    ~Scan() { budget_.armed_ = false; }
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;

   private:
    ScanBudget& budget_;
  };

 private:
  static constexpr int kOpsPerCall = 1000;
  static constexpr int64_t kCallsPerPage = 400;
  static int Tick(void* self) {
    auto& b = *static_cast<ScanBudget*>(self);
    return b.armed_ && --b.left_ < 0 ? 1 : 0;
  }

  sqlite::Connection& db_;
  int64_t per_scan_;
  int64_t left_ = 0;
  bool armed_ = false;
};

// Copies the rows of one table: through SQL when its tree is whole, otherwise from the census's
// clean cells on the pages that its tree owns.
class TableCopier {
 public:
  // Rows whose rowids are in `untrusted` are left behind even when they can be read. `pages` is
  // null when the file cannot be read page by page.
  TableCopier(sqlite::Connection& src, sqlite::Connection& dst, const SchemaEntry& entry,
              const std::set<int64_t>* untrusted, const PageCensus* pages, ScanBudget& budget);

  int64_t root() const { return root_; }
  bool without_rowid() const { return without_rowid_; }

  // Whether the result holds `row` (a row that Fits), rowid and values alike.
  bool Holds(const RawRow& row, int encoding);
  const std::string& name() const { return table_; }
  // Whether rows had to be read around damage.
  bool damaged() const { return damaged_; }
  // Rows that SQL read of this table whose key another row read before it already held: the file
  // holds two rows for one key, and which of them was the table's cannot be told.
  int64_t key_conflicts() const { return key_conflicts_; }
  // Rows that SQL read of this table and that a UNIQUE constraint of the table left out, their key
  // not yet held: rows the result lacks, which only a census of the pages would otherwise count.
  int64_t unique_conflicts() const { return unique_conflicts_; }

  // Whether a row read from the pages lines up with what this table stores, value for column: as
  // many values as the record holds, or fewer where only columns that ALTER TABLE ADD COLUMN could
  // have added are missing.
  bool Fits(const RawRow& row) const;

  // Whether every row of an orphan `leaf` can be this table's: a table leaf whose rowids all lie
  // where this table's tree could not be read, or a key leaf for a table keyed by its primary key.
  bool Takes(const PageRows& leaf) const;

  // Adds a row read from the pages; a row already there (backed by its own tree) stays.
  void InsertRaw(const RawRow& row, int encoding);

  // Copies the table's rows into the fresh database: through SQL where its tree is whole, from
  // the census's clean cells where it is not.
  void Copy();

 private:
  // One value of the record, in the record's order.
  struct StoredColumn {
    int insert_at = -1;    // its place among the columns an INSERT names; -1 for a generated one
    bool text = false;     // text affinity: a number in it comes from another tree
    bool numeric = false;  // integer, real or numeric affinity
    int strict = 0;        // a STRICT table's type for it (SQLITE_INTEGER ...), 0 for ANY or none
    bool added = false;    // ALTER TABLE ADD COLUMN may have added it: old records may lack it
    bool not_null = false;
    std::string type, dflt;  // its declared type and DEFAULT text ("" for none)
  };
  // A value that SQLite reads where a record ends before the column: its DEFAULT with the
  // column's affinity applied, as a short record reads.
  struct ValueFree {
    void operator()(sqlite3_value* v) const { sqlite3_value_free(v); }
  };
  using OwnedValue = std::unique_ptr<sqlite3_value, ValueFree>;

  // Whether the values of `row` have the types its columns can store: no number in a column of
  // text affinity, and only the declared type (or NULL) in a STRICT table.
  bool TypesFit(const RawRow& row) const;

  // Whether a record of `n` values (fewer than the table stores) can be this table's: every
  // missing column one that ADD COLUMN could have added. Works out the missing columns' defaults
  // the first time they are needed.
  bool ShortRecordFits(size_t n) const;

  // Whether the values of a short `row` look like this table's beyond what TypesFit asks: no text
  // in a column of numeric affinity, and no other table of its kind (rowid or keyed) that stores
  // just as many values. A record of another table with fewer columns is short too, and nothing
  // else tells it apart.
  bool ShortRowLooksOwn(const RawRow& row) const;

  // Binds the record's values of `row` to `statement` from parameter `at` on, the missing ones as
  // their defaults and a rowid alias as the rowid; generated columns are left out.
  void BindRecord(sqlite::Statement& statement, int at, const RawRow& row, int encoding) const;

  // Whether a page this table's tree owns holds cells that cannot be this table's rows: more values
  // than it stores, fewer than ADD COLUMN leaves (fewer may be rows from before a column was
  // added), or a rowid alias stored as a value. SQL would read them as rows.
  bool HoldsForeignCells() const;

  void CopyFromPages();

  // Inserts the values of `row`; the rowid is its `rowid_column`, or leads its values when that
  // is -1. Raises the fresh database's error.
  void Insert(sqlite::Statement& row, int rowid_column = -1);

  // Reads in rowid order, resuming past rows that cannot be read. The resume point only moves
  // forward: a row at or below the last one taken (a damaged tree returning rows out of order) is
  // passed over. Returns true when the scan read to its end without meeting damage.
  bool CopyByRowid(const std::string& names);

  // Probe: can a scan from rowid `x` read its first row (or find none left)?
  int Probe(sqlite::Statement& scan, int64_t x);

  // Returns the smallest start past `from` (which fails) at which the scan reads again, found by
  // doubling the distance and then halving it; nothing when no row after it can be read. The
  // search runs on rowids shifted into unsigned order, where the distances cannot overflow.
  std::optional<int64_t> NextReadable(sqlite::Statement& scan, int64_t from);

  // Returns true when the scan read to its end.
  bool ScanAll(const std::string& sql);

  // Reads a table keyed by its primary key in key order and, when damage stops that, again from
  // its last key backwards until damage or a key already taken. Returns true when the first scan
  // read to its end.
  bool CopyByKey(const std::string& names);

  sqlite::Connection& src_;
  sqlite::Connection& dst_;
  std::string table_;
  int64_t root_ = 0;
  const std::set<int64_t>* untrusted_ = nullptr;
  const PageCensus* pages_ = nullptr;
  const TreeCensus* census_ = nullptr;
  ScanBudget& budget_;
  std::vector<std::string> columns_;
  std::vector<StoredColumn> stored_;  // by the record's order of values
  int alias_value_ = -1;              // the rowid alias's place in the record, or -1
  // ADD COLUMN defaults, by record place, known from `defaults_from_` on; `defaults_floor_` once a
  // column was met that ADD COLUMN cannot have added.
  mutable std::vector<OwnedValue> defaults_;
  mutable size_t defaults_from_ = 0;
  mutable bool defaults_floor_ = false;
  // How many values the other tables of this one's kind store, once a short record asked.
  mutable std::optional<std::set<size_t>> other_widths_;
  std::unique_ptr<sqlite::Statement> holds_;
  bool without_rowid_ = false;
  bool strict_ = false;
  int rowid_alias_ = -1;
  bool raw_rows_fit_ = false;
  bool damaged_ = false;
  int64_t key_conflicts_ = 0;
  int64_t unique_conflicts_ = 0;
  // Whether the fresh table holds the key of the row bound to `insert_` (its rowid, or its
  // primary key's columns for a table keyed by them).
  std::unique_ptr<sqlite::Statement> key_held_;
  std::vector<int> key_params_;  // by key column, its parameter of `insert_`
  CensusBacking backing_{nullptr};
  std::unique_ptr<sqlite::Statement> insert_;
  std::unique_ptr<sqlite::Statement> insert_record_;
};

}  // namespace tavrel
