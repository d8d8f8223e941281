// The database engine on SQLite files.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/sqlite/cipher.h"
#include "engine/replace/early_journal.h"
#include "engine/replace/replace.h"
#include "files/prefetch.h"
#include "job/engine.h"
#include "platform/unique_fd.h"

namespace tavrel {

namespace sqlite {
class Connection;
}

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
  SqliteEngine();
  ~SqliteEngine() override;

  // Returns a line with the name and version of each database library the engine runs on.
  static std::string LibraryVersions();

  // Repairs in place: a clean database is left as it is (checked under a shared lock, so readers
  // may stay); damage is mended by REINDEX where it can be, otherwise the database is rebuilt from
  // its tables and copied back under the replace lock. Raises 3005 when another process holds the
  // database past the busy timeout, 3026 for a file that is not one, 3011 when not even its schema
  // can be read (the file is then left as it was).
  RepairReport RepairDatabase(const std::string& path, const std::string& connect) override;

  // Starts the compaction on a thread of its own as the repair begins; it is kept only when the
  // repair found the database clean and wrote nothing, and the replace still checks that nobody
  // changed the database since the copy's snapshot.
  void BeginCompaction(const std::string& source, const std::string& destination,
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
  // A database compacted through SQLite: the connection the copy was made on and the replace
  // writes through, and what tells whether anyone committed meanwhile.
  struct LiveCompaction {
    std::string database;
    std::string copy;
    // Opened before the connections and closed after them: closing a descriptor of the file
    // while they hold locks would drop those locks.
    UniqueFd file;
    bool wal = false;
    std::unique_ptr<sqlite::Connection> db;
    std::unique_ptr<sqlite::Connection> watcher;
    // What tells a commit by someone else since the copy's snapshot: the watcher's data_version
    // for a WAL database, the file's header (its change counter) otherwise.
    int64_t data_version = 0;
    FileFingerprint before;
  };

  // What a compaction takes from the file itself, before any connection to it opens.
  struct CompactionStart {
    std::string database;
    std::string copy;
    FileFingerprint before;
    bool through_sqlite = false;
    UniqueFd file;  // for a compaction through SQLite, held by it until the replace
  };

 public:
  struct Speculation;  // defined with the engine, for its own helpers

 private:
  // `torn_at`: where a page that the file was cut inside began, or -1.
  RepairReport Rebuild(const std::string& db_path, KeptOriginal& original, int64_t torn_at);
  // The compaction's look at the file and its checks, before its connections open; raises what
  // the compaction would.
  CompactionStart StartCompaction(const std::string& src, const std::string& dst);
  // The rest of the compaction, in SQLite alone; publishes its copying connection in `speculation`
  // when it runs as one.
  DatabaseCopy FinishCompaction(CompactionStart start, Speculation* speculation);
  // Starts the begun compaction of `db_path` alongside the repair, if there is one for it.
  void Speculate(const std::string& db_path, const std::string& connect);
  // Stops a compaction running alongside the repair and empties its file again.
  void CancelSpeculation();
  // Notes the database's fingerprint, then writes a compacted copy of it into `dst` afresh.
  static DatabaseCopy CopyFile(sqlite::Connection& db, const std::string& src,
                               const std::string& dst);
  // Notes the watcher's data_version, then writes the copy afresh.
  void CopyLive(LiveCompaction& live) const;
  int64_t ReplaceLive(LiveCompaction& live);

  // Declared in this order so that they go in the reverse one: the compaction's thread first,
  // then its connections, and the read-ahead's descriptor of the file last.
  std::unique_ptr<Prefetch> prefetch_;
  std::optional<LiveCompaction> live_;
  std::unique_ptr<Speculation> speculation_;
  // The journal the speculation wrote for the copy it made, until the replace uses it.
  std::optional<PreparedJournal> prepared_;
  // The compaction the job announced: database, copy and connect string.
  std::optional<std::array<std::string, 3>> begun_;

  // Sets key_ for the database at `path` and `connect`, before any connection to it opens.
  void UseKey(const std::string& path, const std::string& connect);

  // The database's password and, once it opened the database, its cipher scheme.
  DatabaseKey key_;
  std::string key_path_;
};

// Returns `path` made absolute, so that SQLite never reads it as a "file:" URI; raises 5 for "".
std::string AbsoluteDatabasePath(const std::string& path);

}  // namespace tavrel
