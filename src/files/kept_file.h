// Files kept for the user: a damaged original, or a compacted copy that became the only whole one.
// They live beside the database (its filesystem, its mode and owner), never in a temporary folder
// that may be RAM-backed and emptied at boot.
#pragma once

#include <string>

#include "platform/clock.h"

namespace tavrel {

// Returns "<database>.<kind>-yyyymmdd-hhnnss" for `time`.
std::string KeptFileName(const std::string& database, const std::string& kind,
                         const LocalTime& time);

enum class KeepHow {
  kCopy,  // `source` stays as it is
  kMove,  // `source` is gone afterwards (renamed where it can be, copied and removed otherwise)
};

// Keeps `source` beside `database` as KeptFileName(database, kind, time), created exclusively
// ("-2", "-3" ... on a clash), with the database's mode and owner, flushed with its folder; a
// non-empty `source_wal` is kept as that file's "-wal", so SQLite reads the two together. Returns
// the kept file's path. Raises NotEnoughRoomError before writing when the folder lacks room, and a
// RuntimeError when the copy fails; a failure leaves no kept file behind and `source` in place.
std::string KeepBeside(const std::string& database, const std::string& source,
                       const std::string& source_wal, const std::string& kind,
                       const LocalTime& time, KeepHow how = KeepHow::kCopy);

}  // namespace tavrel
