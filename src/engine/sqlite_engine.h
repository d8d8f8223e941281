// The database engine on SQLite files.
#pragma once

#include <string>
#include <utility>

#include "engine/replace_lock.h"
#include "job/engine.h"

namespace tavrel {

// The damaged original kept beside the database, removed again unless released to the user.
class KeptOriginal {
 public:
  KeptOriginal() = default;
  KeptOriginal(const KeptOriginal&) = delete;
  KeptOriginal& operator=(const KeptOriginal&) = delete;
  ~KeptOriginal() { Discard(); }

  // Keeps the file with its -wal when that holds frames not yet in the file; nothing otherwise.
  void KeepWithPendingWal(const std::string& db_path);
  // Keeps the file, unless it is kept already.
  void Keep(const std::string& db_path);
  void Discard();
  // Returns the kept file's path ("" for none) and leaves it to the user.
  std::string Release() { return std::exchange(path_, {}); }

 private:
  std::string path_;
};

class SqliteEngine : public DatabaseEngine {
 public:
  // Repairs in place: a clean database is left as it is; damage is mended by REINDEX where it can
  // be, otherwise the database is rebuilt from its tables and copied back under the replace lock.
  // Raises 3005 when another process holds the database, 3026 for a file that is not one, 3011
  // when not even its schema can be read (the file is then left as it was).
  RepairReport RepairDatabase(const std::string& path) override;

  // Checkpoints a WAL, then VACUUM INTO `destination`, keeping the pragmas that VACUUM keeps and
  // the journal mode.
  DatabaseCopy CompactDatabase(const std::string& source, const std::string& destination,
                               const std::string& connect) override;

  int64_t ReplaceDatabase(const DatabaseCopy& copy) override;

 private:
  // `torn_at`: where a page that the file was cut inside began, or -1.
  RepairReport Rebuild(const std::string& db_path, KeptOriginal& original, int64_t torn_at);
};

// Returns `path` made absolute, so that SQLite never reads it as a "file:" URI; raises 5 for "".
std::string AbsoluteDatabasePath(const std::string& path);

}  // namespace tavrel
