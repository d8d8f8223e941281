// The database engine as the job sees it. Every operation raises a RuntimeError with the engine's
// number and text when it fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/errors.h"

namespace tavrel {

struct RepairReport {
  // Where the damaged original was kept (after every rebuild: the account of what it lacks may
  // be wrong, the kept file is not); "" when the repair rewrote no table page.
  std::string kept_original;
  int64_t rows_lost = 0;     // rows of the original that the repaired database does not hold
  int64_t objects_lost = 0;  // tables, indexes, triggers and views left out
  int64_t pages_unread = 0;  // pages whose rows could not even be counted
  // Whether the repaired database may hold less than the original: something was left behind,
  // or pages could not be read as what their tree says.
  bool incomplete = false;
};

// What a database file looked like when a copy of it was made; the engine reads it, the job only
// hands it back.
struct FileFingerprint {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  std::array<uint8_t, 100> header{};  // the database header, with its change counter

  bool operator==(const FileFingerprint&) const = default;
};

// What compacting a database file would gain, as measured from its pages.
struct CompactionGain {
  int64_t file_bytes = 0;
  int64_t free_bytes = 0;          // pages on the free list, and bytes past the header's last page
  int64_t slack_bytes = 0;         // room in b-tree leaves beyond what packing them anew leaves
  int64_t pages_out_of_order = 0;  // leaves whose tree neighbour lies elsewhere in the file
  int64_t page_size = 0;

  // The bytes a compaction would give back, or put in order: a leaf out of order counts whole.
  int64_t bytes() const { return free_bytes + slack_bytes + pages_out_of_order * page_size; }
  // bytes() in percent of the file; 0 for an empty one.
  double percent() const {
    return file_bytes > 0 ? 100.0 * static_cast<double>(bytes()) / static_cast<double>(file_bytes)
                          : 0.0;
  }
};

// A compacted copy of a database, made by the engine, waiting to replace it.
struct DatabaseCopy {
  std::string database;  // absolute
  std::string path;      // the copy, absolute
  FileFingerprint before;
  // The job deletes the copy once the database holds it: its content may be freed as soon as the
  // copy back is committed, beside the database's own tail.
  bool deleted_after = false;
};

// The database file began to change and could not be rolled back: the copy at kept_copy() is now
// the only whole one and is kept for the user.
class CopyKeptError : public RuntimeError {
 public:
  CopyKeptError(int number, std::string kept_copy)
      : RuntimeError(number), kept_copy_(std::move(kept_copy)) {}
  const std::string& kept_copy() const { return kept_copy_; }

 private:
  std::string kept_copy_;
};

// A termination signal arrived while the database was written; it was let finish (or rolled back)
// first. database_changed() tells which.
class InterruptedError : public RuntimeError {
 public:
  InterruptedError(int signal, bool database_changed)
      : RuntimeError(kErrInvalidCall, "interrupted"),
        signal_(signal),
        database_changed_(database_changed) {}
  int signal() const { return signal_; }
  bool database_changed() const { return database_changed_; }

 private:
  int signal_;
  bool database_changed_;
};

class DatabaseEngine {
 public:
  virtual ~DatabaseEngine() = default;

  // Repairs the database file at `path` in place; rebuilds it from its tables where it must.
  // `connect` is "" or ";pwd=" followed by the database password.
  virtual RepairReport RepairDatabase(const std::string& path, const std::string& connect) = 0;

  // The job will repair `source` and then compact it into `destination`, an empty file it made:
  // the engine may begin that compaction now, alongside the repair's check. CompactDatabase with
  // the same arguments then uses it, when the repair left the database as the compaction saw it.
  // Raises a RuntimeError only for a path it cannot make absolute; anything else waits for
  // CompactDatabase.
  virtual void BeginCompaction(const std::string& source, const std::string& destination,
                               const std::string& connect) {
    (void)source, (void)destination, (void)connect;
  }

  // Measures what compacting `path` would gain, as it stands, reading it and writing nothing;
  // `connect` as for RepairDatabase. Returns nullopt when that cannot be told (then the
  // compaction is the answer). Raises nothing.
  virtual std::optional<CompactionGain> MeasureGain(const std::string& path,
                                                    const std::string& connect) {
    (void)path, (void)connect;
    return std::nullopt;
  }

  // Writes a compacted copy of `source` into `destination`, an empty file. `connect` is "" or
  // ";pwd=" followed by the database password. Before any work it refuses a database that could
  // not be replaced afterwards (70 for a file or folder that cannot be written, 3005 for one
  // another process holds) and raises NotEnoughRoomError for a folder without room for the copy or
  // the journal.
  virtual DatabaseCopy CompactDatabase(const std::string& source, const std::string& destination,
                                       const std::string& connect) = 0;

  // Replaces the database's content with `copy`, journaled so that no crash can leave it
  // half-written; returns the bytes copied. Raises 3005 when another process uses the database or
  // it changed since the copy was made, the copy's error when writing fails (the database is then
  // rolled back), CopyKeptError when not even the rollback succeeded, and InterruptedError for a
  // termination signal that arrived meanwhile.
  virtual int64_t ReplaceDatabase(const DatabaseCopy& copy) = 0;
};

}  // namespace tavrel
