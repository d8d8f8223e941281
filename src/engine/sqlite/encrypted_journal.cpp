#include "engine/sqlite/encrypted_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/format/file_format.h"
#include "engine/replace/hot_journal.h"
#include "engine/replace/lock.h"
#include "engine/sqlite/page_cipher.h"
#include "files/held_file.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace tavrel {
namespace {

// SQLite's record checksum: the nonce plus every 200th byte of the page, counted from the end.
uint32_t Checksum(uint32_t nonce, const uint8_t* page, uint32_t page_size) {
  uint32_t sum = nonce;
  for (int i = static_cast<int>(page_size) - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

// What a look at a journal's first segment needs: its header's fields, its first record, and its
// record of page 1 if it has one.
struct FirstSegment {
  uint32_t nonce = 0, sector_size = 0, page_size = 0;
  struct Record {
    uint32_t page = 0;
    std::vector<uint8_t> bytes;
    uint32_t checksum = 0;
  };
  std::optional<Record> first;
  std::optional<Record> first_page;
};

// Reads the first segment of the journal open at `fd`: nothing when its header is not a hot one's
// or its geometry is not SQLite's.
std::optional<FirstSegment> ReadFirstSegment(int fd) {
  uint8_t header[format::kJournalHeaderFields];
  struct stat st {};
  if (::fstat(fd, &st) != 0 ||
      ::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, format::kJournalMagic, sizeof format::kJournalMagic) != 0) {
    return std::nullopt;
  }
  FirstSegment segment;
  const uint32_t count = format::ReadBigEndian32(header + format::kJournalRecordCountOffset);
  segment.nonce = format::ReadBigEndian32(header + format::kJournalNonceOffset);
  segment.sector_size = format::ReadBigEndian32(header + format::kJournalSectorSizeOffset);
  segment.page_size = format::ReadBigEndian32(header + format::kJournalPageSizeOffset);
  if (!format::IsValidPageSize(segment.page_size) || segment.sector_size < 32 ||
      segment.sector_size > 65536 || (segment.sector_size & (segment.sector_size - 1)) != 0) {
    return std::nullopt;
  }
  const size_t record_size = 8 + size_t{segment.page_size};
  const auto read = [&](off_t at) -> std::optional<FirstSegment::Record> {
    std::vector<uint8_t> record(record_size);
    if (::pread(fd, record.data(), record.size(), at) != static_cast<ssize_t>(record.size())) {
      return std::nullopt;
    }
    return FirstSegment::Record{format::ReadBigEndian32(record.data()),
                                std::vector<uint8_t>(record.begin() + 4, record.end() - 4),
                                format::ReadBigEndian32(record.data() + record_size - 4)};
  };
  // 0xffffffff counts the records up to the file's end.
  for (uint64_t i = 0, at = segment.sector_size;
       i < count && at + record_size <= static_cast<uint64_t>(st.st_size); ++i, at += record_size) {
    uint8_t number[4];
    if (::pread(fd, number, 4, static_cast<off_t>(at)) != 4) break;
    if (i == 0) segment.first = read(static_cast<off_t>(at));
    if (format::ReadBigEndian32(number) == 1) {
      segment.first_page = read(static_cast<off_t>(at));
      break;
    }
  }
  return segment;
}

}  // namespace

void RollBackEncryptedJournal(const std::string& path, DatabaseKey& key, const std::string& step) {
  if (key.password.empty()) return;
  const std::string journal = path + "-journal";
  std::optional<FirstSegment> segment;
  {
    UniqueFd fd(OpenHeld(journal, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return;
    segment = ReadFirstSegment(fd.get());
  }
  if (!segment) return;
  // A page is journaled before the file's copy of it changes: the journal's first page, where it
  // has one, is the original, and the file's is otherwise.
  if (const auto& original = segment->first_page) {
    if (key.head.size() < original->bytes.size()) key.head.resize(original->bytes.size());
    std::copy(original->bytes.begin(), original->bytes.end(), key.head.begin());
  }
  if (!SettleScheme(key)) RaiseNotAValidPassword();
  // The convention is the one the first record's checksum holds in; a first record that holds in
  // neither ends the playback there, either way.
  PlainPage plain;
  if (segment->first && key.page_size == segment->page_size) {
    FirstSegment::Record& first = *segment->first;
    const uint32_t size = segment->page_size;
    if (Checksum(segment->nonce, first.bytes.data(), size) != first.checksum &&
        key.cipher().Decrypt(first.page, first.bytes.data(), size) &&
        Checksum(segment->nonce, first.bytes.data(), size) == first.checksum) {
      const PageCipher* cipher = &key.cipher();
      plain = [cipher, size](uint32_t page, uint8_t* bytes) {
        return cipher->Decrypt(page, bytes, size);
      };
    }
  }
  const std::string resolved = Resolved(path);
  {
    UniqueFd db(OpenHeld(resolved, O_RDWR | O_CLOEXEC));
    if (!db) RaiseFromErrno(resolved);
    PlayBackHotJournal(resolved, db.get(), step, plain);
  }
  DatabaseKey fresh = KeyFor(path, Secret::Joined(";pwd=", key.password));
  fresh.KeepSchemeOf(key);
  key = std::move(fresh);
}

}  // namespace tavrel
