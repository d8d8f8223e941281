// SQLite's own locks on a database file, taken and looked at the way SQLite's Unix locking takes
// them, for a replace that writes the file behind SQLite's back.
#pragma once

#include <cstdint>
#include <string>

#include "job/engine.h"
#include "platform/termination.h"
#include "platform/unique_fd.h"

namespace tavrel {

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

// Returns the path SQLite looks beside for the database's journal, WAL and -shm: `database` with
// its links followed (for a held database, as they were when it was first opened). Raises a
// RuntimeError when it cannot be resolved.
std::string Resolved(const std::string& database);

// Gives `replacement` a change counter one past `before`'s, also as "version-valid-for" (which
// keeps the header's page count valid): connections that cached the old content read afresh.
// Raises a RuntimeError when the copy cannot be written.
void GiveNewCounter(const std::string& replacement, const FileFingerprint& before);

// Takes SQLite's exclusive lock on `database` (and on its -shm, if there is one), then checks that
// no other process uses it, that no hot journal and no non-empty WAL lies beside it and that it
// still matches `before`; finally, with `give_counter`, gives `replacement` a change counter that
// differs from the database's (an encrypted copy was given its own by the cipher). Raises 3005
// naming `step` when a check fails, with nothing changed.
void Lock(HeldLock& lock, const std::string& database, const FileFingerprint& before,
          const std::string& replacement, const std::string& step, bool give_counter = true);

// The bytes at `path`, or 0 when there is no file.
int64_t SizeOrZero(const std::string& path);

}  // namespace tavrel
