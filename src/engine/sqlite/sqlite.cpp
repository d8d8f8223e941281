#include "engine/sqlite/sqlite.h"

#include <string>
#include <vector>

#include "engine/format/file_format.h"
#include "engine/sqlite/held_vfs.h"
#include "engine/sqlite/sqlite_progress.h"
#include "files/held_file.h"
#include "platform/errors.h"
#include "report/progress.h"

namespace tavrel::sqlite {

namespace {

// In place before main, so that a VFS a test puts in for a while goes back to this one after.
const bool kHeldVfsInstalled = InstallHeldVfs();

}  // namespace

void Raise(int rc) {
  // What failed may be a refused open of a held database: the refusal says why.
  RaiseIfHeldBroken();
  const int primary = rc & 0xFF;
  throw RuntimeError(kErrEngineBase + primary, sqlite3_errstr(primary));
}

void Raise(int rc, sqlite3* db) {
  static const std::string kNoCollation = "no such collation sequence: ";
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  if ((rc & 0xFF) == SQLITE_ERROR && message && std::string(message).rfind(kNoCollation, 0) == 0) {
    throw RuntimeError(kErrEngineBase + SQLITE_ERROR,
                       "needs the collation " + std::string(message + kNoCollation.size()) +
                           " of the application that made it; left as it was");
  }
  Raise(rc);
}

Connection::Connection(const std::string& path, int flags, const char* vfs) {
  if (!kHeldVfsInstalled && !InstallHeldVfs()) Raise(SQLITE_ERROR);
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags & ~SQLITE_OPEN_URI, vfs);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    Raise(rc);
  }
  sqlite3_extended_result_codes(db_, 1);
  ReportWorkOf(db_);
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

void Connection::Close() {
  if (!db_) return;
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    Raise(rc);
  }
  db_ = nullptr;
}

void Connection::Exec(const std::string& sql) {
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Raise(rc, db_);
}

bool Connection::TryExec(const std::string& sql) {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string Connection::QueryText(const std::string& sql) {
  Statement s(*this, sql);
  return s.Step() ? s.Text(0) : std::string();
}

int64_t Connection::QueryInt(const std::string& sql) {
  Statement s(*this, sql);
  return s.Step() ? s.Int(0) : 0;
}

std::string QuotedName(const std::string& name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

namespace {

// True when the schema names an object without a b-tree of its own (a view, a virtual table).
// PRAGMA integrity_check passes the root pages of the schema's tables to its b-tree check with a
// 0 for each of these, and a 0 first reads there as "check only these trees": the free list and
// the pages that no tree uses go unchecked, so damage that cuts rows off their tree reads as "ok"
// (seen with SQLite 3.40 and 3.53, whenever such an object comes first, as the last one created
// does).
bool HasTreelessObjects(Connection& db) {
  return db.QueryInt(
             "SELECT count(*) FROM sqlite_schema "
             "WHERE type IN ('table', 'view') AND coalesce(rootpage, 0) = 0") > 0;
}

}  // namespace

bool EveryPageUsedOnce(Connection& db, bool trees_checked) {
  const int64_t pages = db.QueryInt("PRAGMA page_count");
  const int64_t page_size = db.QueryInt("PRAGMA page_size");
  std::vector<bool> used(static_cast<size_t>(pages) + 1, false);
  auto use = [&](int64_t page) {
    if (page < 1 || page > pages || used[static_cast<size_t>(page)]) return false;
    used[static_cast<size_t>(page)] = true;
    return true;
  };
  // The page holding the file's lock bytes is never used by design.
  const int64_t lock_page = format::LockPage(static_cast<uint32_t>(page_size));
  if (lock_page <= pages) used[static_cast<size_t>(lock_page)] = true;

  // Trees not yet checked may share pages or lead back into themselves: every page met twice
  // fails, which also ends a loop.
  Statement trees(db, trees_checked ? "SELECT DISTINCT pageno FROM dbstat('main')"
                                    : "SELECT pageno FROM dbstat('main')");
  while (trees.Step()) {
    if (!use(trees.Int(0))) return false;
  }
  Statement read(db, "SELECT data FROM sqlite_dbpage('main') WHERE pgno = ?");
  auto page = [&](int64_t number) {
    read.Reset();
    read.Bind(1, number);
    // As bytes: text would come in the database's encoding, converted.
    std::string data = read.Step() ? read.Blob(0) : std::string();
    return data.size() == static_cast<size_t>(page_size) ? data : std::string();
  };
  auto be32 = [](const std::string& data, size_t at) {
    return format::ReadBigEndian32(reinterpret_cast<const uint8_t*>(data.data()) + at);
  };
  const std::string first = page(1);
  if (first.empty()) return false;
  // An auto-vacuum file keeps pointer-map pages of its own: page 2, then one every usable/5 + 1
  // pages, where one that would fall on the lock page comes just after it (SQLite's
  // ptrmapPageno).
  if (be32(first, format::kLargestRootPageOffset) != 0) {
    const int64_t usable = page_size - static_cast<uint8_t>(first[format::kReservedBytesOffset]);
    const int64_t per_map = usable / 5 + 1;
    for (int64_t map = 2; map <= pages; map += per_map) {
      const int64_t at = map == lock_page ? map + 1 : map;
      if (at <= pages && !use(at)) return false;
    }
  }
  int64_t trunk = be32(first, format::kFreelistTrunkOffset);
  int64_t free_pages = 0;
  while (trunk != 0) {
    if (!use(trunk)) return false;
    ++free_pages;
    const std::string data = page(trunk);
    if (data.empty()) return false;
    const uint32_t leaves = be32(data, 4);
    if (leaves > static_cast<uint32_t>(page_size / 4 - 2)) return false;
    for (uint32_t i = 0; i < leaves; ++i) {
      if (!use(be32(data, 8 + 4 * size_t{i}))) return false;
    }
    free_pages += leaves;
    trunk = be32(data, 0);
  }
  if (free_pages != be32(first, format::kFreelistCountOffset)) return false;
  for (int64_t p = 1; p <= pages; ++p) {
    if (!used[static_cast<size_t>(p)]) return false;
  }
  return true;
}

bool ChecksClean(Connection& db, bool* unreadable) {
  if (unreadable) *unreadable = false;
  try {
    Statement s(db, "PRAGMA integrity_check");
    // Read to its end: a check may name some damage and then fail on worse.
    bool ok = true;
    int lines = 0;
    while (s.Step()) {
      ++lines;
      if (s.Text(0) != "ok") ok = false;
    }
    ok = ok && lines == 1;
    return ok && (!HasTreelessObjects(db) || EveryPageUsedOnce(db, true));
  } catch (const RuntimeError& e) {
    if (e.number() != kErrEngineBase + SQLITE_CORRUPT) throw;
    if (unreadable) *unreadable = true;
    return false;
  }
}

Backup::Backup(Connection& destination, Connection& source) {
  backup_ = sqlite3_backup_init(destination.get(), "main", source.get(), "main");
  if (!backup_) Raise(sqlite3_errcode(destination.get()));
}

Backup::~Backup() { sqlite3_backup_finish(backup_); }

bool Backup::Step(int pages) {
  const int rc = sqlite3_backup_step(backup_, pages);
  if (rc == SQLITE_DONE) return true;
  if (rc != SQLITE_OK) Raise(rc);
  return false;
}

Statement::Statement(Connection& db, const std::string& sql, bool whole) {
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt_, &tail);
  if (rc == SQLITE_OK && whole && tail && *tail) rc = SQLITE_CORRUPT;
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    Raise(rc, db.get());
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::Bind(int index, const std::string& text) {
  const int rc =
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Raise(rc);
}

void Statement::Bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) Raise(rc);
}

void Statement::Bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) Raise(rc);
}

void Statement::BindText(int index, const std::string& bytes, int encoding) {
  const int rc = sqlite3_bind_text64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT,
                                     static_cast<unsigned char>(encoding));
  if (rc != SQLITE_OK) Raise(rc);
}

void Statement::BindBlob(int index, const std::string& bytes) {
  const int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Raise(rc);
}

void Statement::BindNull(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) Raise(rc);
}

void Statement::BindValue(int index, const sqlite3_value* value) {
  const int rc = sqlite3_bind_value(stmt_, index, value);
  if (rc != SQLITE_OK) Raise(rc);
}

bool Statement::Step() {
  const int rc = TryStep();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Raise(rc, sqlite3_db_handle(stmt_));
}

int Statement::TryStep() {
  // Many short steps (a rebuild's) are work too, though no single one runs long.
  ReportStillWorking();
  return sqlite3_step(stmt_);
}

void Statement::Reset() { sqlite3_reset(stmt_); }

std::string Statement::Blob(int column) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  return bytes ? std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
               : std::string();
}

std::string Statement::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
              : std::string();
}

}  // namespace tavrel::sqlite
