// Exclusive access to a database file while its content is replaced behind SQLite's back.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/file_format.h"
#include "job/engine.h"

namespace tavrel {

// What the database file looked like when a copy of it was made.
struct FileFingerprint {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  std::array<uint8_t, format::kHeaderSize> header{};  // SQLite's header, with its change counter

  bool operator==(const FileFingerprint&) const = default;
};

// Returns the fingerprint of the file at `path`; raises a RuntimeError when it cannot be read.
FileFingerprint TakeFingerprint(const std::string& path);

// Takes SQLite's exclusive lock on `database` (and on its -shm, if there is one), then checks that
// no other process uses it, that no hot journal and no non-empty WAL lies beside it and that it
// still matches `before`; finally gives `replacement` a change counter that differs from the
// database's. Raises 3005 "database is locked" when a check fails, with nothing changed.
std::unique_ptr<ReplaceLock> AcquireReplaceLock(const std::string& database,
                                                const FileFingerprint& before,
                                                const std::string& replacement);

}  // namespace tavrel
