// The repair of a database that the check could not mend in place: rebuilt from what can be read
// of its tables into a fresh file, which is then copied back over it under the replace lock.
#pragma once

#include <cstdint>
#include <string>

#include "engine/sqlite/cipher.h"
#include "files/kept_file.h"
#include "job/engine.h"

namespace tavrel {

// Rebuilds the database at `path` (absolute; opened under `key`) and copies the result back over
// it; returns what the rebuild left behind, with the kept original's path. A WAL database is kept
// in `original` with its WAL before that WAL is let into the file; the original stays kept after
// every rebuild that replaced the file, whatever the account says. `torn_at` is where a page
// begins that the file was cut inside, or -1. An encrypted database (its scheme settled in `key`)
// is read through its cipher and copied back as stored; the kept original is its file as stored.
// Raises as RebuildDatabase (the file then as it was; 3011 as RaiseFirstPageDamaged when an
// encrypted file's first page does not decrypt), as CheckReplaceable before any work, as
// ReplaceDatabaseFile after it.
RepairReport RebuildInPlace(const std::string& path, const DatabaseKey& key, KeptOriginal& original,
                            int64_t torn_at);

}  // namespace tavrel
