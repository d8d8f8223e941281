#include "engine/connections.h"

#include <sys/stat.h>

#include "engine/waiting.h"
#include "platform/errors.h"

namespace tavrel {

std::unique_ptr<sqlite::Connection> OpenExisting(const std::string& path, DatabaseKey& key,
                                                 bool keep_wal) {
  return OpenWithKey(path, SQLITE_OPEN_READWRITE, key, static_cast<int>(BusyTimeout().count()),
                     keep_wal);
}

bool IsWal(sqlite::Connection& db) { return db.QueryText("PRAGMA journal_mode") == "wal"; }

void CloseAsUsual(sqlite::Connection& db) {
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
}

bool CheckpointWal(sqlite::Connection& db, const std::string& mode) {
  sqlite::Statement s(db, "PRAGMA wal_checkpoint(" + mode + ")");
  return !s.Step() || s.Int(0) == 0;
}

void SettleWal(const std::string& path) {
  struct stat st {};
  if (::stat((path + "-wal").c_str(), &st) != 0) return;
  try {
    sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
    sqlite3_busy_timeout(db.get(), static_cast<int>(BusyTimeout().count()));
    // Damage may fail the read; the close that follows still does its work.
    db.TryExec("PRAGMA schema_version");
  } catch (const RuntimeError&) {
  }
}

}  // namespace tavrel
