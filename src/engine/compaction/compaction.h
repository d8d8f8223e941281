// The compaction of a database into a copy by VACUUM INTO: first its look at the file and its
// checks, before any connection opens; then the copy, made the raw way (a rollback-mode database,
// whose copy is later written over the file) or through SQLite (a LiveCompaction).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "engine/compaction/live_compaction.h"
#include "engine/sqlite/cipher.h"
#include "job/engine.h"
#include "platform/unique_fd.h"

namespace tavrel {

namespace sqlite {
class Connection;
}

// What a compaction takes from the file itself, before any connection to it opens.
struct CompactionStart {
  std::string database;
  std::string copy;
  FileFingerprint before;
  bool through_sqlite = false;
  UniqueFd file;  // for a compaction through SQLite, held by it until the replace
  // An encrypted database copied back as stored: its first page as stored when `before` was
  // taken, which the copy's new change counter is counted from. Empty for a plain one.
  std::string first_page;
  bool encrypted() const { return !first_page.empty(); }
  // Told the bytes the copy has read from the database so far (a read-ahead's window moves on).
  std::function<void(uint64_t bytes)> reached;
};

// A compaction made: the copy, and for one through SQLite the connections the replace writes
// through.
struct Compaction {
  DatabaseCopy copy;
  std::optional<LiveCompaction> live;
};

// Told the connection that copies as it begins (and nullptr once it is done): what a cancel
// interrupts. It may raise SQLITE_INTERRUPT for a compaction cancelled already.
using CopyingConnection = std::function<void(sqlite::Connection*)>;

// Fingerprints `src` and refuses, before any connection opens and minutes of work, what the
// replace would refuse later (raises as CheckReplaceable and CheckRoomForReplace); the copy goes
// to `dst`. A WAL database goes through SQLite. Settles the scheme of an encrypted one (raises
// 3200 when none opens it).
CompactionStart StartCompaction(const std::string& src, const std::string& dst, DatabaseKey& key);

// Makes the copy `start` prepared, in SQLite alone, under `key` (an encrypted copy to be copied
// back as stored is readied for it). `alongside` for the compaction
// alongside the check: its connections then leave a WAL as it is when they close. `copying`, when
// given, is told the copying connection. Raises SQLite's error (3009 once interrupted).
Compaction FinishCompaction(CompactionStart start, const DatabaseKey& key, bool alongside,
                            const CopyingConnection& copying);

// Notes the fingerprint of `src`, then writes a compacted copy of it into `dst` afresh through
// `db`, a connection to it under `key` (an encrypted copy is readied to be copied back as
// stored). Raises as VacuumInto.
DatabaseCopy CopyFile(sqlite::Connection& db, const std::string& src, const std::string& dst,
                      const DatabaseKey& key);

// Writes a compacted copy of `db` into `dst`, emptied first, keeping the pragmas VACUUM keeps.
// No flush: the journal of the copy back protects the original, and the copy is read back from the
// page cache. `reached` as for CompactionStart. Raises an errno error for `dst`, or SQLite's error.
void VacuumInto(sqlite::Connection& db, const std::string& dst,
                const std::function<void(uint64_t)>& reached = nullptr);

// Whether a database that looked like `before` is a few megabytes at most: its journal is written
// at the copy back, since in the time that takes nothing alongside would pay for the thread and
// the extra looks at the files.
bool IsSmall(const FileFingerprint& before);

}  // namespace tavrel
