#include "engine/repair/in_place_check.h"

#include <utility>
#include <vector>

#include "engine/check/split_check.h"
#include "engine/connections.h"
#include "engine/format/page_size.h"
#include "engine/rebuild/rebuild.h"
#include "engine/sqlite/sqlite.h"
#include "engine/sqlite/sqlite_progress.h"
#include "platform/errors.h"

namespace tavrel {
namespace {

// Rebuilds every index from its table. Not the key tree of a table keyed by its primary key: that
// is the table itself, and rebuilding it would take whatever its damaged tree holds (another
// table's cells, say) as its rows and check clean afterwards.
void Reindex(sqlite::Connection& db) {
  std::vector<std::string> names;
  {
    sqlite::Statement list(db,
                           "SELECT s.name FROM sqlite_schema AS s WHERE s.type = 'index' AND NOT "
                           "EXISTS (SELECT 1 FROM pragma_table_list AS t, "
                           "pragma_index_list(s.tbl_name) AS i WHERE t.schema = 'main' AND t.name "
                           "= s.tbl_name AND t.wr = 1 AND i.name = s.name AND i.origin = 'pk')");
    while (list.Step()) names.push_back(list.Text(0));
  }
  for (const auto& name : names) db.Exec("REINDEX main." + sqlite::QuotedName(name));
}

// Under the exclusive lock, checks the database again as it is now (read under `key`) and mends it
// by REINDEX where that loses nothing; returns whether it checks clean, committed then (rolled back
// otherwise).
bool MendByReindex(sqlite::Connection& db, const std::string& path, int64_t torn_at,
                   const DatabaseKey& key) {
  db.Exec("BEGIN EXCLUSIVE");
  bool unreadable = false;
  bool clean = sqlite::ChecksClean(db, &unreadable);
  // A check that cannot even finish leaves unknown what the indexes reach: dropping one frees
  // every page its tree leads to, table leaves with rows on them too. The rebuild reads those
  // pages instead. (SQLite too refuses writes for the rest of a transaction that met
  // SQLITE_CORRUPT; this says so whatever the library.)
  if (!clean && !unreadable) {
    // REINDEX reads every table through its tree; a damaged one may hold duplicates (a UNIQUE
    // conflict) or lead back into itself, so it gets work in proportion to the file and no more.
    int64_t budget = 400 * (db.QueryInt("PRAGMA page_count") + 16);
    sqlite3_progress_handler(
        db.get(), 1000, [](void* left) { return --*static_cast<int64_t*>(left) < 0 ? 1 : 0; },
        &budget);
    try {
      if (!IndexKnowsLostRows(db) && !HasOrphanLeaves(db, path, torn_at, key)) {
        Reindex(db);
        clean = sqlite::ChecksClean(db);
      }
    } catch (const RuntimeError& e) {
      const int rc = e.number() - kErrEngineBase;
      if (rc != SQLITE_CORRUPT && rc != SQLITE_CONSTRAINT && rc != SQLITE_INTERRUPT) throw;
    }
    sqlite3_progress_handler(db.get(), 0, nullptr, nullptr);
  }
  // A failed statement may have ended the transaction already.
  if (clean || !sqlite3_get_autocommit(db.get())) db.Exec(clean ? "COMMIT" : "ROLLBACK");
  return clean;
}

}  // namespace

bool CheckInPlace(const std::string& path, DatabaseKey& key, int64_t torn_at, Prefetch& prefetch,
                  KeptOriginal& original, const std::function<void()>& stop_alongside) {
  try {
    // A hot journal left by a crash is rolled back as the open reads the header.
    auto db = OpenExisting(path, key, true);
    // The check looks up every row in each of its table's indexes, in rowid order: scattered
    // over an index that a cache of SQLite's default size holds only a part of, so each miss is
    // a read from the kernel. This much memory holds the indexes of most databases.
    db->Exec("PRAGMA cache_size = -16384");
    const bool wal = IsWal(*db);
    // The check only reads: under a shared lock, other readers may stay.
    db->Exec("BEGIN");
    // Readers of their own, each under the key, on the snapshot the lock above keeps; the core
    // that a compaction alongside uses is left to it.
    // They wait for no lock: one that cannot start at once (a writer waiting for the check's
    // lock to go) leaves its share to the others.
    const check::OpenReader open_reader = [&path, &key] {
      DatabaseKey own = key;
      return OpenWithKey(path, SQLITE_OPEN_READWRITE, own, 0, true);
    };
    const int threads = check::UsableCores() - (stop_alongside ? 1 : 0);
    // A file too large to read ahead whole is read ahead of the check as it goes.
    bool clean = check::ChecksCleanOnCores(
        *db, open_reader, threads, [&prefetch](uint64_t bytes) { prefetch.Reached(bytes); });
    db->Exec("COMMIT");
    bool alongside = static_cast<bool>(stop_alongside);
    if (!clean) {
      // What a compaction of a damaged database saw is of no use.
      if (alongside) stop_alongside();
      alongside = false;
      if (wal) {
        // Kept with no connection of this process open: closing the copy's descriptors would
        // drop a WAL connection's locks.
        db->Close();
        original.KeepWithPendingWal(path);
        db = OpenExisting(path, key, true);
      }
      // Mending writes: the database is taken for itself and checked again, as it is now.
      clean = MendByReindex(*db, path, torn_at, key);
    }
    // Committed frames move into the file when the readers let them (the compaction alongside
    // the check is one: it is not waited for); the content is the same.
    if (wal) CheckpointWal(*db, alongside ? "PASSIVE" : "TRUNCATE");
    CloseAsUsual(*db);
    db->Close();
    return clean;
  } catch (const RuntimeError& e) {
    // Damage that keeps SQLite from even starting a transaction (a truncated file, a broken
    // first page) is for the rebuild too, and so is a header whose page size SQLite takes for
    // no database's while the pages show the size they were written in; anything else is an
    // answer of its own.
    if (e.number() == kErrEngineBase + SQLITE_NOTADB && !key.encrypted() &&
        format::TruePageSize(path)) {
      return false;
    }
    if (e.number() != kErrEngineBase + SQLITE_CORRUPT) throw;
    return false;
  }
}

}  // namespace tavrel
