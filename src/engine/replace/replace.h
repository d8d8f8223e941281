// Replacing a database file's content behind SQLite's back, so that no crash, kill or power cut
// at any moment leaves anything but the original or the whole copy. Nothing here knows SQLite the
// library: only its file formats and its locks.
//
// Notes on the design of the replace. Each is decided by a test (replace/*_test.cpp).
//
// 1. Nobody else is in the file. The copy back runs under SQLite's own exclusive lock (an
//    open-file-description write lock on the pending, reserved and shared bytes; on a WAL
//    database's -shm too), taken only once no other process holds any lock. Under it, before a
//    byte is written, the database must still match the fingerprint taken before the compaction
//    (size, modification time, header), and no hot journal and no non-empty WAL may lie beside
//    it: what SQLite would still play into the file must not be written over. Otherwise 3005,
//    nothing changed.
//
// 2. The journal is whole on the disk before the database changes. Every page the copy will
//    overwrite goes into <db>-journal, in SQLite's rollback format, as the original held it. The
//    records are flushed first; only then the header that counts them is written and flushed (a
//    disk may keep a later write and lose an earlier one: a count over records that never arrived
//    has SQLite play back whatever lies there, and its checksum samples every 200th byte only).
//    Then the journal's folder is flushed, for the name. A journal prepared ahead in an unnamed
//    file is named (and its folder flushed) only when its replace begins, and only for the
//    fingerprint and copy it was written for.
//
// 3. Pages the journal does not hold are not written. A page that already holds the copy's bytes
//    is neither saved nor written; the page of the lock bytes is never saved (SQLite's rollback
//    stops at such a record) but written; a free-list leaf of a whole database is written and not
//    saved, as SQLite never reads one; a page the original has only in part is saved whole.
//
// 4. The database is flushed before the commit. The commit zeroes the journal's header and flushes
//    it, as SQLite's PERSIST mode does: from then on SQLite reads the new content.
//
// 5. Only after the commit is the file cut to the copy's length (a rollback needs every page past
//    it) and the journal deleted. A file left uncut is whole all the same: SQLite reads as many
//    pages as its header counts.
//
// 6. A copy back that fails rolls itself back: the saved pages written back, the file cut to its
//    old length and flushed, and only then the journal committed and deleted. A rollback that
//    fails leaves the journal hot (SQLite finishes it at the next open) and keeps the copy for the
//    user.
//
// 7. Interrupt and termination signals wait until the lock is released; the caller learns whether
//    the database had changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/replace/journal.h"
#include "job/engine.h"

namespace tavrel {

// Returns the fingerprint of the file at `path`; raises a RuntimeError when it cannot be read.
FileFingerprint TakeFingerprint(const std::string& path);
// The same through a descriptor the caller keeps open (`path` only names it in errors).
FileFingerprint FingerprintOf(int fd, const std::string& path);

// An encrypted database as the replace sees it: pages copied and journaled as stored, whose
// content only the engine's cipher reads. Its copy carries its own new change counter already,
// given inside its encrypted first page.
struct Encryption {
  uint32_t page_size = 0;
  // Set where the format's library sums a journal record over the plain page; empty where it
  // sums the page as stored (SQLCipher's format, like a plain file).
  PlainPage plain;
};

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

// Replaces `database`'s content with `replacement`, a copy this engine made of it when it looked
// like `before`, and returns the bytes copied; a journal `prepared` for this very replace is
// used instead of one written now. An `encrypted` database is copied as stored, its journal
// summed as its format's library sums one. Raises as DatabaseEngine::ReplaceDatabase says; a
// refusal names `step`. With `empty_replacement`, `replacement` is cut to nothing once the
// replace is committed (its caller deletes it then).
int64_t ReplaceDatabaseFile(const std::string& database, const FileFingerprint& before,
                            const std::string& replacement, const std::string& step,
                            Original original, std::optional<PreparedJournal> prepared = {},
                            const Encryption* encrypted = nullptr, bool empty_replacement = false);

}  // namespace tavrel
