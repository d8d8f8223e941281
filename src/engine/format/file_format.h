// The parts of SQLite's file formats that Tavrel reads or writes itself: the database header, the
// b-tree page header, the rollback journal's header and the WAL's. Every offset has its home here.
//
// On an encrypted database page 1 is ciphertext: only a plain file (IsPlainHeader) may have its
// header fields read or written raw. Everything else goes through a keyed connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavrel::format {

// Big-endian integers, as every multi-byte field of the formats is stored.
inline uint32_t ReadBigEndian(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}
inline uint16_t ReadBigEndian16(const uint8_t* p) {
  return static_cast<uint16_t>(ReadBigEndian(p, 2));
}
inline uint32_t ReadBigEndian32(const uint8_t* p) { return ReadBigEndian(p, 4); }
inline void WriteBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// --- The database header: the first 100 bytes of page 1. ---
constexpr size_t kHeaderSize = 100;
constexpr char kHeaderMagic[16] = "SQLite format 3";  // with its terminating NUL: 16 bytes
constexpr size_t kPageSizeOffset = 16;                // 2 bytes; the value 1 means 65536
constexpr size_t kWriteVersionOffset = 18;            // 1 rollback journal, 2 WAL
constexpr size_t kReadVersionOffset = 19;             // 1 rollback journal, 2 WAL
constexpr size_t kReservedBytesOffset = 20;           // unused bytes at the end of every page
constexpr size_t kChangeCounterOffset = 24;           // 4 bytes
constexpr size_t kPageCountOffset = 28;        // 4 bytes, valid when version-valid-for matches
constexpr size_t kFreelistTrunkOffset = 32;    // 4 bytes, first trunk page or 0
constexpr size_t kFreelistCountOffset = 36;    // 4 bytes, pages on the free list
constexpr size_t kSchemaCookieOffset = 40;     // 4 bytes, bumped by every schema change
constexpr size_t kLargestRootPageOffset = 52;  // 4 bytes; not 0 in an auto-vacuum file
constexpr size_t kTextEncodingOffset = 56;     // 4 bytes: 1 UTF-8, 2 UTF-16le, 3 UTF-16be
constexpr size_t kVersionValidForOffset = 92;  // 4 bytes, the change counter of the page count
constexpr size_t kLibraryVersionOffset = 96;   // 4 bytes, SQLite's version that wrote it last
// The first of the bytes that SQLite locks; the page that holds it is never used.
constexpr int64_t kPendingByte = 0x40000000;
constexpr uint8_t kVersionRollback = 1;
constexpr uint8_t kVersionWal = 2;

// True when `header` (kHeaderSize bytes) starts with SQLite's magic: a plain database, whose
// header fields may be read and written directly.
inline bool IsPlainHeader(const uint8_t* header) {
  return std::memcmp(header, kHeaderMagic, sizeof kHeaderMagic) == 0;
}
// Returns the page size in bytes that the header names (not checked for validity).
inline uint32_t PageSize(const uint8_t* header) {
  const uint32_t size = ReadBigEndian16(header + kPageSizeOffset);
  return size == 1 ? 65536 : size;
}
inline bool IsWalHeader(const uint8_t* header) {
  return header[kWriteVersionOffset] == kVersionWal;
}
// The one rule for a page size: a power of two from 512 to 65536 bytes.
inline bool IsValidPageSize(uint64_t size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}
// SQLite refuses a page whose usable part (the page less its reserved bytes) is smaller.
constexpr uint32_t kMinUsableSize = 480;
// Whether the header's page size and reserved bytes describe pages SQLite would read.
inline bool IsValidGeometry(const uint8_t* header) {
  const uint32_t size = PageSize(header);
  return IsValidPageSize(size) && size - header[kReservedBytesOffset] >= kMinUsableSize;
}
// The page that holds the lock bytes (1-based); SQLite never uses it, whatever the file's size.
inline uint32_t LockPage(uint32_t page_size) {
  return static_cast<uint32_t>(kPendingByte / page_size + 1);
}

// --- B-tree pages. The page header follows the database header on page 1. ---
constexpr uint8_t kIndexInteriorPage = 2;
constexpr uint8_t kTableInteriorPage = 5;
constexpr uint8_t kIndexLeafPage = 10;
constexpr uint8_t kTableLeafPage = 13;
constexpr size_t kPageTypeOffset = 0;
constexpr size_t kFirstFreeblockOffset = 1;   // 2 bytes
constexpr size_t kCellCountOffset = 3;        // 2 bytes
constexpr size_t kCellContentOffset = 5;      // 2 bytes, start of the cell area; 0 means 65536
constexpr size_t kFragmentedBytesOffset = 7;  // 1 byte, free bytes in the cell area outside blocks
// A free block in the cell area: the next block's offset (0 ends the list), then its size.
constexpr size_t kFreeblockNextOffset = 0;  // 2 bytes
constexpr size_t kFreeblockSizeOffset = 2;  // 2 bytes
// SQLite pads a cell to at least this many bytes.
constexpr size_t kMinCellSize = 4;
constexpr size_t kRightChildOffset = 8;  // 4 bytes, interior pages only
constexpr size_t kLeafHeaderSize = 8;
constexpr size_t kInteriorHeaderSize = 12;
constexpr size_t kChildPointerSize = 4;  // before each interior cell
// SQLite's cursors go no deeper than this many pages below a root.
constexpr int kMaxTreeDepth = 20;
// Free-list trunk pages: the next trunk, the count of leaf pages, then their numbers.
constexpr size_t kTrunkNextOffset = 0;
constexpr size_t kTrunkLeafCountOffset = 4;
constexpr size_t kTrunkLeavesOffset = 8;
// Overflow pages: the next overflow page, then payload.
constexpr size_t kOverflowNextOffset = 0;
constexpr size_t kOverflowDataOffset = 4;

// --- The rollback journal (<database>-journal). ---
constexpr uint8_t kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr size_t kJournalRecordCountOffset = 8;    // 4 bytes; 0xffffffff: up to the file's end
constexpr size_t kJournalNonceOffset = 12;         // 4 bytes, seed of the record checksums
constexpr size_t kJournalInitialPagesOffset = 16;  // 4 bytes, database size in pages before
constexpr size_t kJournalSectorSizeOffset = 20;    // 4 bytes; the header fills one sector
constexpr size_t kJournalPageSizeOffset = 24;      // 4 bytes
constexpr size_t kJournalHeaderFields = 28;

// --- The write-ahead log (<database>-wal). ---
constexpr size_t kWalHeaderSize = 32;
constexpr size_t kWalPageSizeOffset = 8;  // 4 bytes
constexpr size_t kWalFrameHeaderSize = 24;

}  // namespace tavrel::format
