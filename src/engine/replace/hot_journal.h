// The rollback of a hot journal done the way SQLite's pager does it for a plain file, on the bytes
// as stored: for a database whose pages SQLite cannot check once decoded (a journal written over
// encrypted pages sums its checksums over what is stored), Tavrel rolls the journal back itself
// before SQLite opens the file. Nothing here decodes a page or knows SQLite the library.
#pragma once

#include <cstdint>
#include <string>

#include "engine/replace/journal.h"

namespace tavrel {

// What PlayBackHotJournal found and did.
struct HotJournalPlayback {
  enum class Outcome {
    kNoJournal,     // no <db>-journal beside the database
    kNotHot,        // a journal SQLite would leave as it is: zeroed, empty, or another's live one
    kStaleDeleted,  // a journal beside an empty database, deleted as SQLite deletes it
    kPlayedBack,    // played back (perhaps nothing: an invalid header holds no records) and deleted
  };
  Outcome outcome = Outcome::kNoJournal;
  // Pages written back into the database.
  uint32_t pages = 0;
};

// Rolls `database`'s hot journal (`database` + "-journal") back into the database open read-write
// at `db_fd`, as SQLite would on its next open: under SQLite's exclusive lock, each record whose
// checksum holds written back up to the first that fails, the file cut to its former length and
// flushed, then the journal deleted and its folder flushed. `database` is absolute, links followed;
// `db_fd` holds no lock of its own. Raises 3005 naming `step` when another process keeps the lock,
// a RuntimeError for a journal that names a super-journal or has no page size (both untouched),
// and a RuntimeError when a file cannot be read or written (the journal then stays, still hot).
// Records are summed over the pages as stored, or over what `plain` makes of them when given (a
// journal of an encrypted database written by a library that sums the plain page).
HotJournalPlayback PlayBackHotJournal(const std::string& database, int db_fd,
                                      const std::string& step, const PlainPage& plain = {});

}  // namespace tavrel
