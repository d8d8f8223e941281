// The cell decoder on bytes built by hand: every rule it keeps, on both sides of its boundaries.
#include "engine/salvage/cell_decoder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/format/file_format.h"

namespace tavrel {
namespace {

using Bytes = std::vector<uint8_t>;

// Pages of 512 bytes, all in use, in a file of 10 pages: the smallest geometry SQLite writes.
constexpr uint32_t kPageSize = 512;
constexpr PageGeometry kGeometry{kPageSize, kPageSize, 10};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Fill(size_t n, uint8_t byte) { return Bytes(n, byte); }
Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
// SQLite's varint, written the other way round from the decoder: nine bytes for the top values.
Bytes Varint(uint64_t v) {
  if (v >> 56) {
    Bytes out(9);
    out[8] = static_cast<uint8_t>(v);
    v >>= 8;
    for (int i = 7; i >= 0; --i, v >>= 7) out[i] = static_cast<uint8_t>((v & 0x7f) | 0x80);
    return out;
  }
  Bytes out = {static_cast<uint8_t>(v & 0x7f)};
  for (v >>= 7; v; v >>= 7) out.insert(out.begin(), static_cast<uint8_t>((v & 0x7f) | 0x80));
  return out;
}
// A record of one blob of `size` bytes, each byte its offset in the blob (mod 251).
Bytes BlobRecord(size_t size) {
  const Bytes type = Varint(12 + 2 * size);
  Bytes out = Cat({Varint(1 + type.size()), type});
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(i % 251));
  return out;
}

// A cell as the page holds it: `local` bytes of `payload` on the page, then the first overflow
// page when the rest is elsewhere. `rowid` is written before the payload on table leaves.
Bytes TableCell(int64_t rowid, const Bytes& payload, size_t local, uint32_t overflow = 0) {
  Bytes out = Cat({Varint(payload.size()), Varint(static_cast<uint64_t>(rowid)),
                   Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(local))});
  if (local < payload.size()) out = Cat({out, Be32(overflow)});
  return out;
}
Bytes IndexCell(const Bytes& payload, size_t local, uint32_t overflow = 0) {
  Bytes out = Cat({Varint(payload.size()),
                   Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(local))});
  if (local < payload.size()) out = Cat({out, Be32(overflow)});
  return out;
}

// One cell of a hand-made page: its bytes, and where they stand (0: packed from the page's end).
struct Cell {
  Bytes bytes;
  uint32_t at = 0;
};

// A b-tree page of `type` holding `cells` in this order, cell pointers and all (as far as they fit
// on the page). Packed cells go below the lowest cell placed by hand in the cell area.
Bytes BtreePage(uint8_t type, const std::vector<Cell>& cells, uint32_t right_child = 0) {
  Bytes page(kPageSize, 0);
  const bool interior = type == format::kIndexInteriorPage || type == format::kTableInteriorPage;
  const size_t pointers = interior ? format::kInteriorHeaderSize : format::kLeafHeaderSize;
  page[0] = type;
  page[3] = static_cast<uint8_t>(cells.size() >> 8);
  page[4] = static_cast<uint8_t>(cells.size());
  if (interior) std::copy_n(Be32(right_child).begin(), 4, page.begin() + 8);
  size_t end = kPageSize;
  for (const Cell& cell : cells) {
    if (cell.at >= 64) end = std::min<size_t>(end, cell.at);
  }
  for (size_t i = 0; i < cells.size(); ++i) {
    size_t at = cells[i].at;
    if (at == 0) {
      end -= cells[i].bytes.size();
      at = end;
    }
    for (size_t k = 0; k < cells[i].bytes.size() && at + k < kPageSize; ++k) {
      page[at + k] = cells[i].bytes[k];
    }
    if (pointers + 2 * i + 1 >= kPageSize) continue;
    page[pointers + 2 * i] = static_cast<uint8_t>(at >> 8);
    page[pointers + 2 * i + 1] = static_cast<uint8_t>(at);
  }
  page[5] = static_cast<uint8_t>(end >> 8);
  page[6] = static_cast<uint8_t>(end);
  return page;
}

// An overflow page: the next page of the chain (0 ends it), then `data`.
Bytes OverflowPage(uint32_t next, const Bytes& data) {
  Bytes page = Cat({Be32(next), data});
  page.resize(kPageSize, 0);
  return page;
}

// Pages by number; a page not in the map cannot be read.
using Pages = std::map<uint32_t, Bytes>;
format::PageRead ReaderOf(const Pages& pages) {
  return [&pages](uint32_t n, uint8_t* into) {
    const auto it = pages.find(n);
    if (it == pages.end()) return false;
    std::copy(it->second.begin(), it->second.end(), into);
    return true;
  };
}

TEST(CursorTest, ReadsVarintsOfOneToNineBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool read;
    int64_t value;
    size_t length;  // bytes read
  } cases[] = {
      // 0x00: one byte, high bit clear.
      {"1 byte, zero", {0x00}, true, 0, 1},
      // 0x7f: the largest one-byte value.
      {"1 byte, 127", {0x7f, 0xff}, true, 127, 1},
      // 0x81 0x00: 1 << 7.
      {"2 bytes, 128", {0x81, 0x00}, true, 128, 2},
      // 0xff 0x7f: fourteen bits set.
      {"2 bytes, 16383", {0xff, 0x7f}, true, 16383, 2},
      // 0x81 0x80 0x00: 1 << 14.
      {"3 bytes", {0x81, 0x80, 0x00}, true, 1 << 14, 3},
      // 0x81 0x80 0x80 0x00: 1 << 21.
      {"4 bytes", {0x81, 0x80, 0x80, 0x00}, true, 1 << 21, 4},
      // 0x81, three 0x80, 0x00: 1 << 28.
      {"5 bytes", {0x81, 0x80, 0x80, 0x80, 0x00}, true, int64_t{1} << 28, 5},
      // 0x81, four 0x80, 0x00: 1 << 35.
      {"6 bytes", {0x81, 0x80, 0x80, 0x80, 0x80, 0x00}, true, int64_t{1} << 35, 6},
      // 0x81, five 0x80, 0x00: 1 << 42.
      {"7 bytes", {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, true, int64_t{1} << 42, 7},
      // 0x81, six 0x80, 0x7f: 1 << 49 plus 127.
      {"8 bytes",
       {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f},
       true,
       (int64_t{1} << 49) + 127,
       8},
      // Eight bytes with the high bit set, then a ninth that counts all eight of its bits.
      {"9 bytes, the ninth whole",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xff},
       true,
       255,
       9},
      // 0x81, seven 0x80, 0x00: 1 << 57, the lowest bit that only nine bytes reach.
      {"9 bytes, 1 << 57",
       {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       true,
       int64_t{1} << 57,
       9},
      // Nine 0xff: every bit set, -1; the ninth byte's high bit continues nothing.
      {"9 bytes, -1", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, true, -1, 9},
      // Nothing at all.
      {"empty", {}, false, 0, 0},
      // 0x81: continued, then the bytes end.
      {"cut after 1 byte", {0x81}, false, 0, 0},
      // Eight bytes that all continue, and no ninth.
      {"cut before the ninth byte", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cursor cursor{c.bytes.data(), c.bytes.size(), 0};
    int64_t value = 0;
    ASSERT_EQ(cursor.Varint(&value), c.read);
    if (!c.read) continue;
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(cursor.at, c.length);
  }
}

TEST(DecodeRecordTest, ReadsEachSerialTypeAndRefusesAHeaderThatLies) {
  struct Case {
    const char* name;
    Bytes payload;
    bool clean;
    std::vector<RawValue> values;
  } cases[] = {
      // Header of 2 bytes (the size, type 1), then one byte: the integer 42.
      {"one-byte integer", {0x02, 0x01, 0x2a}, true, {{SQLITE_INTEGER, 42, 0, ""}}},
      // Types 0, 8, 9: NULL, 0 and 1, with no body at all.
      {"null and the constants 0 and 1",
       {0x04, 0x00, 0x08, 0x09},
       true,
       {{SQLITE_NULL, 0, 0, ""}, {SQLITE_INTEGER, 0, 0, ""}, {SQLITE_INTEGER, 1, 0, ""}}},
      // Type 2, 0xfffe: a negative 16-bit integer.
      {"two-byte integer, negative", {0x02, 0x02, 0xff, 0xfe}, true, {{SQLITE_INTEGER, -2, 0, ""}}},
      // Type 3, 0x010000.
      {"three-byte integer",
       {0x02, 0x03, 0x01, 0x00, 0x00},
       true,
       {{SQLITE_INTEGER, 65536, 0, ""}}},
      // Type 4, 0x80000000: the sign comes from the first byte.
      {"four-byte integer, the lowest",
       {0x02, 0x04, 0x80, 0x00, 0x00, 0x00},
       true,
       {{SQLITE_INTEGER, INT32_MIN, 0, ""}}},
      // Type 5, six bytes: 0x010000000000.
      {"six-byte integer",
       {0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
       true,
       {{SQLITE_INTEGER, int64_t{1} << 40, 0, ""}}},
      // Type 6, eight bytes: the largest integer.
      {"eight-byte integer",
       {0x02, 0x06, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       true,
       {{SQLITE_INTEGER, INT64_MAX, 0, ""}}},
      // Type 7, the IEEE bytes of 1.5.
      {"real",
       {0x02, 0x07, 0x3f, 0xf8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       true,
       {{SQLITE_FLOAT, 0, 1.5, ""}}},
      // Type 17 = 13 + 2 * 2: text "hi"; type 16 = 12 + 2 * 2: a blob de ad.
      {"text and blob",
       {0x03, 0x11, 0x10, 'h', 'i', 0xde, 0xad},
       true,
       {{SQLITE_TEXT, 0, 0, "hi"}, {SQLITE_BLOB, 0, 0, "\xde\xad"}}},
      // Type 13: empty text.
      {"empty text", {0x02, 0x0d}, true, {{SQLITE_TEXT, 0, 0, ""}}},
      // Type 141 = 13 + 2 * 64 in a two-byte varint (0x81 0x0d): a header of 3 bytes.
      {"a type in two bytes",
       Cat({{0x03, 0x81, 0x0d}, Fill(64, 'x')}),
       true,
       {{SQLITE_TEXT, 0, 0, std::string(64, 'x')}}},
      // Nothing: not even a header size.
      {"empty payload", {}, false, {}},
      // A header size of 0 cannot even hold itself.
      {"header size zero", {0x00, 0x01, 0x2a}, false, {}},
      // A header size of 5 in a payload of 3 bytes.
      {"header size beyond the payload", {0x05, 0x01, 0x2a}, false, {}},
      // A header size equal to the payload, whose type then says a body follows.
      {"header as long as the payload, body missing", {0x02, 0x01}, false, {}},
      // Types 10 and 11 are reserved.
      {"reserved type 10", {0x02, 0x0a}, false, {}},
      {"reserved type 11", {0x02, 0x0b}, false, {}},
      // Type 4 wants four bytes; two follow.
      {"body shorter than its types", {0x02, 0x04, 0x00, 0x01}, false, {}},
      // Type 1 wants one byte; two follow.
      {"body longer than its types", {0x02, 0x01, 0x2a, 0x00}, false, {}},
      // A header of 2 bytes whose second type starts a varint that only ends past the header.
      {"a type that runs past the header", Cat({{0x02, 0x81, 0x0d}, Fill(64, 'x')}), false, {}},
      // Type 2 * 2^31 + 12: a blob far longer than the payload.
      {"a blob longer than the payload",
       Cat({{0x06}, Varint(12 + (uint64_t{1} << 32))}),
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload(c.payload.begin(), c.payload.end());
    std::vector<RawValue> values;
    ASSERT_EQ(DecodeRecord(payload, &values), c.clean);
    if (!c.clean) continue;
    ASSERT_EQ(values.size(), c.values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(values[i].type, c.values[i].type) << i;
      EXPECT_EQ(values[i].integer, c.values[i].integer) << i;
      EXPECT_EQ(values[i].real, c.values[i].real) << i;
      EXPECT_EQ(values[i].bytes, c.values[i].bytes) << i;
    }
  }
}

TEST(LocalPayloadTest, KeepsOnThePageUpToTheFormatsThresholdsAndNoMore) {
  // Worked out by hand from the file format: X = U - 35 on table leaves, (U - 12) * 64 / 255 - 23
  // on index pages; M = (U - 12) * 32 / 255 - 23; K = M + (P - M) % (U - 4), kept when K <= X.
  struct Case {
    const char* name;
    int64_t total;
    uint32_t usable;
    bool table_leaf;
    int64_t local;
  } cases[] = {
      {"table leaf, 512: X, all kept", 477, 512, true, 477},
      {"table leaf, 512: X + 1, only M kept", 478, 512, true, 39},
      {"table leaf, 512: K = M", 39 + 508, 512, true, 39},
      {"table leaf, 512: K within X", 39 + 508 + 1, 512, true, 40},
      {"table leaf, 512: K = X", 39 + 508 + 438, 512, true, 477},
      {"table leaf, 512: K = X + 1, M instead", 39 + 508 + 439, 512, true, 39},
      {"table leaf, 4096: X", 4061, 4096, true, 4061},
      {"table leaf, 4096: X + 1", 4062, 4096, true, 489},
      {"index, 512: X", 102, 512, false, 102},
      {"index, 512: X + 1", 103, 512, false, 39},
      {"index, 512: K within X", 39 + 508 + 63, 512, false, 102},
      {"index, 512: K = X + 1", 39 + 508 + 64, 512, false, 39},
      {"index, 4096: X", 1002, 4096, false, 1002},
      {"index, 4096: X + 1", 1003, 4096, false, 489},
      // 32 bytes reserved on pages of 512: the usable size sets every threshold.
      {"table leaf, 480 usable: X", 445, 480, true, 445},
      {"table leaf, 480 usable: X + 1", 446, 480, true, 35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalPayload(c.total, c.usable, c.table_leaf), c.local);
  }
}

// The rowids of the rows a page gave, in order.
std::vector<int64_t> Rowids(const DecodedPage& page) {
  std::vector<int64_t> out;
  for (const RawRow& row : page.rows) out.push_back(row.rowid);
  return out;
}

TEST(DecodePageTest, DecodesTheCellsOfEachKindOfPageAndRefusesMalformedOnes) {
  const Bytes small = {0x03, 0x01, 0x11, 0x07, 'h', 'i'};  // a record: integer 7, text "hi"
  // 500 bytes: on a table leaf of 512 bytes, 39 stay on the page and 461 go to one overflow page.
  const Bytes spilled = BlobRecord(497);
  ASSERT_EQ(spilled.size(), 500u);
  const Bytes spilled_tail(spilled.begin() + 39, spilled.end());
  // 1056 bytes: 40 on the page (K), and two whole overflow pages of 508.
  const Bytes long_record = BlobRecord(1053);
  ASSERT_EQ(long_record.size(), 1056u);
  const auto part = [&](size_t from, size_t n) {
    return Bytes(long_record.begin() + static_cast<std::ptrdiff_t>(from),
                 long_record.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  // 103 bytes in an index cell: 39 stay, 64 go to one overflow page.
  const Bytes index_spilled = BlobRecord(100);
  ASSERT_EQ(index_spilled.size(), 103u);

  struct Case {
    const char* name;
    Bytes page;
    Pages overflow;
    bool decodes;
    std::vector<int64_t> rowids;  // table leaves; index pages give 0 for each row
    int64_t bad;
    std::vector<std::vector<uint32_t>> chains;
    Bounds bounds = {};
  } cases[] = {
      // Two cells of the small record, rowids 1 and 5, no overflow.
      {"table leaf",
       BtreePage(13, {{TableCell(1, small, 6)}, {TableCell(5, small, 6)}}),
       {},
       true,
       {1, 5},
       0,
       {{}, {}}},
      // A table leaf without cells.
      {"empty table leaf", BtreePage(13, {}), {}, true, {}, 0, {}},
      // Rowid 3, 39 bytes here, the other 461 on page 2.
      {"table leaf, one overflow page",
       BtreePage(13, {{TableCell(3, spilled, 39, 2)}}),
       {{2, OverflowPage(0, spilled_tail)}},
       true,
       {3},
       0,
       {{2}}},
      // Rowid 3, 40 bytes here (K), then pages 4 and 2 of 508 bytes each.
      {"table leaf, a chain of two",
       BtreePage(13, {{TableCell(3, long_record, 40, 4)}}),
       {{4, OverflowPage(2, part(40, 508))}, {2, OverflowPage(0, part(548, 508))}},
       true,
       {3},
       0,
       {{4, 2}}},
      // Index leaf: payload size 6, the record; then a cell of 103 bytes with 39 here.
      {"index leaf",
       BtreePage(10, {{IndexCell(small, 6)}, {IndexCell(index_spilled, 39, 3)}}),
       {{3, OverflowPage(0, Bytes(index_spilled.begin() + 39, index_spilled.end()))}},
       true,
       {0, 0},
       0,
       {{}, {3}}},
      // Index interior: each cell is a child pointer (page 7), then an index cell.
      {"index interior",
       BtreePage(2, {{Cat({Be32(7), IndexCell(small, 6)})}}, 8),
       {},
       true,
       {0},
       0,
       {{}}},
      // A table interior page holds no payloads: not this decoder's.
      {"table interior", BtreePage(5, {{Cat({Be32(7), Varint(9)})}}, 8), {}, false, {}, 0, {}},
      // Zeros where the page type goes.
      {"no b-tree page", Bytes(kPageSize, 0), {}, false, {}, 0, {}},
      // 252 cell pointers end at byte 512 exactly: they fit, and every cell is noise.
      {"pointers that just fit",
       BtreePage(13, std::vector<Cell>(252, {{}, 1})),
       {},
       true,
       {},
       252,
       {}},
      // 253 cell pointers would end past the page.
      {"pointers that do not fit",
       BtreePage(13, std::vector<Cell>(253, {{}, 1})),
       {},
       false,
       {},
       0,
       {}},
      // Three good cells, and one whose pointer is 512: past the page's end.
      {"a cell past the page's end",
       BtreePage(13, {{TableCell(1, small, 6)},
                      {TableCell(2, small, 6)},
                      {TableCell(3, small, 6)},
                      {{}, 512}}),
       {},
       true,
       {1, 2, 3},
       1,
       {{}, {}, {}}},
      // A cell at 508 that says 6 bytes of payload: they would end at 516.
      {"a cell whose payload runs past the page's end",
       BtreePage(13, {{TableCell(1, small, 6)},
                      {TableCell(2, small, 6)},
                      {TableCell(3, small, 6)},
                      {TableCell(4, small, 6), 508}}),
       {},
       true,
       {1, 2, 3},
       1,
       {{}, {}, {}}},
      // A pointer into the cell-pointer array itself.
      {"a cell pointer into the pointers",
       BtreePage(
           13,
           {{TableCell(1, small, 6)}, {TableCell(2, small, 6)}, {TableCell(3, small, 6)}, {{}, 9}}),
       {},
       true,
       {1, 2, 3},
       1,
       {{}, {}, {}}},
      // Payload size 3, then a record header size of 5.
      {"header size beyond the payload",
       BtreePage(13, {{TableCell(1, small, 6)},
                      {TableCell(2, small, 6)},
                      {TableCell(3, {0x05, 0x01, 0x2a}, 3)}}),
       {},
       true,
       {1, 2},
       1,
       {{}, {}}},
      // Payload size 0: no record fits in nothing.
      {"an empty payload",
       BtreePage(13, {{TableCell(1, small, 6)}, {TableCell(2, small, 6)}, {TableCell(3, {}, 0)}}),
       {},
       true,
       {1, 2},
       1,
       {{}, {}}},
      // Rowids 5 then 5 again: the second cannot follow the first.
      {"rowids out of order",
       BtreePage(13,
                 {{TableCell(5, small, 6)}, {TableCell(5, small, 6)}, {TableCell(6, small, 6)}}),
       {},
       true,
       {5, 6},
       1,
       {{}, {}}},
      // The two-page chain, its second page pointing back at the first.
      {"an overflow chain that loops",
       BtreePage(13, {{TableCell(1, small, 6)},
                      {TableCell(2, small, 6)},
                      {TableCell(3, long_record, 40, 4)}}),
       {{4, OverflowPage(4, part(40, 508))}},
       true,
       {1, 2},
       1,
       {{}, {}}},
      // The first overflow page is page 11 of a file of 10.
      {"an overflow chain past the file's end",
       BtreePage(
           13,
           {{TableCell(1, small, 6)}, {TableCell(2, small, 6)}, {TableCell(3, spilled, 39, 11)}}),
       {},
       true,
       {1, 2},
       1,
       {{}, {}}},
      // The chain's second page is number 0: the chain ends one page early.
      {"an overflow chain too short",
       BtreePage(13, {{TableCell(1, small, 6)},
                      {TableCell(2, small, 6)},
                      {TableCell(3, long_record, 40, 4)}}),
       {{4, OverflowPage(0, part(40, 508))}},
       true,
       {1, 2},
       1,
       {{}, {}}},
      // The chain's last page points on past the file's end, and holds bytes past the value: a
      // page put there whole.
      {"an overflow chain that goes on past its size",
       BtreePage(
           13,
           {{TableCell(1, small, 6)}, {TableCell(2, small, 6)}, {TableCell(3, spilled, 39, 2)}}),
       {{2, OverflowPage(50, Cat({spilled_tail, Fill(47, 0x5a)}))}},
       true,
       {1, 2},
       1,
       {{}, {}}},
      // Page 2 is in the file but cannot be read.
      {"an overflow page that cannot be read",
       BtreePage(
           13,
           {{TableCell(1, small, 6)}, {TableCell(2, small, 6)}, {TableCell(3, spilled, 39, 2)}}),
       {},
       true,
       {1, 2},
       1,
       {{}, {}}},
      // A payload of 2^40 bytes: more than a file of 10 pages holds.
      {"a payload the file could not hold",
       BtreePage(13, {{TableCell(1, small, 6)},
                      {TableCell(2, small, 6)},
                      {Cat({Varint(uint64_t{1} << 40), Varint(3), Fill(39, 0), Be32(2)})}}),
       {{2, OverflowPage(0, {})}},
       true,
       {1, 2},
       1,
       {{}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = DecodePage(c.page, 0, c.bounds, kGeometry, ReaderOf(c.overflow));
    ASSERT_EQ(decoded.has_value(), c.decodes);
    if (!decoded) continue;
    EXPECT_EQ(Rowids(*decoded), c.rowids);
    EXPECT_EQ(decoded->bad, c.bad);
    EXPECT_EQ(decoded->chains, c.chains);
    ASSERT_EQ(decoded->cell_index.size(), decoded->rows.size());
  }
}

// A chain whose pages hold every byte of the value and whose last page points on: SQLite never
// reads that pointer, and neither does the decoder, as long as the page is the chain's own.
TEST(ReadPayloadTest, ALastPageThatPointsOnEndsTheChainUnlessItLooksWrittenOverWhole) {
  // 1000 bytes: 40 on the page, 508 on page 4, the last 452 on page 2 (56 bytes of room left).
  const Bytes record = BlobRecord(997);
  ASSERT_EQ(record.size(), 1000u);
  // 1056 bytes: two whole overflow pages of 508, no room on the last.
  const Bytes full = BlobRecord(1053);
  // An empty table leaf, and the first page with the schema's empty leaf after the header.
  Bytes leaf_page(kPageSize, 0);
  leaf_page[0] = format::kTableLeafPage;
  Bytes first_page(kPageSize, 0);
  first_page[format::kHeaderSize] = format::kTableLeafPage;
  // 1056 bytes of a record whose header asks for 1156: its size lowered to a page boundary.
  Bytes cut = BlobRecord(1153);
  cut.resize(full.size());
  // 1056 bytes of a record of 1000 and 56 bytes past it: its size raised to a page boundary.
  const Bytes padded = Cat({record, Fill(56, 0x5a)});
  const auto part = [](const Bytes& r, size_t from, size_t n) {
    return Bytes(r.begin() + static_cast<std::ptrdiff_t>(from),
                 r.begin() + static_cast<std::ptrdiff_t>(from + std::min(n, r.size() - from)));
  };
  struct Case {
    const char* name;
    const Bytes* value;
    uint32_t second;  // page 2's next-page pointer
    Bytes room;       // what page 2 holds past the value's bytes
    bool whole;
    bool open_end;
  } cases[] = {
      {"ends as SQLite writes it", &record, 0, {}, true, false},
      {"points into itself", &record, 2, {}, true, true},
      {"points back at the chain's first page", &record, 4, {}, true, true},
      {"points past the end of the file", &record, 11, {}, true, true},
      {"points far past the end", &record, 0x0d000000, {}, true, true},
      {"points at another page of the file", &record, 7, {}, true, true},
      {"points into itself, and the value fills it", &full, 2, {}, true, true},
      {"points back at the chain, and the value fills it", &full, 4, {}, true, true},
      {"points back at the chain, and holds bytes past the value", &record, 4, Fill(56, 0x5a), true,
       true},
      {"the value fills it, and it ends", &full, 0, {}, true, false},
      // Anywhere else, only blank room says the page was not written over whole.
      {"points at another page, and holds bytes past the value", &record, 7, Fill(56, 0x5a), false,
       true},
      {"points at another page, and the value fills it", &full, 7, {}, false, true},
      // A value that fills the page leaves no room: a damaged pointer that names a b-tree page
      // of the file ends it, when the record ends where the size says.
      {"points at a leaf, and the value fills it", &full, 8, {}, true, true},
      {"points at the first page, and the value fills it", &full, 1, {}, true, true},
      {"points at a leaf, the value fills it, its header asks for more", &cut, 8, {}, false, true},
      {"points at a leaf, the value fills it, its header asks for less",
       &padded,
       8,
       {},
       false,
       true},
      {"points past the end, and holds bytes past the value", &record, 11, Fill(56, 0x5a), false,
       true},
      {"points past the end, one byte past the value set", &record, 11, Bytes{1}, false, true},
      {"points past the end, and the value fills it", &full, 11, {}, false, true},
      {"a leaf's header where the pointer goes", &record, 0x0d000000, Bytes{0, 0, 0, 1}, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& value = *c.value;
    const Pages pages = {{4, OverflowPage(2, part(value, 40, 508))},
                         {2, OverflowPage(c.second, Cat({part(value, 548, 508), c.room}))},
                         {7, OverflowPage(0, Fill(508, 0x77))},
                         {8, leaf_page},
                         {1, first_page}};
    std::string out;
    std::vector<uint32_t> chain;
    bool open_end = !c.open_end;
    const bool whole = ReadPayload(kGeometry, ReaderOf(pages), value.data(), 40,
                                   static_cast<int64_t>(value.size()), 4, &out, &chain, &open_end);
    ASSERT_EQ(whole, c.whole);
    EXPECT_EQ(open_end, c.open_end);
    EXPECT_EQ(chain, (std::vector<uint32_t>{4, 2}));
    if (whole) {
      EXPECT_TRUE(out == std::string(value.begin(), value.end()));
    }
  }
}

// A chain that names a page a second time before it has all the bytes ends there: the bytes it
// would take from that page are not the value's.
TEST(ReadPayloadTest, AChainThatComesBackToAPageBeforeItIsWholeIsNotTaken) {
  // 1564 bytes: 40 on the page and three overflow pages.
  const Bytes record = BlobRecord(1561);
  struct Case {
    const char* name;
    Pages pages;
  } cases[] = {
      {"its second page points at the first",
       {{4, OverflowPage(2, Fill(508, 1))}, {2, OverflowPage(4, Fill(508, 2))}}},
      {"its second page points at itself",
       {{4, OverflowPage(2, Fill(508, 1))}, {2, OverflowPage(2, Fill(508, 2))}}},
      {"its first page points at itself", {{4, OverflowPage(4, Fill(508, 1))}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    std::vector<uint32_t> chain;
    EXPECT_FALSE(ReadPayload(kGeometry, ReaderOf(c.pages), record.data(), 40,
                             static_cast<int64_t>(record.size()), 4, &out, &chain));
  }
}

TEST(DecodePageTest, ReassemblesAPayloadFromItsOverflowChain) {
  const Bytes record = BlobRecord(1053);
  const auto part = [&](size_t from, size_t n) {
    return Bytes(record.begin() + static_cast<std::ptrdiff_t>(from),
                 record.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  const Pages overflow = {{4, OverflowPage(2, part(40, 508))},
                          {2, OverflowPage(0, part(548, 508))}};
  const auto decoded = DecodePage(BtreePage(13, {{TableCell(3, record, 40, 4)}}), 0, {}, kGeometry,
                                  ReaderOf(overflow));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->rows.size(), 1u);
  ASSERT_EQ(decoded->rows[0].values.size(), 1u);
  const RawValue& blob = decoded->rows[0].values[0];
  EXPECT_EQ(blob.type, SQLITE_BLOB);
  EXPECT_TRUE(blob.bytes == std::string(record.begin() + 3, record.end()));
}

TEST(DecodePageTest, ReadsTheCellsOfPageOneAfterTheFileHeader) {
  Bytes page(kPageSize, 0);
  const Bytes leaf = BtreePage(13, {{TableCell(1, {0x02, 0x01, 0x2a}, 3), 500}});
  // The b-tree header moves 100 bytes on; the cell stays where its pointer says.
  std::copy_n(leaf.begin(), 100, page.begin() + HeaderOffset(1));
  std::copy(leaf.begin() + 500, leaf.end(), page.begin() + 500);
  const auto decoded = DecodePage(page, HeaderOffset(1), {}, kGeometry, ReaderOf({}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(Rowids(*decoded), std::vector<int64_t>{1});
}

// A rowid is the page's when it lies above the bound below and at or under the bound above:
// a key in an interior cell is the largest rowid of the subtree to its left.
TEST(DecodePageTest, TakesARowidAboveTheLowerBoundAndUpToTheUpperOne) {
  const Bounds bounds{true, true, 10, 20};
  struct Case {
    const char* name;
    int64_t rowid;
    bool taken;
  } cases[] = {
      {"the lower bound itself", 10, false},
      {"just above the lower bound", 11, true},
      {"the upper bound itself", 20, true},
      {"just above the upper bound", 21, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bounds.Holds(c.rowid), c.taken);
    // Page bytes: one table-leaf cell with the rowid, then the integer 42.
    const auto decoded = DecodePage(BtreePage(13, {{TableCell(c.rowid, {0x02, 0x01, 0x2a}, 3)}}), 0,
                                    bounds, kGeometry, ReaderOf({}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->rows.size(), c.taken ? 1u : 0u);
    EXPECT_EQ(decoded->bad, c.taken ? 0 : 1);
  }
  // The gap a page leaves behind is the same range, both ends included.
  EXPECT_EQ(bounds.Range(), std::make_pair(int64_t{11}, int64_t{20}));
  EXPECT_EQ((Bounds{true, false, INT64_MAX, 0}.Range()), std::nullopt);
  EXPECT_EQ((Bounds{true, true, 5, 5}.Range()), std::nullopt);
}

// More than half of a page's cells bad: the page is noise, and none of its cells is taken.
TEST(DecodePageTest, APageWithMoreThanHalfItsCellsBadGivesNone) {
  const Bytes record = {0x02, 0x01, 0x2a};  // the integer 42
  const Bytes broken = {0x05, 0x01, 0x2a};  // a header size beyond the payload
  struct Case {
    const char* name;
    int cells;
    int bad;
    size_t rows;
    int64_t counted_bad;
  } cases[] = {
      {"4 cells, half bad", 4, 2, 2, 2},
      {"4 cells, one more than half bad", 4, 3, 0, 4},
      {"5 cells, just under half bad", 5, 2, 3, 2},
      {"5 cells, just over half bad", 5, 3, 0, 5},
      {"1 cell, bad", 1, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Cell> cells;
    for (int i = 0; i < c.cells; ++i)
      cells.push_back({TableCell(i + 1, i < c.bad ? broken : record, 3)});
    const auto decoded = DecodePage(BtreePage(13, cells), 0, {}, kGeometry, ReaderOf({}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->rows.size(), c.rows);
    EXPECT_EQ(decoded->bad, c.counted_bad);
  }
}

TEST(DecodeInteriorPageTest, ReadsChildrenAndKeysAndMarksCellsItCannotRead) {
  struct Case {
    const char* name;
    Bytes page;
    bool table;
    bool decodes;
    std::vector<InteriorCell> cells;
    uint32_t right_child;
  } cases[] = {
      // Table interior: child 7 with key 100, child 9 with key 300 (two-byte varint 0x82 0x2c);
      // right child 8.
      {"table interior",
       BtreePage(5, {{Cat({Be32(7), {0x64}})}, {Cat({Be32(9), {0x82, 0x2c}})}}, 8),
       true,
       true,
       {{true, 7, true, 100}, {true, 9, true, 300}},
       8},
      // Index interior: child 7, then an index cell; keys are not read.
      {"index interior",
       BtreePage(2, {{Cat({Be32(7), {0x03, 0x02, 0x01, 0x05}})}}, 8),
       false,
       true,
       {{true, 7, false, 0}},
       8},
      // A pointer into the pointer array, one whose child pointer ends past the page (510 + 4),
      // and child 6 at 508 whose key would start at 512, past the page's end.
      {"cells it cannot read",
       BtreePage(5, {{{}, 13}, {{0, 0}, 510}, {Cat({Be32(6), {}}), 508}}, 8),
       true,
       true,
       {{false, 0, false, 0}, {false, 0, false, 0}, {true, 6, false, 0}},
       8},
      // 251 pointers after a 12-byte header end at byte 514.
      {"pointers that do not fit",
       BtreePage(5, std::vector<Cell>(251, {{}, 1}), 8),
       true,
       false,
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = DecodeInteriorPage(c.page.data(), 0, kPageSize, c.table);
    ASSERT_EQ(decoded.has_value(), c.decodes);
    if (!decoded) continue;
    ASSERT_EQ(decoded->cells.size(), c.cells.size());
    for (size_t i = 0; i < c.cells.size(); ++i) {
      EXPECT_EQ(decoded->cells[i].readable, c.cells[i].readable) << i;
      EXPECT_EQ(decoded->cells[i].child, c.cells[i].child) << i;
      EXPECT_EQ(decoded->cells[i].has_key, c.cells[i].has_key) << i;
      EXPECT_EQ(decoded->cells[i].key, c.cells[i].key) << i;
    }
    EXPECT_EQ(decoded->right_child, c.right_child);
  }
}

// A table leaf whose cell count was cut while its cells stayed: the pointers past the count are
// read while each leads into the cell area, outside every free block, to a clean cell in rowid
// order; the first that does not ends them.
TEST(DecodePageTest, ReadsThePointersPastACountCutShortUpToTheFirstThatFails) {
  const Bytes record = {0x02, 0x01, 0x2a};  // the integer 42; each cell is 5 bytes
  const auto cell = [&](int64_t rowid) { return TableCell(rowid, record, 3); };
  // Rowids 1 to 4 at 507, 502, 497 and 485; the 12 bytes from 490 may be a free block (497 inside
  // it), and the cell area starts at 485.
  const auto leaf = [&](int64_t third_rowid) {
    return BtreePage(13,
                     {{cell(1), 507}, {cell(2), 502}, {cell(third_rowid), 497}, {cell(4), 485}});
  };
  const auto with = [](Bytes page, std::initializer_list<std::pair<size_t, Bytes>> patches) {
    for (const auto& [at, bytes] : patches)
      std::copy(bytes.begin(), bytes.end(), page.begin() + at);
    return page;
  };
  const Bytes two = {0x00, 0x02};
  const Bytes free_block = {0x01, 0xea};                     // a free block at 490
  const Bytes free_block_header = {0x00, 0x00, 0x00, 0x0c};  // the last block, 12 bytes
  struct Case {
    const char* name;
    Bytes page;
    std::vector<int64_t> rowids;
    int64_t hidden;
  } cases[] = {
      {"the count says all four", leaf(3), {1, 2, 3, 4}, 0},
      {"the count cut to two", with(leaf(3), {{3, two}}), {1, 2, 3, 4}, 2},
      {"the count cut to none", with(leaf(3), {{3, {0x00, 0x00}}}), {1, 2, 3, 4}, 4},
      // The third cell's bytes lie in a free block: deleted, and so is everything after it.
      {"a pointer into a free block",
       with(leaf(3), {{3, two}, {1, free_block}, {490, free_block_header}}),
       {1, 2},
       0},
      // The area starts at 490: the fourth cell stands in the gap before it.
      {"a pointer into the gap before the cell area",
       with(leaf(3), {{3, two}, {5, {0x01, 0xea}}}),
       {1, 2, 3},
       1},
      // A third cell of rowid 1, below the second's: a stale cell, and the last one read.
      {"a cell out of rowid order", with(leaf(1), {{3, two}}), {1, 2}, 0},
      // The third cell does not decode: its record's header runs past its payload.
      {"a cell that does not decode", with(leaf(3), {{3, two}, {499, {0x05}}}), {1, 2}, 0},
      // The header counts the unaccounted bytes as fragments: the page hides nothing.
      {"a page whose fragments account for the rest",
       with(leaf(3), {{3, two}, {7, {17}}}),
       {1, 2},
       0},
      // An index leaf's count is read past only where the order of its keys is known.
      {"an index leaf of unknown order",
       with(BtreePage(10, {{IndexCell(record, 3)}, {IndexCell(record, 3)}}), {{3, {0x00, 0x01}}}),
       {0},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = DecodePage(c.page, 0, {}, kGeometry, ReaderOf({}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(Rowids(*decoded), c.rowids);
    EXPECT_EQ(decoded->hidden, c.hidden);
    EXPECT_EQ(decoded->bad, 0);
    ASSERT_EQ(decoded->cell_index.size(), c.rowids.size());
    for (size_t i = 0; i < c.rowids.size(); ++i) EXPECT_EQ(decoded->cell_index[i], i);
  }
}

// A key leaf whose count was cut: the pointers past it are read while each leads to a clean cell
// above the one before it (or the page's lower bound) and below the page's upper bound, in the
// order the tree keeps; a free block, an unknown order or an unknown bound ends them.
TEST(DecodePageTest, ReadsKeyCellsPastACountCutShortWhereTheyContinueTheOrder) {
  // A key of one integer; each cell is 4 bytes.
  const auto key = [](uint8_t v) { return IndexCell({0x02, 0x01, v}, 3); };
  // Keys at 508, 504, 500 and 488; the 8 bytes from 492 may be a free block, and the area starts
  // at 488.
  const auto leaf = [&](std::vector<uint8_t> keys, uint16_t count) {
    Bytes page = BtreePage(
        10, {{key(keys[0]), 508}, {key(keys[1]), 504}, {key(keys[2]), 500}, {key(keys[3]), 488}});
    page[3] = static_cast<uint8_t>(count >> 8);
    page[4] = static_cast<uint8_t>(count);
    return page;
  };
  const auto record = [](int64_t v) {
    RawValue value;
    value.type = SQLITE_INTEGER;
    value.integer = v;
    return std::make_shared<const std::vector<RawValue>>(std::vector<RawValue>{value});
  };
  KeyOrder ascending{true, {KeyField{}}, SQLITE_UTF8};
  KeyOrder descending{true, {KeyField{true, Collation::kBinary}}, SQLITE_UTF8};
  Bytes freed = leaf({10, 20, 30, 40}, 2);
  freed[1] = 0x01;  // the first free block at 496, 8 bytes: the third key's bytes in it
  freed[2] = 0xf0;
  freed[496 + 2] = 0x00;
  freed[496 + 3] = 0x08;
  struct Case {
    const char* name;
    Bytes page;
    const KeyOrder* order;
    KeyBounds bounds;
    std::vector<int64_t> keys;
    int64_t hidden;
  } cases[] = {
      {"the count cut to two", leaf({10, 20, 30, 40}, 2), &ascending, {}, {10, 20, 30, 40}, 2},
      {"the count cut to none, above the lower bound",
       leaf({10, 20, 30, 40}, 0),
       &ascending,
       {record(9), nullptr},
       {10, 20, 30, 40},
       4},
      {"the count cut to none, the first key at the lower bound",
       leaf({10, 20, 30, 40}, 0),
       &ascending,
       {record(10), nullptr},
       {},
       0},
      {"the count cut to none, the lower bound unknown",
       leaf({10, 20, 30, 40}, 0),
       &ascending,
       {nullptr, nullptr, false, true},
       {},
       0},
      {"the last key at the upper bound",
       leaf({10, 20, 30, 40}, 2),
       &ascending,
       {nullptr, record(40)},
       {10, 20, 30},
       1},
      {"the upper bound unknown",
       leaf({10, 20, 30, 40}, 2),
       &ascending,
       {nullptr, nullptr, true, false},
       {10, 20},
       0},
      {"a key out of order", leaf({10, 20, 15, 40}, 2), &ascending, {}, {10, 20}, 0},
      {"a key equal to the one before", leaf({10, 20, 20, 40}, 2), &ascending, {}, {10, 20}, 0},
      {"keys in descending order, the tree's",
       leaf({40, 30, 20, 10}, 2),
       &descending,
       {},
       {40, 30, 20, 10},
       2},
      {"keys in ascending order in a descending tree",
       leaf({10, 20, 30, 40}, 2),
       &descending,
       {},
       {10, 20},
       0},
      {"the order unknown", leaf({10, 20, 30, 40}, 2), nullptr, {}, {10, 20}, 0},
      {"a pointer into a free block", freed, &ascending, {}, {10, 20}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded =
        DecodePage(c.page, 0, {}, kGeometry, ReaderOf({}), KeyRule{c.order, c.bounds});
    ASSERT_TRUE(decoded);
    std::vector<int64_t> keys;
    for (const RawRow& row : decoded->rows) {
      ASSERT_EQ(row.values.size(), 1u);
      keys.push_back(row.values[0].integer);
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(decoded->hidden, c.hidden);
    EXPECT_EQ(decoded->bad, 0);
  }
}

TEST(CompareKeysTest, OrdersRecordsAsSQLiteDoesAndSaysWhenItCannotTell) {
  const auto integer = [](int64_t v) {
    RawValue x;
    x.type = SQLITE_INTEGER;
    x.integer = v;
    return x;
  };
  const auto real = [](double v) {
    RawValue x;
    x.type = SQLITE_FLOAT;
    x.real = v;
    return x;
  };
  const auto text = [](std::string v) {
    RawValue x;
    x.type = SQLITE_TEXT;
    x.bytes = std::move(v);
    return x;
  };
  const auto blob = [](std::string v) {
    RawValue x;
    x.type = SQLITE_BLOB;
    x.bytes = std::move(v);
    return x;
  };
  const RawValue null;
  const auto fields = [](std::initializer_list<KeyField> f, int encoding = SQLITE_UTF8) {
    return KeyOrder{true, f, encoding};
  };
  const KeyField asc{};
  const KeyField desc{true, Collation::kBinary};
  const KeyField nocase{false, Collation::kNoCase};
  const KeyField rtrim{false, Collation::kRTrim};
  const KeyField unknown{false, Collation::kUnknown};
  const int64_t big = (int64_t{1} << 53) + 1;  // the first integer no double holds
  struct Case {
    const char* name;
    KeyOrder order;
    std::vector<RawValue> a, b;
    std::optional<int> expected;
  } cases[] = {
      {"NULL before a number", fields({asc}), {null}, {integer(-5)}, -1},
      {"a number before text", fields({asc}), {integer(9)}, {text("1")}, -1},
      {"text before a blob", fields({asc}), {text("z")}, {blob("a")}, -1},
      {"an integer above a smaller real", fields({asc}), {integer(2)}, {real(1.5)}, 1},
      {"an integer equal to a real", fields({asc}), {integer(2)}, {real(2.0)}, 0},
      {"an integer past what the real holds",
       fields({asc}),
       {integer(big)},
       {real(static_cast<double>(big))},
       1},
      {"a real below an integer", fields({asc}), {real(-0.5)}, {integer(0)}, -1},
      {"text by its bytes", fields({asc}), {text("B")}, {text("a")}, -1},
      {"the shorter text first", fields({asc}), {text("ab")}, {text("abc")}, -1},
      {"blobs by their bytes", fields({asc}), {blob("\x01\xff")}, {blob("\x02")}, -1},
      {"descending", fields({desc}), {integer(1)}, {integer(2)}, 1},
      {"descending puts NULL last", fields({desc}), {null}, {integer(2)}, 1},
      {"NOCASE folds ASCII letters", fields({nocase}), {text("ABC")}, {text("abd")}, -1},
      {"NOCASE: the same letters", fields({nocase}), {text("ABC")}, {text("abc")}, 0},
      {"NOCASE does not fold past ASCII",
       fields({nocase}),
       {text("\xc3\x89")},
       {text("\xc3\xa9")},
       -1},
      {"NOCASE on text in UTF-16",
       fields({nocase}, SQLITE_UTF16LE),
       {text("A\0")},
       {text("b\0")},
       std::nullopt},
      {"RTRIM ignores trailing spaces", fields({rtrim}), {text("a  ")}, {text("a")}, 0},
      {"RTRIM keeps leading spaces", fields({rtrim}), {text(" a")}, {text("a")}, -1},
      {"an unknown collation on different text",
       fields({unknown}),
       {text("a")},
       {text("b")},
       std::nullopt},
      {"an unknown collation on the same text, the next field deciding",
       fields({unknown, asc}),
       {text("a"), integer(1)},
       {text("a"), integer(2)},
       -1},
      {"an unknown collation after the deciding field",
       fields({asc, unknown}),
       {integer(1), text("b")},
       {integer(2), text("a")},
       -1},
      {"the second field deciding",
       fields({asc, asc}),
       {integer(1), integer(5)},
       {integer(1), integer(3)},
       1},
      {"values past the key not compared",
       fields({asc}),
       {integer(1), integer(5)},
       {integer(1), integer(3)},
       0},
      {"a record shorter than the key",
       fields({asc, asc}),
       {integer(1)},
       {integer(1), integer(2)},
       std::nullopt},
      {"no order known", KeyOrder{}, {integer(1)}, {integer(2)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompareKeys(c.order, c.a, c.b), c.expected);
  }
}

TEST(LeafHidesCellsTest, SeesACellAreaThatHoldsMoreThanItsCells) {
  const Bytes cell = TableCell(1, {0x02, 0x01, 0x2a}, 3);  // 5 bytes: size, rowid, record
  struct Case {
    const char* name;
    Bytes page;
    bool hides;
  } cases[] = {
      // Two cells packed at the end, nothing else in the area.
      {"cells that fill the area", BtreePage(13, {{cell}, {cell}}), false},
      // The same, with the count cut to 1: the second cell is hidden.
      {"a count too small",
       [&] {
         Bytes p = BtreePage(13, {{cell}, {cell}});
         p[4] = 1;
         return p;
       }(),
       true},
      // The area starts 3 bytes lower than the cells, and the header counts 3 fragmented bytes.
      {"fragments accounted for",
       [&] {
         Bytes p = BtreePage(13, {{cell}, {cell}});
         p[6] = static_cast<uint8_t>(p[6] - 3);
         p[7] = 3;
         return p;
       }(),
       false},
      // Index leaves alike: their cells have no rowid.
      {"an index leaf whose cells fill the area",
       BtreePage(10, {{IndexCell({0x02, 0x01, 0x2a}, 3)}, {IndexCell({0x02, 0x01, 0x2a}, 3)}}),
       false},
      {"an index leaf with a count too small",
       [&] {
         Bytes p = BtreePage(
             10, {{IndexCell({0x02, 0x01, 0x2a}, 3)}, {IndexCell({0x02, 0x01, 0x2a}, 3)}});
         p[4] = 1;
         return p;
       }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LeafHidesCells(c.page, 0, kPageSize), c.hides);
  }
}

TEST(LeafUsesReservedBytesTest, SeesACellThatEndsInTheReservedBytes) {
  // Pages of 512 bytes with 32 reserved: 480 usable.
  const Bytes record = {0x02, 0x01, 0x2a};
  struct Case {
    const char* name;
    Bytes page;
    bool uses;
  } cases[] = {
      // The cell's 5 bytes end at 480, where the usable part does.
      {"a cell that ends at the usable end", BtreePage(13, {{TableCell(1, record, 3), 475}}),
       false},
      // The same cell a byte on: it ends at 481.
      {"a cell that ends a byte into the reserved part",
       BtreePage(13, {{TableCell(1, record, 3), 476}}), true},
      // A pointer at 480 is outside the usable part altogether: skipped, not counted.
      {"a cell that starts in the reserved part", BtreePage(13, {{TableCell(1, record, 3), 480}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LeafUsesReservedBytes(c.page.data(), 0, 480, kPageSize), c.uses);
  }
}

}  // namespace
}  // namespace tavrel
