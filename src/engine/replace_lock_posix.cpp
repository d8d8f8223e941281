#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/file_format.h"
#include "engine/replace_lock.h"
#include "platform/errors.h"
#include "platform/termination.h"
#include "platform/unique_fd.h"

namespace tavrel {
namespace {

// SQLite's Unix locking: the pending byte, the reserved byte and 510 shared bytes that follow.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kLockRangeLength = 2 + 510;
// In the -shm file: eight WAL locks from offset 120, then the byte every connection holds
// read-locked for as long as it has the file open (the "DMS" byte).
constexpr off_t kShmLocksStart = 120;
constexpr off_t kShmLocksLength = 9;
constexpr auto kLockWait = std::chrono::seconds(2);

[[noreturn]] void RaiseLocked() { throw RuntimeError(kErrEngineBase + 5, "database is locked"); }

// Takes an open-file-description write lock: unlike a POSIX record lock, closing another
// descriptor of the same file in this process does not drop it. Waits briefly for a reader that
// is just finishing.
bool WriteLock(int fd, off_t start, off_t length) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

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

class PosixReplaceLock : public ReplaceLock {
 public:
  // An interrupt or a scheduler's TERM would leave the database half-written. Declared first, it
  // goes last: a signal held back meanwhile is raised once the locks are released.
  DeferTermination no_interruptions;
  UniqueFd database;
  UniqueFd shm;
};

}  // namespace

FileFingerprint TakeFingerprint(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) RaiseFromErrno(path);
  return FingerprintOf(fd.get(), path);
}

std::unique_ptr<ReplaceLock> AcquireReplaceLock(const std::string& database,
                                                const FileFingerprint& before,
                                                const std::string& replacement) {
  auto lock = std::make_unique<PosixReplaceLock>();
  lock->database = UniqueFd(::open(database.c_str(), O_RDWR | O_CLOEXEC));
  if (!lock->database) RaiseFromErrno(database);
  if (!WriteLock(lock->database.get(), kPendingByte, kLockRangeLength)) RaiseLocked();

  // A WAL connection holds the -shm's DMS byte read-locked while it has the database open.
  const std::string shm = database + "-shm";
  lock->shm = UniqueFd(::open(shm.c_str(), O_RDWR | O_CLOEXEC));
  if (lock->shm && !WriteLock(lock->shm.get(), kShmLocksStart, kShmLocksLength)) RaiseLocked();
  if (!lock->shm && errno != ENOENT) RaiseLocked();

  if (IsHotJournal(database + "-journal") || SizeOrZero(database + "-wal") > 0) RaiseLocked();
  if (FingerprintOf(lock->database.get(), database) != before) RaiseLocked();

  // Connections that cached the old content must see a new change counter and read afresh. The
  // counter is also written as "version-valid-for", which keeps the header's page count valid.
  const uint32_t old_counter =
      format::ReadBigEndian32(before.header.data() + format::kChangeCounterOffset);
  uint8_t counter[4];
  format::WriteBigEndian32(counter, old_counter + 1);
  UniqueFd copy(::open(replacement.c_str(), O_WRONLY | O_CLOEXEC));
  if (!copy || ::pwrite(copy.get(), counter, 4, format::kChangeCounterOffset) != 4 ||
      ::pwrite(copy.get(), counter, 4, format::kVersionValidForOffset) != 4 ||
      ::fsync(copy.get()) != 0) {
    RaiseFromErrno(replacement);
  }
  return lock;
}

}  // namespace tavrel
