// Rows read straight from the pages of a damaged database file: for table pages that the file's
// b-trees no longer reach because a page above them is damaged.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

struct OrphanLeaf {
  uint32_t page = 0;
  bool table = true;  // a table leaf (rowid and record), or an index leaf (a key record)
  std::vector<RawRow> rows;
};

struct Orphans {
  std::vector<OrphanLeaf> leaves;
  std::vector<uint32_t> damaged_roots;  // the roots whose b-tree met a page it could not follow
};

// Returns every leaf page of the file at `path` that no b-tree from `roots` reaches and the free
// list does not hold, with its rows; a page that does not decode cleanly is left out whole.
// Returns no leaves when the free list cannot be walked to its end, since its stale pages could
// then pass for live ones, nor when a WAL beside the file holds newer pages than the file itself.
// Raises a RuntimeError when the file cannot be read.
Orphans FindOrphanLeaves(const std::string& path, const std::vector<uint32_t>& roots);

// Returns, by the root of the b-tree that holds each, the rowids of the table-leaf cells at
// (page, cell index): the cells an integrity check named as broken. Raises a RuntimeError when the
// file cannot be read.
std::map<uint32_t, std::set<int64_t>> RowidsOfCells(
    const std::string& path, const std::vector<uint32_t>& roots,
    const std::vector<std::pair<uint32_t, uint32_t>>& cells);

// Returns the key records of every page of the key b-tree at `root` (a table keyed by its primary
// key) that decodes cleanly, interior pages included, for a tree that SQL cannot scan past its
// damage. Raises a RuntimeError when the file cannot be read.
std::vector<RawRow> KeyRecordsOfTree(const std::string& path, uint32_t root);

// Returns the text encoding of the database's header: SQLITE_UTF8, SQLITE_UTF16LE or
// SQLITE_UTF16BE.
int HeaderTextEncoding(const std::string& path);

}  // namespace tavrel
