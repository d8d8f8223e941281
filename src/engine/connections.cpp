#include "engine/connections.h"

#include <sys/stat.h>

#include <cstdint>
#include <iterator>
#include <utility>

#include "engine/waiting.h"
#include "platform/errors.h"

namespace tavrel {
namespace {

// SQLite's own busy handler's pauses, longer as the wait goes on; `count` is the handler's calls
// so far for this lock. Returns the pause and what the earlier ones took together.
std::pair<std::chrono::milliseconds, std::chrono::milliseconds> BusyPause(int count) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kLast = std::size(kDelays) - 1;
  if (count <= kLast) {
    return {std::chrono::milliseconds(kDelays[count]), std::chrono::milliseconds(kTotals[count])};
  }
  return {std::chrono::milliseconds(kDelays[kLast]),
          std::chrono::milliseconds(kTotals[kLast] + int64_t{kDelays[kLast]} * (count - kLast))};
}

int WaitForLock(void* at_most, int count) {
  const auto [pause, waited] = BusyPause(count);
  const std::chrono::milliseconds limit(reinterpret_cast<intptr_t>(at_most));
  return PauseWithin(waited, limit, pause) ? 1 : 0;
}

}  // namespace

void WaitForLocksOf(sqlite3* db, std::chrono::milliseconds at_most) {
  if (at_most.count() <= 0) {
    sqlite3_busy_timeout(db, 0);
    return;
  }
  // The handler's argument carries the bound itself: no state outlives the connection.
  sqlite3_busy_handler(db, WaitForLock,
                       reinterpret_cast<void*>(static_cast<intptr_t>(at_most.count())));
}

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
    WaitForLocksOf(db.get(), BusyTimeout());
    // Damage may fail the read; the close that follows still does its work.
    db.TryExec("PRAGMA schema_version");
  } catch (const RuntimeError&) {
  }
}

}  // namespace tavrel
