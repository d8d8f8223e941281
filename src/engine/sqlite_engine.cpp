#include "engine/sqlite_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "engine/file_format.h"
#include "engine/rebuild.h"
#include "engine/sqlite.h"
#include "files/file_helpers.h"
#include "files/kept_file.h"
#include "platform/errors.h"
#include "platform/temp.h"
#include "platform/termination.h"
#include "platform/unique_fd.h"

namespace tavrel {
namespace {

constexpr int kBusyTimeoutMs = 2000;

// Opens an existing database for writing, never creating one, and reads its header: a file that
// is not a database fails here with 3026.
std::unique_ptr<sqlite::Connection> OpenExisting(const std::string& path) {
  auto db = std::make_unique<sqlite::Connection>(path, SQLITE_OPEN_READWRITE);
  sqlite3_busy_timeout(db->get(), kBusyTimeoutMs);
  db->QueryInt("PRAGMA schema_version");
  return db;
}

// SQLite deletes the WAL of an empty database file as it opens it, even read-only; when the file
// was cut to nothing, that WAL is all that is left of the content. Raises 3011 before any open.
void RefuseEmptyFileWithWal(const std::string& path) {
  struct stat db_st {};
  struct stat wal_st {};
  if (::stat(path.c_str(), &db_st) == 0 && db_st.st_size == 0 &&
      ::stat((path + "-wal").c_str(), &wal_st) == 0 && wal_st.st_size > 0) {
    sqlite::Raise(SQLITE_CORRUPT);
  }
}

// Rebuilds every index from its table. Not the key tree of a table keyed by its primary key: that
// is the table itself, and rebuilding it would take whatever its damaged tree holds (another
// table's cells, say) as its rows and check clean afterwards.
// Whether an index holds more entries than its table has rows: the table's tree lost rows that the
// index still knows of, and REINDEX would make the loss check clean. Counts that cannot be read
// say nothing.
bool IndexKnowsLostRows(sqlite::Connection& db) {
  std::vector<std::pair<std::string, std::string>> indexes;
  {
    sqlite::Statement list(db,
                           "SELECT s.name, s.tbl_name FROM sqlite_schema AS s WHERE s.type = "
                           "'index' AND EXISTS (SELECT 1 FROM pragma_index_list(s.tbl_name) AS i "
                           "WHERE i.name = s.name AND i.partial = 0) AND EXISTS (SELECT 1 FROM "
                           "pragma_table_list AS t WHERE t.schema = 'main' AND t.name = "
                           "s.tbl_name AND t.wr = 0)");
    while (list.Step()) indexes.emplace_back(list.Text(0), list.Text(1));
  }
  for (const auto& [index, table] : indexes) {
    const std::string t = "main." + sqlite::QuotedName(table);
    try {
      const int64_t rows = db.QueryInt("SELECT count(*) FROM " + t + " NOT INDEXED");
      const int64_t entries =
          db.QueryInt("SELECT count(*) FROM " + t + " INDEXED BY " + sqlite::QuotedName(index));
      if (entries > rows) return true;
    } catch (const RuntimeError&) {
    }
  }
  return false;
}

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

// A file cut inside a page reads as zeros past the cut, and once a checkpoint has written pages
// after it, that page looks whole: rows on it would carry zeros for their lost bytes. Returns
// where that page begins, noted before anything writes the file, or -1.
int64_t TornPageStart(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  uint8_t header[format::kHeaderSize];
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 ||
      ::pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return -1;
  }
  int64_t page = format::IsPlainHeader(header) ? format::PageSize(header) : 0;
  if (page == 0) {
    // A damaged first page: the WAL, whose frames will replace it, names the page size too.
    UniqueFd wal(::open((path + "-wal").c_str(), O_RDONLY | O_CLOEXEC));
    uint8_t wal_header[format::kWalHeaderSize];
    if (!wal || ::pread(wal.get(), wal_header, sizeof wal_header, 0) !=
                    static_cast<ssize_t>(sizeof wal_header)) {
      return -1;
    }
    page = format::ReadBigEndian32(wal_header + format::kWalPageSizeOffset);
  }
  if (page < 512 || page > 65536 || st.st_size % page == 0) return -1;
  return st.st_size / page * page;
}

bool IsWal(sqlite::Connection& db) { return db.QueryText("PRAGMA journal_mode") == "wal"; }

// Moves every WAL frame into the database file and empties the WAL; 3005 when readers prevent it.
void CheckpointWal(sqlite::Connection& db) {
  sqlite::Statement s(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (s.Step() && s.Int(0) != 0) sqlite::Raise(SQLITE_BUSY);
}

// VACUUM INTO always writes a rollback-journal database; the header's two version bytes say WAL.
void MarkWal(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  const uint8_t wal[2] = {format::kVersionWal, format::kVersionWal};
  static_assert(format::kReadVersionOffset == format::kWriteVersionOffset + 1);
  if (!fd || ::pwrite(fd.get(), wal, 2, format::kWriteVersionOffset) != 2) RaiseFromErrno(path);
}

}  // namespace

void KeptOriginal::KeepWithPendingWal(const std::string& db_path) {
  const std::string wal = db_path + "-wal";
  struct stat st {};
  if (path_.empty() && ::stat(wal.c_str(), &st) == 0 && st.st_size > 0) {
    path_ = KeepBeside(db_path, db_path, wal, "damaged", SystemLocalTime());
  }
}

void KeptOriginal::Keep(const std::string& db_path) {
  if (path_.empty()) path_ = KeepBeside(db_path, db_path, "", "damaged", SystemLocalTime());
}

void KeptOriginal::Discard() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  ::unlink((path_ + "-wal").c_str());
  path_.clear();
}

std::string AbsoluteDatabasePath(const std::string& path) {
  if (path.empty()) throw RuntimeError(kErrInvalidCall);
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) throw RuntimeError(kErrPathFileAccess);
  return absolute.string();
}

RepairReport SqliteEngine::RepairDatabase(const std::string& path) {
  const std::string db_path = AbsoluteDatabasePath(path);
  RefuseEmptyFileWithWal(db_path);
  const int64_t torn_at = TornPageStart(db_path);
  // A damaged WAL database as it was before anything here wrote to it: REINDEX writes the WAL and
  // the checkpoint the file, and frames SQLite chose to ignore would be gone from a later copy.
  KeptOriginal original;
  try {
    // A hot journal left by a crash is rolled back as the open reads the header.
    auto db = OpenExisting(db_path);
    const bool wal = IsWal(*db);
    db->Exec("BEGIN EXCLUSIVE");
    bool clean = sqlite::ChecksClean(*db);
    if (!clean) {
      if (wal) original.KeepWithPendingWal(db_path);
      // REINDEX reads every table through its tree; a damaged one may hold duplicates (a UNIQUE
      // conflict) or lead back into itself, so it gets work in proportion to the file and no more.
      int64_t budget = 400 * (db->QueryInt("PRAGMA page_count") + 16);
      sqlite3_progress_handler(
          db->get(), 1000, [](void* left) { return --*static_cast<int64_t*>(left) < 0 ? 1 : 0; },
          &budget);
      try {
        if (!IndexKnowsLostRows(*db)) {
          Reindex(*db);
          clean = sqlite::ChecksClean(*db);
        }
      } catch (const RuntimeError& e) {
        const int rc = e.number() - kErrEngineBase;
        if (rc != SQLITE_CORRUPT && rc != SQLITE_CONSTRAINT && rc != SQLITE_INTERRUPT) throw;
      }
      sqlite3_progress_handler(db->get(), 0, nullptr, nullptr);
    }
    // A failed statement may have ended the transaction already.
    if (clean || !sqlite3_get_autocommit(db->get())) db->Exec(clean ? "COMMIT" : "ROLLBACK");
    // Committed frames move into the file; the content stays the same.
    if (wal) CheckpointWal(*db);
    db->Close();
    if (clean) return {};
  } catch (const RuntimeError& e) {
    // Damage that keeps SQLite from even starting a transaction (a truncated file, a broken
    // first page) is for the rebuild too; anything else is an answer of its own.
    if (e.number() != kErrEngineBase + SQLITE_CORRUPT) throw;
  }
  return Rebuild(db_path, original, torn_at);
}

RepairReport SqliteEngine::Rebuild(const std::string& db_path, KeptOriginal& original,
                                   int64_t torn_at) {
  // A file that could not be replaced at the end is refused before the long work.
  CheckReplaceable(db_path);
  original.KeepWithPendingWal(db_path);
  // Noted before a byte is read: any change from here on refuses the copy back.
  const FileFingerprint before = TakeFingerprint(db_path);
  const bool wal = format::IsWalHeader(before.header.data());
  const std::string fresh = CreateTempFile(TempFolder(), "wz", ".tmp");
  const auto remove_fresh = [&] {
    ::unlink(fresh.c_str());
    ::unlink((fresh + "-journal").c_str());
  };
  RebuildOutcome outcome;
  try {
    outcome = [&] {
      // A rebuild cut off from outside leaves no half-made database behind.
      RemoveOnTermination guard(fresh);
      return RebuildDatabase(db_path, fresh, torn_at);
    }();
    if (wal) MarkWal(fresh);
    // What could not be read may still matter to someone: the damaged original stays, and it is
    // kept before the database changes.
    if (outcome.lost()) original.Keep(db_path);
    ReplaceDatabaseFile(db_path, before, fresh);
    if (!outcome.lost()) original.Discard();
  } catch (const CopyKeptError&) {
    throw;
  } catch (...) {
    remove_fresh();
    throw;
  }
  remove_fresh();
  return {original.Release(), outcome.rows_lost, outcome.objects_lost, outcome.pages_unread};
}

DatabaseCopy SqliteEngine::CompactDatabase(const std::string& source,
                                           const std::string& destination,
                                           const std::string& connect) {
  // A password (connect = ";pwd=...") protects nothing in a plain SQLite file, so it is not used;
  // it never reaches SQL, a log or an error text.
  (void)connect;
  const std::string src = AbsoluteDatabasePath(source);
  const std::string dst = AbsoluteDatabasePath(destination);
  // Minutes of compaction are not spent on a database that could not be replaced afterwards.
  CheckReplaceable(src);
  CheckRoomForReplace(src, std::filesystem::path(dst).parent_path().string());
  RefuseEmptyFileWithWal(src);
  auto db = OpenExisting(src);
  const bool wal = IsWal(*db);
  if (wal) CheckpointWal(*db);
  // Noted after the checkpoint, which itself writes the file; any later change refuses the copy.
  const FileFingerprint before = TakeFingerprint(src);
  {
    sqlite::Statement vacuum(*db, "VACUUM INTO ?1");
    vacuum.Bind(1, dst);
    vacuum.Step();
  }
  db->Close();
  // No flush: the journal of the copy back protects the original, and the copy is read back from
  // the page cache.
  if (wal) MarkWal(dst);
  return {src, dst, before};
}

int64_t SqliteEngine::ReplaceDatabase(const DatabaseCopy& copy) {
  return ReplaceDatabaseFile(copy.database, copy.before, copy.path);
}

}  // namespace tavrel
