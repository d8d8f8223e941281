/*
 * Wraps SQLite handles in owning objects and turns failed result codes into exceptions. A
 * connection is opened first, and statements and backups borrow its handle. Queries run through a
 * statement that is prepared, optionally bound, then stepped until no row is left. Failures pass
 * through one function, so callers can tell them apart by error number.
 */
#include "engine/sqlite.h"

#include "engine/sqlite_progress.h"
#include "platform/errors.h"
#include "report/progress.h"

namespace tavrel::sqlite {

void Raise(int rc) {
  // Extended codes keep the primary one in the low byte: 267 (0x10B) becomes 11, SQLITE_CORRUPT,
  // so handlers need compare primary codes only.
  const int primary = rc & 0xFF;
  throw RuntimeError(kErrEngineBase + primary, sqlite3_errstr(primary));
}

Connection::Connection(const std::string& path, int flags) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags & ~SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, and the destructor doesn't run when a constructor
    // throws.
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
    // sqlite3_close refuses while statements are unfinalized; the v2 call defers the close until
    // they are gone. Clearing `db_` before raising keeps the destructor from closing it again.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    Raise(rc);
  }
  db_ = nullptr;
}

void Connection::Exec(const std::string& sql) {
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Raise(rc);
}

std::string Connection::QueryText(const std::string& sql) {
  Statement s(*this, sql);
  return s.Step() ? s.Text(0) : std::string();
}

int64_t Connection::QueryInt(const std::string& sql) {
  Statement s(*this, sql);
  return s.Step() ? s.Int(0) : 0;
}

// Doubles embedded quotes: a"b becomes "a""b".
std::string QuotedName(const std::string& name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

bool ChecksClean(Connection& db) {
  try {
    Statement s(db, "PRAGMA integrity_check");
    // A sound database gives exactly one row, "ok"; problems come as other text.
    return s.Step() && s.Text(0) == "ok" && !s.Step();
  } catch (const RuntimeError& e) {
    if (e.number() == kErrEngineBase + SQLITE_CORRUPT) return false;
    throw;
  }
}

Backup::Backup(Connection& destination, Connection& source) {
  backup_ = sqlite3_backup_init(destination.get(), "main", source.get(), "main");
  // SQLite leaves the error of a failed init in the destination connection.
  if (!backup_) Raise(sqlite3_errcode(destination.get()));
}

Backup::~Backup() { sqlite3_backup_finish(backup_); }

bool Backup::Step(int pages) {
  const int rc = sqlite3_backup_step(backup_, pages);
  if (rc == SQLITE_DONE) return true;
  if (rc != SQLITE_OK) Raise(rc);
  return false;
}

Statement::Statement(Connection& db, const std::string& sql) {
  const int rc = sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt_, nullptr);
  if (rc != SQLITE_OK) Raise(rc);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::Bind(int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may go away before the step.
  const int rc =
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Raise(rc);
}

void Statement::Bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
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
  Raise(rc);
}

int Statement::TryStep() {
  // Many short steps (a rebuild's) are work too, though no single one runs long.
  ReportStillWorking();
  return sqlite3_step(stmt_);
}

void Statement::Reset() { sqlite3_reset(stmt_); }

std::string Statement::Text(int column) const {
  // Fetch the text before its length: the conversion to UTF-8 can change the byte count. NULL
  // comes back as an empty string.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
              : std::string();
}

}  // namespace tavrel::sqlite
