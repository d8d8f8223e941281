// The one way a database file's content is replaced behind SQLite's back: under SQLite's own
// exclusive lock, after checking that nobody uses or changed it, journaled in SQLite's rollback
// format so that a crash at any moment leaves either the original or the whole copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "job/engine.h"

namespace tavrel {

// Returns the fingerprint of the file at `path`; raises a RuntimeError when it cannot be read.
FileFingerprint TakeFingerprint(const std::string& path);

// Raises, before any work is done, what replacing `database` would meet at its end: 70 when the
// file or its folder (where the journal goes) cannot be written, 3005 when another process holds
// it.
void CheckReplaceable(const std::string& database);

// Raises NotEnoughRoomError unless `copy_folder` has room for a compacted copy of `database` and
// the database's folder for its journal (both together when they share a filesystem).
void CheckRoomForReplace(const std::string& database, const std::string& copy_folder);

// Replaces `database`'s content with `replacement`, a copy this engine made of it when it looked
// like `before`, and returns the bytes copied. Raises as DatabaseEngine::ReplaceDatabase says.
int64_t ReplaceDatabaseFile(const std::string& database, const FileFingerprint& before,
                            const std::string& replacement);

}  // namespace tavrel
