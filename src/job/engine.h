// The database engine as the job sees it. Every operation raises a RuntimeError with the engine's
// number and text when it fails.
#pragma once

#include <memory>
#include <string>

#include "platform/errors.h"

namespace tavrel {

struct RepairReport {
  // Where the damaged original was kept because the repair had to leave rows behind; "" otherwise.
  std::string kept_original;
};

// Held while a database file's content is replaced; releasing it lets other connections in again.
class ReplaceLock {
 public:
  virtual ~ReplaceLock() = default;
};

// A failure after the database file had begun to be overwritten by a copy that is whole: the copy
// is kept at kept_copy() for the user.
class CopyKeptError : public RuntimeError {
 public:
  CopyKeptError(int number, std::string kept_copy)
      : RuntimeError(number), kept_copy_(std::move(kept_copy)) {}
  const std::string& kept_copy() const { return kept_copy_; }

 private:
  std::string kept_copy_;
};

class DatabaseEngine {
 public:
  virtual ~DatabaseEngine() = default;

  // Repairs the database file at `path` in place; rebuilds it from its tables where it must.
  virtual RepairReport RepairDatabase(const std::string& path) = 0;

  // Writes a compacted copy of `source` into `destination`, an empty file. `connect` is "" or
  // ";pwd=" followed by the database password.
  virtual void CompactDatabase(const std::string& source, const std::string& destination,
                               const std::string& connect) = 0;

  // Takes `database` exclusively so that its content can be replaced by `replacement`, a copy this
  // engine made of it. Raises 3005 "database is locked" when another process uses the database or
  // it changed since the copy was made; the database is then left as it was.
  virtual std::unique_ptr<ReplaceLock> LockForReplace(const std::string& database,
                                                      const std::string& replacement) = 0;
};

}  // namespace tavrel
