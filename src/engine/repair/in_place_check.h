// The repair's check of a database in place: under a shared lock first, so that readers may stay;
// on damage, again under an exclusive one, mending by REINDEX what that mends without loss.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/sqlite/cipher.h"
#include "files/kept_file.h"
#include "files/prefetch.h"

namespace tavrel {

// Checks the database at `path` (absolute) under `key`, whose scheme it settles, and mends what
// REINDEX mends; returns true when the database is sound (as found, or mended and checked again),
// false when it is for the rebuild (damage REINDEX would not mend without loss, or that keeps
// SQLite from even starting a transaction). `prefetch`, the read-ahead of the file, is told how
// far the check has read. `torn_at` is where a page begins that the file was cut inside, or -1.
// A damaged WAL database is kept in `original` before anything writes it. `stop_alongside`, given
// while a compaction runs alongside the check, is called once the check has found damage, before
// its connection closes or anything is written: what that compaction saw is of no use, and its
// connections must be gone first. Damage that keeps the check from finishing returns false
// without the call: the caller stops the compaction then. Raises SQLite's errors other than
// SQLITE_CORRUPT (SQLITE_BUSY past the busy timeout among them), and what keeping the original
// raises.
bool CheckInPlace(const std::string& path, DatabaseKey& key, int64_t torn_at, Prefetch& prefetch,
                  KeptOriginal& original, const std::function<void()>& stop_alongside);

}  // namespace tavrel
