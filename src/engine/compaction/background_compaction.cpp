#include "engine/compaction/background_compaction.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "engine/connections.h"
#include "engine/format/file_format.h"
#include "engine/sqlite/held_vfs.h"
#include "engine/sqlite/sqlite.h"
#include "files/file_helpers.h"
#include "platform/errors.h"
#include "report/progress.h"

namespace tavrel {

std::unique_ptr<BackgroundCompaction> BackgroundCompaction::Start(const std::string& database,
                                                                  const std::string& copy,
                                                                  const std::string& connect,
                                                                  DatabaseKey& key,
                                                                  const Prefetch* prefetch) {
  try {
    // The look at the file, and the scheme of an encrypted one, here, before the check's
    // connection opens and while no other thread uses the key.
    CompactionStart start = StartCompaction(database, copy, key);
    // A WAL beside a file whose header does not say WAL is read by SQLite all the same, and the
    // raw way's connection would checkpoint and delete it as it closes: perhaps before the repair
    // has kept it. Such a rare database waits for its compaction.
    if (!start.through_sqlite && HasWalContent(database)) return nullptr;
    const uint8_t* header = start.before.header.data();
    const int64_t expected =
        format::IsPlainHeader(header)
            ? int64_t{format::PageSize(header)} *
                  (int64_t{format::ReadBigEndian32(header + format::kPageCountOffset)} -
                   format::ReadBigEndian32(header + format::kFreelistCountOffset))
            : 0;
    if (!key.password.empty() && !key.scheme) OpenExisting(database, key, true)->Close();
    std::unique_ptr<BackgroundCompaction> alongside(new BackgroundCompaction(
        database, copy, Secret(connect), key, std::max<int64_t>(expected, 0)));
    // The read-ahead's descriptor outlives every connection: reading through it, the journal
    // closes none that would drop their locks.
    // An encrypted file's header and free list are ciphertext to the journal: it is written at
    // the replace, through the cipher.
    const int db_fd =
        !start.through_sqlite && !start.encrypted() && prefetch && !IsSmall(start.before)
            ? prefetch->fd()
            : -1;
    // A database that will shrink by much has its journal begun while the copy is made.
    EarlyJournal early =
        db_fd >= 0 ? EarlyJournal::Begin(database, start.before, db_fd) : EarlyJournal();
    BackgroundCompaction* running = alongside.get();
    alongside->worker_ =
        std::thread([running, db_fd, early = std::move(early), start = std::move(start)]() mutable {
          running->Run(std::move(start), std::move(early), db_fd);
        });
    return alongside;
  } catch (const RuntimeError&) {
    // Whatever refused it, the compaction proper meets again and reports.
    return nullptr;
  } catch (const std::system_error&) {
    // No thread to spare (a limit on threads): the compaction is done after the check instead.
    return nullptr;
  }
}

BackgroundCompaction::BackgroundCompaction(std::string database, std::string copy, Secret connect,
                                           DatabaseKey key, int64_t expected)
    : database_(std::move(database)),
      copy_(std::move(copy)),
      connect_(std::move(connect)),
      key_(std::move(key)),
      expected_(expected),
      mirror_(expected) {}

void BackgroundCompaction::Run(CompactionStart start, EarlyJournal early, int db_fd) {
  std::optional<Result> result;
  try {
    result.emplace();
    // The job's sink lives on its thread: the copy's own reports come here, for Finish to show.
    const ProgressScope reports(&mirror_, std::chrono::milliseconds(50));
    result->compaction = FinishCompaction(std::move(start), key_, true,
                                          [this](sqlite::Connection* db) { Publish(db); });
  } catch (...) {
    result.reset();
    error_ = std::current_exception();
  }
  if (!error_ && !cancelled_) {
    result->journal = early.Finish(result->compaction.copy);
    // The journal too is written while the check reads, under its lock: the database cannot
    // change meanwhile, and the replace checks that it did not change since.
    if (!result->journal && db_fd >= 0) {
      try {
        result->journal = PrepareJournal(database_, db_fd, result->compaction.copy.before,
                                         result->compaction.copy.path);
      } catch (...) {
        // Written at the replace instead, where what goes wrong is reported.
      }
    }
  }
  result_ = std::move(result);
  Publish(nullptr);
  const std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  done_.notify_all();
}

void BackgroundCompaction::Publish(sqlite::Connection* connection) {
  const std::lock_guard<std::mutex> lock(mutex_);
  copying_ = connection;
  if (connection && cancelled_) sqlite::Raise(SQLITE_INTERRUPT);
}

BackgroundCompaction::~BackgroundCompaction() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    if (copying_) sqlite3_interrupt(copying_->get());
  }
  if (worker_.joinable()) worker_.join();
  if (handed_back_) return;
  // Its connections close before the file is emptied.
  result_.reset();
  // The job's file stays for the compaction proper, which wants it empty.
  ::truncate(copy_.c_str(), 0);
  ::unlink((copy_ + "-journal").c_str());
}

bool BackgroundCompaction::Compacts(const std::string& database, const std::string& copy,
                                    const std::string& connect) const {
  return database_ == database && copy_ == copy && connect_.str() == connect;
}

std::optional<BackgroundCompaction::Result> BackgroundCompaction::Finish() {
  // Begun during the repair, it may still be at work: how far it is shows meanwhile.
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (done_.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished_; })) break;
    lock.unlock();
    // Not the file's length: room is made ahead of what is written.
    const int64_t written = std::max<int64_t>(0, sqlite::WrittenLength(copy_));
    ReportProgress(std::min(std::max(written, mirror_.done_.load()), expected_), expected_);
  }
  worker_.join();
  if (error_) return std::nullopt;
  // Its file holds less than the pages it was estimated from, and its last ones came at the end.
  ReportProgressDone(expected_);
  handed_back_ = true;
  return std::move(result_);
}

}  // namespace tavrel
