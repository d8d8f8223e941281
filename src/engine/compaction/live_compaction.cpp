#include "engine/compaction/live_compaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engine/compaction/compaction.h"
#include "engine/compaction/encrypted_copy.h"
#include "engine/connections.h"
#include "engine/format/file_format.h"
#include "engine/replace/replace.h"
#include "engine/sqlite/sqlite.h"
#include "engine/waiting.h"
#include "platform/errors.h"
#include "platform/termination.h"

namespace tavrel {

void CopyLive(LiveCompaction& live, const DatabaseKey& key) {
  // Noted before the copy's snapshot is taken: a commit in between counts as a change too.
  if (live.wal) {
    live.data_version = live.watcher->QueryInt("PRAGMA data_version");
  } else {
    live.before = FingerprintOf(live.file.get(), live.database);
  }
  // On a keyed connection, VACUUM INTO writes the copy encrypted with the same scheme and key.
  VacuumInto(*live.db, live.copy);
  if (!key.password.empty()) CheckEncryptedCopy(live.copy, key);
}

int64_t ReplaceLive(LiveCompaction& live, const DatabaseKey& key) {
  for (int attempt = 1;; ++attempt) {
    DatabaseKey copy_key = key;
    const auto copy_db = OpenWithKey(live.copy, SQLITE_OPEN_READONLY, copy_key, 0);
    sqlite::Connection& copy = *copy_db;
    // SQLite's commit is atomic whenever the process dies; a signal still waits, so that the job
    // can say how the database was left.
    DeferTermination no_interruptions;
    bool unchanged = false;
    {
      sqlite::Backup backup(*live.db, copy);
      // Holding the write lock, nobody can commit until this transaction ends: what the watcher
      // reads now is what the pages will be written over.
      backup.Step(1);
      // A rollback-mode database is now locked even against readers; its header says enough.
      unchanged = live.wal ? live.watcher->QueryInt("PRAGMA data_version") == live.data_version
                           : FingerprintOf(live.file.get(), live.database) == live.before;
      if (unchanged && !backup.Step(-1)) sqlite::Raise(SQLITE_INTERNAL);
    }
    if (const int sig = no_interruptions.Release()) throw InterruptedError(sig, unchanged);
    if (unchanged) break;
    if (attempt == 2) RaiseChanged("copy back");
    copy.Close();
    CopyLive(live, key);
  }
  // The file shrinks once every frame is in it; readers on an older snapshot may defer that to
  // the next checkpoint, which SQLite makes by itself.
  CheckpointWal(*live.watcher);
  struct stat st {};
  return ::stat(live.copy.c_str(), &st) == 0 ? st.st_size : 1;
}

}  // namespace tavrel
