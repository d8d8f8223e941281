// The compaction alongside the check: begun on a thread of its own as the repair's check starts,
// since it reads the database too and may as well do so at the same time. Its result is used only
// when the check found the database sound and wrote nothing; the replace still checks that nobody
// changed the database since the copy's snapshot.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/compaction/compaction.h"
#include "engine/replace/early_journal.h"
#include "engine/replace/replace.h"
#include "engine/sqlite/cipher.h"
#include "engine/sqlite/sqlite.h"  // the connections a Result holds
#include "files/prefetch.h"
#include "platform/secret.h"
#include "report/progress.h"

namespace tavrel {

// One compaction alongside one check: it owns its thread, and hands its result back to the engine
// rather than writing the engine's state from that thread.
class BackgroundCompaction {
 public:
  // What the compaction hands back: the copy, the connections of one through SQLite, and the copy
  // back's journal when it was written while the check went on.
  struct Result {
    Compaction compaction;
    std::optional<PreparedJournal> journal;
  };

  // Starts compacting `database` into `copy` (both absolute) under `key`, whose scheme it settles
  // first for an encrypted database. `prefetch`, the check's read-ahead of the database, must
  // outlive the object: its descriptor outlives every connection, and the copy back's journal is
  // read through it. Call it before the check's connection opens. Returns nullptr, and raises
  // nothing, when the database waits for its compaction proper: a WAL beside a file whose header
  // does not say WAL, or anything the compaction would refuse (which it then meets again and
  // reports).
  static std::unique_ptr<BackgroundCompaction> Start(const std::string& database,
                                                     const std::string& copy,
                                                     const std::string& connect, DatabaseKey& key,
                                                     const Prefetch* prefetch);

  // Interrupts the copy and waits for the thread. Unless Finish handed its result back, closes its
  // connections and empties the copy's file again, which the compaction proper wants empty.
  ~BackgroundCompaction();
  BackgroundCompaction(const BackgroundCompaction&) = delete;
  BackgroundCompaction& operator=(const BackgroundCompaction&) = delete;

  // Whether this is the compaction of `database` into `copy` with `connect`.
  bool Compacts(const std::string& database, const std::string& copy,
                const std::string& connect) const;

  // Waits for the compaction to end, reporting how far the copy has come meanwhile; returns its
  // result, or nothing when it failed (the compaction proper then does it again and reports what
  // went wrong). Raises nothing; call it once.
  std::optional<Result> Finish();

 private:
  BackgroundCompaction(std::string database, std::string copy, Secret connect, DatabaseKey key,
                       int64_t expected);
  // The thread's work: the copy, then the journal read through `db_fd` (-1 for none).
  void Run(CompactionStart start, EarlyJournal early, int db_fd);
  // Notes `connection` as the one copying (nullptr for none); raises SQLITE_INTERRUPT when a
  // connection comes after the cancel.
  void Publish(sqlite::Connection* connection);

  const std::string database_;
  const std::string copy_;
  const Secret connect_;
  const DatabaseKey key_;
  // What the copy will hold, for the progress shown while the job waits for it: 0 when unknown.
  const int64_t expected_;
  // How far the copy has got by its own measure (the pages it has read), in bytes of expected_,
  // as the thread's reports say: -1 before the first.
  class Mirror : public ProgressSink {
   public:
    explicit Mirror(int64_t expected) : expected_(expected) {}
    void ShowProgress(int64_t done, int64_t total) override {
      if (total > 0) done_ = static_cast<int64_t>(static_cast<double>(done) / total * expected_);
    }
    std::atomic<int64_t> done_{-1};

   private:
    int64_t expected_;
  } mirror_;

  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  sqlite::Connection* copying_ = nullptr;  // under mutex_: what a cancel interrupts
  bool finished_ = false;                  // under mutex_
  std::condition_variable done_;
  // Written by the thread before it finishes, read after.
  std::optional<Result> result_;
  std::exception_ptr error_;
  bool handed_back_ = false;
  std::thread worker_;
};

}  // namespace tavrel
