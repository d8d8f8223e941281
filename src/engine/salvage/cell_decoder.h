// The cells of SQLite's b-tree pages, decoded from the pages' bytes alone: varints, records, the
// payload a page keeps and the overflow chain that holds the rest. No file is read here; overflow
// pages come through a callback, so that every rule can be tried on bytes built by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/format/file_format.h"
#include "engine/format/free_list.h"

namespace tavrel {

struct RawValue {
  int type = 5;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL
  int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text in the database's encoding, or a blob
};

struct RawRow {
  int64_t rowid = 0;  // table leaves only
  std::vector<RawValue> values;
};

// A reader over one page's bytes that fails instead of reading past them.
struct Cursor {
  const uint8_t* data;
  size_t size;
  size_t at;

  // Reads the varint at `at` (one to nine bytes) into `out` and moves past it; false, with `at`
  // anywhere, when it runs past `size`.
  bool Varint(int64_t* out);
};

// Rowids a page may hold: above `lo` (when has_lo) and up to `hi` (when has_hi), as the keys of
// the interior cells above it say.
struct Bounds {
  bool has_lo = false, has_hi = false;
  int64_t lo = 0, hi = 0;
  bool Holds(int64_t rowid) const { return (!has_lo || rowid > lo) && (!has_hi || rowid <= hi); }
  // Returns the rowids held, both ends included; nothing when there are none.
  std::optional<std::pair<int64_t, int64_t>> Range() const {
    if (has_lo && lo == std::numeric_limits<int64_t>::max()) return std::nullopt;
    const int64_t first = has_lo ? lo + 1 : std::numeric_limits<int64_t>::min();
    const int64_t last = has_hi ? hi : std::numeric_limits<int64_t>::max();
    if (first > last) return std::nullopt;
    return std::make_pair(first, last);
  }
};

// How a key b-tree orders its records, as its schema says: field by field, each in its direction
// and by its collation; records equal in every field are the same key.
enum class Collation { kBinary, kNoCase, kRTrim, kUnknown };
struct KeyField {
  bool descending = false;
  Collation collation = Collation::kBinary;
};
struct KeyOrder {
  bool known = false;            // false: no two different records can be ordered
  std::vector<KeyField> fields;  // compared in turn; values past them are not the key
  int encoding = 1;              // SQLITE_UTF8, SQLITE_UTF16LE or SQLITE_UTF16BE: how text is kept
};

// Returns how record `a` orders against record `b` under `order` (below, equal or above 0), or
// nothing when it cannot be told: an unknown order or collation deciding it, a record shorter
// than the key, or NOCASE and RTRIM on text that is not UTF-8.
std::optional<int> CompareKeys(const KeyOrder& order, const std::vector<RawValue>& a,
                               const std::vector<RawValue>& b);

// The key records a key b-tree page may hold: strictly between the divider records of its parents.
// A null side has no bound (the tree's first or last page); an unknown one could not be read.
struct KeyBounds {
  std::shared_ptr<const std::vector<RawValue>> lo, hi;
  bool lo_known = true, hi_known = true;
};

// What the cells past a key leaf's count are judged by: the tree's order (null: unknown) and the
// page's bounds.
struct KeyRule {
  const KeyOrder* order = nullptr;
  KeyBounds bounds;
};

// Returns where the b-tree page header of page `n` (1-based) starts: after the file header on
// page 1.
inline size_t HeaderOffset(uint32_t n) { return n == 1 ? format::kHeaderSize : 0; }

// The file a page comes from, as far as its cells need it.
struct PageGeometry {
  uint32_t page_size = 0;   // bytes a page read through PageRead fills
  uint32_t usable = 0;      // bytes of a page in use: the page less its reserved bytes
  uint32_t page_count = 0;  // pages in the file
};

// Returns how much of a payload of `total` bytes a page with `usable` bytes keeps for itself (the
// file format's X, M and K), for a table leaf or for an index page.
int64_t LocalPayload(int64_t total, uint32_t usable, bool table_leaf);

// Gathers a payload of `total` bytes whose first `local` stand at `local_bytes` and the rest on
// the overflow chain from page `overflow`, into `out`; the chain's pages go to `chain`. False
// when the chain runs past the file, cannot be read, ends early, names a page twice before it has
// all the bytes, or when the whole file could not hold `total` bytes. A last page that points on
// (SQLite never follows that pointer once it has all the bytes) still ends the chain, `open_end`
// (when given) saying so, when it points back into the chain, or when the value leaves room on it
// and that room is zeros, as SQLite leaves a page it allocates: a page put there whole (noise,
// another page, a stale page of an old chain) points on too, and holds no blank room. A value
// that fills the last page ends the chain where that page points at a b-tree page of the file
// and the payload is one record whose header's types add up to its size.
bool ReadPayload(const PageGeometry& geometry, const format::PageRead& read,
                 const uint8_t* local_bytes, size_t local, int64_t total, uint32_t overflow,
                 std::string* out, std::vector<uint32_t>* chain, bool* open_end = nullptr);

// Decodes the record `payload` into `values`; false when its header and body do not agree (a
// header size beyond the payload, a reserved type, a body that does not end with the payload).
bool DecodeRecord(const std::string& payload, std::vector<RawValue>* values);

// The cells of one page, each decoded on its own.
struct DecodedPage {
  std::vector<RawRow> rows;
  std::vector<uint32_t> cell_index;           // of each row
  std::vector<std::vector<uint32_t>> chains;  // overflow pages of each row
  std::vector<uint8_t> open_ends;             // of each row: its chain's last page points on
  int64_t bad = 0;                            // cells that did not decode cleanly
  int64_t hidden = 0;  // rows past the header's cell count, read from the pointers that follow
};

// Decodes the cells of `page` (geometry.page_size bytes, its b-tree header at `h`): a table leaf,
// an index leaf or an index interior page (each interior cell after its child pointer), reading
// overflow pages through `read`. A table cell must have its rowid inside `bounds` and above the
// clean cell before it. A page on which more than half of the cells fail is noise: all of them
// count as bad. On a leaf that LeafHidesCells, the pointers past the count are read too, up to the
// first that leads outside the cell area, into a free block or a cell already read, or to a cell
// that does not decode cleanly in order: in rowid order on a table leaf, on a key leaf above the
// cell before it (or the lower bound of `keys`) and below the upper one, as `keys.order` tells
// (none when it cannot tell); those rows come last, counted as hidden. Returns nothing when the
// page is of another type or its cell pointers do not fit.
std::optional<DecodedPage> DecodePage(const std::vector<uint8_t>& page, size_t h,
                                      const Bounds& bounds, const PageGeometry& geometry,
                                      const format::PageRead& read, const KeyRule& keys = {});

// One cell of an interior page, as a walk down the tree reads it.
struct InteriorCell {
  bool readable = false;  // its pointer lands in the cell area and its child pointer fits
  uint32_t child = 0;
  bool has_key = false;  // table interior pages: the key decoded
  int64_t key = 0;
};

// The children of an interior page, left to right.
struct InteriorPage {
  std::vector<InteriorCell> cells;
  uint32_t right_child = 0;
};

// Decodes the cells of the interior page `page` (its b-tree header at `h`, `usable` bytes in use),
// the keys too when `table`. Returns nothing when its cell pointers do not fit on the page.
std::optional<InteriorPage> DecodeInteriorPage(const uint8_t* page, size_t h, uint32_t usable,
                                               bool table);

// The cells of a table interior page at `h` whose cell count says none, read from the pointers
// after the header while each leads into the cell area, outside every free block, to a child
// pointer and a key above the one before: a count lowered to nothing, which leaves the right
// child alone to the walk. SQLite leaves no such page with cells in its cell area (its first
// page, emptied so, has none). Empty for any other page.
std::vector<InteriorCell> HiddenInteriorCells(const uint8_t* page, size_t h, uint32_t usable);

// Whether the leaf `page` (table or index, its b-tree header at `h`) holds more in its cell area
// than its cells, free blocks and fragments account for: SQLite keeps the three adding up to the
// area, so a cell count or cell pointer that is too small hides cells that are there. False for
// other pages.
bool LeafHidesCells(const std::vector<uint8_t>& page, size_t h, uint32_t usable);

// Whether a cell of the leaf `page` (page_size bytes, its b-tree header at `h`) runs into the
// bytes past `usable` that the header reserves: SQLite never puts a cell there. False for pages
// that are no leaf or whose cell pointers do not fit.
bool LeafUsesReservedBytes(const uint8_t* page, size_t h, uint32_t usable, uint32_t page_size);

}  // namespace tavrel
