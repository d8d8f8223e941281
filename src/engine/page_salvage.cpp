#include "engine/page_salvage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "engine/file_format.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace tavrel {
namespace {

constexpr uint8_t kIndexInterior = format::kIndexInteriorPage;
constexpr uint8_t kTableInterior = format::kTableInteriorPage;
constexpr uint8_t kIndexLeaf = format::kIndexLeafPage;
constexpr uint8_t kTableLeaf = format::kTableLeafPage;

// The file, page by page, with the header's geometry.
class Pages {
 public:
  explicit Pages(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!fd_) RaiseFromErrno(path);
    uint8_t header[format::kHeaderSize] = {};
    if (::pread(fd_.get(), header, sizeof header, 0) != sizeof header) {
      throw RuntimeError(kErrEngineBase + SQLITE_CORRUPT, sqlite3_errstr(SQLITE_CORRUPT));
    }
    std::memcpy(header_, header, sizeof header);
    page_size_ = format::PageSize(header);
    usable_ = page_size_ - header[format::kReservedBytesOffset];
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) RaiseFromErrno(path);
    count_ = page_size_ >= 512 ? static_cast<uint32_t>(st.st_size / page_size_) : 0;
  }

  uint32_t count() const { return count_; }
  uint32_t usable() const { return usable_; }
  const uint8_t* header() const { return header_; }

  // Returns page `n` (1-based), or nothing beyond the end of the file.
  std::optional<std::vector<uint8_t>> Read(uint32_t n) const {
    if (n < 1 || n > count_) return std::nullopt;
    std::vector<uint8_t> page(page_size_);
    const off_t at = static_cast<off_t>(n - 1) * page_size_;
    if (::pread(fd_.get(), page.data(), page.size(), at) != static_cast<ssize_t>(page.size())) {
      return std::nullopt;
    }
    return page;
  }

 private:
  UniqueFd fd_;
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

constexpr uint32_t kFree = UINT32_MAX;

// Notes `root` as the owner of every page reachable from it, stopping at pages that are not b-tree
// pages; returns false when it met such a page, or a page that something else owns already.
bool Walk(const Pages& pages, uint32_t root, std::vector<uint32_t>& owner) {
  bool whole = true;
  std::vector<uint32_t> todo = {root};
  while (!todo.empty()) {
    const uint32_t n = todo.back();
    todo.pop_back();
    if (n < 1 || n > pages.count() || owner[n] != 0) {
      whole = false;
      continue;
    }
    owner[n] = root;
    const auto page = pages.Read(n);
    if (!page) {
      whole = false;
      continue;
    }
    const size_t h = n == 1 ? format::kHeaderSize : 0;
    const uint8_t type = (*page)[h];
    if (type == kIndexLeaf || type == kTableLeaf) continue;
    if (type != kIndexInterior && type != kTableInterior) {
      whole = false;
      continue;
    }
    const uint32_t cells = format::ReadBigEndian16(page->data() + h + format::kCellCountOffset);
    todo.push_back(format::ReadBigEndian32(page->data() + h + format::kRightChildOffset));
    for (uint32_t i = 0; i < cells; ++i) {
      const size_t ptr_at = h + format::kInteriorHeaderSize + 2 * i;
      if (ptr_at + 2 > pages.usable()) break;
      const uint32_t cell = format::ReadBigEndian16(page->data() + ptr_at);
      if (cell + 4 > pages.usable()) continue;
      todo.push_back(format::ReadBigEndian32(page->data() + cell));
    }
  }
  return whole;
}

// Marks the free list's pages; false when it cannot be followed to its end or its length is not
// the one the header gives.
bool WalkFreeList(const Pages& pages, std::vector<uint32_t>& owner) {
  uint32_t trunk = format::ReadBigEndian32(pages.header() + format::kFreelistTrunkOffset);
  const uint32_t expected = format::ReadBigEndian32(pages.header() + format::kFreelistCountOffset);
  uint32_t seen = 0;
  while (trunk != 0) {
    if (trunk > pages.count() || owner[trunk] != 0 || seen > expected) return false;
    owner[trunk] = kFree;
    ++seen;
    const auto page = pages.Read(trunk);
    if (!page) return false;
    const uint32_t leaves = format::ReadBigEndian32(page->data() + format::kTrunkLeafCountOffset);
    if (leaves > pages.usable() / 4 - 2) return false;
    for (uint32_t i = 0; i < leaves; ++i) {
      const uint32_t leaf =
          format::ReadBigEndian32(page->data() + format::kTrunkLeavesOffset + 4 * i);
      if (leaf < 1 || leaf > pages.count()) return false;
      owner[leaf] = kFree;
      ++seen;
    }
    trunk = format::ReadBigEndian32(page->data() + format::kTrunkNextOffset);
  }
  return seen == expected;
}

// The payload of a cell whose first `local` bytes stand on the page and the rest on overflow
// pages from `overflow`.
bool Payload(const Pages& pages, const uint8_t* local_bytes, size_t local, int64_t total,
             uint32_t overflow, std::string* out) {
  // A size that the whole file could not hold is noise, not a payload.
  if (static_cast<uint64_t>(total) > uint64_t{pages.count()} * pages.usable()) return false;
  out->assign(reinterpret_cast<const char*>(local_bytes), local);
  std::vector<bool> seen(pages.count() + 1, false);
  while (static_cast<int64_t>(out->size()) < total) {
    if (overflow < 1 || overflow > pages.count() || seen[overflow]) return false;
    seen[overflow] = true;
    const auto page = pages.Read(overflow);
    if (!page) return false;
    const size_t n = std::min<size_t>(pages.usable() - format::kOverflowDataOffset,
                                      static_cast<size_t>(total) - out->size());
    out->append(reinterpret_cast<const char*>(page->data() + format::kOverflowDataOffset), n);
    overflow = format::ReadBigEndian32(page->data() + format::kOverflowNextOffset);
  }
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
    const size_t len = type >= 12 ? static_cast<size_t>((type - 12) / 2)
                                  : static_cast<size_t>(type <= 7 ? kIntBytes[type] : 0);
    if (body + len > payload.size()) return false;
    RawValue v;
    const uint8_t* p = data + body;
    if (type == 0) {
      v.type = SQLITE_NULL;
    } else if (type <= 6) {
      int64_t x = static_cast<int8_t>(p[0]);  // sign from the first byte
      for (size_t i = 1; i < len; ++i) x = (x << 8) | p[i];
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

// The rows of a leaf page, or the keys of an index interior page (each cell after its 4-byte
// child pointer); nothing when any part of the page does not decode.
std::optional<std::vector<RawRow>> DecodeCells(const Pages& pages, const std::vector<uint8_t>& page,
                                               size_t h) {
  const uint32_t usable = pages.usable();
  const uint8_t type = page[h];
  const bool table = type == kTableLeaf;
  const bool interior = type == kIndexInterior;
  if (!table && !interior && type != kIndexLeaf) return std::nullopt;
  const size_t header = h + (interior ? format::kInteriorHeaderSize : format::kLeafHeaderSize);
  const uint32_t cells = format::ReadBigEndian16(page.data() + h + format::kCellCountOffset);
  if (cells == 0 || header + 2 * cells > usable) return std::nullopt;
  // How much of a payload a page keeps for itself (the file format's X, M and K).
  const int64_t max_local =
      table ? usable - 35 : (static_cast<int64_t>(usable) - 12) * 64 / 255 - 23;
  const int64_t min_local = (static_cast<int64_t>(usable) - 12) * 32 / 255 - 23;
  std::vector<RawRow> rows;
  for (uint32_t i = 0; i < cells; ++i) {
    const uint32_t cell = format::ReadBigEndian16(page.data() + header + 2 * i);
    if (cell < header + 2 * cells || cell >= usable) return std::nullopt;
    Cursor c{page.data(), usable, cell + (interior ? 4u : 0u)};
    int64_t total = 0;
    RawRow row;
    if (!c.Varint(&total) || (table && !c.Varint(&row.rowid)) || total < 1) return std::nullopt;
    int64_t local = total;
    if (total > max_local) {
      const int64_t k = min_local + (total - min_local) % (usable - 4);
      local = k <= max_local ? k : min_local;
    }
    const size_t local_end = c.at + static_cast<size_t>(local);
    if (local_end + (local < total ? 4 : 0) > usable) return std::nullopt;
    const uint32_t overflow = local < total ? format::ReadBigEndian32(page.data() + local_end) : 0;
    std::string payload;
    if (!Payload(pages, page.data() + c.at, static_cast<size_t>(local), total, overflow,
                 &payload) ||
        !DecodeRecord(payload, &row.values)) {
      return std::nullopt;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Newer versions of pages may wait in a WAL: the file's own pages are then not to be read as live.
bool WalPending(const std::string& path) {
  struct stat wal {};
  return ::stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
}

}  // namespace

struct PageReader::State {
  explicit State(const std::string& path) : pages(path), wal_pending(WalPending(path)) {}
  Pages pages;
  bool wal_pending;
  bool free_list_whole = false;
  std::vector<uint32_t> owner;  // the root that reaches each page, kFree, or 0 for none
  std::vector<uint32_t> damaged_roots;
};

PageReader::PageReader(const std::string& path, const std::vector<uint32_t>& roots)
    : state_(std::make_unique<State>(path)) {
  State& s = *state_;
  s.owner.assign(s.pages.count() + 1, 0);
  // The free list first: a tree that leads into it is damaged, not the other way round.
  s.free_list_whole = WalkFreeList(s.pages, s.owner);
  for (uint32_t root : roots) {
    if (!Walk(s.pages, root, s.owner)) s.damaged_roots.push_back(root);
  }
}

PageReader::~PageReader() = default;

const std::vector<uint32_t>& PageReader::damaged_roots() const { return state_->damaged_roots; }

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

void PageReader::ForEachOrphanLeaf(const std::function<void(const OrphanLeaf&)>& visit) const {
  const State& s = *state_;
  if (!s.free_list_whole || s.wal_pending) return;
  for (uint32_t n = 2; n <= s.pages.count(); ++n) {
    if (s.owner[n] != 0) continue;
    const auto page = s.pages.Read(n);
    if (!page || ((*page)[0] != kTableLeaf && (*page)[0] != kIndexLeaf)) continue;
    if (auto rows = DecodeCells(s.pages, *page, 0)) {
      visit({n, (*page)[0] == kTableLeaf, std::move(*rows)});
    }
  }
}

void PageReader::ForEachKeyPage(uint32_t root,
                                const std::function<void(const OrphanLeaf&)>& visit) const {
  const State& s = *state_;
  if (s.wal_pending) return;
  for (uint32_t n = 2; n <= s.pages.count(); ++n) {
    if (s.owner[n] != root) continue;
    const auto page = s.pages.Read(n);
    if (!page || ((*page)[0] != kIndexLeaf && (*page)[0] != kIndexInterior)) continue;
    if (auto rows = DecodeCells(s.pages, *page, 0)) visit({n, false, std::move(*rows)});
  }
}

std::map<uint32_t, std::set<int64_t>> PageReader::RowidsOfCells(
    const std::vector<std::pair<uint32_t, uint32_t>>& cells) const {
  const State& s = *state_;
  std::map<uint32_t, std::set<int64_t>> rowids;
  for (const auto& [n, i] : cells) {
    if (n < 2 || n > s.pages.count() || s.owner[n] == 0 || s.owner[n] == kFree) continue;
    const auto page = s.pages.Read(n);
    if (!page || (*page)[0] != kTableLeaf ||
        i >= format::ReadBigEndian16(page->data() + format::kCellCountOffset))
      continue;
    const size_t ptr_at = 8 + 2 * static_cast<size_t>(i);
    if (ptr_at + 2 > s.pages.usable()) continue;
    Cursor c{page->data(), s.pages.usable(), format::ReadBigEndian16(page->data() + ptr_at)};
    int64_t size = 0;
    int64_t rowid = 0;
    if (c.Varint(&size) && c.Varint(&rowid)) rowids[s.owner[n]].insert(rowid);
  }
  return rowids;
}

}  // namespace tavrel
