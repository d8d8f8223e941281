#include "engine/format/free_list.h"

#include "engine/format/file_format.h"

namespace tavrel::format {

FreeList WalkFreeList(const uint8_t* header, uint32_t pages, uint32_t usable,
                      const PageRead& read) {
  FreeList list;
  list.trunk.assign(uint64_t{pages} + 1, false);
  list.leaf.assign(uint64_t{pages} + 1, false);
  const uint32_t page_size = PageSize(header);
  if (!IsValidPageSize(page_size) || usable < kMinUsableSize || usable > page_size) return list;
  const uint64_t expected = ReadBigEndian32(header + kFreelistCountOffset);
  const uint32_t most_leaves = usable / 4 - 2;
  // Page 1 holds the schema: it is never free, and a list that names it is broken.
  const auto listable = [&](uint32_t n) { return n >= 2 && n <= pages && !list.Holds(n); };
  std::vector<uint8_t> trunk_page(page_size);
  uint64_t seen = 0;
  for (uint32_t trunk = ReadBigEndian32(header + kFreelistTrunkOffset); trunk != 0;
       trunk = ReadBigEndian32(trunk_page.data() + kTrunkNextOffset)) {
    // Every trunk is visited once at most, so the walk ends on a loop too.
    if (!listable(trunk) || seen >= expected) return list;
    list.trunk[trunk] = true;
    ++seen;
    if (!read(trunk, trunk_page.data())) return list;
    const uint32_t count = ReadBigEndian32(trunk_page.data() + kTrunkLeafCountOffset);
    if (count > most_leaves || seen + count > expected) return list;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t leaf = ReadBigEndian32(trunk_page.data() + kTrunkLeavesOffset + 4 * i);
      if (!listable(leaf)) return list;
      list.leaf[leaf] = true;
    }
    seen += count;
  }
  list.whole = seen == expected;
  return list;
}

}  // namespace tavrel::format
