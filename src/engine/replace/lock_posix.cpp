#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "engine/format/file_format.h"
#include "engine/replace/lock.h"
#include "engine/replace/replace.h"
#include "engine/waiting.h"
#include "files/file_helpers.h"
#include "files/held_file.h"
#include "platform/errors.h"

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
  LockWait wait;
  for (;;) {
    struct flock fl = WriteRange(start, length);
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (!wait.Pause()) return false;
  }
}

// True when no other process holds a lock that conflicts with a write lock on the range; waits up
// to the busy timeout for one to go.
bool Unlocked(int fd, off_t start, off_t length) {
  LockWait wait;
  for (;;) {
    struct flock fl = WriteRange(start, length);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    if (fl.l_type == F_UNLCK) return true;
    if (!wait.Pause()) return false;
  }
}

bool IsHotJournal(const std::string& journal) {
  UniqueFd fd(OpenHeld(journal, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Present but unreadable: assume the worst. A link is not followed; the journal's writer
  // refuses it by name.
  if (!fd) return errno != ENOENT && errno != ELOOP;
  unsigned char magic[8] = {};
  // A persisted journal has a zeroed header and is harmless; a hot one starts with the magic.
  return ::pread(fd.get(), magic, sizeof magic, 0) == sizeof magic &&
         std::memcmp(magic, format::kJournalMagic, sizeof magic) == 0;
}

}  // namespace

int64_t SizeOrZero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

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

std::string Resolved(const std::string& database) {
  // Resolved again, a path could lead through a link swapped in since the database was held.
  if (std::optional<std::string> held = HeldResolved(database)) return *held;
  char resolved[PATH_MAX];
  if (!::realpath(database.c_str(), resolved)) RaiseFromErrno(database);
  return resolved;
}

void Lock(HeldLock& lock, const std::string& database, const FileFingerprint& before,
          const std::string& replacement, const std::string& step, bool give_counter) {
  lock.database = UniqueFd(OpenHeld(database, O_RDWR | O_CLOEXEC));
  if (!lock.database) RaiseFromErrno(database);
  if (!WriteLock(lock.database.get(), kPendingByte, kLockRangeLength)) RaiseLocked(step);

  // A WAL connection holds the -shm's DMS byte read-locked while it has the database open.
  const std::string shm = database + "-shm";
  lock.shm = UniqueFd(OpenHeld(shm, O_RDWR | O_CLOEXEC));
  if (lock.shm && !WriteLock(lock.shm.get(), kShmLocksStart, kShmLocksLength)) RaiseLocked(step);
  if (!lock.shm && errno != ENOENT) RaiseLocked(step);

  if (IsHotJournal(database + "-journal") || HasWalContent(database)) RaiseLocked(step);
  if (FingerprintOf(lock.database.get(), database) != before) RaiseChanged(step);
  if (give_counter) GiveNewCounter(replacement, before);
}

void CheckReplaceable(const std::string& database, ReplaceWay way, const std::string& step) {
  const std::string resolved = Resolved(database);
  UniqueFd fd(OpenHeld(resolved, O_RDWR | O_CLOEXEC));
  if (!fd) RaiseFromErrno(resolved);
  const std::string folder = FolderOf(resolved);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) RaiseFromErrno(folder);
  // A writer (reserved or pending byte taken) or a WAL connection (the -shm's DMS byte) would
  // refuse the replace at the end; readers come and go, and the lock waits for them there.
  // Through SQLite, others may go on using the database: SQLite's own locks decide at the end.
  if (way == ReplaceWay::kThroughSqlite) return;
  if (!Unlocked(fd.get(), kPendingByte, 2)) RaiseLocked(step);
  UniqueFd shm(OpenHeld(resolved + "-shm", O_RDONLY | O_CLOEXEC));
  if (shm && !Unlocked(shm.get(), kShmLocksStart + kShmLocksLength - 1, 1)) RaiseLocked(step);
}

}  // namespace tavrel
