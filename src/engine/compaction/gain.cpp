#include "engine/compaction/gain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/check/split_check.h"
#include "engine/format/file_format.h"
#include "engine/format/free_list.h"
#include "engine/sqlite/page_cipher.h"
#include "files/file_helpers.h"
#include "files/held_file.h"
#include "platform/unique_fd.h"

namespace tavrel {
namespace {

using format::ReadBigEndian16;
using format::ReadBigEndian32;

// Pages read at once: large enough that the pass goes at the speed of the page cache.
constexpr uint32_t kChunkPages = 256;
// Interior pages that a tree being packed may make in a row between two of its leaves.
constexpr uint32_t kInteriorRun = 8;
// Marks a free block's offset among a leaf's cell offsets.
constexpr uint32_t kFreeMark = 0x80000000u;
// Cell sizes kept to model the packing of a kind of leaf: enough for a steady mean.
constexpr size_t kSampleSize = 1 << 16;
// Pages packed in the model.
constexpr int kModelPages = 4096;
// Below this many pages one thread reads the file sooner than several could start.
constexpr uint64_t kPagesForThreads = 4096;
// Enough threads to go at the speed of the page cache: more would only take memory.
constexpr int kMostThreads = 8;
// The low bits of a drawn cell that hold its size (at most a page of 64 KiB and its pointer).
constexpr uint64_t kSizeBits = 17;
constexpr uint64_t kSizeMask = (uint64_t{1} << kSizeBits) - 1;

// Spreads a cell's place (page and cell) over 64 bits (splitmix64's finaliser).
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

enum class Kind : uint8_t { kOther, kLeaf, kInterior };

// The leaves of one kind (table or index) over the whole file: what a packing anew would leave.
struct Leaves {
  int64_t pages = 0;
  int64_t unused = 0;
  int64_t cells = 0;
  uint32_t capacity = 0;  // what a leaf's cells and their pointers may take
  // The sample of the cells' sizes (with their pointers): the kSampleSize cells whose places
  // hash lowest, a hash's high bits above its size, kept as a heap with the highest on top. The
  // same cells whichever thread read which pages, so that a file measures the same each time.
  std::vector<uint64_t> drawn;
  std::vector<uint32_t> sizes;  // the sample's sizes in hash order, once Settle() has run
  uint64_t draw = 0x9E3779B97F4A7C15ull;

  uint64_t Next() {
    draw ^= draw << 13, draw ^= draw >> 7, draw ^= draw << 17;
    return draw;
  }

  void Offer(uint64_t value) {
    if (drawn.size() < kSampleSize) {
      drawn.push_back(value);
      std::push_heap(drawn.begin(), drawn.end());
    } else if (value < drawn.front()) {
      std::pop_heap(drawn.begin(), drawn.end());
      drawn.back() = value;
      std::push_heap(drawn.begin(), drawn.end());
    }
  }

  // Cell `cell` of page `page`, `size` bytes with its pointer.
  void Add(uint32_t page, uint32_t cell, uint32_t size) {
    Offer((Mix((uint64_t{page} << 16) | cell) & ~kSizeMask) | std::min<uint64_t>(size, kSizeMask));
  }

  // Takes in what `other` counted over other pages of the same file; its sample is cut to the
  // lowest hashes again by Settle().
  void Merge(const Leaves& other) {
    pages += other.pages;
    unused += other.unused;
    cells += other.cells;
    capacity = std::max(capacity, other.capacity);
    drawn.insert(drawn.end(), other.drawn.begin(), other.drawn.end());
  }

  // Keeps the sample's lowest hashes, in an order that hangs only on its cells.
  void Settle() {
    if (drawn.size() > kSampleSize) {
      std::nth_element(drawn.begin(), drawn.begin() + kSampleSize, drawn.end());
      drawn.resize(kSampleSize);
    }
    std::sort(drawn.begin(), drawn.end());
    sizes.clear();
    for (uint64_t value : drawn) sizes.push_back(static_cast<uint32_t>(value & kSizeMask));
  }

  // The room a leaf packed anew keeps on average: a page is closed when the next cell does not
  // fit, so what it keeps depends on how large the cells are against the page. Modelled by
  // packing the sampled sizes, drawn in a shuffled order.
  double LeftPerPage() {
    if (sizes.empty() || capacity == 0) return 0;
    uint64_t left = 0;
    int closed = 0;
    uint32_t room = capacity;
    // Packing sixteen times the file's own cells is steady enough, and keeps a small file's
    // measure from costing more than its whole job.
    const uint64_t draws = std::min<uint64_t>(
        uint64_t{kModelPages} * 64,
        std::max<uint64_t>(static_cast<uint64_t>(cells) * 16, uint64_t{1} << 12));
    for (uint64_t i = 0; closed < kModelPages && i < draws; ++i) {
      const uint32_t size = std::min(sizes[Next() % sizes.size()], capacity);
      if (size > room) {
        left += room;
        ++closed;
        room = capacity;
      }
      room -= size;
    }
    return closed > 0 ? static_cast<double>(left) / closed : 0;
  }

  // The room beyond what packing anew keeps: what a compaction gives back.
  int64_t Slack() {
    if (cells == 0) return 0;
    Settle();
    const double kept = LeftPerPage() * static_cast<double>(pages);
    return std::max<int64_t>(0, unused - static_cast<int64_t>(kept));
  }
};

// Whether `page` (page `n`, `usable` bytes in use) holds a b-tree page header whose cell pointer
// array, cell area and free blocks lie within the page; returns its kind (kOther when not), adds
// a leaf to `leaves_of` (index leaves first, then table leaves), and puts an interior page's
// children in tree order into `children`.
Kind ReadTreePage(const uint8_t* page, uint32_t n, uint32_t usable, std::vector<uint32_t>& children,
                  Leaves* leaves_of[2]) {
  children.clear();
  const size_t at = n == 1 ? format::kHeaderSize : 0;
  const uint8_t type = page[at];
  const bool leaf = type == format::kTableLeafPage || type == format::kIndexLeafPage;
  const bool interior = type == format::kTableInteriorPage || type == format::kIndexInteriorPage;
  if (!leaf && !interior) return Kind::kOther;
  const size_t header = at + (leaf ? format::kLeafHeaderSize : format::kInteriorHeaderSize);
  const uint32_t cells = ReadBigEndian16(page + at + format::kCellCountOffset);
  uint32_t content = ReadBigEndian16(page + at + format::kCellContentOffset);
  if (content == 0) content = 65536;
  const size_t pointers_end = header + 2 * static_cast<size_t>(cells);
  if (pointers_end > content || content > usable) return Kind::kOther;
  int64_t free_blocks = 0;
  // Each block lies after the one before: the chain ends within the page.
  uint32_t previous = 0;
  for (uint32_t block = ReadBigEndian16(page + at + format::kFirstFreeblockOffset); block != 0;
       block = ReadBigEndian16(page + block + format::kFreeblockNextOffset)) {
    if (block <= previous || block < content || block + 4 > usable) return Kind::kOther;
    const uint32_t size = ReadBigEndian16(page + block + format::kFreeblockSizeOffset);
    if (size < 4 || block + size > usable) return Kind::kOther;
    free_blocks += size;
    previous = block;
  }
  const int64_t fragments = page[at + format::kFragmentedBytesOffset];
  if (static_cast<int64_t>(usable - content) - free_blocks - fragments < 0) return Kind::kOther;
  if (interior) {
    for (uint32_t i = 0; i < cells; ++i) {
      const uint32_t cell = ReadBigEndian16(page + header + 2 * i);
      if (cell < content || cell + 4 > usable) return Kind::kOther;
      children.push_back(ReadBigEndian32(page + cell));
    }
    children.push_back(ReadBigEndian32(page + at + format::kRightChildOffset));
    return Kind::kInterior;
  }
  // A cell's size: from its start to the next cell's or free block's, or to the page's end.
  std::vector<uint32_t>& starts = children;  // borrowed, and left empty
  for (uint32_t i = 0; i < cells; ++i) {
    const uint32_t cell = ReadBigEndian16(page + header + 2 * i);
    if (cell < content || cell >= usable) return Kind::kOther;
    starts.push_back(cell);
  }
  for (uint32_t block = ReadBigEndian16(page + at + format::kFirstFreeblockOffset); block != 0;
       block = ReadBigEndian16(page + block + format::kFreeblockNextOffset)) {
    starts.push_back(block | kFreeMark);
  }
  std::sort(starts.begin(), starts.end(),
            [](uint32_t a, uint32_t b) { return (a & ~kFreeMark) < (b & ~kFreeMark); });
  Leaves& leaves = *leaves_of[type == format::kTableLeafPage ? 1 : 0];
  ++leaves.pages;
  leaves.unused += static_cast<int64_t>(content - pointers_end) + free_blocks + fragments;
  leaves.cells += cells;
  if (leaves.capacity == 0 && n != 1) {
    leaves.capacity = usable - static_cast<uint32_t>(format::kLeafHeaderSize);
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    if (starts[i] & kFreeMark) continue;
    const uint32_t end = i + 1 < starts.size() ? starts[i + 1] & ~kFreeMark : usable;
    leaves.Add(n, static_cast<uint32_t>(i), end - starts[i] + 2);
  }
  children.clear();
  return Kind::kLeaf;
}

}  // namespace

std::optional<CompactionGain> MeasureGain(const std::string& path, const DatabaseKey& key) {
  // The file alone is not the database while newer pages wait beside it.
  if (HasWalContent(path)) return std::nullopt;
  struct stat journal {};
  if (::stat((path + "-journal").c_str(), &journal) == 0 && journal.st_size > 0) {
    return std::nullopt;
  }
  if (!key.password.empty() && !key.encrypted()) return std::nullopt;
  try {
    UniqueFd fd(OpenHeld(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    const PageCipher* cipher = key.encrypted() ? &key.cipher() : nullptr;
    uint8_t header[format::kHeaderSize];
    uint32_t page_size = 0;
    if (cipher) {
      page_size = key.page_size;
      if (!format::IsValidPageSize(page_size)) return std::nullopt;
      std::vector<uint8_t> first(page_size);
      if (::pread(fd.get(), first.data(), page_size, 0) != static_cast<ssize_t>(page_size) ||
          !cipher->Decrypt(1, first.data(), page_size)) {
        return std::nullopt;
      }
      std::memcpy(header, first.data(), sizeof header);
    } else if (::pread(fd.get(), header, sizeof header, 0) != sizeof header ||
               !format::IsPlainHeader(header)) {
      return std::nullopt;
    }
    if (!format::IsValidGeometry(header)) return std::nullopt;
    if (page_size == 0) page_size = format::PageSize(header);
    if (format::PageSize(header) != page_size) return std::nullopt;
    const uint32_t usable = page_size - header[format::kReservedBytesOffset];
    // The header's page count, where it is current; the file's size otherwise.
    const uint64_t whole = static_cast<uint64_t>(st.st_size) / page_size;
    const bool count_valid = ReadBigEndian32(header + format::kVersionValidForOffset) ==
                             ReadBigEndian32(header + format::kChangeCounterOffset);
    const uint64_t pages = count_valid ? ReadBigEndian32(header + format::kPageCountOffset) : whole;
    if (pages == 0 || pages > whole || pages >= UINT32_MAX) return std::nullopt;

    auto read = [&](uint32_t n, uint8_t* into) {
      const off_t offset = static_cast<off_t>(n - 1) * page_size;
      if (::pread(fd.get(), into, page_size, offset) != static_cast<ssize_t>(page_size)) {
        return false;
      }
      return !cipher || cipher->Decrypt(n, into, page_size);
    };
    const format::FreeList free_list =
        format::WalkFreeList(header, static_cast<uint32_t>(pages), usable, read);
    if (!free_list.whole) return std::nullopt;

    CompactionGain gain;
    gain.file_bytes = st.st_size;
    gain.page_size = page_size;
    gain.free_bytes =
        static_cast<int64_t>(ReadBigEndian32(header + format::kFreelistCountOffset)) * page_size +
        (st.st_size - static_cast<int64_t>(pages * page_size));
    // An auto-vacuum file's pointer-map pages sit at fixed places and are no b-tree's.
    const bool auto_vacuum = ReadBigEndian32(header + format::kLargestRootPageOffset) != 0;
    const uint64_t map_span = usable / 5 + 1;
    auto is_map = [&](uint64_t n) { return auto_vacuum && n >= 2 && (n - 2) % map_span == 0; };
    const uint32_t lock_page = format::LockPage(page_size);

    std::vector<Kind> kinds(pages + 1, Kind::kOther);
    // What one thread finds on the chunks it takes.
    struct Share {
      // Neighbours in a tree that are not neighbours in the file: (earlier, later) child.
      std::vector<std::pair<uint32_t, uint32_t>> jumps;
      Leaves index_leaves, table_leaves;
    };
    const uint64_t chunks = (pages + kChunkPages - 1) / kChunkPages;
    // Pages decrypt one at a time however many threads ask.
    const int threads =
        cipher || pages < kPagesForThreads
            ? 1
            : static_cast<int>(std::min<uint64_t>(
                  chunks, static_cast<uint64_t>(std::min(check::UsableCores(), kMostThreads))));
    std::vector<Share> shares(threads);
    std::atomic<uint64_t> next_chunk{0};
    std::atomic<bool> failed{false};
    // Each thread writes only the kinds of the pages of its own chunks.
    auto census_of = [&](Share& share) {
      // No larger than the file: a buffer's pages, faulted in, cost a small file more than its
      // read.
      std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(kChunkPages, pages)) *
                                 page_size);
      std::vector<uint32_t> children;
      Leaves* leaves_of[2] = {&share.index_leaves, &share.table_leaves};
      for (uint64_t c = next_chunk++; c < chunks && !failed.load(); c = next_chunk++) {
        const uint64_t first = 1 + c * kChunkPages;
        const uint64_t count = std::min<uint64_t>(kChunkPages, pages - first + 1);
        const size_t bytes = static_cast<size_t>(count) * page_size;
        const off_t offset = static_cast<off_t>(first - 1) * page_size;
        if (::pread(fd.get(), chunk.data(), bytes, offset) != static_cast<ssize_t>(bytes)) {
          failed.store(true);
          return;
        }
        for (uint64_t i = 0; i < count; ++i) {
          const uint32_t n = static_cast<uint32_t>(first + i);
          if (n == lock_page || is_map(n) || free_list.Holds(n)) continue;
          uint8_t* page = chunk.data() + i * page_size;
          if (cipher && !cipher->Decrypt(n, page, page_size)) {
            failed.store(true);
            return;
          }
          kinds[n] = ReadTreePage(page, n, usable, children, leaves_of);
          for (size_t k = 1; k < children.size(); ++k) {
            if (children[k] != children[k - 1] + 1) {
              share.jumps.emplace_back(children[k - 1], children[k]);
            }
          }
        }
      }
    };
    // Nothing may leave a thread: memory that runs out leaves the gain untold.
    auto census = [&](Share& share) {
      try {
        census_of(share);
      } catch (...) {
        failed.store(true);
      }
    };
    {
      std::vector<std::thread> helpers;
      helpers.reserve(threads - 1);
      try {
        for (int t = 1; t < threads; ++t) helpers.emplace_back(census, std::ref(shares[t]));
      } catch (...) {
        // A thread that cannot start leaves its chunks to the others.
      }
      census(shares[0]);
      for (auto& helper : helpers) helper.join();
    }
    if (failed.load()) return std::nullopt;
    Leaves& index_leaves = shares[0].index_leaves;
    Leaves& table_leaves = shares[0].table_leaves;
    for (size_t t = 1; t < shares.size(); ++t) {
      index_leaves.Merge(shares[t].index_leaves);
      table_leaves.Merge(shares[t].table_leaves);
    }
    gain.slack_bytes = index_leaves.Slack() + table_leaves.Slack();
    // Only leaves count, and not across the interior pages that a tree packed anew makes among
    // its leaves as they are written.
    auto only_interior_between = [&](uint32_t from, uint32_t to) {
      if (to <= from || to - from > kInteriorRun) return false;
      for (uint32_t n = from + 1; n < to; ++n) {
        if (kinds[n] != Kind::kInterior) return false;
      }
      return true;
    };
    for (const auto& share : shares) {
      for (const auto& [from, to] : share.jumps) {
        if (from > pages || to > pages) continue;
        if (kinds[from] != Kind::kLeaf || kinds[to] != Kind::kLeaf) continue;
        if (!only_interior_between(from, to)) ++gain.pages_out_of_order;
      }
    }
    return gain;
  } catch (const RuntimeError&) {
    return std::nullopt;
  }
}

}  // namespace tavrel
