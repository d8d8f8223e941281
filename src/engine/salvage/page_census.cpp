#include "engine/salvage/page_census.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "engine/format/file_format.h"
#include "engine/format/free_list.h"
#include "engine/sqlite/page_cipher.h"
#include "files/file_helpers.h"
#include "files/held_file.h"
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
// not from the header, so that pages past a damaged count are read too. An encrypted file's pages
// are decrypted as they are read, in memory only; the header is its decrypted first page's.
class Pages {
 public:
  Pages(const std::string& path, int64_t torn_at, const DatabaseKey* key, uint32_t page_size)
      : fd_(OpenHeld(path, O_RDONLY | O_CLOEXEC)), torn_at_(torn_at) {
    if (!fd_) RaiseFromErrno(path);
    if (key && key->encrypted()) {
      cipher_ = &key->cipher();
      page_size_ = key->page_size;
      std::vector<uint8_t> first(page_size_);
      if (!ReadAt(1, first.data())) RaiseFirstPageDamaged();
      std::copy_n(first.begin(), sizeof header_, header_);
      if (format::PageSize(header_) != page_size_) RaiseFirstPageDamaged();
    } else if (::pread(fd_.get(), header_, sizeof header_, 0) != sizeof header_) {
      RaiseCorrupt();
    } else if (page_size != 0) {
      const uint32_t stored = page_size == 65536 ? 1 : page_size;
      header_[format::kPageSizeOffset] = static_cast<uint8_t>(stored >> 8);
      header_[format::kPageSizeOffset + 1] = static_cast<uint8_t>(stored);
    }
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
  PageGeometry geometry() const { return {page_size_, usable_, count_}; }

  // Reads page `n` (1-based) into `into` (one page); false beyond the end of the file or where it
  // was torn; an encrypted page that does not decrypt (its MAC fails) is as unreadable.
  bool Read(uint32_t n, uint8_t* into) const {
    if (n < 1 || n > count_) return false;
    return ReadAt(n, into);
  }

  // Returns page `n` (1-based), or nothing where Read(n, into) is false.
  std::optional<std::vector<uint8_t>> Read(uint32_t n) const {
    std::vector<uint8_t> page(page_size_);
    if (!Read(n, page.data())) return std::nullopt;
    return page;
  }

  // The overflow pages and free-list trunks, read through the same file.
  format::PageRead reader() const {
    return [this](uint32_t n, uint8_t* into) { return Read(n, into); };
  }

 private:
  // Reads page `n` wherever the file holds it whole; false where it was torn or does not decrypt.
  bool ReadAt(uint32_t n, uint8_t* into) const {
    const off_t at = static_cast<off_t>(n - 1) * page_size_;
    if (at == torn_at_) return false;
    if (::pread(fd_.get(), into, page_size_, at) != static_cast<ssize_t>(page_size_)) return false;
    return !cipher_ || cipher_->Decrypt(n, into, page_size_);
  }

  UniqueFd fd_;
  int64_t torn_at_;
  const PageCipher* cipher_ = nullptr;
  uint8_t header_[format::kHeaderSize] = {};
  uint32_t page_size_ = 0;
  uint32_t usable_ = 0;
  uint32_t count_ = 0;
};

// One way a tree reaches a leaf page.
struct Reach {
  uint32_t root = 0;
  int depth = 0;
  Bounds bounds;
  KeyBounds keys;    // key b-trees
  size_t order = 0;  // its place among the leaves the tree reached, in tree order
  int64_t gaps = 0;  // the tree's gaps noted before it
};

// Decodes the cells of page `n`, as DecodePage does, its overflow pages read from `pages`.
std::optional<DecodedPage> DecodePageOf(const Pages& pages, uint32_t n,
                                        const std::vector<uint8_t>& page, const Bounds& bounds,
                                        const KeyRule& keys = {}) {
  return DecodePage(page, HeaderOffset(n), bounds, pages.geometry(), pages.reader(), keys);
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
    if (page && LeafUsesReservedBytes(page->data(), HeaderOffset(n), usable, size)) ++pages_over;
  }
  return pages_over >= 2;
}

// Newer versions of pages may wait in a WAL: the file's own pages are then not to be read as live.
bool WalPending(const std::string& path) { return HasWalContent(path); }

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

// The census in the order it is taken: the free list, the walk, the ownership, the count. Each
// phase reads what the ones before it established and adds its own struct; the findings of every
// tree (damage, gaps, cells) and the unread pages gather across all of them.
struct PageCensus::State {
  State(const std::string& path, int64_t torn_at, const DatabaseKey* key, uint32_t page_size)
      : pages(path, torn_at, key, page_size), wal_pending(WalPending(path)) {}

  // A b-tree the schema names: its kind, and what the phases found of it.
  struct Tree {
    bool table = true;
    KeyOrder order;    // key b-trees
    int64_t gaps = 0;  // gaps noted so far: a leaf with one before it does not follow the last
    bool read_past_count = false;  // a leaf held cells past its count, read back
    TreeCensus census;
  };

  // The walk establishes every way each tree reaches each page, without judging yet which tree a
  // leaf belongs to.
  struct Walk {
    struct OfTree {
      std::vector<uint32_t> leaves_reached;            // in tree order, a page once per reach
      std::vector<uint32_t> interiors;                 // expanded by this tree
      std::vector<std::pair<uint32_t, int>> followed;  // every interior page followed, with depth
      std::map<int, int64_t> leaf_depths;
    };
    std::map<uint32_t, OfTree> trees;
    std::vector<uint32_t> interior_owner;     // the first tree that followed an interior page
    std::vector<uint8_t> interior_shared;     // followed by more than one tree
    std::vector<std::vector<Reach>> reaches;  // leaves: every way a tree reaches them

    bool IsTreePage(uint32_t n) const { return interior_owner[n] != 0 || !reaches[n].empty(); }
  };

  // The ownership establishes the one tree each leaf belongs to (it alone reaches it at its
  // leaves' depth), with the rowid bounds that tree gives it, and the leaves nobody owns.
  struct Ownership {
    std::vector<uint32_t> leaf_owner;                        // the owning tree's root, or 0
    std::vector<Bounds> leaf_bounds;                         // as that tree reaches it
    std::vector<KeyBounds> leaf_keys;                        // key b-trees: as that tree reaches it
    std::vector<const Reach*> leaf_reach;                    // the owning tree's reach
    std::map<uint32_t, std::vector<uint32_t>> owned_leaves;  // by root, in tree order
    std::set<uint32_t> copied_roots;  // roots that hold another tree's leaf: no orphans either
    std::vector<uint32_t> orphans;    // leaf pages nobody owns and the free list does not hold
    std::set<uint32_t> stale_free;    // orphans that a free-list trunk off the free list names
    std::set<uint32_t> displaced;     // orphans that a tree reaches, none of whose rows it bounds
  };

  // The count establishes which cells of the owned pages decode cleanly and use overflow pages
  // of their own.
  struct Count {
    std::vector<uint8_t> overflow_uses;                 // by clean cells of owned pages, up to 2
    std::set<std::pair<uint32_t, uint32_t>> bad_cells;  // (page, cell) found bad after decoding
  };

  Pages pages;
  bool wal_pending;
  format::FreeList free_list;
  Walk walk;
  Ownership own;
  Count count;

  std::map<uint32_t, Tree> trees;
  std::set<uint32_t> unread;  // pages a tree leads to that hold nothing it can read
  std::vector<uint32_t> damaged_roots;
  TreeCensus none;
  // (digest of its bytes, page) for every page, in order, made at the first need.
  std::vector<std::pair<size_t, uint32_t>> page_digests;

  void Damage(uint32_t root) { trees[root].census.damaged = true; }
  // Notes that rows of the table at `root` within `bounds` could not be read rightly.
  void Gap(uint32_t root, const Bounds& bounds) {
    Tree& tree = trees[root];
    tree.census.damaged = true;
    ++tree.gaps;
    if (!tree.table) return;
    if (const auto range = bounds.Range()) tree.census.gaps.push_back(*range);
  }
  // As Gap, for a page the tree leads to whose content cannot be read at all.
  void Unread(uint32_t root, uint32_t page, const Bounds& bounds) {
    unread.insert(page);
    Gap(root, bounds);
  }

  void WalkTree(uint32_t root, int64_t& budget);
  void Own();
  void DisownCopiedRoots();
  // Leaves to no tree the key leaves that are another tree's leaf written over one of its own.
  void DisownForeignKeyLeaves();
  void FindOrphans();
  void FindStaleFreePages();
  void CountCells();
  // Whether page `n` is byte for byte another page of the file.
  bool CopiesAnotherPage(uint32_t n);
  // Whether table leaf `n` (its bytes `page`) decodes cleanly whole, rowids rising, with no
  // bounds, hides no cell past its count and copies no other page.
  bool Displaced(uint32_t n, const std::vector<uint8_t>& page);
  // Calls `visit` with the cells of page `n` that decode cleanly within `bounds` and were not
  // found bad after decoding, unless there are none.
  void VisitCleanCells(uint32_t n, bool table, const Bounds& bounds,
                       const std::function<void(const PageRows&)>& visit,
                       const KeyRule& keys = {}) const;
  // What the cells past the count of key leaf `n` of the tree at `root` are judged by.
  KeyRule KeyRuleOf(uint32_t root, uint32_t n) const;
};

// Follows the tree at `root`. Each interior page is followed once per tree; one that another tree
// followed already is followed again only while `budget` lasts.
void PageCensus::State::WalkTree(uint32_t root, int64_t& budget) {
  const bool table = trees[root].table;
  const KeyOrder& order = trees[root].order;
  Walk::OfTree& tree = walk.trees[root];
  const uint8_t leaf_type = table ? kTableLeaf : kIndexLeaf;
  const uint8_t interior_type = table ? kTableInterior : kIndexInterior;
  std::set<uint32_t> shared_followed;
  struct Frame {
    uint32_t page;
    int depth;
    Bounds bounds;
    KeyBounds keys;
  };
  std::vector<Frame> todo = {{root, 0, {}, {}}};
  while (!todo.empty()) {
    const Frame f = todo.back();
    todo.pop_back();
    const uint32_t n = f.page;
    // A page the free list names too stays the tree's: the list is what is wrong, and the page's
    // type and cells say whether the tree reaches what it should.
    if (n < 1 || n > pages.count()) {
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
      for (const Reach& r : walk.reaches[n]) {
        if (r.root == root) Damage(root);  // a second way to the same leaf
      }
      walk.reaches[n].push_back(
          {root, f.depth, f.bounds, f.keys, tree.leaves_reached.size(), trees[root].gaps});
      tree.leaves_reached.push_back(n);
      ++tree.leaf_depths[f.depth];
      continue;
    }
    if (type != interior_type || f.depth >= format::kMaxTreeDepth) {
      Unread(root, n, f.bounds);
      continue;
    }
    if (walk.interior_owner[n] == root || shared_followed.count(n)) {
      Gap(root, f.bounds);  // a loop, or a page reached twice
      continue;
    }
    if (walk.interior_owner[n] != 0) {
      Damage(walk.interior_owner[n]);
      walk.interior_shared[n] = 1;
      if (budget <= 0) {
        Gap(root, f.bounds);
        continue;
      }
      Damage(root);
      --budget;
      shared_followed.insert(n);
    } else {
      walk.interior_owner[n] = root;
      tree.interiors.push_back(n);
    }
    tree.followed.emplace_back(n, f.depth);
    auto interior = DecodeInteriorPage(page->data(), h, pages.usable(), table);
    if (!interior) {
      Unread(root, n, f.bounds);
      continue;
    }
    // A count lowered to nothing leaves the right child alone: the children before it are
    // still named by the cells the pointers past the count lead to.
    if (table && interior->cells.empty()) {
      interior->cells = HiddenInteriorCells(page->data(), h, pages.usable());
      if (!interior->cells.empty()) Damage(root);
    }
    // A key b-tree's dividers are records: each bounds the children on either side of it.
    std::vector<std::shared_ptr<const std::vector<RawValue>>> dividers(interior->cells.size());
    if (!table && order.known) {
      if (auto records = DecodePageOf(pages, n, *page, {})) {
        for (size_t i = 0; i < records->rows.size(); ++i) {
          if (records->cell_index[i] < dividers.size()) {
            dividers[records->cell_index[i]] =
                std::make_shared<const std::vector<RawValue>>(std::move(records->rows[i].values));
          }
        }
      }
    }
    // A table page's dividers must rise from cell to cell within the page's own bounds. One that
    // breaks the order with a neighbour (a key raised past the next, or lowered below the one
    // before) cannot tell which of the two lies: neither bounds a child, and the children on
    // either side take the bounds of the nearest dividers in order, so that a raised key costs
    // the rows after it nothing.
    std::vector<bool> in_order(interior->cells.size(), false);
    if (table) {
      std::vector<size_t> candidates;
      for (size_t i = 0; i < interior->cells.size(); ++i) {
        const InteriorCell& cell = interior->cells[i];
        if (cell.readable && cell.has_key && f.bounds.Holds(cell.key)) candidates.push_back(i);
      }
      for (size_t c = 0; c < candidates.size(); ++c) {
        const int64_t key = interior->cells[candidates[c]].key;
        const bool after_previous = c == 0 || interior->cells[candidates[c - 1]].key < key;
        const bool before_next =
            c + 1 == candidates.size() || key < interior->cells[candidates[c + 1]].key;
        in_order[candidates[c]] = after_previous && before_next;
      }
    }
    // The upper bound of the child left of divider `i`: the first divider in order from `i` on,
    // or the page's own.
    std::vector<Bounds> upper(interior->cells.size() + 1, f.bounds);
    for (size_t i = interior->cells.size(); i-- > 0;) {
      upper[i] = upper[i + 1];
      if (in_order[i]) {
        upper[i].has_hi = true;
        upper[i].hi = interior->cells[i].key;
      }
    }
    std::vector<Frame> children;
    Bounds below = f.bounds;  // what the next child may hold
    KeyBounds keys_below = f.keys;
    for (size_t i = 0; i < interior->cells.size(); ++i) {
      const InteriorCell& cell = interior->cells[i];
      KeyBounds k = keys_below;
      k.hi = dividers[i];
      k.hi_known = dividers[i] != nullptr;
      keys_below.lo = dividers[i];
      keys_below.lo_known = k.hi_known;
      if (!cell.readable) {
        Gap(root, below);
        continue;
      }
      Bounds b = below;
      if (table) {
        if (!in_order[i] || !below.Holds(cell.key)) {
          // A key out of place: the child is bounded by the dividers in order around it, and the
          // tree is not whole.
          Damage(root);
          b.has_hi = upper[i].has_hi;
          b.hi = upper[i].hi;
        } else {
          b.has_hi = true;
          b.hi = cell.key;
          below.has_lo = true;
          below.lo = cell.key;
        }
      }
      children.push_back({cell.child, f.depth + 1, b, k});
    }
    children.push_back({interior->right_child, f.depth + 1, below, keys_below});
    // Pushed in reverse: the leftmost child comes off the stack first, in tree order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) todo.push_back(*it);
  }
}

// A leaf belongs to the one tree that reaches it at the depth of most of that tree's leaves.
void PageCensus::State::Own() {
  // The depth of a tree's leaves is where most of the leaves stand that it alone reaches: an
  // interior page of another tree put where one of its leaves stood leads it to all of that
  // tree's leaves, one level deeper, and those may outnumber its own. Where it reaches none
  // alone, all of its leaves vote.
  std::map<uint32_t, std::map<int, int64_t>> alone_depths;
  for (uint32_t n = 1; n <= pages.count(); ++n) {
    const std::vector<Reach>& reaches = walk.reaches[n];
    if (reaches.empty()) continue;
    const bool one_tree = std::all_of(reaches.begin(), reaches.end(),
                                      [&](const Reach& r) { return r.root == reaches[0].root; });
    if (one_tree) {
      for (const Reach& r : reaches) ++alone_depths[r.root][r.depth];
    }
  }
  std::map<uint32_t, int> depth_of;
  for (auto& [root, tree] : walk.trees) {
    int best = -1;
    int64_t most = 0;
    const auto alone = alone_depths.find(root);
    for (const auto& [depth, count] :
         alone != alone_depths.end() ? alone->second : tree.leaf_depths) {
      if (count > most) {
        most = count;
        best = depth;
      }
    }
    depth_of[root] = best;
    if (tree.leaf_depths.size() > 1) Damage(root);
    // An interior page where the tree's leaves stand took a leaf's place: the leaf's rows are
    // gone, and the page's children are another tree's.
    for (const auto& [n, depth] : tree.followed) {
      if (best >= 0 && depth >= best) unread.insert(n);
    }
  }
  for (uint32_t n = 1; n <= pages.count(); ++n) {
    const std::vector<Reach>& reaches = walk.reaches[n];
    if (reaches.empty()) continue;
    const Reach* right = nullptr;
    bool alone = true;
    for (const Reach& r : reaches) {
      if (r.depth != depth_of[r.root]) continue;
      if (right && right->root != r.root) alone = false;
      if (!right) right = &r;
    }
    if (reaches.size() > 1) {
      for (const Reach& r : reaches) Damage(r.root);
    }
    if (right && alone) {
      own.leaf_owner[n] = right->root;
      own.leaf_bounds[n] = right->bounds;
      own.leaf_keys[n] = right->keys;
      own.leaf_reach[n] = right;
    }
    for (const Reach& r : reaches) {
      if (!(right && alone && &r == right)) Gap(r.root, r.bounds);
    }
  }
  DisownCopiedRoots();
  DisownForeignKeyLeaves();
  for (auto& [root, tree] : walk.trees) {
    std::vector<uint32_t>& owned = own.owned_leaves[root];
    std::set<uint32_t> listed;
    for (uint32_t n : tree.leaves_reached) {
      if (own.leaf_owner[n] == root && listed.insert(n).second) owned.push_back(n);
    }
  }
}

// A misdirected write can leave one tree's leaf on another tree's root: the second tree then reads
// the first one's cells as its own, in order and in bounds, and its own pages lie unreached. Rows
// held twice are common too (a full-text table's content beside its source), so a root that is
// byte for byte another tree's leaf loses its cells only when leaves that no tree reaches show
// that some tree lost its pages.
void PageCensus::State::DisownCopiedRoots() {
  const auto cells = [&](uint32_t n, const std::vector<uint8_t>& page) {
    return format::ReadBigEndian16(page.data() + HeaderOffset(n) + format::kCellCountOffset);
  };
  bool unreached = false;
  for (uint32_t n = 2; n <= pages.count() && !unreached; ++n) {
    if (!walk.reaches[n].empty() || walk.interior_owner[n] != 0 || free_list.Holds(n)) continue;
    const auto page = pages.Read(n);
    unreached = page && ((*page)[0] == kTableLeaf || (*page)[0] == kIndexLeaf) && cells(n, *page);
  }
  if (!unreached) return;
  std::unordered_map<std::string, std::vector<uint32_t>> by_content;
  for (uint32_t n = 1; n <= pages.count(); ++n) {
    if (own.leaf_owner[n] == 0) continue;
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
      const bool elsewhere = std::any_of(same.begin(), same.end(), [&](uint32_t m) {
        return own.leaf_owner[m] != own.leaf_owner[n];
      });
      if (n == own.leaf_owner[n] && elsewhere) copies.push_back(n);
    }
  }
  // What the root held is gone, and the cells there are no orphan's either.
  for (uint32_t root : copies) {
    Unread(root, root, own.leaf_bounds[root]);
    own.leaf_owner[root] = 0;
    own.copied_roots.insert(root);
  }
}

// A misdirected write can leave one key tree's leaf in another key tree's place: the second tree
// then reads the first one's records as its own, and SQL finds them in order (another table's
// keys may well sort after its own). Two indexes alike hold leaves alike, so a leaf that is byte
// for byte one that another tree owns leaves its tree only when none of its records has as many
// fields as a key on its tree's interior pages: those keys are copies of the tree's own records.
void PageCensus::State::DisownForeignKeyLeaves() {
  // By a digest of the page's bytes (on page 1, those after the file header): a whole page for each
  // key leaf would hold every index in memory.
  std::unordered_map<size_t, std::vector<uint32_t>> by_digest;
  for (uint32_t n = 1; n <= pages.count(); ++n) {
    if (own.leaf_owner[n] == 0 || trees[own.leaf_owner[n]].table) continue;
    const auto page = pages.Read(n);
    const size_t h = HeaderOffset(n);
    if (!page || format::ReadBigEndian16(page->data() + h + format::kCellCountOffset) == 0) {
      continue;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(page->data()) + h, page->size() - h);
    by_digest[std::hash<std::string_view>{}(bytes)].push_back(n);
  }
  // The field counts of the clean records of page `n`.
  const auto field_counts = [&](uint32_t n) {
    std::set<size_t> counts;
    const auto page = pages.Read(n);
    if (!page) return counts;
    if (const auto decoded = DecodePageOf(pages, n, *page, {})) {
      for (const RawRow& row : decoded->rows) counts.insert(row.values.size());
    }
    return counts;
  };
  std::map<uint32_t, std::set<size_t>> key_counts;  // by root, read at the first need
  const auto keys_of = [&](uint32_t root) -> const std::set<size_t>& {
    const auto [it, fresh] = key_counts.try_emplace(root);
    if (fresh) {
      for (uint32_t n : walk.trees[root].interiors) {
        if (walk.interior_shared[n]) continue;
        const auto counts = field_counts(n);
        it->second.insert(counts.begin(), counts.end());
      }
    }
    return it->second;
  };
  const auto same_bytes = [&](uint32_t a, uint32_t b) {
    const auto x = pages.Read(a);
    const auto y = pages.Read(b);
    return x && y &&
           std::equal(x->begin() + static_cast<std::ptrdiff_t>(HeaderOffset(a)), x->end(),
                      y->begin() + static_cast<std::ptrdiff_t>(HeaderOffset(b)), y->end());
  };
  std::vector<uint32_t> foreign;
  for (const auto& [digest, same] : by_digest) {
    for (uint32_t n : same) {
      const uint32_t root = own.leaf_owner[n];
      const bool twin = std::any_of(same.begin(), same.end(), [&](uint32_t m) {
        return own.leaf_owner[m] != root && same_bytes(n, m);
      });
      if (!twin) continue;
      const std::set<size_t>& keys = keys_of(root);
      const std::set<size_t> counts = field_counts(n);
      if (keys.empty() || counts.empty()) continue;
      if (std::none_of(counts.begin(), counts.end(), [&](size_t c) { return keys.count(c); })) {
        foreign.push_back(n);
      }
    }
  }
  // Left to no tree, the page is an orphan: its rows go where they fit, if anywhere.
  for (uint32_t n : foreign) {
    Gap(own.leaf_owner[n], own.leaf_bounds[n]);
    own.leaf_owner[n] = 0;
  }
}

// The leaf pages with cells that no tree owns and the free list does not hold.
void PageCensus::State::FindOrphans() {
  for (uint32_t n = 2; n <= pages.count(); ++n) {
    if (own.leaf_owner[n] != 0 || walk.interior_owner[n] != 0 || free_list.Holds(n) ||
        own.copied_roots.count(n)) {
      continue;
    }
    const auto page = pages.Read(n);
    if (page && ((*page)[0] == kTableLeaf || (*page)[0] == kIndexLeaf) &&
        format::ReadBigEndian16(page->data() + format::kCellCountOffset) > 0) {
      own.orphans.push_back(n);
    }
  }
  FindStaleFreePages();
}

// A page that no tree owns and the free list does not hold, whose first bytes read as a free-list
// trunk by every rule (its next trunk and each page it names within the file, no page named
// twice, a count its page can hold), is the trunk of a free list that the header no longer leads
// to: what a copy over the file's first pages leaves, its new header naming another free list or
// none. The orphans it names were free when it was written. A b-tree page cannot pass for one
// (its first byte makes the next-trunk number larger than any file), nor can a page of text.
void PageCensus::State::FindStaleFreePages() {
  if (own.orphans.empty()) return;
  const uint32_t n_pages = pages.count();
  const uint32_t most = pages.usable() / 4 - 2;
  const std::set<uint32_t> orphans(own.orphans.begin(), own.orphans.end());
  for (uint32_t n = 2; n <= n_pages; ++n) {
    // The orphans are leaves, no trunk.
    if (own.leaf_owner[n] != 0 || walk.interior_owner[n] != 0 || free_list.Holds(n) ||
        orphans.count(n)) {
      continue;
    }
    const auto page = pages.Read(n);
    if (!page) continue;
    const uint8_t* p = page->data();
    const uint32_t next = format::ReadBigEndian32(p);
    const uint32_t listed = format::ReadBigEndian32(p + 4);
    if (next == 1 || next == n || next > n_pages || listed == 0 || listed > most) continue;
    std::set<uint32_t> named;
    bool trunk = true;
    for (uint32_t i = 0; i < listed && trunk; ++i) {
      const uint32_t m = format::ReadBigEndian32(p + 8 + 4 * i);
      trunk = m >= 2 && m <= n_pages && m != n && named.insert(m).second;
    }
    if (!trunk) continue;
    for (uint32_t m : named) {
      if (orphans.count(m)) own.stale_free.insert(m);
    }
  }
}

// Decodes every page that a tree owns, then drops the cells whose overflow pages another cell or a
// tree uses too, or the free list holds.
void PageCensus::State::CountCells() {
  struct Spilled {
    uint32_t root, page, cell;
    int64_t rowid;
    std::vector<uint32_t> chain;
    bool open_end;
  };
  std::vector<Spilled> spilled;
  std::vector<std::pair<uint32_t, uint32_t>> displaced;  // (root, leaf)
  for (auto& [root, tree] : trees) {
    std::vector<uint32_t> pages_to_read = own.owned_leaves[root];
    if (!tree.table) {
      for (uint32_t n : walk.trees[root].interiors) {
        if (!walk.interior_shared[n]) pages_to_read.push_back(n);
      }
    }
    // The table leaf read last, with nothing unread after it, and its greatest rowid.
    const Reach* last_leaf = nullptr;
    int64_t last_rowid = 0;
    for (uint32_t n : pages_to_read) {
      const auto page = pages.Read(n);
      if (!page) continue;
      const Bounds& given = own.leaf_bounds[n];
      const Reach* reach = own.leaf_reach[n];
      // A key raised above the rows after it shows as rows below the lower bound it gives, yet
      // above every row the walk has taken, on a leaf that goes on past that bound: in the order
      // SQL reads them, and so the tree's. A leaf with no row past the bound is another's copy.
      Bounds bounds = given;
      if (tree.table && last_leaf && reach && reach->order == last_leaf->order + 1 &&
          reach->gaps == last_leaf->gaps && given.has_lo && last_rowid < given.lo) {
        bounds.lo = last_rowid;
      }
      last_leaf = nullptr;
      auto decoded = DecodePageOf(pages, n, *page, bounds, KeyRuleOf(root, n));
      if (bounds.lo != given.lo && decoded &&
          (decoded->rows.empty() || !given.Holds(decoded->rows.back().rowid))) {
        bounds = given;
        decoded = DecodePageOf(pages, n, *page, bounds, KeyRuleOf(root, n));
      }
      if (!decoded || (decoded->rows.empty() && decoded->bad > 0)) {
        Unread(root, n, given);
        // A table leaf whose every cell decodes cleanly, in rowid order, yet none where this tree
        // puts it, is a leaf of another tree or another time (a half-written file's old leaf
        // under its new tree): what the tree's own leaf held is unread, and the rows there are
        // an orphan's, left to whichever table they fit, unless the page is byte for byte
        // another one, whose rows they are.
        if (tree.table && decoded && Displaced(n, *page)) {
          displaced.emplace_back(root, n);
          continue;
        }
        if (decoded) tree.census.bad_cells += decoded->bad;
        continue;
      }
      if (tree.table && !decoded->rows.empty()) {
        if (!given.Holds(decoded->rows.front().rowid)) tree.census.damaged = true;
        own.leaf_bounds[n] = bounds;  // what the leaf's rows are read by from here on
        last_leaf = reach;
        last_rowid = decoded->rows.back().rowid;
      }
      if (decoded->bad) tree.census.damaged = true;
      if (decoded->hidden) tree.read_past_count = true;
      tree.census.bad_cells += decoded->bad;
      for (size_t i = 0; i < decoded->rows.size(); ++i) {
        ++tree.census.cells;
        // A whole value whose last overflow page points on: SQL reads it, its check does not pass.
        if (decoded->open_ends[i]) tree.census.damaged = true;
        if (tree.table) tree.census.rowids.push_back(decoded->rows[i].rowid);
        for (uint32_t o : decoded->chains[i]) {
          if (count.overflow_uses[o] < 2) ++count.overflow_uses[o];
        }
        if (!decoded->chains[i].empty()) {
          spilled.push_back({root, n, decoded->cell_index[i], decoded->rows[i].rowid,
                             decoded->chains[i], decoded->open_ends[i] != 0});
        }
      }
    }
  }
  for (const auto& [root, n] : displaced) {
    std::vector<uint32_t>& owned = own.owned_leaves[root];
    owned.erase(std::remove(owned.begin(), owned.end(), n), owned.end());
    own.leaf_owner[n] = 0;
    own.leaf_reach[n] = nullptr;
    own.orphans.insert(std::upper_bound(own.orphans.begin(), own.orphans.end(), n), n);
    own.displaced.insert(n);
  }
  // A trunk of a stale free list may name them too: they may be rows deleted long ago.
  if (!displaced.empty()) FindStaleFreePages();
  std::map<uint32_t, std::set<int64_t>> dropped;
  for (const Spilled& s : spilled) {
    const bool shared = std::any_of(s.chain.begin(), s.chain.end(), [&](uint32_t o) {
      return count.overflow_uses[o] > 1 || walk.IsTreePage(o) || free_list.Holds(o);
    });
    // A last page that points on and is byte for byte another page of the file was written there
    // whole: the bytes are that page's, not the value's.
    if (!shared && !(s.open_end && CopiesAnotherPage(s.chain.back()))) continue;
    count.bad_cells.insert({s.page, s.cell});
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

bool PageCensus::State::Displaced(uint32_t n, const std::vector<uint8_t>& page) {
  const auto whole = DecodePageOf(pages, n, page, {});
  return whole && !whole->rows.empty() && whole->bad == 0 && !whole->hidden &&
         !CopiesAnotherPage(n);
}

bool PageCensus::State::CopiesAnotherPage(uint32_t n) {
  const auto digest = [](const std::vector<uint8_t>& page) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(page.data()), page.size()));
  };
  if (page_digests.empty()) {
    for (uint32_t m = 1; m <= pages.count(); ++m) {
      if (const auto page = pages.Read(m)) page_digests.emplace_back(digest(*page), m);
    }
    std::sort(page_digests.begin(), page_digests.end());
  }
  const auto page = pages.Read(n);
  if (!page) return false;
  const size_t d = digest(*page);
  for (auto it = std::lower_bound(page_digests.begin(), page_digests.end(), std::make_pair(d, 0u));
       it != page_digests.end() && it->first == d; ++it) {
    if (it->second != n && pages.Read(it->second) == page) return true;
  }
  return false;
}

PageCensus::PageCensus(const std::string& path, const std::vector<TreeRoot>& roots, int64_t torn_at,
                       const DatabaseKey* key, uint32_t page_size)
    : state_(std::make_unique<State>(path, torn_at, key, page_size)) {
  State& s = *state_;
  const uint32_t count = s.pages.count();
  s.walk.interior_owner.assign(count + 1, 0);
  s.walk.interior_shared.assign(count + 1, 0);
  s.walk.reaches.assign(count + 1, {});
  s.own.leaf_owner.assign(count + 1, 0);
  s.own.leaf_bounds.assign(count + 1, {});
  s.own.leaf_keys.assign(count + 1, {});
  s.own.leaf_reach.assign(count + 1, nullptr);
  s.count.overflow_uses.assign(count + 1, 0);
  if (s.wal_pending) return;
  if (ReservedBytesLie(s.pages)) RaiseCorrupt();
  s.free_list = format::WalkFreeList(s.pages.header(), count, s.pages.usable(), s.pages.reader());
  for (const TreeRoot& r : roots) {
    auto [it, fresh] = s.trees.try_emplace(r.page);
    if (fresh) {
      it->second.table = r.table;
      it->second.order = r.order;
      it->second.order.encoding = text_encoding();
    } else if (it->second.table != r.table) {
      it->second.census.damaged = true;
    }
  }
  int64_t budget = 2 * int64_t{count};
  for (const auto& [root, tree] : s.trees) s.WalkTree(root, budget);
  s.Own();
  s.FindOrphans();
  s.CountCells();
  for (auto& [root, tree] : s.trees) {
    // A key b-tree whose only fault is cells past a count, read back, lost no page that an orphan
    // leaf could be; rows past a count are still rows that SQL does not read.
    if (tree.census.damaged || (tree.read_past_count && tree.table)) {
      s.damaged_roots.push_back(root);
    }
    if (tree.read_past_count) tree.census.damaged = true;
  }
}

PageCensus::~PageCensus() = default;

bool PageCensus::current() const { return !state_->wal_pending; }

bool PageCensus::orphans_trusted() const { return state_->free_list.whole; }

const std::vector<uint32_t>& PageCensus::damaged_roots() const { return state_->damaged_roots; }

const TreeCensus& PageCensus::Tree(uint32_t root) const {
  const auto it = state_->trees.find(root);
  return it == state_->trees.end() ? state_->none : it->second.census;
}

int PageCensus::text_encoding() const {
  switch (format::ReadBigEndian32(state_->pages.header() + format::kTextEncodingOffset)) {
    case 2:
      return SQLITE_UTF16LE;
    case 3:
      return SQLITE_UTF16BE;
    default:
      return SQLITE_UTF8;
  }
}

uint32_t PageCensus::page_count() const { return state_->pages.count(); }

bool PageCensus::SchemaPageLies() const {
  const State& s = *state_;
  const auto it = s.own.owned_leaves.find(1);
  std::vector<uint32_t> leaves = {1};
  if (it != s.own.owned_leaves.end() && !it->second.empty()) leaves = it->second;
  for (uint32_t n : leaves) {
    const auto page = s.pages.Read(n);
    if (!page) return true;
    if (LeafHidesCells(*page, HeaderOffset(n), s.pages.usable())) return true;
  }
  return false;
}

int64_t PageCensus::OrphanSchemaCells() const {
  const int encoding = text_encoding();
  std::set<std::string> types;
  for (const char* t : {"table", "index", "view", "trigger"}) types.insert(Encoded(t, encoding));
  int64_t found = 0;
  ForEachOrphanLeaf(
      [&](const PageRows& leaf) {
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

int64_t PageCensus::UnreadPages() const { return static_cast<int64_t>(state_->unread.size()); }

int64_t PageCensus::OrphanLeafPages() const {
  return static_cast<int64_t>(state_->own.orphans.size());
}

bool PageCensus::TreeStandsAlone(uint32_t root) const {
  const State& s = *state_;
  const auto tree = s.walk.trees.find(root);
  if (tree == s.walk.trees.end() || root < 1 || root > s.pages.count() || s.unread.count(root)) {
    return false;
  }
  const auto alone = [&](uint32_t n) {
    if (s.free_list.Holds(n) || s.walk.interior_shared[n]) return false;
    if (s.walk.interior_owner[n] != 0 && s.walk.interior_owner[n] != root) return false;
    for (const Reach& r : s.walk.reaches[n]) {
      if (r.root != root) return false;
    }
    return true;
  };
  for (uint32_t n : tree->second.interiors) {
    if (!alone(n)) return false;
  }
  for (uint32_t n : tree->second.leaves_reached) {
    if (!alone(n)) return false;
  }
  return alone(root);
}

KeyRule PageCensus::State::KeyRuleOf(uint32_t root, uint32_t n) const {
  const Tree& tree = trees.at(root);
  if (tree.table) return {};
  return {&tree.order, own.leaf_keys[n]};
}

void PageCensus::State::VisitCleanCells(uint32_t n, bool table, const Bounds& bounds,
                                        const std::function<void(const PageRows&)>& visit,
                                        const KeyRule& keys) const {
  const auto page = pages.Read(n);
  if (!page) return;
  auto decoded = DecodePageOf(pages, n, *page, bounds, keys);
  if (!decoded) return;
  PageRows leaf{n, table, {}};
  for (size_t i = 0; i < decoded->rows.size(); ++i) {
    if (!count.bad_cells.count({n, decoded->cell_index[i]})) {
      leaf.rows.push_back(std::move(decoded->rows[i]));
    }
  }
  if (!leaf.rows.empty()) visit(leaf);
}

void PageCensus::ForEachOwnedLeaf(uint32_t root,
                                  const std::function<void(const PageRows&)>& visit) const {
  const State& s = *state_;
  const auto it = s.trees.find(root);
  if (it == s.trees.end() || !it->second.table) return;
  for (uint32_t n : s.own.owned_leaves.at(root)) {
    s.VisitCleanCells(n, true, s.own.leaf_bounds[n], visit);
  }
}

void PageCensus::ForEachOrphanLeaf(const std::function<void(const PageRows&)>& visit,
                                   bool trusted) const {
  const State& s = *state_;
  if (s.wal_pending || (trusted && !s.free_list.whole)) return;
  for (uint32_t n : s.own.orphans) {
    const auto page = s.pages.Read(n);
    if (!page) continue;
    auto decoded = DecodePage(*page, 0, {}, s.pages.geometry(), s.pages.reader());
    if (!decoded) continue;
    PageRows leaf{n,
                  (*page)[0] == kTableLeaf,
                  {},
                  s.own.stale_free.count(n) > 0,
                  s.own.displaced.count(n) > 0};
    for (size_t i = 0; i < decoded->rows.size(); ++i) {
      // An overflow page that live cells use, or a tree page, holds someone else's bytes now; a
      // stale chain shows that its pages are still its own only by ending where SQLite ends one.
      const auto& chain = decoded->chains[i];
      if (decoded->open_ends[i] || std::any_of(chain.begin(), chain.end(), [&](uint32_t o) {
            return s.count.overflow_uses[o] > 0 || s.walk.IsTreePage(o);
          })) {
        continue;
      }
      leaf.rows.push_back(std::move(decoded->rows[i]));
    }
    if (!leaf.rows.empty()) visit(leaf);
  }
}

void PageCensus::ForEachKeyPage(uint32_t root,
                                const std::function<void(const PageRows&)>& visit) const {
  const State& s = *state_;
  const auto it = s.trees.find(root);
  if (it == s.trees.end() || it->second.table) return;
  std::vector<uint32_t> list = s.own.owned_leaves.at(root);
  for (uint32_t n : s.walk.trees.at(root).interiors) {
    if (!s.walk.interior_shared[n]) list.push_back(n);
  }
  for (uint32_t n : list) s.VisitCleanCells(n, false, {}, visit, s.KeyRuleOf(root, n));
}

std::map<uint32_t, std::set<int64_t>> PageCensus::RowidsOfCells(
    const std::vector<std::pair<uint32_t, uint32_t>>& cells) const {
  const State& s = *state_;
  std::map<uint32_t, std::set<int64_t>> rowids;
  for (const auto& [n, i] : cells) {
    if (n < 1 || n > s.pages.count() || s.own.leaf_owner[n] == 0) continue;
    const auto page = s.pages.Read(n);
    const size_t h = HeaderOffset(n);
    if (!page || (*page)[h] != kTableLeaf ||
        i >= format::ReadBigEndian16(page->data() + h + format::kCellCountOffset))
      continue;
    // Only a cell that decodes cleanly where its tree puts it says which row it is: the rowid
    // of a cell that does not is noise, and may be a real row's of another page.
    const auto decoded = DecodePageOf(s.pages, n, *page, s.own.leaf_bounds[n]);
    if (!decoded) continue;
    for (size_t k = 0; k < decoded->rows.size(); ++k) {
      // A chain whose last page points on is named for that pointer, which nothing reads: the
      // census took the value whole from the chain's own pages, or left it behind.
      if (decoded->cell_index[k] == i &&
          !(decoded->open_ends[k] && !s.count.bad_cells.count({n, i}))) {
        rowids[s.own.leaf_owner[n]].insert(decoded->rows[k].rowid);
      }
    }
  }
  return rowids;
}

}  // namespace tavrel
