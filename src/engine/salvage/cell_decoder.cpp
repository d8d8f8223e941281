#include "engine/salvage/cell_decoder.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "engine/format/file_format.h"

namespace tavrel {

bool Cursor::Varint(int64_t* out) {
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

int64_t LocalPayload(int64_t total, uint32_t usable, bool table_leaf) {
  const int64_t max_local =
      table_leaf ? usable - 35 : (static_cast<int64_t>(usable) - 12) * 64 / 255 - 23;
  const int64_t min_local = (static_cast<int64_t>(usable) - 12) * 32 / 255 - 23;
  if (total <= max_local) return total;
  const int64_t k = min_local + (total - min_local) % (usable - 4);
  return k <= max_local ? k : min_local;
}

bool ReadPayload(const PageGeometry& geometry, const format::PageRead& read,
                 const uint8_t* local_bytes, size_t local, int64_t total, uint32_t overflow,
                 std::string* out, std::vector<uint32_t>* chain, bool* open_end) {
  // A size that the whole file could not hold is noise, not a payload.
  if (static_cast<uint64_t>(total) > uint64_t{geometry.page_count} * geometry.usable) return false;
  out->assign(reinterpret_cast<const char*>(local_bytes), local);
  const size_t per_page = geometry.usable - format::kOverflowDataOffset;
  std::vector<uint8_t> page;  // sized at the first overflow page: most cells have none
  size_t last_used = 0;       // bytes of the value on the last page read
  while (static_cast<int64_t>(out->size()) < total) {
    // A chain can only be as long as its size says: a loop runs out of pages to read.
    if (overflow < 1 || overflow > geometry.page_count) return false;
    chain->push_back(overflow);
    page.resize(geometry.page_size);
    if (!read(overflow, page.data())) return false;
    last_used = std::min<size_t>(per_page, static_cast<size_t>(total) - out->size());
    out->append(reinterpret_cast<const char*>(page.data() + format::kOverflowDataOffset),
                last_used);
    overflow = format::ReadBigEndian32(page.data() + format::kOverflowNextOffset);
  }
  std::vector<uint32_t> sorted = *chain;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
  if (open_end) *open_end = overflow != 0;
  // A page from elsewhere (noise, a b-tree page, a stale page of another chain, as a half-written
  // file leaves them) names a page of this very chain only by chance.
  if (overflow == 0 || std::binary_search(sorted.begin(), sorted.end(), overflow)) return true;
  // Anywhere else, only the blank room that SQLite leaves after a value says that the page is
  // still the chain's.
  const auto room =
      page.begin() + static_cast<std::ptrdiff_t>(format::kOverflowDataOffset + last_used);
  const auto end = page.begin() + static_cast<std::ptrdiff_t>(geometry.usable);
  if (room < end) return std::all_of(room, end, [](uint8_t b) { return b == 0; });
  // A value that fills its last page leaves no room to vouch for it. A pointer damaged on its own
  // still names a page of the file, and here only a b-tree page: noise or a page written over
  // whole names anything, mostly past the end, and a stale page of an old chain names that
  // chain's next page, an overflow page. The record must then end exactly there, as its header's
  // types say: a size lowered to a page boundary leaves a header that asks for more.
  if (overflow > geometry.page_count || !read(overflow, page.data())) return false;
  const uint8_t type = page[overflow == 1 ? format::kHeaderSize : 0];
  if (type != format::kIndexInteriorPage && type != format::kTableInteriorPage &&
      type != format::kIndexLeafPage && type != format::kTableLeafPage) {
    return false;
  }
  std::vector<RawValue> values;
  return DecodeRecord(*out, &values);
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

namespace {

// SQLite's order of storage classes: NULL, then numbers, then text, then blobs.
int ClassOf(const RawValue& v) {
  switch (v.type) {
    case SQLITE_NULL:
      return 0;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return 1;
    case SQLITE_TEXT:
      return 2;
    default:
      return 3;
  }
}

int Sign(int64_t x) { return x < 0 ? -1 : x > 0 ? 1 : 0; }

// An integer against a real without losing digits of either, as SQLite orders them.
int CompareIntReal(int64_t i, double r) {
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  const auto y = static_cast<int64_t>(r);
  if (i != y) return i < y ? -1 : 1;
  const auto s = static_cast<double>(i);
  return s < r ? -1 : s > r ? 1 : 0;
}

// Bytes compared as memcmp does, the shorter first where one is the other's start.
int CompareBytes(const std::string& a, const std::string& b) {
  const int r = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (r != 0) return r < 0 ? -1 : 1;
  return Sign(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

// Text under `collation`, or nothing where it cannot be told from the bytes alone.
std::optional<int> CompareText(const std::string& a, const std::string& b, Collation collation,
                               int encoding) {
  if (a == b) return 0;  // whatever the collation, the same bytes are the same text
  if (collation == Collation::kBinary) return CompareBytes(a, b);
  // SQLite applies NOCASE and RTRIM to UTF-8; text kept in UTF-16 would first be converted.
  if (collation == Collation::kUnknown || encoding != SQLITE_UTF8) return std::nullopt;
  if (collation == Collation::kRTrim) {
    const auto trimmed = [](const std::string& t) {
      return t.substr(0, t.find_last_not_of(' ') + 1);
    };
    return CompareBytes(trimmed(a), trimmed(b));
  }
  // NOCASE folds ASCII letters only, and stops at a NUL byte: text holding one is not judged.
  if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) return std::nullopt;
  const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const int x = fold(static_cast<unsigned char>(a[i]));
    const int y = fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return Sign(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

// One field of two records, ascending.
std::optional<int> CompareValues(const RawValue& a, const RawValue& b, Collation collation,
                                 int encoding) {
  const int ca = ClassOf(a);
  const int cb = ClassOf(b);
  if (ca != cb) return ca < cb ? -1 : 1;
  switch (ca) {
    case 0:
      return 0;
    case 1:
      if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER) {
        return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
      }
      if (a.type == SQLITE_FLOAT && b.type == SQLITE_FLOAT) {
        return a.real < b.real ? -1 : a.real > b.real ? 1 : 0;
      }
      return a.type == SQLITE_INTEGER ? CompareIntReal(a.integer, b.real)
                                      : -CompareIntReal(b.integer, a.real);
    case 2:
      return CompareText(a.bytes, b.bytes, collation, encoding);
    default:
      return CompareBytes(a.bytes, b.bytes);
  }
}

}  // namespace

std::optional<int> CompareKeys(const KeyOrder& order, const std::vector<RawValue>& a,
                               const std::vector<RawValue>& b) {
  if (!order.known || order.fields.empty()) return std::nullopt;
  for (size_t i = 0; i < order.fields.size(); ++i) {
    if (i >= a.size() || i >= b.size()) return std::nullopt;
    const KeyField& f = order.fields[i];
    const auto r = CompareValues(a[i], b[i], f.collation, order.encoding);
    if (!r) return std::nullopt;
    if (*r != 0) return f.descending ? -*r : *r;
  }
  return 0;
}

namespace {

// Returns where the cell area of the page whose b-tree header is at `h` starts (0 in the header
// means 65536).
size_t CellAreaStart(const uint8_t* page, size_t h) {
  const uint32_t start = format::ReadBigEndian16(page + h + format::kCellContentOffset);
  return start == 0 ? 65536 : start;
}

// Returns the free blocks of the page whose b-tree header is at `h`, as (offset, size), in list
// order: those in the cell area from `area_start` that fit inside `usable`. Each block is read
// once, as their offsets only grow; the list ends at the first block that breaks that.
std::vector<std::pair<size_t, size_t>> FreeBlocks(const uint8_t* page, size_t h, size_t area_start,
                                                  uint32_t usable) {
  std::vector<std::pair<size_t, size_t>> blocks;
  uint32_t block = format::ReadBigEndian16(page + h + format::kFirstFreeblockOffset);
  while (block >= area_start && block + 4 <= usable) {
    blocks.emplace_back(block,
                        format::ReadBigEndian16(page + block + format::kFreeblockSizeOffset));
    const uint32_t next = format::ReadBigEndian16(page + block + format::kFreeblockNextOffset);
    if (next <= block) break;
    block = next;
  }
  return blocks;
}

// Decodes the cell at `cell` of a table leaf (`table`), an index leaf or an index interior page
// (`interior`) into `row` and `chain`; a table cell must have its rowid inside `bounds` and above
// `previous` (when given); `open_end` says whether its chain's last page points on. Returns the
// offset just past the cell's bytes on the page, or nothing when it does not decode cleanly.
std::optional<size_t> DecodeCell(const std::vector<uint8_t>& page, uint32_t cell, bool table,
                                 bool interior, const Bounds& bounds,
                                 const std::optional<int64_t>& previous,
                                 const PageGeometry& geometry, const format::PageRead& read,
                                 RawRow* row, std::vector<uint32_t>* chain, bool* open_end) {
  const uint32_t usable = geometry.usable;
  Cursor c{page.data(), usable, cell + (interior ? format::kChildPointerSize : 0u)};
  int64_t total = 0;
  if (!c.Varint(&total) || (table && !c.Varint(&row->rowid)) || total < 1) return std::nullopt;
  if (table && (!bounds.Holds(row->rowid) || (previous && row->rowid <= *previous))) {
    return std::nullopt;
  }
  const int64_t local = LocalPayload(total, usable, table);
  const size_t local_end = c.at + static_cast<size_t>(local);
  const size_t end = local_end + (local < total ? 4 : 0);
  if (end > usable) return std::nullopt;
  const uint32_t overflow = local < total ? format::ReadBigEndian32(page.data() + local_end) : 0;
  std::string payload;
  if (!ReadPayload(geometry, read, page.data() + c.at, static_cast<size_t>(local), total, overflow,
                   &payload, chain, open_end) ||
      !DecodeRecord(payload, &row->values)) {
    return std::nullopt;
  }
  return std::max(end, size_t{cell} + format::kMinCellSize);
}

}  // namespace

std::optional<DecodedPage> DecodePage(const std::vector<uint8_t>& page, size_t h,
                                      const Bounds& bounds, const PageGeometry& geometry,
                                      const format::PageRead& read, const KeyRule& keys) {
  const uint32_t usable = geometry.usable;
  const uint8_t type = page[h];
  const bool table = type == format::kTableLeafPage;
  const bool interior = type == format::kIndexInteriorPage;
  if (!table && !interior && type != format::kIndexLeafPage) return std::nullopt;
  const size_t header = h + (interior ? format::kInteriorHeaderSize : format::kLeafHeaderSize);
  const uint32_t cells = format::ReadBigEndian16(page.data() + h + format::kCellCountOffset);
  if (header + 2 * size_t{cells} > usable) return std::nullopt;
  DecodedPage out;
  std::optional<int64_t> previous;
  std::vector<std::pair<size_t, size_t>> taken;  // the bytes of each clean cell, [from, to)
  const auto keep = [&](uint32_t i, RawRow row, std::vector<uint32_t> chain, bool open_end) {
    previous = row.rowid;
    out.rows.push_back(std::move(row));
    out.cell_index.push_back(i);
    out.chains.push_back(std::move(chain));
    out.open_ends.push_back(open_end);
  };
  for (uint32_t i = 0; i < cells; ++i) {
    const uint32_t cell = format::ReadBigEndian16(page.data() + header + 2 * i);
    RawRow row;
    std::vector<uint32_t> chain;
    bool open_end = false;
    std::optional<size_t> end;
    if (cell < header + 2 * cells || cell >= usable ||
        !(end = DecodeCell(page, cell, table, interior, bounds, previous, geometry, read, &row,
                           &chain, &open_end))) {
      ++out.bad;
      continue;
    }
    taken.emplace_back(cell, *end);
    keep(i, std::move(row), std::move(chain), open_end);
  }
  if (out.bad * 2 > static_cast<int64_t>(cells)) {
    out.rows.clear();
    out.cell_index.clear();
    out.chains.clear();
    out.open_ends.clear();
    out.bad = cells;
    return out;
  }
  if (interior || !LeafHidesCells(page, h, usable)) return out;
  // A key cell past the count is the page's only where the tree's order places it: after the
  // cell before it and before the page's upper bound.
  const auto in_key_order = [&](const std::vector<RawValue>& key) {
    if (!keys.order) return false;
    const std::vector<RawValue>* lo =
        out.rows.empty() ? keys.bounds.lo.get() : &out.rows.back().values;
    if (out.rows.empty() && !keys.bounds.lo_known) return false;
    if (lo) {
      const auto r = CompareKeys(*keys.order, *lo, key);
      if (!r || *r >= 0) return false;
    }
    if (!keys.bounds.hi_known) return false;
    if (!keys.bounds.hi) return true;
    const auto r = CompareKeys(*keys.order, key, *keys.bounds.hi);
    return r && *r < 0;
  };
  // The count was cut short while the cells stayed: the pointers past it still lead to them. A
  // pointer into the gap before the cell area, into a free block or into a cell already read
  // leads to deleted or foreign bytes, and one out of order to a stale cell; the first such
  // pointer ends the cells.
  const size_t area_start = CellAreaStart(page.data(), h);
  const auto blocks = FreeBlocks(page.data(), h, area_start, usable);
  const auto overlaps = [](const std::vector<std::pair<size_t, size_t>>& spans, size_t from,
                           size_t to, bool sized) {
    return std::any_of(spans.begin(), spans.end(), [&](const auto& s) {
      return from < (sized ? s.first + s.second : s.second) && s.first < to;
    });
  };
  for (uint32_t i = cells; header + 2 * (size_t{i} + 1) <= area_start; ++i) {
    const uint32_t cell = format::ReadBigEndian16(page.data() + header + 2 * i);
    if (cell < area_start || cell >= usable) break;
    RawRow row;
    std::vector<uint32_t> chain;
    bool open_end = false;
    const auto end = DecodeCell(page, cell, table, interior, bounds, previous, geometry, read, &row,
                                &chain, &open_end);
    if (!end || overlaps(blocks, cell, *end, true) || overlaps(taken, cell, *end, false) ||
        (!table && !in_key_order(row.values))) {
      break;
    }
    taken.emplace_back(cell, *end);
    keep(i, std::move(row), std::move(chain), open_end);
    ++out.hidden;
  }
  return out;
}

std::optional<InteriorPage> DecodeInteriorPage(const uint8_t* page, size_t h, uint32_t usable,
                                               bool table) {
  const uint32_t cells = format::ReadBigEndian16(page + h + format::kCellCountOffset);
  const size_t header = h + format::kInteriorHeaderSize;
  if (header + 2 * size_t{cells} > usable) return std::nullopt;
  InteriorPage out;
  out.cells.resize(cells);
  for (uint32_t i = 0; i < cells; ++i) {
    InteriorCell& c = out.cells[i];
    const uint32_t cell = format::ReadBigEndian16(page + header + 2 * i);
    if (cell < header + 2 * cells || cell + format::kChildPointerSize > usable) continue;
    c.readable = true;
    c.child = format::ReadBigEndian32(page + cell);
    if (table) {
      Cursor key{page, usable, cell + format::kChildPointerSize};
      c.has_key = key.Varint(&c.key);
    }
  }
  out.right_child = format::ReadBigEndian32(page + h + format::kRightChildOffset);
  return out;
}

std::vector<InteriorCell> HiddenInteriorCells(const uint8_t* page, size_t h, uint32_t usable) {
  std::vector<InteriorCell> out;
  if (page[h + format::kPageTypeOffset] != format::kTableInteriorPage ||
      format::ReadBigEndian16(page + h + format::kCellCountOffset) != 0) {
    return out;
  }
  const size_t area_start = CellAreaStart(page, h);
  if (area_start >= usable) return out;
  const auto blocks = FreeBlocks(page, h, area_start, usable);
  const size_t pointers = h + format::kInteriorHeaderSize;
  for (size_t slot = pointers; slot + 2 <= area_start; slot += 2) {
    const uint32_t cell = format::ReadBigEndian16(page + slot);
    if (cell < area_start || cell + format::kChildPointerSize >= usable ||
        std::any_of(blocks.begin(), blocks.end(),
                    [&](const auto& b) { return cell >= b.first && cell < b.first + b.second; })) {
      break;
    }
    InteriorCell c;
    c.readable = true;
    c.child = format::ReadBigEndian32(page + cell);
    Cursor key{page, usable, cell + format::kChildPointerSize};
    c.has_key = key.Varint(&c.key);
    if (c.child == 0 || !c.has_key || (!out.empty() && c.key <= out.back().key)) break;
    out.push_back(c);
  }
  return out;
}

bool LeafHidesCells(const std::vector<uint8_t>& page, size_t h, uint32_t usable) {
  const uint8_t type = page[h + format::kPageTypeOffset];
  const bool table = type == format::kTableLeafPage;
  if (!table && type != format::kIndexLeafPage) return false;
  const size_t area_start = CellAreaStart(page.data(), h);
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
    if (!c.Varint(&total) || (table && !c.Varint(&rowid)) || total < 0) continue;
    const int64_t local = LocalPayload(total, usable, table);
    accounted += std::max(format::kMinCellSize,
                          c.at - cell + static_cast<size_t>(local) + (local < total ? 4 : 0));
  }
  for (const auto& [at, size] : FreeBlocks(page.data(), h, area_start, usable)) accounted += size;
  return accounted < usable - area_start;
}

bool LeafUsesReservedBytes(const uint8_t* page, size_t h, uint32_t usable, uint32_t page_size) {
  const bool table = page[h] == format::kTableLeafPage;
  if (!table && page[h] != format::kIndexLeafPage) return false;
  const uint32_t cells = format::ReadBigEndian16(page + h + format::kCellCountOffset);
  const size_t pointers = h + format::kLeafHeaderSize;
  if (pointers + 2 * size_t{cells} > usable) return false;
  for (uint32_t i = 0; i < cells; ++i) {
    const uint32_t cell = format::ReadBigEndian16(page + pointers + 2 * i);
    Cursor c{page, page_size, cell};
    int64_t total = 0;
    int64_t rowid = 0;
    if (cell >= usable || !c.Varint(&total) || (table && !c.Varint(&rowid)) || total < 0) {
      continue;
    }
    const int64_t local = LocalPayload(total, usable, table);
    const size_t end = c.at + static_cast<size_t>(local) + (local < total ? 4 : 0);
    if (end > usable && end <= page_size) return true;
  }
  return false;
}

}  // namespace tavrel
