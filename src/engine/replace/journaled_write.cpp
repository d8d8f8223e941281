#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <system_error>
#include <thread>

#include "engine/replace/journal.h"
#include "engine/replace/lock.h"
#include "engine/replace/overwrite.h"
#include "engine/replace/replace.h"
#include "files/file_helpers.h"
#include "files/file_io.h"
#include "platform/errors.h"
#include "platform/termination.h"
#include "platform/unique_fd.h"
#include "report/progress.h"

namespace tavrel {
namespace {

// The smallest copy that is cut to nothing beside the database's tail; a smaller one is left to
// its deletion.
constexpr uint64_t kEmptiedBeside = 16 << 20;

// Runs `work` on a thread of its own, or here and now where none can start: a limit on threads
// must not turn a commit that is on the disk into an abort. Returns the thread, or none.
std::thread Beside(const std::function<void()>& work) {
  try {
    return std::thread(work);
  } catch (const std::system_error&) {
    work();
    return std::thread();
  }
}

// Cuts the copy open at `src` to nothing, through a descriptor that can write it and reaches the
// same file; a copy that cannot be cut is deleted whole all the same.
void EmptyCopy(int src, const std::string& replacement) {
  const UniqueFd w(::open(replacement.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat a {
  }, b{};
  if (w && ::fstat(src, &a) == 0 && ::fstat(w.get(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino) {
    static_cast<void>(::ftruncate(w.get(), 0));
  }
}

// Writes `replacement` over the locked database, journaled; returns the bytes copied.
int64_t WriteJournaled(int db_fd, const std::string& database, const std::string& replacement,
                       Original original, std::optional<PreparedJournal>& prepared,
                       const Encryption* encrypted, bool empty_replacement) {
  // The copy is opened before the database is touched: a copy that cannot be read changes nothing.
  UniqueFd src(::open(replacement.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) RaiseFromErrno(replacement);
  const Overwrite o =
      Measure(db_fd, database, src.get(), replacement, encrypted ? encrypted->page_size : 0);
  const uint32_t page_size = o.page_size;
  const uint64_t new_size = o.new_size, old_size = o.old_size;

  // A database compacted before (a scheduled run's usual case) is its compacted self already:
  // nothing to save, write or flush. A stale journal an earlier run or a PERSIST connection left
  // goes all the same; anything else at its name is no concern of a replace that writes nothing.
  if (HoldsSameContent(db_fd, src.get(), new_size)) {
    try {
      ClearStaleJournal(database + "-journal");
    } catch (const RuntimeError&) {
    }
    return static_cast<int64_t>(new_size);
  }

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
    // An encrypted file's free list is ciphertext to the replace: every page is saved.
    return RollbackJournal::Write(
        database + "-journal", db_fd, src.get(), page_size, o.pages,
        original == Original::kWhole && !encrypted ? FreeListLeaves(db_fd) : std::vector<bool>{},
        encrypted ? encrypted->plain : PlainPage());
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
  // Freeing the journal's blocks costs about as much as cutting the database's tail, and the
  // copy's as much again: side by side. The copy is of no use once the commit is on the disk.
  std::thread remove = Beside([&] { journal.Remove(); });
  std::thread empty;
  // A small copy's blocks are freed about as soon as a thread would start.
  if (empty_replacement && new_size > kEmptiedBeside) {
    empty = Beside([&] { EmptyCopy(src.get(), replacement); });
  }
  // Only after the commit: until then a rollback needs every page past the copy's end. A file
  // that is not cut is whole all the same; SQLite reads its length from the header.
  if (old_size > new_size && Io().Ftruncate(db_fd, static_cast<off_t>(new_size)) == 0) {
    Io().Fsync(db_fd);
  }
  if (remove.joinable()) remove.join();
  if (empty.joinable()) empty.join();
  // Blocks found in place were neither saved nor written: the step ends here all the same.
  ReportProgressDone(all_bytes);
  return out.result;
}

}  // namespace

std::optional<PreparedJournal> PrepareJournal(const std::string& database, int db_fd,
                                              const FileFingerprint& before,
                                              const std::string& replacement) {
  const std::string resolved = Resolved(database);
  const std::optional<CopyToJournal> copy = OpenCopyToJournal(resolved, db_fd, before, replacement);
  if (!copy) return std::nullopt;
  const Overwrite& o = copy->overwrite;
  std::optional<RollbackJournal> journal = RollbackJournal::Prepare(
      FolderOf(resolved), db_fd, copy->fd.get(), o.page_size, o.pages, FreeListLeaves(db_fd));
  if (!journal) return std::nullopt;
  return PreparedJournal{replacement, before, std::move(*journal)};
}

int64_t ReplaceDatabaseFile(const std::string& database, const FileFingerprint& before,
                            const std::string& replacement, const std::string& step,
                            Original original, std::optional<PreparedJournal> prepared,
                            const Encryption* encrypted, bool empty_replacement) {
  const std::string resolved = Resolved(database);
  if (prepared && (prepared->replacement != replacement || prepared->before != before)) {
    prepared.reset();
  }
  HeldLock lock;
  int64_t bytes = 0;
  try {
    Lock(lock, resolved, before, replacement, step, !encrypted);
    bytes = WriteJournaled(lock.database.get(), resolved, replacement, original, prepared,
                           encrypted, empty_replacement);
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
