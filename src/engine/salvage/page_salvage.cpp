#include "engine/salvage/page_salvage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "engine/format/file_format.h"
#include "engine/format/free_list.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace tavrel {
namespace {

constexpr uint8_t kIndexInterior = format::kIndexInteriorPage;
constexpr uint8_t kTableInterior = format::kTableInteriorPage;
constexpr uint8_t kIndexLeaf = format::kIndexLeafPage;
constexpr uint8_t kTableLeaf = format::kTableLeafPage;

[[noreturn]] void RaiseCorrupt() {
  throw RuntimeError(kErrEngineBase + SQLITE_CORRUPT, sqlite3_errstr(SQLITE_CORRUPT));
}

// The file, page by page, with the header's geometry. The page count comes from the file's size,
// not from the header, so that pages past a damaged count are read too.
class Pages {
 public:
  Pages(const std::string& path, int64_t torn_at)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), torn_at_(torn_at) {
    if (!fd_) RaiseFromErrno(path);
    if (::pread(fd_.get(), header_, sizeof header_, 0) != sizeof header_) RaiseCorrupt();
    page_size_ = format::PageSize(header_);
    if (!format::IsValidGeometry(header_)) RaiseCorrupt();
    usable_ = page_size_ - header_[format::kReservedBytesOffset];
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) RaiseFromErrno(path);
    const uint64_t whole = static_cast<uint64_t>(st.st_size) / page_size_;
    if (whole < 1) RaiseCorrupt();
    count_ = static_cast<uint32_t>(std::min<uint64_t>(whole, UINT32_MAX - 1));
  }

  uint32_t count() const { return count_; }
  uint32_t usable() const { return usable_; }
  const uint8_t* header() const { return header_; }

  // Returns page `n` (1-based), or nothing beyond the end of the file.
  std::optional<std::vector<uint8_t>> Read(uint32_t n) const {
    if (n < 1 || n > count_) return std::nullopt;
    std::vector<uint8_t> page(page_size_);
    const off_t at = static_cast<off_t>(n - 1) * page_size_;
    if (at == torn_at_) return std::nullopt;
    if (::pread(fd_.get(), page.data(), page.size(), at) != static_cast<ssize_t>(page.size())) {
      return std::nullopt;
    }
    return page;
  }

 private:
  UniqueFd fd_;
  int64_t torn_at_;
  uint8_t header_[format::kHeaderSize] = {};
  uint32_t page_size_ = 0;
  uint32_t usable_ = 0;
  uint32_t count_ = 0;
};

// A reader over one page's bytes that fails instead of reading past them.
struct Cursor {
  const uint8_t* data;
  size_t size;
  size_t at;

  bool Varint(int64_t* out) {
    uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
      if (at >= size) return false;
      const uint8_t b = data[at++];
      if (i == 8) {
        v = (v << 8) | b;
        break;
      }
      v = (v << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    *out = static_cast<int64_t>(v);
    return true;
  }
};

size_t HeaderOffset(uint32_t n) { return n == 1 ? format::kHeaderSize : 0; }

// Rowids a page may hold: above `lo` (when has_lo) and up to `hi` (when has_hi).
struct Bounds {
  bool has_lo = false, has_hi = false;
  int64_t lo = 0, hi = 0;
  bool Holds(int64_t rowid) const { return (!has_lo || rowid > lo) && (!has_hi || rowid <= hi); }
  // The rowids held, both ends included; nothing when there are none.
  std::optional<std::pair<int64_t, int64_t>> Range() const {
    if (has_lo && lo == std::numeric_limits<int64_t>::max()) return std::nullopt;
    const int64_t first = has_lo ? lo + 1 : std::numeric_limits<int64_t>::min();
    const int64_t last = has_hi ? hi : std::numeric_limits<int64_t>::max();
    if (first > last) return std::nullopt;
    return std::make_pair(first, last);
  }
};

// One way a tree reaches a leaf page.
struct Reach {
  uint32_t root = 0;
  int depth = 0;
  Bounds bounds;
};

// Marks the free list's pages (as far as it can be followed); false when it is not whole.
bool MarkFreeList(const Pages& pages, std::vector<uint8_t>& free) {
  const format::FreeList list = format::WalkFreeList(
      pages.header(), pages.count(), pages.usable(), [&](uint32_t n, uint8_t* into) {
        const auto page = pages.Read(n);
        if (page) std::copy(page->begin(), page->end(), into);
        return page.has_value();
      });
  for (uint32_t n = 1; n <= pages.count(); ++n) {
    if (list.Holds(n)) free[n] = 1;
  }
  return list.whole;
}

// The payload of a cell whose first `local` bytes stand on the page and the rest on overflow
// pages from `overflow`; the overflow pages it used go to `chain`.
bool Payload(const Pages& pages, const uint8_t* local_bytes, size_t local, int64_t total,
             uint32_t overflow, std::string* out, std::vector<uint32_t>* chain) {
  // A size that the whole file could not hold is noise, not a payload.
  if (static_cast<uint64_t>(total) > uint64_t{pages.count()} * pages.usable()) return false;
  out->assign(reinterpret_cast<const char*>(local_bytes), local);
  const size_t per_page = pages.usable() - format::kOverflowDataOffset;
  while (static_cast<int64_t>(out->size()) < total) {
    // A chain can only be as long as its size says: a loop runs out of pages to read.
    if (overflow < 1 || overflow > pages.count()) return false;
    chain->push_back(overflow);
    const auto page = pages.Read(overflow);
    if (!page) return false;
    const size_t n = std::min<size_t>(per_page, static_cast<size_t>(total) - out->size());
    out->append(reinterpret_cast<const char*>(page->data() + format::kOverflowDataOffset), n);
    overflow = format::ReadBigEndian32(page->data() + format::kOverflowNextOffset);
  }
  std::vector<uint32_t> sorted = *chain;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
  // The last page of a chain points nowhere; one that points on is itself damaged.
  return overflow == 0;
}

bool DecodeRecord(const std::string& payload, std::vector<RawValue>* values) {
  const auto* data = reinterpret_cast<const uint8_t*>(payload.data());
  Cursor header{data, payload.size(), 0};
  int64_t header_size = 0;
  if (!header.Varint(&header_size) || header_size < 1 ||
      header_size > static_cast<int64_t>(payload.size())) {
    return false;
  }
  header.size = static_cast<size_t>(header_size);
  size_t body = static_cast<size_t>(header_size);
  while (header.at < header.size) {
    int64_t type = 0;
    if (!header.Varint(&type) || type < 0 || type == 10 || type == 11) return false;
    static constexpr int kIntBytes[] = {0, 1, 2, 3, 4, 6, 8, 8};
    const uint64_t len = type >= 12 ? static_cast<uint64_t>((type - 12) / 2)
                                    : static_cast<uint64_t>(type <= 7 ? kIntBytes[type] : 0);
    if (len > payload.size() || body + len > payload.size()) return false;
    RawValue v;
    const uint8_t* p = data + body;
    if (type == 0) {
      v.type = SQLITE_NULL;
    } else if (type <= 6) {
      int64_t x = static_cast<int8_t>(p[0]);  // sign from the first byte
      for (size_t i = 1; i < len; ++i)
        x = static_cast<int64_t>(static_cast<uint64_t>(x) << 8) | p[i];
      v.type = SQLITE_INTEGER;
      v.integer = x;
    } else if (type == 7) {
      uint64_t bits = 0;
      for (size_t i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
      std::memcpy(&v.real, &bits, sizeof bits);
      v.type = SQLITE_FLOAT;
    } else if (type == 8 || type == 9) {
      v.type = SQLITE_INTEGER;
      v.integer = type - 8;
    } else {
      v.type = type % 2 ? SQLITE_TEXT : SQLITE_BLOB;
      v.bytes.assign(reinterpret_cast<const char*>(p), len);
    }
    values->push_back(std::move(v));
    body += len;
  }
  // The body must end exactly where the payload does.
  return header.at == header.size && body == payload.size();
}

// The cells of one page, each decoded on its own.
struct DecodedPage {
  std::vector<RawRow> rows;
  std::vector<uint32_t> cell_index;           // of each row
  std::vector<std::vector<uint32_t>> chains;  // overflow pages of each row
  int64_t bad = 0;                            // cells that did not decode cleanly
};

// How much of a payload of `total` bytes a page keeps for itself (the file format's X, M and K).
int64_t LocalPayload(int64_t total, uint32_t usable, bool table_leaf) {
  const int64_t max_local =
      table_leaf ? usable - 35 : (static_cast<int64_t>(usable) - 12) * 64 / 255 - 23;
  const int64_t min_local = (static_cast<int64_t>(usable) - 12) * 32 / 255 - 23;
  if (total <= max_local) return total;
  const int64_t k = min_local + (total - min_local) % (usable - 4);
  return k <= max_local ? k : min_local;
}

// Decodes the cells of a table leaf, an index leaf or an index interior page (each interior cell
// after its child pointer). A table cell must have its rowid inside `bounds` and above the cell
// before it. A page on which more than half of the cells fail is noise: all of them count as bad.
// Nothing when the page is of another type or its cell pointers do not fit on it.
std::optional<DecodedPage> DecodePage(const Pages& pages, const std::vector<uint8_t>& page,
                                      size_t h, const Bounds& bounds) {
  const uint32_t usable = pages.usable();
  const uint8_t type = page[h];
  const bool table = type == kTableLeaf;
  const bool interior = type == kIndexInterior;
  if (!table && !interior && type != kIndexLeaf) return std::nullopt;
  const size_t header = h + (interior ? format::kInteriorHeaderSize : format::kLeafHeaderSize);
  const uint32_t cells = format::ReadBigEndian16(page.data() + h + format::kCellCountOffset);
  if (header + 2 * size_t{cells} > usable) return std::nullopt;
  DecodedPage out;
  bool have_previous = false;
  int64_t previous = 0;
  for (uint32_t i = 0; i < cells; ++i) {
    const uint32_t cell = format::ReadBigEndian16(page.data() + header + 2 * i);
    RawRow row;
    std::vector<uint32_t> chain;
    const bool clean = [&] {
      if (cell < header + 2 * cells || cell >= usable) return false;
      Cursor c{page.data(), usable, cell + (interior ? format::kChildPointerSize : 0u)};
      int64_t total = 0;
      if (!c.Varint(&total) || (table && !c.Varint(&row.rowid)) || total < 1) return false;
      if (table && (!bounds.Holds(row.rowid) || (have_previous && row.rowid <= previous))) {
        return false;
      }
      const int64_t local = LocalPayload(total, usable, table);
      const size_t local_end = c.at + static_cast<size_t>(local);
      if (local_end + (local < total ? 4 : 0) > usable) return false;
      const uint32_t overflow =
          local < total ? format::ReadBigEndian32(page.data() + local_end) : 0;
      std::string payload;
      return Payload(pages, page.data() + c.at, static_cast<size_t>(local), total, overflow,
                     &payload, &chain) &&
             DecodeRecord(payload, &row.values);
    }();
    if (!clean) {
      ++out.bad;
      continue;
    }
    have_previous = true;
    previous = row.rowid;
    out.rows.push_back(std::move(row));
    out.cell_index.push_back(i);
    out.chains.push_back(std::move(chain));
  }
  if (out.bad * 2 > static_cast<int64_t>(cells)) {
    out.rows.clear();
    out.cell_index.clear();
    out.chains.clear();
    out.bad = cells;
  }
  return out;
}

// Whether a table leaf's cell area holds more than its cells, free blocks and fragments: SQLite
// keeps the three adding up to the area, so a cell count or cell pointer that is too small hides
// cells that are there.
bool LeafHidesCells(const std::vector<uint8_t>& page, size_t h, uint32_t usable) {
  if (page[h + format::kPageTypeOffset] != kTableLeaf) return false;
  const uint32_t start = format::ReadBigEndian16(page.data() + h + format::kCellContentOffset);
  const size_t area_start = start == 0 ? 65536 : start;
  if (area_start >= usable) return false;
  const uint32_t cells = format::ReadBigEndian16(page.data() + h + format::kCellCountOffset);
  const size_t pointers = h + format::kLeafHeaderSize;
  if (pointers + 2 * size_t{cells} > area_start) return false;  // damage of another kind
  size_t accounted = page[h + format::kFragmentedBytesOffset];
  for (uint32_t i = 0; i < cells; ++i) {
    const uint32_t cell = format::ReadBigEndian16(page.data() + pointers + 2 * i);
    if (cell < area_start || cell >= usable) continue;
    Cursor c{page.data(), usable, cell};
    int64_t total = 0;
    int64_t rowid = 0;
    if (!c.Varint(&total) || !c.Varint(&rowid) || total < 0) continue;
    const int64_t local = LocalPayload(total, usable, true);
    accounted += std::max(format::kMinCellSize,
                          c.at - cell + static_cast<size_t>(local) + (local < total ? 4 : 0));
  }
  // Each free block is visited once: their offsets only grow.
  uint32_t block = format::ReadBigEndian16(page.data() + h + format::kFirstFreeblockOffset);
  while (block >= area_start && block + 4 <= usable) {
    accounted += format::ReadBigEndian16(page.data() + block + format::kFreeblockSizeOffset);
    const uint32_t next =
        format::ReadBigEndian16(page.data() + block + format::kFreeblockNextOffset);
    if (next <= block) break;
    block = next;
  }
  return accounted < usable - area_start;
}

// Whether leaves keep cells in the bytes that the header reserves at the end of every page:
// SQLite never does, so on more than one page it is the header's count that is wrong, and every
// payload read with it is shifted.
bool ReservedBytesLie(const Pages& pages) {
  const uint32_t usable = pages.usable();
  const uint32_t size = usable + pages.header()[format::kReservedBytesOffset];
  if (size == usable) return false;
  int pages_over = 0;
  for (uint32_t n = 1; n <= pages.count() && pages_over < 2; ++n) {
    const auto page = pages.Read(n);
    const size_t h = HeaderOffset(n);
    const bool table = page && (*page)[h] == kTableLeaf;
    if (!page || (!table && (*page)[h] != kIndexLeaf)) continue;
    const uint32_t cells = format::ReadBigEndian16(page->data() + h + format::kCellCountOffset);
    const size_t pointers = h + format::kLeafHeaderSize;
    if (pointers + 2 * size_t{cells} > usable) continue;
    for (uint32_t i = 0; i < cells; ++i) {
      const uint32_t cell = format::ReadBigEndian16(page->data() + pointers + 2 * i);
      Cursor c{page->data(), size, cell};
      int64_t total = 0;
      int64_t rowid = 0;
      if (cell >= usable || !c.Varint(&total) || (table && !c.Varint(&rowid)) || total < 0) {
        continue;
      }
      const int64_t local = LocalPayload(total, usable, table);
      const size_t end = c.at + static_cast<size_t>(local) + (local < total ? 4 : 0);
      if (end > usable && end <= size) {
        ++pages_over;
        break;
      }
    }
  }
  return pages_over >= 2;
}

// Newer versions of pages may wait in a WAL: the file's own pages are then not to be read as live.
bool WalPending(const std::string& path) {
  struct stat wal {};
  return ::stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
}

// `ascii` in the database's text encoding.
std::string Encoded(const std::string& ascii, int encoding) {
  if (encoding == SQLITE_UTF8) return ascii;
  std::string out;
  for (char c : ascii) {
    out += encoding == SQLITE_UTF16LE ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return out;
}

}  // namespace

struct PageReader::State {
  State(const std::string& path, int64_t torn_at)
      : pages(path, torn_at), wal_pending(WalPending(path)) {}

  struct Tree {
    bool table = true;
    TreeCensus census;
    std::vector<uint32_t> leaves_reached;            // in tree order, a page once per reach
    std::vector<uint32_t> owned_leaves;              // in tree order
    std::vector<uint32_t> interiors;                 // expanded by this tree
    std::vector<std::pair<uint32_t, int>> followed;  // every interior page followed, with depth
    std::map<int, int64_t> leaf_depths;
  };

  Pages pages;
  bool wal_pending;
  bool free_list_whole = false;
  std::vector<uint8_t> free;                // on the free list
  std::vector<uint32_t> interior_owner;     // the first tree that followed an interior page
  std::vector<uint8_t> interior_shared;     // followed by more than one tree
  std::vector<std::vector<Reach>> reaches;  // leaves: every way a tree reaches them
  std::vector<uint32_t> leaf_owner;         // the one tree that reaches a leaf rightly, or 0
  std::vector<Bounds> leaf_bounds;          // as that tree reaches it
  std::vector<uint8_t> overflow_uses;       // by clean cells of owned pages, up to 2
  std::set<std::pair<uint32_t, uint32_t>> bad_cells;  // (page, cell) found bad after decoding
  std::map<uint32_t, Tree> trees;
  std::vector<uint32_t> damaged_roots;
  std::vector<uint32_t> orphans;    // leaf pages nobody owns and the free list does not hold
  std::set<uint32_t> unread;        // pages a tree leads to that hold nothing it can read
  std::set<uint32_t> copied_roots;  // roots that hold another tree's leaf: no orphans either
  TreeCensus none;

  bool IsTreePage(uint32_t n) const { return interior_owner[n] != 0 || !reaches[n].empty(); }

  void Damage(uint32_t root) { trees[root].census.damaged = true; }
  // Notes that rows of the table at `root` within `bounds` could not be read rightly.
  void Gap(uint32_t root, const Bounds& bounds) {
    Tree& tree = trees[root];
    tree.census.damaged = true;
    if (!tree.table) return;
    if (const auto range = bounds.Range()) tree.census.gaps.push_back(*range);
  }
  // As Gap, for a page the tree leads to whose content cannot be read at all.
  void Unread(uint32_t root, uint32_t page, const Bounds& bounds) {
    unread.insert(page);
    Gap(root, bounds);
  }

  void Walk(uint32_t root, int64_t& budget);
  void Own();
  void DisownCopiedRoots();
  // Calls `visit` with the cells of page `n` that decode cleanly within `bounds` and were not
  // found bad after decoding, unless there are none.
  void VisitCleanCells(uint32_t n, bool table, const Bounds& bounds,
                       const std::function<void(const OrphanLeaf&)>& visit) const;
  void Count();
};

// Follows the tree at `root`. Each interior page is followed once per tree; one that another tree
// followed already is followed again only while `budget` lasts.
void PageReader::State::Walk(uint32_t root, int64_t& budget) {
  Tree& tree = trees[root];
  const uint8_t leaf_type = tree.table ? kTableLeaf : kIndexLeaf;
  const uint8_t interior_type = tree.table ? kTableInterior : kIndexInterior;
  std::set<uint32_t> shared_followed;
  struct Frame {
    uint32_t page;
    int depth;
    Bounds bounds;
  };
  std::vector<Frame> todo = {{root, 0, {}}};
  while (!todo.empty()) {
    const Frame f = todo.back();
    todo.pop_back();
    const uint32_t n = f.page;
    if (n < 1 || n > pages.count() || free[n]) {
      Unread(root, n, f.bounds);
      continue;
    }
    const auto page = pages.Read(n);
    if (!page) {
      Unread(root, n, f.bounds);
      continue;
    }
    const size_t h = HeaderOffset(n);
    const uint8_t type = (*page)[h];
    if (type == leaf_type) {
      for (const Reach& r : reaches[n]) {
        if (r.root == root) tree.census.damaged = true;  // a second way to the same leaf
      }
      reaches[n].push_back({root, f.depth, f.bounds});
      tree.leaves_reached.push_back(n);
      ++tree.leaf_depths[f.depth];
      continue;
    }
    if (type != interior_type || f.depth >= format::kMaxTreeDepth) {
      Unread(root, n, f.bounds);
      continue;
    }
    if (interior_owner[n] == root || shared_followed.count(n)) {
      Gap(root, f.bounds);  // a loop, or a page reached twice
      continue;
    }
    if (interior_owner[n] != 0) {
      Damage(interior_owner[n]);
      interior_shared[n] = 1;
      if (budget <= 0) {
        Gap(root, f.bounds);
        continue;
      }
      tree.census.damaged = true;
      --budget;
      shared_followed.insert(n);
    } else {
      interior_owner[n] = root;
      tree.interiors.push_back(n);
    }
    tree.followed.emplace_back(n, f.depth);
    const uint32_t usable = pages.usable();
    const uint32_t cells = format::ReadBigEndian16(page->data() + h + format::kCellCountOffset);
    const size_t header = h + format::kInteriorHeaderSize;
    if (header + 2 * size_t{cells} > usable) {
      Unread(root, n, f.bounds);
      continue;
    }
    std::vector<Frame> children;
    Bounds below = f.bounds;  // what the next child may hold
    for (uint32_t i = 0; i < cells; ++i) {
      const uint32_t cell = format::ReadBigEndian16(page->data() + header + 2 * i);
      if (cell < header + 2 * cells || cell + format::kChildPointerSize > usable) {
        Gap(root, below);
        continue;
      }
      const uint32_t child = format::ReadBigEndian32(page->data() + cell);
      Bounds b = below;
      if (tree.table) {
        Cursor c{page->data(), usable, cell + format::kChildPointerSize};
        int64_t key = 0;
        if (!c.Varint(&key) || !below.Holds(key)) {
          // A key out of place: the child keeps the bounds it had, and the tree is not whole.
          tree.census.damaged = true;
        } else {
          b.has_hi = true;
          b.hi = key;
          below.has_lo = true;
          below.lo = key;
        }
      }
      children.push_back({child, f.depth + 1, b});
    }
    children.push_back({format::ReadBigEndian32(page->data() + h + format::kRightChildOffset),
                        f.depth + 1, below});
    // Pushed in reverse: the leftmost child comes off the stack first, in tree order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) todo.push_back(*it);
  }
}

// A leaf belongs to the one tree that reaches it at the depth of most of that tree's leaves.
void PageReader::State::Own() {
  std::map<uint32_t, int> depth_of;
  for (auto& [root, tree] : trees) {
    int best = -1;
    int64_t most = 0;
    for (const auto& [depth, count] : tree.leaf_depths) {
      if (count > most) {
        most = count;
        best = depth;
      }
    }
    depth_of[root] = best;
    if (tree.leaf_depths.size() > 1) tree.census.damaged = true;
    // An interior page where the tree's leaves stand took a leaf's place: the leaf's rows are
    // gone, and the page's children are another tree's.
    for (const auto& [n, depth] : tree.followed) {
      if (best >= 0 && depth >= best) unread.insert(n);
    }
  }
  for (uint32_t n = 1; n <= pages.count(); ++n) {
    if (reaches[n].empty()) continue;
    const Reach* right = nullptr;
    bool alone = true;
    for (const Reach& r : reaches[n]) {
      if (r.depth != depth_of[r.root]) continue;
      if (right && right->root != r.root) alone = false;
      if (!right) right = &r;
    }
    if (reaches[n].size() > 1) {
      for (const Reach& r : reaches[n]) Damage(r.root);
    }
    if (right && alone) {
      leaf_owner[n] = right->root;
      leaf_bounds[n] = right->bounds;
    }
    for (const Reach& r : reaches[n]) {
      if (!(right && alone && &r == right)) Gap(r.root, r.bounds);
    }
  }
  DisownCopiedRoots();
  for (auto& [root, tree] : trees) {
    std::set<uint32_t> listed;
    for (uint32_t n : tree.leaves_reached) {
      if (leaf_owner[n] == root && listed.insert(n).second) tree.owned_leaves.push_back(n);
    }
  }
}

// A misdirected write can leave one tree's leaf on another tree's root: the second tree then reads
// the first one's cells as its own, in order and in bounds, and its own pages lie unreached. Rows
// held twice are common too (a full-text table's content beside its source), so a root that is
// byte for byte another tree's leaf loses its cells only when leaves that no tree reaches show
// that some tree lost its pages.
void PageReader::State::DisownCopiedRoots() {
  const auto cells = [&](uint32_t n, const std::vector<uint8_t>& page) {
    return format::ReadBigEndian16(page.data() + HeaderOffset(n) + format::kCellCountOffset);
  };
  bool unreached = false;
  for (uint32_t n = 2; n <= pages.count() && !unreached; ++n) {
    if (!reaches[n].empty() || interior_owner[n] != 0 || free[n]) continue;
    const auto page = pages.Read(n);
    unreached = page && ((*page)[0] == kTableLeaf || (*page)[0] == kIndexLeaf) && cells(n, *page);
  }
  if (!unreached) return;
  std::unordered_map<std::string, std::vector<uint32_t>> by_content;
  for (uint32_t n = 1; n <= pages.count(); ++n) {
    if (leaf_owner[n] == 0) continue;
    const auto page = pages.Read(n);
    if (!page || cells(n, *page) == 0) continue;
    // On page 1, the part after the file header.
    by_content[std::string(page->begin() + static_cast<std::ptrdiff_t>(HeaderOffset(n)),
                           page->end())]
        .push_back(n);
  }
  std::vector<uint32_t> copies;
  for (const auto& [content, same] : by_content) {
    for (uint32_t n : same) {
      const bool elsewhere = std::any_of(
          same.begin(), same.end(), [&](uint32_t m) { return leaf_owner[m] != leaf_owner[n]; });
      if (n == leaf_owner[n] && elsewhere) copies.push_back(n);
    }
  }
  // What the root held is gone, and the cells there are no orphan's either.
  for (uint32_t root : copies) {
    Unread(root, root, leaf_bounds[root]);
    leaf_owner[root] = 0;
    copied_roots.insert(root);
  }
}

// Decodes every page that a tree owns, then drops the cells whose overflow pages another cell or a
// tree uses too.
void PageReader::State::Count() {
  struct Spilled {
    uint32_t root, page, cell;
    int64_t rowid;
    std::vector<uint32_t> chain;
  };
  std::vector<Spilled> spilled;
  for (auto& [root, tree] : trees) {
    std::vector<uint32_t> pages_to_read = tree.owned_leaves;
    if (!tree.table) {
      for (uint32_t n : tree.interiors) {
        if (!interior_shared[n]) pages_to_read.push_back(n);
      }
    }
    for (uint32_t n : pages_to_read) {
      const auto page = pages.Read(n);
      if (!page) continue;
      const auto decoded = DecodePage(pages, *page, HeaderOffset(n), leaf_bounds[n]);
      if (!decoded || (decoded->rows.empty() && decoded->bad > 0)) {
        Unread(root, n, leaf_bounds[n]);
        if (decoded) tree.census.bad_cells += decoded->bad;
        continue;
      }
      if (decoded->bad) tree.census.damaged = true;
      tree.census.bad_cells += decoded->bad;
      for (size_t i = 0; i < decoded->rows.size(); ++i) {
        ++tree.census.cells;
        if (tree.table) tree.census.rowids.push_back(decoded->rows[i].rowid);
        for (uint32_t o : decoded->chains[i]) {
          if (overflow_uses[o] < 2) ++overflow_uses[o];
        }
        if (!decoded->chains[i].empty()) {
          spilled.push_back(
              {root, n, decoded->cell_index[i], decoded->rows[i].rowid, decoded->chains[i]});
        }
      }
    }
  }
  std::map<uint32_t, std::set<int64_t>> dropped;
  for (const Spilled& s : spilled) {
    const bool shared = std::any_of(s.chain.begin(), s.chain.end(), [&](uint32_t o) {
      return overflow_uses[o] > 1 || IsTreePage(o) || free[o];
    });
    if (!shared) continue;
    bad_cells.insert({s.page, s.cell});
    Tree& tree = trees[s.root];
    tree.census.damaged = true;
    --tree.census.cells;
    ++tree.census.bad_cells;
    if (tree.table) dropped[s.root].insert(s.rowid);
  }
  for (auto& [root, rowids] : dropped) {
    auto& list = trees[root].census.rowids;
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](int64_t r) { return rowids.count(r) != 0; }),
        list.end());
  }
}

PageReader::PageReader(const std::string& path, const std::vector<TreeRoot>& roots, int64_t torn_at)
    : state_(std::make_unique<State>(path, torn_at)) {
  State& s = *state_;
  const uint32_t count = s.pages.count();
  s.free.assign(count + 1, 0);
  s.interior_owner.assign(count + 1, 0);
  s.interior_shared.assign(count + 1, 0);
  s.reaches.assign(count + 1, {});
  s.leaf_owner.assign(count + 1, 0);
  s.leaf_bounds.assign(count + 1, {});
  s.overflow_uses.assign(count + 1, 0);
  if (s.wal_pending) return;
  if (ReservedBytesLie(s.pages)) RaiseCorrupt();
  // The free list first: a tree that leads into it is damaged, not the other way round.
  s.free_list_whole = MarkFreeList(s.pages, s.free);
  for (const TreeRoot& r : roots) {
    auto [it, fresh] = s.trees.try_emplace(r.page);
    if (fresh) {
      it->second.table = r.table;
    } else if (it->second.table != r.table) {
      it->second.census.damaged = true;
    }
  }
  int64_t budget = 2 * int64_t{count};
  for (auto& [root, tree] : s.trees) s.Walk(root, budget);
  s.Own();
  s.Count();
  for (const auto& [root, tree] : s.trees) {
    if (tree.census.damaged) s.damaged_roots.push_back(root);
  }
  for (uint32_t n = 2; n <= count; ++n) {
    if (s.leaf_owner[n] != 0 || s.interior_owner[n] != 0 || s.free[n] || s.copied_roots.count(n)) {
      continue;
    }
    const auto page = s.pages.Read(n);
    if (page && ((*page)[0] == kTableLeaf || (*page)[0] == kIndexLeaf) &&
        format::ReadBigEndian16(page->data() + format::kCellCountOffset) > 0) {
      s.orphans.push_back(n);
    }
  }
}

PageReader::~PageReader() = default;

bool PageReader::current() const { return !state_->wal_pending; }

bool PageReader::orphans_trusted() const { return state_->free_list_whole; }

const std::vector<uint32_t>& PageReader::damaged_roots() const { return state_->damaged_roots; }

const TreeCensus& PageReader::Tree(uint32_t root) const {
  const auto it = state_->trees.find(root);
  return it == state_->trees.end() ? state_->none : it->second.census;
}

int PageReader::text_encoding() const {
  switch (format::ReadBigEndian32(state_->pages.header() + format::kTextEncodingOffset)) {
    case 2:
      return SQLITE_UTF16LE;
    case 3:
      return SQLITE_UTF16BE;
    default:
      return SQLITE_UTF8;
  }
}

uint32_t PageReader::page_count() const { return state_->pages.count(); }

bool PageReader::SchemaPageLies() const {
  const State& s = *state_;
  const auto it = s.trees.find(1);
  std::vector<uint32_t> leaves = {1};
  if (it != s.trees.end() && !it->second.owned_leaves.empty()) leaves = it->second.owned_leaves;
  for (uint32_t n : leaves) {
    const auto page = s.pages.Read(n);
    if (!page) return true;
    if (LeafHidesCells(*page, HeaderOffset(n), s.pages.usable())) return true;
  }
  return false;
}

int64_t PageReader::OrphanSchemaCells() const {
  const int encoding = text_encoding();
  std::set<std::string> types;
  for (const char* t : {"table", "index", "view", "trigger"}) types.insert(Encoded(t, encoding));
  int64_t found = 0;
  ForEachOrphanLeaf(
      [&](const OrphanLeaf& leaf) {
        if (!leaf.table) return;
        for (const RawRow& row : leaf.rows) {
          const auto& v = row.values;
          if (v.size() == 5 && v[0].type == SQLITE_TEXT && types.count(v[0].bytes) &&
              v[1].type == SQLITE_TEXT && v[3].type == SQLITE_INTEGER) {
            ++found;
          }
        }
      },
      false);
  return found;
}

int64_t PageReader::UnreadPages() const { return static_cast<int64_t>(state_->unread.size()); }

int64_t PageReader::OrphanLeafPages() const { return static_cast<int64_t>(state_->orphans.size()); }

void PageReader::State::VisitCleanCells(uint32_t n, bool table, const Bounds& bounds,
                                        const std::function<void(const OrphanLeaf&)>& visit) const {
  const auto page = pages.Read(n);
  if (!page) return;
  auto decoded = DecodePage(pages, *page, HeaderOffset(n), bounds);
  if (!decoded) return;
  OrphanLeaf leaf{n, table, {}};
  for (size_t i = 0; i < decoded->rows.size(); ++i) {
    if (!bad_cells.count({n, decoded->cell_index[i]})) {
      leaf.rows.push_back(std::move(decoded->rows[i]));
    }
  }
  if (!leaf.rows.empty()) visit(leaf);
}

void PageReader::ForEachOwnedLeaf(uint32_t root,
                                  const std::function<void(const OrphanLeaf&)>& visit) const {
  const State& s = *state_;
  const auto it = s.trees.find(root);
  if (it == s.trees.end() || !it->second.table) return;
  for (uint32_t n : it->second.owned_leaves) s.VisitCleanCells(n, true, s.leaf_bounds[n], visit);
}

void PageReader::ForEachOrphanLeaf(const std::function<void(const OrphanLeaf&)>& visit,
                                   bool trusted) const {
  const State& s = *state_;
  if (s.wal_pending || (trusted && !s.free_list_whole)) return;
  for (uint32_t n : s.orphans) {
    const auto page = s.pages.Read(n);
    if (!page) continue;
    auto decoded = DecodePage(s.pages, *page, 0, {});
    if (!decoded) continue;
    OrphanLeaf leaf{n, (*page)[0] == kTableLeaf, {}};
    for (size_t i = 0; i < decoded->rows.size(); ++i) {
      // An overflow page that live cells use, or a tree page, holds someone else's bytes now.
      const auto& chain = decoded->chains[i];
      if (std::any_of(chain.begin(), chain.end(),
                      [&](uint32_t o) { return s.overflow_uses[o] > 0 || s.IsTreePage(o); })) {
        continue;
      }
      leaf.rows.push_back(std::move(decoded->rows[i]));
    }
    if (!leaf.rows.empty()) visit(leaf);
  }
}

void PageReader::ForEachKeyPage(uint32_t root,
                                const std::function<void(const OrphanLeaf&)>& visit) const {
  const State& s = *state_;
  const auto it = s.trees.find(root);
  if (it == s.trees.end() || it->second.table) return;
  std::vector<uint32_t> list = it->second.owned_leaves;
  for (uint32_t n : it->second.interiors) {
    if (!s.interior_shared[n]) list.push_back(n);
  }
  for (uint32_t n : list) s.VisitCleanCells(n, false, {}, visit);
}

std::map<uint32_t, std::set<int64_t>> PageReader::RowidsOfCells(
    const std::vector<std::pair<uint32_t, uint32_t>>& cells) const {
  const State& s = *state_;
  std::map<uint32_t, std::set<int64_t>> rowids;
  for (const auto& [n, i] : cells) {
    if (n < 1 || n > s.pages.count() || s.leaf_owner[n] == 0) continue;
    const auto page = s.pages.Read(n);
    const size_t h = HeaderOffset(n);
    if (!page || (*page)[h] != kTableLeaf ||
        i >= format::ReadBigEndian16(page->data() + h + format::kCellCountOffset))
      continue;
    // Only a cell that decodes cleanly where its tree puts it says which row it is: the rowid
    // of a cell that does not is noise, and may be a real row's of another page.
    const auto decoded = DecodePage(s.pages, *page, h, s.leaf_bounds[n]);
    if (!decoded) continue;
    for (size_t k = 0; k < decoded->rows.size(); ++k) {
      if (decoded->cell_index[k] == i) rowids[s.leaf_owner[n]].insert(decoded->rows[k].rowid);
    }
  }
  return rowids;
}

}  // namespace tavrel
