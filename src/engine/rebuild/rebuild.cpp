#include "engine/rebuild/rebuild.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/format/file_format.h"
#include "engine/format/page_size.h"
#include "engine/rebuild/schema.h"
#include "engine/rebuild/table_copier.h"
#include "engine/salvage/page_census.h"
#include "engine/sqlite/mended_header.h"
#include "engine/sqlite/page_cipher.h"
#include "engine/sqlite/sqlite.h"
#include "files/held_file.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace tavrel {
namespace {

using sqlite::Connection;
using sqlite::Statement;

// The salt an encrypted database's key is derived with, its file's first 16 bytes, in hex.
std::string SaltHex(const DatabaseKey& key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < 16 && i < key.head.size(); ++i) {
    const auto byte = static_cast<uint8_t>(key.head[i]);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// One rebuild of `source` into `fresh`, run once, step by step: each step leaves in the members
// what the next one reads. Raises as RebuildDatabase says.
class Rebuilder {
 public:
  Rebuilder(const std::string& source, const std::string& fresh, int64_t torn_at,
            const DatabaseKey& key)
      : source_(source),
        fresh_(fresh),
        torn_at_(torn_at),
        key_(key),
        page_size_(key.encrypted() ? 0 : format::TruePageSize(source).value_or(0)),
        mended_(page_size_ ? std::make_unique<MendedPageSize>(source, page_size_) : nullptr),
        original_(source, SQLITE_OPEN_READONLY, mended_ ? MendedPageSize::vfs() : nullptr) {
    if (key_.encrypted()) {
      ApplyKey(original_, *key_.scheme, key_.password);
      // Sorts and temporary tables stay in memory: the library would write them unencrypted.
      original_.Exec("PRAGMA temp_store = MEMORY");
    }
  }
  ~Rebuilder() {
    if (rewritten_path_.empty()) return;
    ::unlink(rewritten_path_.c_str());
    ::unlink((rewritten_path_ + "-journal").c_str());
  }
  Rebuilder(const Rebuilder&) = delete;
  Rebuilder& operator=(const Rebuilder&) = delete;

  // Returns what the result left behind; the fresh file is then checked, flushed and closed.
  RebuildOutcome Run() {
    ReadSourceSchema();  // 1.
    TakeCensus();        // 2.
    try {
      OpenFresh();                                     // 3.
      MakeTables();                                    // 4.
      CopyTables();                                    // 5.
      AdoptOrphanLeaves();                             // 6.
      RemakeSpatialIndexes();                          // 6a.
      CarryCounters();                                 // 7.
      MakeIndexesTriggersAndViews();                   // 8.
      const RebuildOutcome outcome = SettleAccount();  // 9.
      Finish(outcome);                                 // 10.
      return outcome;
    } catch (const RuntimeError& e) {
      // A schema read from its pages that still gives too little to stand for the file is the
      // schema's fault, and said so.
      if (schema_rebuilt_ && e.number() == kErrEngineBase + SQLITE_CORRUPT) RaiseUntrustedSchema();
      throw;
    }
  }

 private:
  // 1. Reads the source's schema through SQL; raises 3011 when it cannot be read (as
  // RaiseFirstPageDamaged for an encrypted source whose first page does not decrypt).
  void ReadSourceSchema();
  // 2. Reads the whole source page by page; raises 3011 when that cannot be done or the schema
  // does not agree with its pages and cannot be read from them.
  void TakeCensus();
  // 2a. Reads the schema from the census's cells beside what SQL read of it, takes the census
  // again with their roots, and points src_ at a copy of the source that SQL reads it in.
  // Raises as WriteWithSchema.
  void RebuildSchema();
  // 3. Opens the fresh file with the source's settings, in one transaction without a journal.
  void OpenFresh();
  // 4. Makes the virtual tables, then the ordinary ones; an object whose SQL fails is left out.
  void MakeTables();
  // 5. Copies the rows of every table made, each through its own TableCopier.
  void CopyTables();
  // 6. Gives the rows of leaves that no tree reaches to the one table that can only be theirs.
  void AdoptOrphanLeaves();
  // 6a. Remakes every R*Tree whose storage did not come over whole from the entries that its
  // surviving nodes hold, before any trigger exists that could fire.
  void RemakeSpatialIndexes();
  // 7. Carries every AUTOINCREMENT counter over, never below its old value.
  void CarryCounters();
  // 8. Makes the indexes, then the triggers and views; an object whose SQL fails is left out,
  // and a unique index that the rows break keeps the first row of each key.
  void MakeIndexesTriggersAndViews();
  // 9. Returns what the result left behind; raises 3011 when it may not replace the original.
  RebuildOutcome SettleAccount();
  // 10. Remakes damaged full-text indexes and statistics, commits, and raises 3011 unless the
  // result checks clean.
  void Finish(const RebuildOutcome& outcome);

  // Counts an object whose SQL failed as left out, or raises `e` when the fault is not the
  // statement's.
  void LeftOut(const RuntimeError& e);
  // Returns the copier of `table` (by SQLite's rule for names), or null when none was made.
  const TableCopier* CopierOf(const std::string& table) const;

  const std::string source_;
  const std::string fresh_;
  const int64_t torn_at_;
  const DatabaseKey key_;
  // The size the pages were written in, where the header names another (0: the header's); the
  // source is then read as if its header said so.
  const uint32_t page_size_;
  const std::unique_ptr<MendedPageSize> mended_;
  Connection original_;
  // A copy of the source under the schema read from its pages, when SQL could not read its own.
  std::string rewritten_path_;
  std::optional<Connection> rewritten_;
  Connection* src_ = &original_;      // what SQL reads the source's tables through
  bool schema_unread_ = false;        // SQL could not read the source's schema
  bool schema_rebuilt_ = false;       // the schema was read from the census's cells
  std::set<uint32_t> schema_leaves_;  // leaves no tree reaches that gave schema entries
  std::vector<SchemaEntry> schema_;
  std::optional<PageCensus> census_;
  const PageCensus* pages_ = nullptr;  // the census while it is the live content, else null
  std::optional<Connection> dst_;
  RebuildAccount account_{false};
  bool had_statistics_ = false;
  std::vector<SchemaEntry> tables_;    // the ordinary tables made in the fresh file
  std::set<std::string> misdeclared_;  // tables whose storage is declared otherwise now
  // By the root of their tree, the rowids of cells the integrity check names; the copiers keep
  // pointers into it.
  std::map<uint32_t, std::set<int64_t>> untrusted_;
  std::optional<ScanBudget> budget_;
  std::vector<std::unique_ptr<TableCopier>> copiers_;
  // The storage tables of R*Trees that were remade from their entries: their rows are the new
  // tree's, not the original's, and only the entries' own table is counted against the census.
  std::set<std::string> remade_storage_;
  // The node sizes of R*Trees whose nodes' table lost its definition: their nodes, on leaves
  // that no tree reaches, are the storage their entries are remade from, not rows of a table.
  std::set<int64_t> unplaced_node_sizes_;
};

// The schema must read as a schema: known kinds of object, names, no two tables on one root, and
// no more entries on its pages than SQL read from them (unless it was read from those pages).
void CheckSchema(const std::vector<SchemaEntry>& schema, const PageCensus& pages, bool rebuilt) {
  std::set<int64_t> table_roots;
  bool any_table = false;
  for (const auto& e : schema) {
    if (e.type != "table" && e.type != "index" && e.type != "view" && e.type != "trigger") {
      RaiseUntrustedSchema();
    }
    if (e.name.empty() || e.name.find('\0') != std::string::npos) RaiseUntrustedSchema();
    if (e.type == "table" && !IsVirtual(e)) {
      any_table = true;
      if (e.root > 0 && !table_roots.insert(e.root).second) RaiseUntrustedSchema();
    }
  }
  if (!pages.current()) return;
  if (!rebuilt) {
    if (pages.SchemaPageLies() || pages.OrphanSchemaCells() > 0) RaiseUntrustedSchema();
    if (pages.Tree(1).cells > static_cast<int64_t>(schema.size())) RaiseUntrustedSchema();
  }
  if (!any_table && pages.OrphanLeafPages() > 0) RaiseUntrustedSchema();
}

// Whether the schema that SQL read (or could not read) lacks entries that its pages hold.
bool SchemaDoubtful(const std::vector<SchemaEntry>& schema, const PageCensus& pages, bool unread) {
  return unread || pages.SchemaPageLies() || pages.OrphanSchemaCells() > 0 ||
         pages.Tree(1).cells > static_cast<int64_t>(schema.size());
}

// Whether `row` is shaped as a node of an R*Tree whose nodes' table lost its definition: a blob
// of one of `node_sizes` bytes under its number. Such a tree's entries are remade from its nodes
// or counted as left behind; the nodes are their storage, not rows of their own.
bool IsUnplacedNode(const RawRow& row, const std::set<int64_t>& node_sizes) {
  const auto& v = row.values;
  return v.size() == 2 && v[0].type == SQLITE_NULL && v[1].type == SQLITE_BLOB &&
         node_sizes.count(static_cast<int64_t>(v[1].bytes.size())) != 0;
}

// Rows on leaves that no tree reaches that fit no table the result has: rows of a table whose
// definition is lost. The schema's own leaves among them (`schema_leaves`) hold none, and neither
// do the nodes as IsUnplacedNode by `node_sizes`.
int64_t OrphansOfNoTable(const PageCensus& file,
                         const std::vector<std::unique_ptr<TableCopier>>& tables,
                         const std::set<uint32_t>& schema_leaves,
                         const std::set<int64_t>& node_sizes) {
  int64_t rows = 0;
  file.ForEachOrphanLeaf(
      [&](const PageRows& leaf) {
        if (!leaf.table || schema_leaves.count(leaf.page)) return;
        for (const auto& row : leaf.rows) {
          if (IsUnplacedNode(row, node_sizes)) continue;
          if (std::none_of(tables.begin(), tables.end(),
                           [&](const auto& t) { return !t->without_rowid() && t->Fits(row); })) {
            ++rows;
          }
        }
      },
      false);
  return rows;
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
        // its cells out of order or at the wrong depth, and they are still that tree's rows. So
        // is an overflow page that two cells name: the check names whichever it meets second,
        // which may be the row's own cell beside a copy of it elsewhere, and the census drops
        // every clean cell whose chain another clean cell shares.
        if (line.find("out of order") != std::string::npos ||
            line.find("depth differs") != std::string::npos ||
            line.find("2nd reference to page") != std::string::npos) {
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

// Orphan leaves (under a damaged interior page, or past a broken tree) may be whole. A table leaf
// goes to the one damaged rowid table that can take all of its rows where its tree has a gap. A key
// leaf may also come from a damaged index, so it goes to a table keyed by its primary key only when
// that table's tree is the one key tree in the file that met damage, or when none of its records
// has as many values as an entry of some index has (`index_widths`, by the schema; none when they
// are not all known). Returns the rows on orphan leaves that some table could hold, taken or not,
// but for nodes as IsUnplacedNode by `node_sizes`.
int64_t TakeOrphans(const PageCensus& file, const std::vector<SchemaEntry>& schema,
                    const std::vector<std::unique_ptr<TableCopier>>& tables,
                    const std::set<int64_t>& node_sizes,
                    const std::optional<std::set<size_t>>& index_widths) {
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
      [&](const PageRows& leaf) {
        if (leaf.table && !leaf.stale_free) {
          for (const auto& row : leaf.rows) {
            if (IsUnplacedNode(row, node_sizes)) continue;
            if (std::any_of(tables.begin(), tables.end(),
                            [&](const auto& t) { return !t->without_rowid() && t->Fits(row); })) {
              ++seen;
            }
          }
        }
        if (!file.orphans_trusted() || leaf.stale_free) return;
        // No index's entry is as wide as these records: they are rows of a keyed table.
        const bool no_index_entries =
            !leaf.table && index_widths &&
            std::none_of(leaf.rows.begin(), leaf.rows.end(), [&](const RawRow& row) {
              return index_widths->count(row.values.size()) != 0;
            });
        TableCopier* owner = nullptr;
        int owners = 0;
        for (const auto& table : tables) {
          if (!leaf.table && !no_index_entries &&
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
// tables may hold the same rows (a full-text table's content beside its source). Nodes as
// IsUnplacedNode by `node_sizes` are not counted.
int64_t OrphansLeftOut(const PageCensus& file,
                       const std::vector<std::unique_ptr<TableCopier>>& tables,
                       const std::set<int64_t>& node_sizes) {
  int64_t left = 0;
  file.ForEachOrphanLeaf(
      [&](const PageRows& leaf) {
        if (leaf.stale_free) return;
        for (const auto& row : leaf.rows) {
          if (IsUnplacedNode(row, node_sizes)) continue;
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
std::map<std::string, RawValue> SequenceValues(Connection& src, const PageCensus* pages,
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
    pages->ForEachOwnedLeaf(static_cast<uint32_t>(e.root), [&](const PageRows& leaf) {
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

// The size in bytes that the R*Tree module gives each node of the R*Tree `name` made in `db`: as
// many cells as fit 51 of its entries, within its page size.
int64_t SpatialNodeSize(Connection& db, const std::string& name) {
  const auto columns_of = [&](const std::string& table) {
    Statement n(db, "SELECT count(*) FROM pragma_table_info(?1)");
    n.Bind(1, table);
    return n.Step() ? n.Int(0) : 0;
  };
  // The entries' table holds the id, the node and the auxiliary columns.
  const int64_t aux = std::max<int64_t>(0, columns_of(name + "_rowid") - 2);
  const int64_t coords = columns_of(name) - 1 - aux;
  return std::min<int64_t>(db.QueryInt("PRAGMA page_size") - 64, 4 + (8 + 4 * coords) * 51);
}

// One entry of an R*Tree: its id and its 2N coordinates.
struct SpatialEntry {
  int64_t id = 0;
  std::vector<double> coords;
};

// Reads the cell for `id` out of node blob `node` (2 bytes depth, 2 bytes cell count, then cells
// of an 8-byte id and `coords` 4-byte coordinates, all big-endian: float32, or int32 for
// rtree_i32). Returns false when the node holds no such cell or is not shaped as a node.
bool FindSpatialEntry(const std::string& node, int64_t id, int coords, bool integers,
                      std::vector<double>& out) {
  const auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(node[i])); };
  if (node.size() < 4 || coords <= 0) return false;
  const size_t count = (byte(2) << 8) | byte(3);
  const size_t cell = 8 + 4 * static_cast<size_t>(coords);
  if (4 + count * cell > node.size()) return false;
  for (size_t c = 0; c < count; ++c) {
    const size_t at = 4 + c * cell;
    uint64_t key = 0;
    for (size_t i = 0; i < 8; ++i) key = (key << 8) | byte(at + i);
    if (static_cast<int64_t>(key) != id) continue;
    out.clear();
    for (int k = 0; k < coords; ++k) {
      const size_t p = at + 8 + 4 * static_cast<size_t>(k);
      const uint32_t bits = static_cast<uint32_t>((byte(p) << 24) | (byte(p + 1) << 16) |
                                                  (byte(p + 2) << 8) | byte(p + 3));
      if (integers) {
        out.push_back(static_cast<double>(static_cast<int32_t>(bits)));
      } else {
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (std::isnan(f)) return false;
        out.push_back(static_cast<double>(f));
      }
    }
    return true;
  }
  return false;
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
  // The first row is the first in rowid order, or in the order of the key for a table keyed by
  // its primary key (an index that covers every column may otherwise be scanned instead).
  std::string order = "rowid";
  if (table->without_rowid()) {
    Statement key(dst,
                  "SELECT x.name, x.\"desc\", x.coll FROM pragma_index_list(?1) AS l, "
                  "pragma_index_xinfo(l.name) AS x WHERE l.origin = 'pk' AND x.key = 1 "
                  "ORDER BY x.seqno");
    key.Bind(1, table->name());
    order.clear();
    while (key.Step()) {
      order += (order.empty() ? "" : ", ") + Quoted(key.Text(0)) + " COLLATE " +
               Quoted(key.Text(2)) + (key.Int(1) ? " DESC" : "");
    }
    if (order.empty()) RaiseMalformed();
  }
  dst.Exec("DROP TABLE IF EXISTS temp.tavrel_keep");
  dst.Exec("CREATE TEMP TABLE tavrel_keep AS SELECT " + keep + names + " FROM " + t + " ORDER BY " +
           order);
  dst.Exec("DELETE FROM " + t);
  RunSchemaSql(dst, index);
  // The copy's own rowids follow the order it was made in.
  dst.Exec("INSERT OR IGNORE INTO " + t + "(" + keep + names + ") SELECT * FROM temp.tavrel_keep" +
           (table->without_rowid() ? "" : " ORDER BY 1"));
  dst.Exec("DROP TABLE temp.tavrel_keep");
}

// Counts the census's rows of one table that the result does not hold. For a rowid table these are
// the rowids its own tree holds and those its indexes name: an index entry ends with the rowid of
// its row, and a row whose page left the table's tree (put on the free list, say) is still named
// there.
int64_t MissingRows(Connection& dst, const PageCensus& pages, const TableCopier& table,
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
      pages.ForEachKeyPage(static_cast<uint32_t>(e.root), [&](const PageRows& page) {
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
  std::vector<size_t> own_places(key_names.size());
  for (size_t i = 0; i < own_places.size(); ++i) own_places[i] = i;
  // A key by its values' types and bytes: the same row named by its own page and by an index
  // counts once.
  std::set<std::string> keys;
  // Whether the result lacks the row whose key stands at `places` of `row`; notes its key.
  const auto lacks = [&](const RawRow& row, const std::vector<size_t>& places) {
    has.Reset();
    std::string key;
    for (size_t i = 0; i < places.size(); ++i) {
      if (places[i] >= row.values.size()) return false;
      const RawValue& v = row.values[places[i]];
      BindRaw(has, static_cast<int>(i + 1), v, pages.text_encoding());
      char number[sizeof v.integer + sizeof v.real];
      std::memcpy(number, &v.integer, sizeof v.integer);
      std::memcpy(number + sizeof v.integer, &v.real, sizeof v.real);
      key += std::to_string(v.type) + std::string(number, sizeof number) +
             std::to_string(v.bytes.size()) + ":" + v.bytes;
    }
    if (has.Step()) return false;
    return keys.insert(key).second || &places == &own_places;
  };
  int64_t missing = 0;
  pages.ForEachKeyPage(static_cast<uint32_t>(table.root()), [&](const PageRows& page) {
    for (const auto& row : page.rows) missing += lacks(row, own_places);
  });
  // An index entry ends with the key columns it does not hold already: it names its row too.
  for (const auto& e : schema) {
    if (e.type != "index" || e.root <= 0 ||
        sqlite3_stricmp(e.table.c_str(), table.name().c_str()) != 0) {
      continue;
    }
    Statement x(dst, "SELECT seqno, name FROM pragma_index_xinfo(?1) WHERE cid >= 0");
    x.Bind(1, e.name);
    std::vector<size_t> places(key_names.size(), SIZE_MAX);
    while (x.Step()) {
      const auto at = std::find(key_names.begin(), key_names.end(), Quoted(x.Text(1)));
      if (at != key_names.end()) places[at - key_names.begin()] = static_cast<size_t>(x.Int(0));
    }
    if (std::find(places.begin(), places.end(), SIZE_MAX) != places.end()) continue;
    pages.ForEachKeyPage(static_cast<uint32_t>(e.root), [&](const PageRows& page) {
      for (const auto& entry : page.rows) missing += lacks(entry, places);
    });
  }
  return missing;
}

void Rebuilder::ReadSourceSchema() {
  // Without its first page an encrypted file has no header and no schema; said as such, for the
  // password is right.
  if (key_.encrypted() && (key_.first_page_damaged || !FirstPageDecrypts(source_, key_))) {
    RaiseFirstPageDamaged();
  }
  // Lets SQLite read a file that is shorter than its header says (a truncated copy, say) and
  // tolerate schema entries it cannot parse; the connection writes nothing.
  src_->Exec("PRAGMA writable_schema = ON");
  try {
    schema_ = ReadSchema(*src_);
  } catch (const RuntimeError& e) {
    // The census may still find the entries on the schema's pages; an encrypted file has no
    // plain copy to read them through.
    if (!IsCorruption(e) || key_.encrypted()) throw;
    schema_unread_ = true;
  }
}

void Rebuilder::RebuildSchema() {
  std::vector<SchemaEntry> schema = schema_;  // SQL's read comes first
  std::set<int64_t> rowids;
  std::set<std::string> names;
  const auto folded = [](std::string name) {
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return name;
  };
  for (const auto& e : schema) {
    rowids.insert(e.rowid);
    names.insert(folded(e.name));
  }
  std::vector<SchemaEntry> cells;
  for (auto& e : SchemaCells(*census_, schema_leaves_)) {
    if (rowids.count(e.rowid) || !names.insert(folded(e.name)).second) continue;
    rowids.insert(e.rowid);
    cells.push_back(std::move(e));
  }
  // An entry from the pages is taken only with a root that holds a tree of its kind which no
  // other entry names and which shares no page with another tree or the free list: the entry
  // of a dropped object names a page that is free now, or another tree's.
  std::map<int64_t, int> claims;
  for (const auto* list : {&schema, &cells}) {
    for (const auto& e : *list) {
      if (e.root != 0) ++claims[e.root];
    }
  }
  const auto has_tree = [](const SchemaEntry& e) {
    return (e.type == "table" && !IsVirtual(e)) || e.type == "index";
  };
  std::vector<SchemaEntry> placed;
  for (auto& e : cells) {
    if (has_tree(e) ? e.root < 2 || e.root > census_->page_count() || claims[e.root] != 1
                    : e.root != 0) {
      continue;
    }
    placed.push_back(std::move(e));
  }
  const auto census_of = [&](const std::vector<SchemaEntry>& more) {
    std::vector<SchemaEntry> all = schema;
    all.insert(all.end(), more.begin(), more.end());
    census_.emplace(source_, RootsOf(all), torn_at_, nullptr, page_size_);
  };
  census_of(placed);
  std::vector<SchemaEntry> standing;
  for (auto& e : placed) {
    if (!has_tree(e) || census_->TreeStandsAlone(static_cast<uint32_t>(e.root))) {
      standing.push_back(std::move(e));
    }
  }
  if (standing.size() != placed.size()) census_of(standing);
  schema.insert(schema.end(), standing.begin(), standing.end());
  std::sort(schema.begin(), schema.end(),
            [](const SchemaEntry& a, const SchemaEntry& b) { return a.rowid < b.rowid; });
  // SQL reads the tables through a copy of the file that holds this schema.
  rewritten_path_ = fresh_ + "-schema";
  WriteWithSchema(source_, rewritten_path_, schema);
  rewritten_.emplace(rewritten_path_, SQLITE_OPEN_READONLY);
  rewritten_->Exec("PRAGMA writable_schema = ON");
  rewritten_->QueryInt("SELECT count(*) FROM sqlite_schema");
  // Open, it needs no name: a job cut off from outside leaves no copy behind.
  ::unlink(rewritten_path_.c_str());
  rewritten_path_.clear();
  src_ = &*rewritten_;
  schema_ = std::move(schema);
  schema_rebuilt_ = true;
}

void Rebuilder::TakeCensus() {
  // A file that cannot be read page by page has no schema to trust either.
  try {
    census_.emplace(source_, RootsOf(schema_, src_), torn_at_, key_.encrypted() ? &key_ : nullptr,
                    page_size_);
  } catch (const RuntimeError& e) {
    if (!IsCorruption(e)) throw;
    RaiseMalformed();
  }
  if (census_->current() && SchemaDoubtful(schema_, *census_, schema_unread_)) {
    // Spread over several pages, the schema may have lost one of them and kept the rest.
    if (key_.encrypted()) RaiseUntrustedSchema();
    try {
      RebuildSchema();
    } catch (const RuntimeError& e) {
      if (!IsCorruption(e) && !IsStatementFault(e)) throw;
      RaiseUntrustedSchema();
    }
  } else if (schema_unread_) {
    RaiseUntrustedSchema();
  }
  CheckSchema(schema_, *census_, schema_rebuilt_);
  pages_ = census_->current() ? &*census_ : nullptr;
  account_ = RebuildAccount(pages_ != nullptr);
}

void Rebuilder::OpenFresh() {
  dst_.emplace(fresh_, SQLITE_OPEN_READWRITE);
  Connection& dst = *dst_;
  if (key_.encrypted()) {
    // Copied back as stored, it must carry the source's salt: connections that keep the database
    // open keep the key they derived from it.
    if (key_.scheme->salted) dst.Exec("PRAGMA cipher_salt = '" + SaltHex(key_) + "'");
    ApplyKey(dst, *key_.scheme, key_.password);
    dst.Exec("PRAGMA temp_store = MEMORY");
  }
  // Old schemas may quote string literals with double quotes; SQLite still reads them from files.
  sqlite3_db_config(dst.get(), SQLITE_DBCONFIG_DQS_DDL, 1, nullptr);
  sqlite3_db_config(dst.get(), SQLITE_DBCONFIG_DQS_DML, 1, nullptr);

  // Settings first: the page size and encoding only take before the first table.
  const std::string encoding = src_->QueryText("PRAGMA encoding");
  if (encoding != "UTF-8" && encoding != "UTF-16le" && encoding != "UTF-16be") RaiseMalformed();
  dst.Exec("PRAGMA page_size = " + std::to_string(src_->QueryInt("PRAGMA page_size")));
  dst.Exec("PRAGMA encoding = '" + encoding + "'");
  dst.Exec("PRAGMA auto_vacuum = " + std::to_string(src_->QueryInt("PRAGMA auto_vacuum")));
  dst.Exec("PRAGMA user_version = " + std::to_string(src_->QueryInt("PRAGMA user_version")));
  dst.Exec("PRAGMA application_id = " + std::to_string(src_->QueryInt("PRAGMA application_id")));
  // A scratch file until it is checked and flushed: no journal, no syncs.
  dst.Exec("PRAGMA journal_mode = OFF");
  dst.Exec("PRAGMA synchronous = OFF");
  dst.Exec("BEGIN");
}

void Rebuilder::MakeTables() {
  Connection& dst = *dst_;
  for (const auto& e : schema_) {
    if (!IsVirtual(e)) continue;
    try {
      RunSchemaSql(dst, e);
    } catch (const RuntimeError& err) {
      LeftOut(err);
    }
  }
  for (const auto& e : schema_) {
    if (e.type != "table" || e.sql.empty() || IsVirtual(e)) continue;
    if (StartsWith(e.name, "sqlite_stat")) {
      // Statistics are remade from the rows rather than copied.
      had_statistics_ = true;
      continue;
    }
    if (e.name == "sqlite_sequence") continue;  // made with the first AUTOINCREMENT table
    if (TableExists(dst, e.name)) {
      // A virtual table's own storage, made with it; its rows come from the original. Declared
      // otherwise there than its table declares it now (damaged text in the schema), its rows
      // would be read under the wrong columns: none are read, and the account tells.
      dst.Exec("DELETE FROM main." + Quoted(e.name));
      if (ColumnLayout(*src_, e.name) != ColumnLayout(dst, e.name)) misdeclared_.insert(e.name);
    } else {
      try {
        RunSchemaSql(dst, e);
      } catch (const RuntimeError& err) {
        LeftOut(err);
        continue;
      }
    }
    tables_.push_back(e);
  }
}

void Rebuilder::CopyTables() {
  if (pages_) {
    if (const auto cells = BrokenCells(*src_); !cells.empty())
      untrusted_ = pages_->RowidsOfCells(cells);
  }

  budget_.emplace(*src_, pages_ ? pages_->page_count() : src_->QueryInt("PRAGMA page_count"));
  for (const auto& table : tables_) {
    if (misdeclared_.count(table.name)) {
      account_.TableNotWhole();
      continue;
    }
    std::unique_ptr<TableCopier> copier;
    try {
      const auto bad = untrusted_.find(static_cast<uint32_t>(table.root));
      copier = std::make_unique<TableCopier>(
          *src_, *dst_, table, bad == untrusted_.end() ? nullptr : &bad->second, pages_, *budget_);
    } catch (const RuntimeError& e) {
      // A table whose very layout cannot be read gives nothing; the others still count. (An
      // interruption is no damage: it would leave out rows that could be read.)
      if (!IsCorruption(e)) throw;
      account_.TableNotWhole();
      continue;
    }
    try {
      copier->Copy();
      if (copier->damaged()) account_.TableNotWhole();
    } catch (const RuntimeError& e) {
      // Kept, so that the account counts every row of it that the result lacks.
      if (!IsCorruption(e)) throw;
      account_.TableNotWhole();
    }
    copiers_.push_back(std::move(copier));
  }
}

void Rebuilder::AdoptOrphanLeaves() {
  Connection& dst = *dst_;
  for (const auto& v : schema_) {
    const std::string module = ModuleOf(v);
    if ((module != "rtree" && module != "rtree_i32") || !TableExists(dst, v.name) ||
        CopierOf(v.name + "_node")) {
      continue;
    }
    unplaced_node_sizes_.insert(SpatialNodeSize(dst, v.name));
  }
  if (!pages_) return;
  // How many values an entry of each index holds: its columns and its row's key.
  std::optional<std::set<size_t>> widths(std::in_place);
  try {
    Statement width(*src_, "SELECT count(*) FROM pragma_index_xinfo(?1)");
    for (const auto& e : schema_) {
      if (e.type != "index") continue;
      width.Reset();
      width.Bind(1, e.name);
      const int64_t n = width.Step() ? width.Int(0) : 0;
      if (n <= 0) {
        widths.reset();
        break;
      }
      widths->insert(static_cast<size_t>(n));
    }
  } catch (const RuntimeError& e) {
    if (!IsCorruption(e) && !IsStatementFault(e)) throw;
    widths.reset();
  }
  account_.OrphansSeen(TakeOrphans(*pages_, schema_, copiers_, unplaced_node_sizes_, widths));
}

void Rebuilder::RemakeSpatialIndexes() {
  Connection& dst = *dst_;
  for (const auto& v : schema_) {
    const std::string module = ModuleOf(v);
    if (module != "rtree" && module != "rtree_i32") continue;
    if (!TableExists(dst, v.name)) continue;  // its SQL failed, and it is counted so
    const std::string node = v.name + "_node", map = v.name + "_rowid", parent = v.name + "_parent";
    bool whole = true;
    for (const std::string& t : {node, map, parent}) {
      const TableCopier* c = CopierOf(t);
      whole = whole && c && !c->damaged() &&
              !(pages_ && pages_->Tree(static_cast<uint32_t>(c->root())).damaged);
    }
    if (whole) {
      try {
        Statement check(dst, "SELECT rtreecheck('main', ?1)");
        check.Bind(1, v.name);
        whole = check.Step() && check.Text(0) == "ok";
      } catch (const RuntimeError& e) {
        if (!IsStatementFault(e)) throw;
        whole = false;
      }
    }
    if (whole) continue;
    // Its entries as the surviving storage holds them: an id the entries' table maps to a node,
    // with the coordinates that node's cell for it holds. A node's cell that the table does not
    // name may be a child pointer of an interior node, and is not taken.
    const int64_t columns = [&] {
      Statement n(dst, "SELECT count(*) FROM pragma_table_info(?1)");
      n.Bind(1, v.name);
      return n.Step() ? n.Int(0) : 0;
    }();
    const int64_t node_size = SpatialNodeSize(dst, v.name);
    std::map<int64_t, std::string> nodes;
    const bool nodes_defined = CopierOf(node) != nullptr;
    if (nodes_defined) {
      Statement read(dst, "SELECT nodeno, data FROM main." + Quoted(node));
      while (read.Step()) nodes[read.Int(0)] = read.Blob(1);
    } else if (pages_) {
      // The nodes' table lost its definition, not its pages: its leaves are orphans, and each
      // node stands there once under its number. A number met twice tells no node.
      std::set<int64_t> twice;
      pages_->ForEachOrphanLeaf(
          [&](const PageRows& leaf) {
            if (!leaf.table) return;
            for (const RawRow& row : leaf.rows) {
              if (IsUnplacedNode(row, {node_size}) &&
                  !nodes.emplace(row.rowid, row.values[1].bytes).second) {
                twice.insert(row.rowid);
              }
            }
          },
          true);
      for (int64_t n : twice) nodes.erase(n);
    }
    std::vector<SpatialEntry> found;
    dst.Exec("DROP TABLE IF EXISTS temp.tavrel_spatial");
    dst.Exec("CREATE TEMP TABLE tavrel_spatial AS SELECT * FROM main." + Quoted(map));
    int aux = 0;
    {
      Statement read(dst, "SELECT * FROM temp.tavrel_spatial");
      aux = std::max(0, read.ColumnCount() - 2);
      const int coords = static_cast<int>(columns) - 1 - aux;
      while (read.Step()) {
        SpatialEntry e;
        e.id = read.Int(0);
        const auto it = nodes.find(read.Int(1));
        if (it != nodes.end() &&
            FindSpatialEntry(it->second, e.id, coords, module == "rtree_i32", e.coords)) {
          found.push_back(std::move(e));
        }
      }
    }
    for (const std::string& t : {node, map, parent}) remade_storage_.insert(t);
    // Where no node holds any of its entries (its nodes' table undefined, or every node lost),
    // none can be placed: they are left behind in the kept original, not a table that read
    // nothing of what its pages show.
    const TableCopier* m = CopierOf(map);
    const TreeCensus* entries =
        m && pages_ ? &pages_->Tree(static_cast<uint32_t>(m->root())) : nullptr;
    if (found.empty() && entries && entries->cells + entries->bad_cells > 0) {
      account_.TableLeftBehind(*entries);
    } else if (nodes_defined || !found.empty()) {
      remade_storage_.erase(map);
    }
    // Emptied as a new R*Tree is: no entries, and a root node of zeros. (Dropping the table
    // instead would meet the handle that the module keeps open on its nodes.)
    for (const std::string& t : {node, map, parent}) dst.Exec("DELETE FROM main." + Quoted(t));
    dst.Exec("INSERT INTO main." + Quoted(node) + " VALUES (1, zeroblob(" +
             std::to_string(node_size) + "))");
    {
      std::string marks = "?1";
      for (int i = 2; i <= static_cast<int>(columns); ++i) marks += ", ?" + std::to_string(i);
      Statement insert(dst, "INSERT INTO main." + Quoted(v.name) + " VALUES (" + marks + ")");
      std::string aux_list;
      for (int i = 0; i < aux; ++i) aux_list += ", a" + std::to_string(i);
      Statement aux_of(dst, "SELECT 0" + aux_list + " FROM temp.tavrel_spatial WHERE rowid = ?1");
      for (const SpatialEntry& e : found) {
        insert.Reset();
        insert.Bind(1, e.id);
        for (size_t k = 0; k < e.coords.size(); ++k)
          insert.Bind(static_cast<int>(k + 2), e.coords[k]);
        if (aux > 0) {
          aux_of.Reset();
          aux_of.Bind(1, e.id);
          if (!aux_of.Step()) continue;
          for (int i = 0; i < aux; ++i) {
            sqlite3_bind_value(insert.get(), static_cast<int>(e.coords.size()) + 2 + i,
                               sqlite3_column_value(aux_of.get(), i + 1));
          }
        }
        insert.Step();
      }
    }
    dst.Exec("DROP TABLE temp.tavrel_spatial");
    account_.KeepOriginal();
  }
}

void Rebuilder::CarryCounters() {
  std::map<std::string, RawValue> values;
  {
    const ScanBudget::Scan scan(*budget_);  // the counters' table may be damaged as well
    values = SequenceValues(*src_, pages_, schema_);
  }
  CarrySequences(*dst_, values);
}

void Rebuilder::MakeIndexesTriggersAndViews() {
  Connection& dst = *dst_;
  // A statement that fails part-way must leave nothing of itself behind (a CREATE UNIQUE INDEX
  // that meets two rows for one key has already written its schema row), and neither must a
  // unique index made while rows are put back: each object gets a savepoint, which needs a
  // journal. It is kept in memory, never written unencrypted, and only for this step; the rows
  // are committed first, so that it holds only the pages these objects change.
  dst.Exec("COMMIT");
  dst.Exec("PRAGMA journal_mode = MEMORY");
  dst.Exec("BEGIN");
  const auto undo = [&] {
    dst.Exec("ROLLBACK TO tavrel_object");
    dst.Exec("RELEASE tavrel_object");
  };
  // Indexes first, then triggers and views: a trigger must not fire while rows are put back.
  for (const char* kind : {"index", "trigger", "view"}) {
    for (const auto& e : schema_) {
      if (e.type != kind || e.sql.empty()) continue;
      dst.Exec("SAVEPOINT tavrel_object");
      try {
        RunSchemaSql(dst, e);
        dst.Exec("RELEASE tavrel_object");
        continue;
      } catch (const RuntimeError& err) {
        undo();
        if (e.type != "index" || err.number() != kErrEngineBase + SQLITE_CONSTRAINT) {
          LeftOut(err);
          continue;
        }
      }
      dst.Exec("SAVEPOINT tavrel_object");
      try {
        const std::string t = "main." + Quoted(e.table);
        const int64_t before = dst.QueryInt("SELECT count(*) FROM " + t);
        MakeUniqueIndexKeepingFirstRows(dst, e, CopierOf(e.table));
        account_.Deduplicated(before - dst.QueryInt("SELECT count(*) FROM " + t));
        dst.Exec("RELEASE tavrel_object");
      } catch (const RuntimeError& again) {
        // The table keeps every row it had.
        undo();
        LeftOut(again);
      }
    }
  }
  dst.Exec("COMMIT");
  dst.Exec("PRAGMA journal_mode = OFF");
  dst.Exec("BEGIN");
}

RebuildOutcome Rebuilder::SettleAccount() {
  Connection& dst = *dst_;
  // Every row the census saw on a table's own pages must be in the result.
  for (const auto& e : tables_) {
    if (remade_storage_.count(e.name)) continue;
    const TableCopier* copier = CopierOf(e.name);
    TableTally tally;
    tally.copied = copier != nullptr;
    tally.damaged = copier && copier->damaged();
    tally.rows = copier ? dst.QueryInt("SELECT count(*) FROM main." + Quoted(e.name)) : 0;
    if (pages_ && copier) {
      std::vector<std::string> keys;
      if (copier->without_rowid()) {
        Statement k(dst,
                    "SELECT x.name FROM pragma_index_list(?1) AS l, pragma_index_xinfo(l.name) "
                    "AS x WHERE l.origin = 'pk' AND x.key = 1 ORDER BY x.seqno");
        k.Bind(1, e.name);
        while (k.Step()) keys.push_back(Quoted(k.Text(0)));
      }
      tally.missing = MissingRows(dst, *pages_, *copier, keys, schema_);
      tally.key_conflicts = copier->key_conflicts();
    }
    if (copier) account_.Deduplicated(copier->unique_conflicts());
    account_.AddTable(pages_ ? &pages_->Tree(static_cast<uint32_t>(e.root)) : nullptr, tally);
  }
  const int64_t unread = pages_ ? pages_->UnreadPages() : 0;
  int64_t left_out = pages_ ? OrphansLeftOut(*pages_, copiers_, unplaced_node_sizes_) : 0;
  if (pages_ && schema_rebuilt_) {
    // Rows that no table the result has can hold were a table whose definition went with a page
    // of the schema. How many objects went is not known, only that one did at least when such
    // rows or rows that a table lacks are left on leaves that nothing reaches; entries that no
    // longer decode are lost objects too.
    const int64_t homeless =
        OrphansOfNoTable(*pages_, copiers_, schema_leaves_, unplaced_node_sizes_);
    account_.OrphansSeen(homeless);
    left_out += homeless;
    account_.KeepOriginal();
    const TreeCensus& schema = pages_->Tree(1);
    int64_t objects = schema.bad_cells + (schema.damaged && left_out > 0 ? 1 : 0);
    while (objects-- > 0) account_.ObjectLeftOut();
  }
  const RebuildOutcome outcome = account_.Close(unread, left_out);
  copiers_.clear();  // their statements on the fresh database
  return outcome;
}

void Rebuilder::Finish(const RebuildOutcome& outcome) {
  Connection& dst = *dst_;
  if (outcome.lost()) {
    // A full-text index that lost some of its storage no longer matches its content: rebuild it
    // from the content. Tables that keep no content of their own cannot, and stay as they are.
    for (const auto& e : schema_) {
      if (!IsVirtual(e)) continue;
      const std::string q = Quoted(e.name);
      dst.TryExec("INSERT INTO main." + q + "(" + q + ") VALUES ('rebuild')");
    }
  }
  if (had_statistics_) dst.Exec("ANALYZE");
  dst.Exec("COMMIT");
  if (!sqlite::ChecksClean(dst)) RaiseMalformed();
  dst.Close();
}

void Rebuilder::LeftOut(const RuntimeError& e) {
  if (!IsStatementFault(e)) throw;
  account_.ObjectLeftOut();
}

const TableCopier* Rebuilder::CopierOf(const std::string& table) const {
  for (const auto& c : copiers_) {
    if (sqlite3_stricmp(c->name().c_str(), table.c_str()) == 0) return c.get();
  }
  return nullptr;
}

}  // namespace

bool FirstPageDecrypts(const std::string& path, const DatabaseKey& key) {
  std::vector<uint8_t> page(key.page_size);
  UniqueFd fd(OpenHeld(path, O_RDONLY | O_CLOEXEC));
  if (!fd) RaiseFromErrno(path);
  const ssize_t n = ::pread(fd.get(), page.data(), page.size(), 0);
  if (n < 0) RaiseFromErrno(path);
  return static_cast<size_t>(n) == page.size() &&
         key.cipher().Decrypt(1, page.data(), key.page_size) &&
         format::IsValidGeometry(page.data()) && format::PageSize(page.data()) == key.page_size;
}

bool HasOrphanLeaves(Connection& db, const std::string& path, int64_t torn_at,
                     const DatabaseKey& key) {
  try {
    const PageCensus pages(path, RootsOf(ReadSchema(db)), torn_at,
                           key.encrypted() ? &key : nullptr);
    return pages.current() && pages.OrphanLeafPages() > 0;
  } catch (const RuntimeError& e) {
    // Pages too damaged to be read are for the rebuild, which says so.
    if (IsCorruption(e)) return true;
    throw;
  }
}

RebuildOutcome RebuildDatabase(const std::string& source, const std::string& fresh, int64_t torn_at,
                               const DatabaseKey& key) {
  return Rebuilder(source, fresh, torn_at, key).Run();
}

}  // namespace tavrel
