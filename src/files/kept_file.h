// Files kept for the user: a damaged original, or a compacted copy that became the only whole one.
// They live beside the database (its filesystem, its mode and owner), never in a temporary folder
// that may be RAM-backed and emptied at boot.
#pragma once

#include <string>
#include <utility>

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

// The damaged original of a database under repair, kept beside it from before the repair first
// writes it; removed again when the object goes, unless released to the user.
class KeptOriginal {
 public:
  KeptOriginal() = default;
  KeptOriginal(const KeptOriginal&) = delete;
  KeptOriginal& operator=(const KeptOriginal&) = delete;
  // Removes a kept file not released.
  ~KeptOriginal() { Discard(); }

  // Keeps the database at `db_path` with its -wal when that holds bytes not yet in the file (a
  // WAL's frames are all that the file lacks), unless a file is kept already; nothing otherwise.
  // Raises as KeepBeside.
  void KeepWithPendingWal(const std::string& db_path);
  // Keeps the database at `db_path` alone, unless a file is kept already. Raises as KeepBeside.
  void Keep(const std::string& db_path);
  // Removes the kept file and its -wal, if any; raises nothing.
  void Discard();
  // Returns the kept file's path ("" for none) and leaves it to the user.
  std::string Release() { return std::exchange(path_, {}); }

 private:
  std::string path_;
};

}  // namespace tavrel
