#include "engine/replace/hot_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/format/file_format.h"
#include "engine/waiting.h"
#include "files/file_helpers.h"
#include "files/file_io.h"
#include "files/held_file.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace tavrel {
namespace {

// SQLite's Unix locking: the pending byte, the reserved byte after it, then 510 shared bytes.
constexpr off_t kPendingByte = format::kPendingByte;
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kLockRangeLength = 2 + 510;

// The sector size SQLite's Unix VFS reports for a file that overwrites safely (its default): the
// first header must fit in this many bytes before its own sector size is known.
constexpr int64_t kLocalSectorSize = 512;
constexpr uint32_t kMaxSectorSize = 0x10000;
constexpr uint32_t kMaxPageSize = 65536;
// The longest super-journal name SQLite's Unix VFS reads back (its path limit, plus one).
constexpr uint32_t kSuperNameLimit = 512 + 1;
constexpr uint32_t kNoSyncRecordCount = 0xffffffff;

struct flock Range(short type, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return fl;
}

// Whether another process holds SQLite's RESERVED lock (or more): its journal is live, not hot.
bool ReservedByAnother(int fd, const std::string& database) {
  struct flock fl = Range(F_WRLCK, kReservedByte, 1);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) RaiseFromErrno(database);
  return fl.l_type != F_UNLCK;
}

// An open-file-description write lock on the database's lock bytes, released when it goes.
class LockBytes {
 public:
  LockBytes(int fd, off_t start, off_t length) : fd_(fd), start_(start), length_(length) {}
  ~LockBytes() {
    if (!held_) return;
    struct flock fl = Range(F_UNLCK, start_, length_);
    ::fcntl(fd_, F_OFD_SETLK, &fl);
  }
  LockBytes(const LockBytes&) = delete;
  LockBytes& operator=(const LockBytes&) = delete;

  // Takes the lock, with `wait` waiting for the processes that hold it as long as a lock is
  // waited for (LockWait); returns whether it did.
  bool Take(bool wait) {
    LockWait waiting;
    for (;;) {
      struct flock fl = Range(F_WRLCK, start_, length_);
      if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return held_ = true;
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
      if (!wait || !waiting.Pause()) return false;
    }
  }

 private:
  int fd_;
  off_t start_;
  off_t length_;
  bool held_ = false;
};

// Reads `size` bytes at `at`; returns false when the file ends first (SQLite's short read) and
// raises a RuntimeError naming `path` when it cannot be read.
bool ReadExactly(int fd, void* data, size_t size, int64_t at, const std::string& path) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, static_cast<uint8_t*>(data) + done, size - done,
                              static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseFromErrno(path);
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Read32(int fd, int64_t at, uint32_t& value, const std::string& path) {
  uint8_t bytes[4];
  if (!ReadExactly(fd, bytes, sizeof bytes, at, path)) return false;
  value = format::ReadBigEndian32(bytes);
  return true;
}

int64_t SizeOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) RaiseFromErrno(path);
  return st.st_size;
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The super-journal name at the end of the journal, as SQLite reads it back: "" when there is
// none, or when its length, checksum or magic says it was never whole.
std::string SuperJournalName(int fd, int64_t journal_size, const std::string& path) {
  if (journal_size < 16) return "";
  uint32_t length = 0, checksum = 0;
  uint8_t magic[8];
  if (!Read32(fd, journal_size - 16, length, path) || length >= kSuperNameLimit ||
      length > journal_size - 16 || length == 0 || !Read32(fd, journal_size - 12, checksum, path) ||
      !ReadExactly(fd, magic, sizeof magic, journal_size - 8, path) ||
      std::memcmp(magic, format::kJournalMagic, sizeof magic) != 0) {
    return "";
  }
  std::string name(length, '\0');
  if (!ReadExactly(fd, name.data(), length, journal_size - 16 - length, path)) return "";
  // SQLite sums the name's bytes as signed chars.
  for (const char c : name) checksum -= static_cast<uint32_t>(static_cast<int32_t>(c));
  if (checksum != 0 || name[0] == '\0') return "";
  return name;
}

// SQLite's record checksum: the nonce plus every 200th byte of the page, counted from the end.
uint32_t Checksum(uint32_t nonce, const uint8_t* page, uint32_t page_size) {
  uint32_t sum = nonce;
  for (int i = static_cast<int>(page_size) - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

// Cuts or extends the database to `pages` pages as SQLite's pager_truncate does: a longer file is
// cut; one short of at least a whole page gets a zeroed last page; a partial last page stays.
void CutTo(int db_fd, const std::string& database, uint32_t page_size, uint32_t pages) {
  const int64_t current = SizeOf(db_fd, database);
  const int64_t wanted = int64_t{page_size} * pages;
  if (current > wanted) {
    if (Io().Ftruncate(db_fd, static_cast<off_t>(wanted)) != 0) RaiseFromErrno(database);
  } else if (current + page_size <= wanted) {
    const std::vector<uint8_t> zeros(page_size, 0);
    if (!PwriteAll(db_fd, zeros.data(), zeros.size(), static_cast<off_t>(wanted - page_size))) {
      RaiseFromErrno(database);
    }
  }
}

// Plays the journal open at `jfd` back into the database as SQLite's pager_playback does, up to
// the first header or record that is not whole; returns the pages written.
uint32_t PlayBack(int jfd, const std::string& journal, int db_fd, const std::string& database,
                  const PlainPage& plain) {
  const int64_t journal_size = SizeOf(jfd, journal);
  uint32_t page_size = 0;
  uint32_t sector_size = 0;
  uint32_t original_pages = 0;
  uint32_t written = 0;
  std::vector<uint8_t> page;
  std::vector<uint8_t> summed;
  // Each header and each record moves `at` forward, and nothing is read past the journal's end:
  // however many records a header claims, the playback ends.
  for (int64_t at = 0;;) {
    const bool first = at == 0;
    const int64_t header_size = first ? kLocalSectorSize : sector_size;
    const int64_t header_at = first ? 0 : ((at - 1) / header_size + 1) * header_size;
    if (header_at + header_size > journal_size) return written;
    uint8_t header[format::kJournalHeaderFields];
    if (!ReadExactly(jfd, header, sizeof header, header_at, journal) ||
        std::memcmp(header, format::kJournalMagic, sizeof format::kJournalMagic) != 0) {
      return written;
    }
    uint32_t records = format::ReadBigEndian32(header + format::kJournalRecordCountOffset);
    const uint32_t nonce = format::ReadBigEndian32(header + format::kJournalNonceOffset);
    if (first) {
      original_pages = format::ReadBigEndian32(header + format::kJournalInitialPagesOffset);
      sector_size = format::ReadBigEndian32(header + format::kJournalSectorSizeOffset);
      page_size = format::ReadBigEndian32(header + format::kJournalPageSizeOffset);
      // SQLite before 3.5.8 wrote no page size and took the database's own: not guessed here.
      if (page_size == 0) {
        throw RuntimeError(kErrPathFileAccess,
                           "the journal of " + database + " gives no page size; left as it is");
      }
      // A header not yet flushed when its writer died: nothing to play back.
      if (page_size < 512 || page_size > kMaxPageSize || !IsPowerOfTwo(page_size) ||
          sector_size < 32 || sector_size > kMaxSectorSize || !IsPowerOfTwo(sector_size)) {
        return written;
      }
      page.resize(page_size);
    }
    at = header_at + sector_size;
    const int64_t record_size = int64_t{page_size} + 8;
    // Written by a connection that never flushed: the records run to the end of the file. SQLite
    // counts them from the first header's end whichever header says so.
    if (records == kNoSyncRecordCount) {
      records = static_cast<uint32_t>((journal_size - sector_size) / record_size);
    }
    if (first) CutTo(db_fd, database, page_size, original_pages);
    const uint32_t lock_page = format::LockPage(page_size);
    for (uint32_t r = 0; r < records; ++r) {
      uint32_t number = 0, checksum = 0;
      if (!Read32(jfd, at, number, journal) ||
          !ReadExactly(jfd, page.data(), page_size, at + 4, journal)) {
        return written;
      }
      at += record_size;
      // A page number no transaction journals: what follows cannot be trusted.
      if (number == 0 || number == lock_page) return written;
      // Past the original end: the cut dropped it already, and SQLite checks no checksum.
      if (number > original_pages) continue;
      if (!Read32(jfd, at - 4, checksum, journal)) return written;
      const uint8_t* sum_over = page.data();
      if (plain) {
        summed = page;
        if (!plain(number, summed.data())) std::fill(summed.begin(), summed.end(), 0);
        sum_over = summed.data();
      }
      if (checksum != Checksum(nonce, sum_over, page_size)) return written;
      if (!PwriteAll(db_fd, page.data(), page_size, static_cast<off_t>(number - 1) * page_size)) {
        RaiseFromErrno(database);
      }
      ++written;
    }
  }
}

// Deletes the journal and makes the deletion durable, in the folder the database's hold opened.
void DeleteJournal(const std::string& journal) {
  const Beside at = FolderBeside(journal);
  if (at.folder->Unlink(at.name) != 0 && errno != ENOENT) RaiseFromErrno(journal);
  if (!at.folder->Sync()) RaiseFromErrno(at.folder->path());
}

// Opens the journal for reading; no descriptor when there is none.
UniqueFd OpenJournal(const std::string& journal) {
  UniqueFd fd(OpenHeld(journal, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno != ENOENT) RaiseFromErrno(journal);
  return fd;
}

// Whether the journal's first byte is there and not zero: SQLite's test for a hot journal.
bool FirstByteSet(int jfd, const std::string& journal) {
  uint8_t first = 0;
  return ReadExactly(jfd, &first, 1, 0, journal) && first != 0;
}

}  // namespace

HotJournalPlayback PlayBackHotJournal(const std::string& database, int db_fd,
                                      const std::string& step, const PlainPage& plain) {
  using Outcome = HotJournalPlayback::Outcome;
  const std::string journal = database + "-journal";
  const Beside at = FolderBeside(journal);
  struct stat st {};
  if (at.folder->Lstat(at.name, &st) != 0) {
    if (errno == ENOENT) return {Outcome::kNoJournal, 0};
    RaiseFromErrno(journal);
  }
  // What a link points at is not played into the database, nor is the link deleted.
  if (S_ISLNK(st.st_mode)) {
    throw RuntimeError(kErrPathFileAccess, journal + " is a link, not followed; left as it is");
  }
  if (ReservedByAnother(db_fd, database)) return {Outcome::kNotHot, 0};

  // A journal beside an empty file is left from an earlier database of that name, or rolls back
  // the transaction that made this one: SQLite deletes it under the RESERVED lock, unplayed.
  if (SizeOf(db_fd, database) == 0) {
    LockBytes reserved(db_fd, kReservedByte, 1);
    if (!reserved.Take(false)) return {Outcome::kNotHot, 0};
    DeleteJournal(journal);
    return {Outcome::kStaleDeleted, 0};
  }
  {
    UniqueFd jfd = OpenJournal(journal);
    if (!jfd) return {Outcome::kNoJournal, 0};
    if (!FirstByteSet(jfd.get(), journal)) return {Outcome::kNotHot, 0};
  }

  // Straight to the exclusive lock, never by RESERVED: another process that saw RESERVED would
  // take the journal for a live one and read the half-rolled-back file.
  LockBytes exclusive(db_fd, kPendingByte, kLockRangeLength);
  if (!exclusive.Take(true)) RaiseLocked(step);

  // Another process may have rolled it back meanwhile.
  UniqueFd jfd = OpenJournal(journal);
  if (!jfd) return {Outcome::kNoJournal, 0};
  if (!FirstByteSet(jfd.get(), journal)) return {Outcome::kNotHot, 0};

  // The other databases of a transaction over several files decide whether this one commits;
  // rolling it back alone could leave them disagreeing.
  const std::string super = SuperJournalName(jfd.get(), SizeOf(jfd.get(), journal), journal);
  if (!super.empty()) {
    throw RuntimeError(kErrPathFileAccess, "the journal of " + database +
                                               " belongs to a transaction over several databases"
                                               " (super-journal " +
                                               super + "); left as it is");
  }

  // Its writer may have died before flushing it: the journal, and its name (which SQLite leaves to
  // the filesystem), are made durable before the database changes, so that a power cut meanwhile
  // leaves it to play back again.
  if (Io().Fsync(jfd.get()) != 0) RaiseFromErrno(journal);
  if (!at.folder->Sync()) RaiseFromErrno(at.folder->path());
  const uint32_t pages = PlayBack(jfd.get(), journal, db_fd, database, plain);
  if (Io().Fsync(db_fd) != 0) RaiseFromErrno(database);
  jfd.reset();
  DeleteJournal(journal);
  return {Outcome::kPlayedBack, pages};
}

}  // namespace tavrel
