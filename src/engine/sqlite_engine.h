// The database engine on SQLite files.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/compaction/live_compaction.h"
#include "engine/replace/replace.h"
#include "engine/sqlite/cipher.h"
#include "engine/waiting.h"
#include "files/held_file.h"
#include "files/prefetch.h"
#include "job/engine.h"

namespace tavrel {

class BackgroundCompaction;

class SqliteEngine : public DatabaseEngine {
 public:
  SqliteEngine();
  // Stops a compaction alongside the check, then closes the connections it kept.
  ~SqliteEngine() override;

  // Returns a line with the name and version of each database library the engine runs on.
  static std::string LibraryVersions();

  // Repairs in place: a clean database is left as it is (checked under a shared lock, so readers
  // may stay); damage is mended by REINDEX where it can be, otherwise the database is rebuilt from
  // its tables and copied back under the replace lock. Raises 3005 when another process holds the
  // database past the busy timeout, 3026 for a file that is not one, 3011 when not even its schema
  // can be read (the file is then left as it was).
  RepairReport RepairDatabase(const std::string& path, const std::string& connect) override;

  // Has the repair start the compaction alongside its check, on a thread of its own; it is kept
  // only when the repair found the database clean and wrote nothing, and the replace still checks
  // that nobody changed the database since the copy's snapshot. Raises as AbsoluteDatabasePath.
  void BeginCompaction(const std::string& source, const std::string& destination,
                       const std::string& connect) override;

  // Measures the file's pages in file order (MeasureGain), under its password's scheme, which
  // it settles for the job's next step when none did; nullopt while connections of this engine
  // hold the file open, whose locks a descriptor's close would drop.
  std::optional<CompactionGain> MeasureGain(const std::string& path,
                                            const std::string& connect) override;

  // VACUUM INTO `destination`, keeping the pragmas that VACUUM keeps. A WAL database stays open
  // on this engine until its replace, which then goes through SQLite.
  DatabaseCopy CompactDatabase(const std::string& source, const std::string& destination,
                               const std::string& connect) override;

  // A rollback-mode database is copied over, journaled. A WAL database, which other connections
  // may hold open, is written through SQLite's pager as one transaction. When someone committed
  // since the copy was made, the copy is made again once before the replace is refused.
  int64_t ReplaceDatabase(const DatabaseCopy& copy) override;

 private:
  // Starts the begun compaction of `db_path` alongside the check, if there is one for it.
  void StartAlongside(const std::string& db_path, const std::string& connect);
  // Sets key_ for the database at `path` and `connect`, before any connection to it opens; an
  // encrypted file's hot journal is rolled back first (RollBackEncryptedJournal, naming `step`).
  void UseKey(const std::string& path, const std::string& connect, const std::string& step);

  // Holds the database at `db_path` anew, from the job's first step on, once the compaction
  // alongside is gone. Raises as HeldFile does.
  void Hold(const std::string& db_path);
  // Stops the compaction alongside the check, if there is one, and its work on the hold.
  void DropAlongside();

  // Declared in this order so that they go in the reverse one: the compaction's thread first,
  // then its connections, the read-ahead's descriptor of the file, and the hold on it last.
  // The engine does one job: its waits for other processes' locks share one timeout; the
  // budget outlives every connection whose busy handler draws on it.
  LockWaitBudget lock_wait_;
  std::optional<HeldFile> held_;
  // Whether held_ was taken by a repair, whose compaction (the same job's) keeps it.
  bool held_by_repair_ = false;
  // The hold at work for as long as the compaction alongside the check reads the database.
  std::optional<HeldFile::Work> alongside_work_;
  std::unique_ptr<Prefetch> prefetch_;
  std::optional<LiveCompaction> live_;
  std::unique_ptr<BackgroundCompaction> alongside_;
  // The journal the compaction alongside the check wrote for its copy, until the replace uses it.
  std::optional<PreparedJournal> prepared_;
  // The compaction the job announced, to start alongside the check of that database.
  struct Announced {
    std::string database, copy;
    Secret connect;
  };
  std::optional<Announced> announced_;

  // The database's password and, once it opened the database, its cipher scheme.
  DatabaseKey key_;
  std::string key_path_;

  // The last gain measured, and the files it was measured from: a file that nothing changed
  // since (a scheduled run's clean check) is not read again for the same answer.
  struct Measured {
    std::string path;
    Secret connect;
    FileFingerprint file;
    int64_t wal = -1, journal = -1;  // their lengths, -1 for none
    CompactionGain gain;
  };
  std::optional<Measured> measured_;
};

// Returns `path` made absolute, so that SQLite never reads it as a "file:" URI; raises 5 for "".
std::string AbsoluteDatabasePath(const std::string& path);

// Whether the database at `db_path`, open at `fd`, is large enough (the file and its WAL) to be
// compacted alongside its check rather than after it; one whose size cannot be told is.
bool WorthCompactingAlongside(int fd, const std::string& db_path);

}  // namespace tavrel
