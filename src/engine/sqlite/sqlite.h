// A thin RAII layer over SQLite's C API: what the engine needs and no more. Failures raise a
// RuntimeError numbered 3000 + SQLite's primary result code with SQLite's own text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace tavrel::sqlite {

[[noreturn]] void Raise(int rc);

// Raises as Raise(rc), but with what `db` says of its last error where that tells the user more:
// a schema that needs a collation the application that made it registers (SQLite's own text
// names neither the cause nor what to do) is said as such, still numbered 3001.
[[noreturn]] void Raise(int rc, sqlite3* db);

class Statement;

class Connection {
 public:
  // Opens `path` (already absolute) with `flags`, through the VFS named `vfs` (null: the default);
  // never as a URI.
  Connection(const std::string& path, int flags, const char* vfs = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const { return db_; }
  void Exec(const std::string& sql);
  // Runs `sql` where its failure changes nothing that follows; returns whether it succeeded and
  // raises nothing.
  bool TryExec(const std::string& sql);
  // Returns the first column of the first row as text ("" when there is no row).
  std::string QueryText(const std::string& sql);
  int64_t QueryInt(const std::string& sql);
  // Closes now, raising if SQLite reports an error (the destructor cannot).
  void Close();

 private:
  sqlite3* db_ = nullptr;
};

// Returns `name` as an SQL identifier: in double quotes, each double quote doubled.
std::string QuotedName(const std::string& name);

// Returns true when PRAGMA integrity_check finds nothing and every page of the file is used by a
// b-tree or the free list; damage so bad that the check itself fails with SQLITE_CORRUPT counts as
// found, and sets `*unreadable` (when given).
bool ChecksClean(Connection& db, bool* unreadable = nullptr);

// The two checks an integrity check may leave out: every page of the file is used exactly once,
// by a b-tree (its pages and its cells' overflow pages), a pointer map or the free list, and the
// free list is as long as the header says. `trees_checked`: the b-trees already checked clean,
// so a page they share is not counted twice; otherwise any page met twice fails. The free list
// is walked with each page visited at most once. Raises SQLite's errors.
bool EveryPageUsedOnce(Connection& db, bool trees_checked);

// SQLite's online backup of one connection's main database into another's: every page of the
// source written into the destination as one write transaction of the destination's own pager,
// which its other users (WAL readers among them) understand.
class Backup {
 public:
  // Raises when the backup cannot start (the destination in a transaction, say).
  Backup(Connection& destination, Connection& source);
  // Ends the backup; an unfinished one is rolled back, the destination as it was.
  ~Backup();
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  // Copies up to `pages` pages (-1 for all that are left) and returns true once every page is
  // written and committed. A first Step(0) only takes the destination's write lock. Raises on an
  // error, SQLITE_BUSY among them once the destination's busy handler gives up.
  bool Step(int pages);

 private:
  sqlite3_backup* backup_ = nullptr;
};

class Statement {
 public:
  // Prepares the first statement of `sql`; raises SQLite's error. With `whole`, SQL that goes on
  // past that statement raises SQLITE_CORRUPT: a text that must be one statement is not.
  Statement(Connection& db, const std::string& sql, bool whole = false);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Each binds parameter `index` (from 1) and raises SQLite's error when it cannot.
  void Bind(int index, const std::string& text);
  void Bind(int index, int64_t value);
  void Bind(int index, double value);
  // Text in `encoding` (SQLITE_UTF8, SQLITE_UTF16LE or SQLITE_UTF16BE), converted by SQLite.
  void BindText(int index, const std::string& bytes, int encoding);
  void BindBlob(int index, const std::string& bytes);
  void BindNull(int index);
  void BindValue(int index, const sqlite3_value* value);
  // Steps once: true with a row, false when done; raises on an error.
  bool Step();
  // Steps once and returns SQLite's result code without raising.
  int TryStep();
  void Reset();
  int ColumnCount() const { return sqlite3_column_count(stmt_); }
  std::string Text(int column) const;
  // The column's bytes as stored, never converted to text.
  std::string Blob(int column) const;
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  sqlite3_value* Value(int column) const { return sqlite3_column_value(stmt_, column); }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace tavrel::sqlite
