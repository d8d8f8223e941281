// Rows read straight from the pages of a damaged database file: for table pages that the file's
// b-trees no longer reach because a page above them is damaged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// A damaged database file read page by page beside SQLite, its b-trees walked once: for rows that
// SQL cannot reach or cannot be trusted to read.
class PageReader {
 public:
  // Walks every b-tree from `roots` (page 1 among them) and the free list. Raises a RuntimeError
  // when the file cannot be read.
  PageReader(const std::string& path, const std::vector<uint32_t>& roots);
  ~PageReader();
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  // The roots whose b-tree met a page it could not follow.
  const std::vector<uint32_t>& damaged_roots() const;
  // SQLITE_UTF8, SQLITE_UTF16LE or SQLITE_UTF16BE, from the header.
  int text_encoding() const;

  // Calls `visit` for every leaf page that no b-tree reaches and the free list does not hold and
  // that decodes cleanly, one page at a time. Visits none when the free list cannot be walked to
  // its end (its stale pages could then pass for live ones) or a WAL beside the file holds newer
  // pages than the file itself.
  void ForEachOrphanLeaf(const std::function<void(const OrphanLeaf&)>& visit) const;

  // Calls `visit` with the key records of every page of the key b-tree at `root` (a table keyed
  // by its primary key) that decodes cleanly, interior pages included. Visits none while a WAL is
  // pending.
  void ForEachKeyPage(uint32_t root, const std::function<void(const OrphanLeaf&)>& visit) const;

  // Returns, by the root of the b-tree that holds each, the rowids of the table-leaf cells at
  // (page, cell index): the cells an integrity check named as broken.
  std::map<uint32_t, std::set<int64_t>> RowidsOfCells(
      const std::vector<std::pair<uint32_t, uint32_t>>& cells) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrel
