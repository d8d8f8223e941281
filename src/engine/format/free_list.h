// The free list of a database file: trunk pages that name leaf pages, all unused by any tree.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tavrel::format {

// The pages a free list names, by page number (1-based).
struct FreeList {
  // Whether the whole list was followed: every trunk and leaf within 2..pages, none named twice,
  // each trunk's count within what its page holds, and as many pages as the header counts. When
  // not, the marks hold what was followed up to the first page that broke these rules.
  bool whole = false;
  std::vector<bool> trunk;  // index 0 unused
  std::vector<bool> leaf;   // index 0 unused

  bool IsTrunk(uint64_t page) const { return page < trunk.size() && trunk[page]; }
  bool IsLeaf(uint64_t page) const { return page < leaf.size() && leaf[page]; }
  bool Holds(uint64_t page) const { return IsTrunk(page) || IsLeaf(page); }
};

// Reads page `page` (1-based) into `into` (one page); false when it cannot be read.
using PageRead = std::function<bool(uint32_t page, uint8_t* into)>;

// Follows the free list that `header` (the database header) starts, in a file of `pages` pages of
// the header's size with `usable` bytes each in use, reading its trunks through `read`. Raises
// nothing; a trunk that cannot be read ends the walk as broken.
FreeList WalkFreeList(const uint8_t* header, uint32_t pages, uint32_t usable, const PageRead& read);

}  // namespace tavrel::format
