// A damaged database file read page by page beside SQLite: a census of what its pages hold, and the
// rows that SQL cannot reach or cannot be trusted to read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/salvage/cell_decoder.h"
#include "engine/sqlite/cipher.h"

namespace tavrel {

// The clean cells of one page, as rows (table cells) or key records (index cells).
struct PageRows {
  uint32_t page = 0;
  bool table = true;  // table cells (rowid and record), or index cells (a key record)
  std::vector<RawRow> rows;
  // An orphan that a free-list trunk names which the header no longer leads to: a page freed
  // before the file's first pages were rewritten (a copy over it cut short), whose cells may be
  // rows deleted long ago. Its rows are counted, never taken.
  bool stale_free = false;
  // An orphan that a tree reaches, none of whose rows lie where that tree puts them: a leaf of
  // another tree, or of the file before its first pages were rewritten.
  bool displaced = false;
};

// A b-tree the schema names: a table b-tree (rows by rowid) or a key b-tree (an index, or a table
// keyed by its primary key).
struct TreeRoot {
  TreeRoot(uint32_t page = 0, bool table = true, KeyOrder order = {})
      : page(page), table(table), order(std::move(order)) {}
  uint32_t page;
  bool table;
  KeyOrder order;  // key b-trees: how their records are ordered, where the schema tells
};

// What the census saw of one b-tree.
struct TreeCensus {
  std::vector<int64_t> rowids;  // table b-trees: the rowid of every clean cell, in tree order
  int64_t cells = 0;            // clean cells on the pages that this tree alone reaches rightly
  int64_t bad_cells = 0;        // cells on those pages that do not decode cleanly
  // Table b-trees: rowid ranges (both ends included) below pages that could not be read rightly,
  // where rows of this table may have stood.
  std::vector<std::pair<int64_t, int64_t>> gaps;
  // Met a page it could not follow, shared with another tree, at the wrong depth, out of order, a
  // cell that does not decode, a leaf holding cells past its count, or a table leaf holding rows
  // below the key before it: SQL cannot be trusted to read it.
  bool damaged = false;
};

// Reads the whole file once, page by page, and walks every b-tree from `roots` and the free list
// with bounded work: each page is followed at most once per tree, a page that two trees reach is
// followed again only within a budget of twice the page count, and no tree goes deeper than SQLite
// itself would. A leaf belongs to a tree only when that tree alone reaches it at its leaves' depth;
// a table cell counts only when it decodes cleanly (record header and body agree, overflow chain
// holds the bytes the size says and shares no page with another cell, a tree or the free list; its
// last page may point on where it is no other page's copy) and its rowid lies where its parents
// say. A key leaf that is byte for byte another tree's, with records of another length than its
// own tree's keys, is left to no tree. The lower bound a key gives a leaf yields to the rows of
// the leaf the walk read just before it, with nothing unread between: a key raised above the rows
// after it costs none of them, while the upper bound stays whole.
class PageCensus {
 public:
  // Raises 3011 when the file is too short to hold its first page or names an impossible page size.
  // The page that starts at byte `torn_at` (when not -1) is read as unreadable: the file was cut
  // inside it, and what it holds past the cut is zeros that SQLite wrote later. An encrypted
  // database's pages are read through `key`'s cipher (a page that does not decrypt is unreadable);
  // its first page not decrypting raises as RaiseFirstPageDamaged. A plain file's pages are read
  // in `page_size` bytes where it is not 0 (the size they were written in, where the header's
  // page size field was damaged).
  PageCensus(const std::string& path, const std::vector<TreeRoot>& roots, int64_t torn_at = -1,
             const DatabaseKey* key = nullptr, uint32_t page_size = 0);
  ~PageCensus();
  PageCensus(const PageCensus&) = delete;
  PageCensus& operator=(const PageCensus&) = delete;

  // False while a WAL beside the file holds newer pages: the file's pages are then not the live
  // content, and no census, owned leaf or orphan is given.
  bool current() const;
  // The roots whose b-tree met damage; not a key b-tree whose only fault is cells past a leaf's
  // count that were read back (its census is damaged all the same): it lost no page.
  const std::vector<uint32_t>& damaged_roots() const;
  // The census of the tree at `root` (empty for a root that was not walked).
  const TreeCensus& Tree(uint32_t root) const;
  // SQLITE_UTF8, SQLITE_UTF16LE or SQLITE_UTF16BE, from the header.
  int text_encoding() const;
  uint32_t page_count() const;

  // True when a leaf of the schema's tree holds more in its cell area than its cells, free blocks
  // and fragments account for: its cell count or a cell pointer has been damaged, and the schema
  // that SQL reads lacks entries.
  bool SchemaPageLies() const;
  // Clean cells on orphan leaves that decode as schema entries: objects the schema no longer shows.
  int64_t OrphanSchemaCells() const;
  // Pages that a tree leads to and whose content it cannot read at all (noise, another kind of
  // page, past the end of the file): what they held cannot be counted.
  int64_t UnreadPages() const;
  // Leaf pages with cells that no tree owns rightly and the free list does not hold.
  int64_t OrphanLeafPages() const;
  // Whether the tree at `root` was walked, reads its root page as its own kind of page, and
  // shares none of its pages with another tree or the free list: a tree that only its root names.
  bool TreeStandsAlone(uint32_t root) const;

  // False when the free list cannot be walked to its end: its stale pages could then pass for
  // orphans, and no orphan is to be taken as a row.
  bool orphans_trusted() const;

  // Calls `visit` for every table leaf that the table b-tree at `root` owns, with its clean cells
  // only (those past a cell count cut short too, as DecodePage reads them), one page at a time in
  // tree order.
  void ForEachOwnedLeaf(uint32_t root, const std::function<void(const PageRows&)>& visit) const;

  // Calls `visit` for every leaf page with clean cells that no tree owns rightly and the free list
  // does not hold, one page at a time. When `trusted` is true, visits none when the free list
  // cannot be walked to its end (its stale pages could then pass for live ones).
  void ForEachOrphanLeaf(const std::function<void(const PageRows&)>& visit,
                         bool trusted = true) const;

  // Calls `visit` with the clean key records of every page that the key b-tree at `root` owns,
  // interior pages included.
  void ForEachKeyPage(uint32_t root, const std::function<void(const PageRows&)>& visit) const;

  // Returns, by the root of the b-tree that owns each, the rowids of the table-leaf cells at
  // (page, cell index) that decode cleanly: the cells an integrity check named as broken. Not
  // those whose chain's last page points on and that the census took whole: that pointer is what
  // the check names, and nothing reads it.
  std::map<uint32_t, std::set<int64_t>> RowidsOfCells(
      const std::vector<std::pair<uint32_t, uint32_t>>& cells) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrel
