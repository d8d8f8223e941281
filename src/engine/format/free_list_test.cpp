// The free-list walk on small lists built as page bytes, and on a real database's list.
#include "engine/format/free_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "engine/format/file_format.h"
#include "tests/test_support.h"

namespace tavrel::format {
namespace {

using Bytes = std::vector<uint8_t>;

// A free list as page bytes: the header's first trunk and count, and each trunk's next trunk and
// leaves, on pages of `page_size` bytes of which `reserved` are kept at the end.
struct ListBytes {
  uint32_t first_trunk = 0;
  uint32_t count = 0;  // what the header says the list holds, trunks included
  struct Trunk {
    uint32_t page, next;
    std::vector<uint32_t> leaves;
    uint32_t leaf_count = UINT32_MAX;  // written instead of leaves.size() unless UINT32_MAX
  };
  std::vector<Trunk> trunks;
  uint32_t page_size = 512;
  uint8_t reserved = 0;
};

Bytes HeaderOf(const ListBytes& list) {
  Bytes header(kHeaderSize, 0);
  std::copy_n(kHeaderMagic, sizeof kHeaderMagic, header.begin());
  header[kPageSizeOffset] = static_cast<uint8_t>(list.page_size >> 8);
  header[kPageSizeOffset + 1] = static_cast<uint8_t>(list.page_size);
  header[kReservedBytesOffset] = list.reserved;
  WriteBigEndian32(header.data() + kFreelistTrunkOffset, list.first_trunk);
  WriteBigEndian32(header.data() + kFreelistCountOffset, list.count);
  return header;
}

std::map<uint32_t, Bytes> TrunkPagesOf(const ListBytes& list) {
  std::map<uint32_t, Bytes> pages;
  for (const auto& t : list.trunks) {
    Bytes page(list.page_size, 0);
    WriteBigEndian32(page.data() + kTrunkNextOffset, t.next);
    const uint32_t count =
        t.leaf_count == UINT32_MAX ? static_cast<uint32_t>(t.leaves.size()) : t.leaf_count;
    WriteBigEndian32(page.data() + kTrunkLeafCountOffset, count);
    for (size_t i = 0; i < t.leaves.size(); ++i) {
      WriteBigEndian32(page.data() + kTrunkLeavesOffset + 4 * i, t.leaves[i]);
    }
    pages[t.page] = page;
  }
  return pages;
}

std::vector<uint32_t> Marked(const std::vector<bool>& marks) {
  std::vector<uint32_t> out;
  for (uint32_t n = 0; n < marks.size(); ++n) {
    if (marks[n]) out.push_back(n);
  }
  return out;
}

std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> out;
  for (uint32_t n = first; n <= last; ++n) out.push_back(n);
  return out;
}

TEST(WalkFreeListTest, FollowsAWholeListAndStopsAtTheFirstPageThatBreaksIt) {
  struct Case {
    const char* name;
    ListBytes list;
    uint32_t pages;  // in the file
    bool whole;
    std::vector<uint32_t> trunks, leaves;  // marked
  } cases[] = {
      // No list at all: nothing to follow, and nothing missing.
      {"empty", {0, 0, {}}, 10, true, {}, {}},
      // Trunk 2 naming leaves 3 and 4; the header counts 3 pages.
      {"one trunk", {2, 3, {{2, 0, {3, 4}}}}, 10, true, {2}, {3, 4}},
      // Trunk 2, then trunk 6 naming leaf 5.
      {"two trunks", {2, 4, {{2, 6, {3}}, {6, 0, {5}}}}, 10, true, {2, 6}, {3, 5}},
      // A trunk holding no leaves.
      {"a trunk alone", {7, 1, {{7, 0, {}}}}, 10, true, {7}, {}},
      // The last page of the file as a leaf.
      {"a leaf on the last page", {2, 2, {{2, 0, {10}}}}, 10, true, {2}, {10}},
      // Page 1 holds the schema; a trunk that names it is damaged from there on.
      {"a trunk naming page 1", {2, 4, {{2, 0, {3, 1, 4}}}}, 10, false, {2}, {3}},
      // The header's first trunk is page 1.
      {"page 1 as a trunk", {1, 1, {}}, 10, false, {}, {}},
      // Leaf 3 twice in one trunk.
      {"a leaf listed twice", {2, 4, {{2, 0, {3, 4, 3}}}}, 10, false, {2}, {3, 4}},
      // Leaf 3 in the first trunk and again in the second.
      {"a leaf in two trunks", {2, 5, {{2, 6, {3, 4}}, {6, 0, {3}}}}, 10, false, {2, 6}, {3, 4}},
      // A trunk that names itself as a leaf.
      {"a trunk listed as its own leaf", {2, 2, {{2, 0, {2}}}}, 10, false, {2}, {}},
      // Trunk 2 leads to 3, which leads back to 2; the count would allow many more.
      {"a loop of trunks", {2, 50, {{2, 3, {4}}, {3, 2, {5}}}}, 10, false, {2, 3}, {4, 5}},
      // A trunk that leads to itself.
      {"a trunk that leads to itself", {2, 50, {{2, 2, {4}}}}, 10, false, {2}, {4}},
      // Three pages, the header counts four.
      {"a count too high", {2, 4, {{2, 0, {3, 4}}}}, 10, false, {2}, {3, 4}},
      // Three pages, the header counts two: the trunk's leaves would pass it.
      {"a count too low", {2, 2, {{2, 0, {3, 4}}}}, 10, false, {2}, {}},
      // Two trunks, the header counts one: the second trunk is one too many.
      {"a count too low for the trunks", {2, 1, {{2, 6, {}}, {6, 0, {}}}}, 10, false, {2}, {}},
      // The header's first trunk is page 11 of a file of 10.
      {"a trunk past the file's end", {11, 1, {}}, 10, false, {}, {}},
      // A second trunk past the end, after a whole first one.
      {"a later trunk past the file's end", {2, 3, {{2, 12, {3}}}}, 10, false, {2}, {3}},
      // A leaf past the end.
      {"a leaf past the file's end", {2, 3, {{2, 0, {3, 11}}}}, 10, false, {2}, {3}},
      // A trunk the file holds but whose page cannot be read.
      {"a trunk that cannot be read", {2, 3, {{2, 9, {3}}}}, 10, false, {2, 9}, {3}},
      // Pages of 512 hold (512 - 8) / 4 = 126 leaves on a trunk: a full one is whole.
      {"a trunk with as many leaves as it holds",
       {2, 127, {{2, 0, Range(3, 128)}}},
       130,
       true,
       {2},
       Range(3, 128)},
      // One more than it holds: the count is damage, and none of the leaves is marked.
      {"a trunk leaf-count beyond what the page holds",
       {2, 128, {{2, 0, Range(3, 128), 127}}},
       130,
       false,
       {2},
       {}},
      // With 32 bytes reserved only 480 are in use: (480 - 8) / 4 = 118 leaves.
      {"reserved bytes: as many leaves as the usable part holds",
       {2, 119, {{2, 0, Range(3, 120)}}, 512, 32},
       130,
       true,
       {2},
       Range(3, 120)},
      {"reserved bytes: one leaf more than the usable part holds",
       {2, 120, {{2, 0, Range(3, 121)}}, 512, 32},
       130,
       false,
       {2},
       {}},
      // A page size of 1000 is none: the list is not read at all.
      {"an impossible page size", {2, 3, {{2, 0, {3, 4}}}, 1000}, 10, false, {}, {}},
      // 512 bytes less 33 reserved leaves 479 in use, fewer than SQLite reads.
      {"too few usable bytes", {2, 3, {{2, 0, {3, 4}}}, 512, 33}, 10, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes header = HeaderOf(c.list);
    const auto pages = TrunkPagesOf(c.list);
    const uint32_t usable = c.list.page_size - c.list.reserved;
    const FreeList list =
        WalkFreeList(header.data(), c.pages, usable, [&](uint32_t n, uint8_t* into) {
          const auto it = pages.find(n);
          if (it == pages.end() || n == 9) return false;  // page 9 stands for an unreadable page
          std::copy(it->second.begin(), it->second.end(), into);
          return true;
        });
    EXPECT_EQ(list.whole, c.whole);
    EXPECT_EQ(Marked(list.trunk), c.trunks);
    EXPECT_EQ(Marked(list.leaf), c.leaves);
    for (uint32_t n : c.trunks) EXPECT_TRUE(list.Holds(n) && list.IsTrunk(n)) << n;
    for (uint32_t n : c.leaves) EXPECT_TRUE(list.Holds(n) && list.IsLeaf(n)) << n;
    EXPECT_FALSE(list.Holds(c.pages + 1));
  }
}

TEST(WalkFreeListTest, ReadsARealDatabasesList) {
  testing::ScopedTempDir dir;
  const std::string db = dir / "bulky.db";
  // Small pages and most rows gone: a list of many trunks.
  testing::MakeDatabase(db, std::string("PRAGMA page_size=512;") + testing::kBulkySql +
                                "DELETE FROM t WHERE id > 400;");
  const std::string file = testing::ReadFile(db);
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  const uint32_t page_size = PageSize(bytes);
  const auto pages = static_cast<uint32_t>(file.size() / page_size);
  const FreeList list = WalkFreeList(
      bytes, pages, page_size - bytes[kReservedBytesOffset], [&](uint32_t n, uint8_t* into) {
        std::copy_n(bytes + uint64_t{n - 1} * page_size, page_size, into);
        return true;
      });
  EXPECT_TRUE(list.whole);
  std::vector<uint32_t> leaves = testing::FreeListLeafPages(file);
  std::sort(leaves.begin(), leaves.end());
  ASSERT_GT(leaves.size(), 1000u);
  EXPECT_GT(Marked(list.trunk).size(), 5u);
  EXPECT_EQ(Marked(list.leaf), leaves);
  EXPECT_EQ(Marked(list.trunk).size() + leaves.size(),
            ReadBigEndian32(bytes + kFreelistCountOffset));
}

}  // namespace
}  // namespace tavrel::format
