// The one way a database file's content is replaced behind SQLite's back: under SQLite's own
// exclusive lock, after checking that nobody uses or changed it, journaled in SQLite's rollback
// format so that a crash at any moment leaves either the original or the whole copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/replace/journal.h"
#include "job/engine.h"

namespace tavrel {

// Returns the fingerprint of the file at `path`; raises a RuntimeError when it cannot be read.
FileFingerprint TakeFingerprint(const std::string& path);
// The same through a descriptor the caller keeps open (`path` only names it in errors).
FileFingerprint FingerprintOf(int fd, const std::string& path);

// How a database's content is replaced: copied over the file under SQLite's exclusive lock and
// journaled, or written by SQLite itself as one transaction (a WAL database others may hold open).
enum class ReplaceWay { kRawCopy, kThroughSqlite };

// Raises, before any work is done, what replacing `database` would meet at its end: 70 when the
// file or its folder (where the journal or WAL goes) cannot be written; for a raw copy, 3005 naming
// `step` when another process holds the database past the busy timeout.
void CheckReplaceable(const std::string& database, ReplaceWay way, const std::string& step);

// Raises NotEnoughRoomError unless `copy_folder` has room for a compacted copy of `database` and
// the database's folder for its journal or WAL (both together when they share a filesystem).
void CheckRoomForReplace(const std::string& database, const std::string& copy_folder);

// What the replaced database is known to be. Whole (a compaction read it through), its free-list
// leaves are not saved for a rollback: SQLite never reads them, nor saves them when it reuses one.
// Damaged, every page is saved as it is, for what its free list says may not hold.
enum class Original { kWhole, kDamaged };

// The journal of a replace, written before the replace while others of this process still read
// the database: the pages `replacement` will overwrite, as the database held them when it looked
// like `before`.
struct PreparedJournal {
  std::string replacement;
  FileFingerprint before;
  RollbackJournal journal;
};

// Gives `replacement` the change counter the replace would, then writes the journal of replacing
// `database`, whole and looking like `before`, with it into an unnamed file beside the database.
// `db_fd` is a descriptor of the database that outlives every connection of this process to it.
// Returns nothing when no journal is wanted (the copy holds what the database holds) or none
// can be made so; raises a RuntimeError when a file cannot be read or written.
std::optional<PreparedJournal> PrepareJournal(const std::string& database, int db_fd,
                                              const FileFingerprint& before,
                                              const std::string& replacement);

// A replace's journal begun while its copy is still being made, for a database that the copy will
// leave much smaller: nearly every page it keeps moves, so nearly every page is saved anyway.
class EarlyJournal {
 public:
  // Begins, on a thread of its own, to save the pages of `database` (a rollback-mode file that
  // looked like `before`) that its compacted copy will overwrite, when its free list holds an
  // eighth of its pages or more; does nothing otherwise, and raises nothing. It reads through
  // `db_fd`, a descriptor that outlives every connection of this process to the database; with
  // -1 it opens its own, so it must be called before any such connection opens, and Finish or
  // the destructor closes it.
  static EarlyJournal Begin(const std::string& database, const FileFingerprint& before,
                            int db_fd = -1);
  EarlyJournal();
  EarlyJournal(EarlyJournal&&) noexcept;
  EarlyJournal& operator=(EarlyJournal&&) = delete;
  // Waits for the thread.
  ~EarlyJournal();

  // Waits for the journal and fits it to `copy`, made of the database as `before` saw it; closes
  // the descriptor. Returns nothing when none was begun, it failed, or it does not cover the
  // copy (the replace then writes its own); raises nothing. Call it once no connection of this
  // process has the database open.
  std::optional<PreparedJournal> Finish(const DatabaseCopy& copy);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Replaces `database`'s content with `replacement`, a copy this engine made of it when it looked
// like `before`, and returns the bytes copied; a journal `prepared` for this very replace is
// used instead of one written now. Raises as DatabaseEngine::ReplaceDatabase says; a refusal
// names `step`.
int64_t ReplaceDatabaseFile(const std::string& database, const FileFingerprint& before,
                            const std::string& replacement, const std::string& step,
                            Original original, std::optional<PreparedJournal> prepared = {});

}  // namespace tavrel
