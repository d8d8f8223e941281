#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "engine/format/file_format.h"
#include "engine/replace/journal.h"
#include "engine/replace/replace_lock.h"
#include "engine/waiting.h"
#include "files/file_helpers.h"
#include "files/file_io.h"
#include "platform/errors.h"
#include "platform/termination.h"
#include "platform/unique_fd.h"
#include "report/progress.h"

namespace tavrel {
namespace {

// SQLite's Unix locking: the pending byte, the reserved byte and 510 shared bytes that follow.
constexpr off_t kPendingByte = format::kPendingByte;
constexpr off_t kLockRangeLength = 2 + 510;
// In the -shm file: eight WAL locks from offset 120, then the byte every connection holds
// read-locked for as long as it has the file open (the "DMS" byte).
constexpr off_t kShmLocksStart = 120;
constexpr off_t kShmLocksLength = 9;

struct flock WriteRange(off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return fl;
}

// Takes an open-file-description write lock: unlike a POSIX record lock, closing another
// descriptor of the same file in this process does not drop it. Waits up to the busy timeout for
// a reader to finish.
bool WriteLock(int fd, off_t start, off_t length) {
  const auto deadline = std::chrono::steady_clock::now() + BusyTimeout();
  for (;;) {
    struct flock fl = WriteRange(start, length);
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// True when no other process holds a lock that conflicts with a write lock on the range; waits up
// to the busy timeout for one to go.
bool Unlocked(int fd, off_t start, off_t length) {
  const auto deadline = std::chrono::steady_clock::now() + BusyTimeout();
  for (;;) {
    struct flock fl = WriteRange(start, length);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    if (fl.l_type == F_UNLCK) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool IsHotJournal(const std::string& journal) {
  UniqueFd fd(::open(journal.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno != ENOENT;  // present but unreadable: assume the worst
  unsigned char magic[8] = {};
  // A persisted journal has a zeroed header and is harmless; a hot one starts with the magic.
  return ::pread(fd.get(), magic, sizeof magic, 0) == sizeof magic &&
         std::memcmp(magic, format::kJournalMagic, sizeof magic) == 0;
}

int64_t SizeOrZero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// SQLite's exclusive lock on the database file (and its -shm), and the database's own
// descriptor, held while the content is replaced.
struct HeldLock {
  // An interrupt or a scheduler's TERM would leave the database half-written. Declared first, it
  // goes last: a signal held back meanwhile is acted on once the locks are released.
  DeferTermination no_interruptions;
  UniqueFd database;
  UniqueFd shm;

  // Lets the database go; returns the termination signal that arrived meanwhile, or 0.
  int Release() {
    shm.reset();
    database.reset();
    return no_interruptions.Release();
  }
};

// Connections that cached the old content must see a new change counter and read afresh. The
// counter is also written as "version-valid-for", which keeps the header's page count valid.
void GiveNewCounter(const std::string& replacement, const FileFingerprint& before) {
  const uint32_t old_counter =
      format::ReadBigEndian32(before.header.data() + format::kChangeCounterOffset);
  uint8_t counter[4];
  format::WriteBigEndian32(counter, old_counter + 1);
  UniqueFd copy(::open(replacement.c_str(), O_WRONLY | O_CLOEXEC));
  if (!copy || ::pwrite(copy.get(), counter, 4, format::kChangeCounterOffset) != 4 ||
      ::pwrite(copy.get(), counter, 4, format::kVersionValidForOffset) != 4) {
    RaiseFromErrno(replacement);
  }
}

// Where SQLite looks for the database's journal, WAL and -shm: beside the file itself, links
// followed.
std::string Resolved(const std::string& database) {
  char resolved[PATH_MAX];
  if (!::realpath(database.c_str(), resolved)) RaiseFromErrno(database);
  return resolved;
}

// Takes SQLite's exclusive lock on `database` (and on its -shm, if there is one), then checks that
// no other process uses it, that no hot journal and no non-empty WAL lies beside it and that it
// still matches `before`; finally gives `replacement` a change counter that differs from the
// database's. Raises 3005 when a check fails, with nothing changed.
void Lock(HeldLock& lock, const std::string& database, const FileFingerprint& before,
          const std::string& replacement, const std::string& step) {
  lock.database = UniqueFd(::open(database.c_str(), O_RDWR | O_CLOEXEC));
  if (!lock.database) RaiseFromErrno(database);
  if (!WriteLock(lock.database.get(), kPendingByte, kLockRangeLength)) RaiseLocked(step);

  // A WAL connection holds the -shm's DMS byte read-locked while it has the database open.
  const std::string shm = database + "-shm";
  lock.shm = UniqueFd(::open(shm.c_str(), O_RDWR | O_CLOEXEC));
  if (lock.shm && !WriteLock(lock.shm.get(), kShmLocksStart, kShmLocksLength)) RaiseLocked(step);
  if (!lock.shm && errno != ENOENT) RaiseLocked(step);

  if (IsHotJournal(database + "-journal") || SizeOrZero(database + "-wal") > 0) RaiseLocked(step);
  if (FingerprintOf(lock.database.get(), database) != before) RaiseChanged(step);
  GiveNewCounter(replacement, before);
}

// What a replace of a database by a copy overwrites.
struct Overwrite {
  uint32_t page_size = 0;
  uint64_t new_size = 0, old_size = 0;
  // Pages past the original's end need no saving: the rollback cuts the file back to its length.
  uint32_t pages = 0;
  unsigned mode = 0;
};

Overwrite Measure(int db_fd, const std::string& database, int copy_fd,
                  const std::string& replacement) {
  uint8_t header[format::kHeaderSize] = {};
  if (::pread(copy_fd, header, sizeof header, 0) != sizeof header) {
    throw RuntimeError(kErrDeviceIO);
  }
  struct stat copy_st {
  }, db_st{};
  if (::fstat(copy_fd, &copy_st) != 0) RaiseFromErrno(replacement);
  if (::fstat(db_fd, &db_st) != 0) RaiseFromErrno(database);
  Overwrite o;
  // The copy is one this engine made: its page size is sound, where a damaged original's may not
  // be.
  o.page_size = format::PageSize(header);
  o.new_size = static_cast<uint64_t>(copy_st.st_size);
  o.old_size = static_cast<uint64_t>(db_st.st_size);
  o.pages = static_cast<uint32_t>(
      std::min(o.new_size / o.page_size, (o.old_size + o.page_size - 1) / o.page_size));
  o.mode = db_st.st_mode;
  return o;
}

// Writes `replacement` over the locked database, journaled; returns the bytes copied.
int64_t WriteJournaled(int db_fd, const std::string& database, const std::string& replacement,
                       Original original, std::optional<PreparedJournal>& prepared) {
  // The copy is opened before the database is touched: a copy that cannot be read changes nothing.
  UniqueFd src(::open(replacement.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) RaiseFromErrno(replacement);
  const Overwrite o = Measure(db_fd, database, src.get(), replacement);
  const uint32_t page_size = o.page_size;
  const uint64_t new_size = o.new_size, old_size = o.old_size;

  // A database compacted before (a scheduled run's usual case) is its compacted self already:
  // nothing to save, write or flush.
  if (HoldsSameContent(db_fd, src.get(), new_size)) return static_cast<int64_t>(new_size);

  // The journal and the copy rise as one step: the pages compared, then the bytes copied.
  const auto journal_bytes = static_cast<int64_t>(o.pages) * page_size;
  const auto all_bytes = journal_bytes + static_cast<int64_t>(new_size);
  RollbackJournal journal = [&] {
    ProgressPart part(0, all_bytes);
    if (prepared) {
      try {
        prepared->journal.Publish(database + "-journal");
        return std::move(prepared->journal);
      } catch (const RuntimeError&) {
        // Unnamed, it is no journal: one is written the usual way.
      }
    }
    return RollbackJournal::Write(
        database + "-journal", db_fd, src.get(), page_size, o.pages, o.mode,
        original == Original::kWhole ? FreeListLeaves(db_fd) : std::vector<bool>{});
  }();
  const CopyOutcome out = [&] {
    ProgressPart part(journal_bytes, all_bytes);
    // A page that already holds the copy's content was not saved, and is not written either.
    return CopyFileContent(
        src.get(), db_fd, replacement, database, false,
        [&](uint64_t offset, uint64_t size) { return journal.Unchanged(offset, size); });
  }();
  const auto roll_back = [&](int error) {
    try {
      journal.RollBack(db_fd);
    } catch (const RuntimeError&) {
      // The journal stays hot, so SQLite still rolls the file back when it next opens it; until
      // then the copy is the only whole database the user can see.
      throw CopyKeptError(error, replacement);
    }
    throw RuntimeError(error);
  };
  if (out.result < 0) {
    const int error = static_cast<int>(-out.result);
    if (!out.destination_changed) {
      journal.Discard();
      throw RuntimeError(error);
    }
    roll_back(error);
  }
  try {
    journal.Commit();
  } catch (const RuntimeError& e) {
    // A journal still hot would roll the new content back at the next open.
    roll_back(e.number());
  }
  // Freeing the journal's pages costs about as much as cutting the database's tail: side by side.
  std::thread remove([&] { journal.Remove(); });
  // Only after the commit: until then a rollback needs every page past the copy's end. A file
  // that is not cut is whole all the same; SQLite reads its length from the header.
  if (old_size > new_size && Io().Ftruncate(db_fd, static_cast<off_t>(new_size)) == 0) {
    Io().Fsync(db_fd);
  }
  remove.join();
  return out.result;
}

}  // namespace

FileFingerprint FingerprintOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) RaiseFromErrno(path);
  FileFingerprint f;
  f.size = st.st_size;
  f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const ssize_t n = ::pread(fd, f.header.data(), f.header.size(), 0);
  if (n < 0) RaiseFromErrno(path);
  return f;
}

FileFingerprint TakeFingerprint(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) RaiseFromErrno(path);
  return FingerprintOf(fd.get(), path);
}

void CheckReplaceable(const std::string& database, ReplaceWay way, const std::string& step) {
  const std::string resolved = Resolved(database);
  UniqueFd fd(::open(resolved.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) RaiseFromErrno(resolved);
  const std::string folder = FolderOf(resolved);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) RaiseFromErrno(folder);
  // A writer (reserved or pending byte taken) or a WAL connection (the -shm's DMS byte) would
  // refuse the replace at the end; readers come and go, and the lock waits for them there.
  // Through SQLite, others may go on using the database: SQLite's own locks decide at the end.
  if (way == ReplaceWay::kThroughSqlite) return;
  if (!Unlocked(fd.get(), kPendingByte, 2)) RaiseLocked(step);
  UniqueFd shm(::open((resolved + "-shm").c_str(), O_RDONLY | O_CLOEXEC));
  if (shm && !Unlocked(shm.get(), kShmLocksStart + kShmLocksLength - 1, 1)) RaiseLocked(step);
}

void CheckRoomForReplace(const std::string& database, const std::string& copy_folder) {
  const std::string resolved = Resolved(database);
  UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) RaiseFromErrno(resolved);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) RaiseFromErrno(resolved);
  // A sparse file counts by the blocks it has; a plain header tells how much of it is in use.
  uint64_t used = std::min<uint64_t>(static_cast<uint64_t>(st.st_blocks) * 512,
                                     static_cast<uint64_t>(st.st_size));
  uint32_t page_size = 4096;
  uint8_t header[format::kHeaderSize] = {};
  if (::pread(fd.get(), header, sizeof header, 0) == sizeof header &&
      format::IsPlainHeader(header)) {
    page_size = format::PageSize(header);
    const uint32_t pages = format::ReadBigEndian32(header + format::kPageCountOffset);
    const uint32_t free_pages = format::ReadBigEndian32(header + format::kFreelistCountOffset);
    const bool count_valid = format::ReadBigEndian32(header + format::kChangeCounterOffset) ==
                             format::ReadBigEndian32(header + format::kVersionValidForOffset);
    if (count_valid && free_pages < pages && format::IsValidPageSize(page_size)) {
      used = std::min<uint64_t>(used, uint64_t{pages - free_pages} * page_size);
    }
  }
  // Frames not yet in the file become pages of the copy too.
  used += static_cast<uint64_t>(SizeOrZero(resolved + "-wal"));
  // The journal (a page and 8 bytes a record) or, for a WAL database replaced through SQLite, the
  // WAL (a page and 24 bytes a frame) beside the database: room for the larger of the two.
  const uint64_t journal = 512 + used + used / std::max<uint32_t>(page_size, 512) * 24;

  const std::string db_folder = FolderOf(resolved);
  const auto free_in = [](const std::string& folder, dev_t* device) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) RaiseFromErrno(folder);
    struct stat dst {};
    if (::fstat(dir.get(), &dst) != 0) RaiseFromErrno(folder);
    *device = dst.st_dev;
    return FreeSpaceOf(dir.get());
  };
  dev_t copy_device = 0, db_device = 0;
  const uint64_t copy_free = free_in(copy_folder, &copy_device);
  const uint64_t db_free = free_in(db_folder, &db_device);
  if (copy_device == db_device) {
    if (db_free < used + journal) throw NotEnoughRoomError(db_folder, used + journal - db_free);
    return;
  }
  if (copy_free < used) throw NotEnoughRoomError(copy_folder, used - copy_free);
  if (db_free < journal) throw NotEnoughRoomError(db_folder, journal - db_free);
}

namespace {

// A copy that a journal is written for ahead of its replace: open, and measured against the
// database.
struct CopyToJournal {
  UniqueFd fd;
  Overwrite overwrite;
};

// Gives `replacement` the change counter the replace would and opens it; returns nothing when it
// already holds what the database at `db_fd` holds, so that no journal is wanted. Raises a
// RuntimeError when a file cannot be read or written.
std::optional<CopyToJournal> OpenCopyToJournal(const std::string& database, int db_fd,
                                               const FileFingerprint& before,
                                               const std::string& replacement) {
  GiveNewCounter(replacement, before);
  UniqueFd src(::open(replacement.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) RaiseFromErrno(replacement);
  const Overwrite o = Measure(db_fd, database, src.get(), replacement);
  if (HoldsSameContent(db_fd, src.get(), o.new_size)) return std::nullopt;
  return CopyToJournal{std::move(src), o};
}

}  // namespace

std::optional<PreparedJournal> PrepareJournal(const std::string& database, int db_fd,
                                              const FileFingerprint& before,
                                              const std::string& replacement) {
  const std::string resolved = Resolved(database);
  const std::optional<CopyToJournal> copy = OpenCopyToJournal(resolved, db_fd, before, replacement);
  if (!copy) return std::nullopt;
  const Overwrite& o = copy->overwrite;
  std::optional<RollbackJournal> journal =
      RollbackJournal::Prepare(FolderOf(resolved), db_fd, copy->fd.get(), o.page_size, o.pages,
                               o.mode, FreeListLeaves(db_fd));
  if (!journal) return std::nullopt;
  return PreparedJournal{replacement, before, std::move(*journal)};
}

struct EarlyJournal::State {
  std::string database;
  FileFingerprint before;
  UniqueFd owned;  // when no descriptor was lent
  int db = -1;
  std::vector<bool> contentless;
  std::optional<RollbackJournal> journal;
  std::thread worker;
};

EarlyJournal EarlyJournal::Begin(const std::string& database, const FileFingerprint& before,
                                 int db_fd) try {
  EarlyJournal early;
  const uint8_t* header = before.header.data();
  if (!format::IsPlainHeader(header) || format::IsWalHeader(header)) return early;
  const uint32_t page_size = format::PageSize(header);
  const uint32_t page_count = format::ReadBigEndian32(header + format::kPageCountOffset);
  const uint32_t free_pages = format::ReadBigEndian32(header + format::kFreelistCountOffset);
  if (!format::IsValidPageSize(page_size) || free_pages > page_count || uint64_t{free_pages} * 8 < page_count) {
    return early;
  }
  auto s = std::make_unique<State>();
  s->database = Resolved(database);
  s->before = before;
  if (db_fd < 0) {
    s->owned = UniqueFd(::open(s->database.c_str(), O_RDONLY | O_CLOEXEC));
    db_fd = s->owned.get();
  }
  s->db = db_fd;
  struct stat st {};
  if (s->db < 0 || ::fstat(s->db, &st) != 0 || FingerprintOf(s->db, database) != before) {
    return early;
  }
  s->contentless = FreeListLeaves(s->db);
  const uint64_t file_pages = static_cast<uint64_t>(st.st_size) / page_size;
  const auto pages = static_cast<uint32_t>(std::min<uint64_t>(page_count - free_pages, file_pages));
  State* state = s.get();
  s->worker = std::thread([state, page_size, pages, mode = st.st_mode] {
    try {
      state->journal = RollbackJournal::Prepare(FolderOf(state->database), state->db, -1, page_size,
                                                pages, mode, state->contentless);
    } catch (...) {
      // No journal, then: the replace writes its own.
    }
  });
  early.state_ = std::move(s);
  return early;
} catch (const RuntimeError&) {
  return EarlyJournal();
}

EarlyJournal::EarlyJournal() = default;
EarlyJournal::EarlyJournal(EarlyJournal&&) noexcept = default;

EarlyJournal::~EarlyJournal() {
  if (state_ && state_->worker.joinable()) state_->worker.join();
}

std::optional<PreparedJournal> EarlyJournal::Finish(const DatabaseCopy& copy) {
  if (!state_) return std::nullopt;
  const std::unique_ptr<State> s = std::move(state_);
  if (s->worker.joinable()) s->worker.join();
  if (!s->journal || copy.before != s->before) return std::nullopt;
  try {
    const std::optional<CopyToJournal> opened =
        OpenCopyToJournal(s->database, s->db, s->before, copy.path);
    if (!opened || opened->overwrite.pages > s->journal->pages()) return std::nullopt;
    s->journal->Narrow(s->db, opened->fd.get(), opened->overwrite.pages, s->contentless);
    return PreparedJournal{copy.path, s->before, std::move(*s->journal)};
  } catch (...) {
    return std::nullopt;
  }
}

int64_t ReplaceDatabaseFile(const std::string& database, const FileFingerprint& before,
                            const std::string& replacement, const std::string& step,
                            Original original, std::optional<PreparedJournal> prepared) {
  const std::string resolved = Resolved(database);
  if (prepared && (prepared->replacement != replacement || prepared->before != before)) {
    prepared.reset();
  }
  HeldLock lock;
  int64_t bytes = 0;
  try {
    Lock(lock, resolved, before, replacement, step);
    bytes = WriteJournaled(lock.database.get(), resolved, replacement, original, prepared);
  } catch (const CopyKeptError&) {
    lock.Release();
    throw;
  } catch (...) {
    // Written or not, the database is as it was: rolled back, or never touched.
    if (const int sig = lock.Release()) throw InterruptedError(sig, false);
    throw;
  }
  if (const int sig = lock.Release()) throw InterruptedError(sig, true);
  return bytes;
}

}  // namespace tavrel
