/*
 * Hooks SQLite's progress handler so that long statements report while they run. A connection
 * holds one such handler: CopyProgress and ReadProgress install their own with a pointer to
 * themselves, and their destructors put the plain one back, so the connection must outlive them.
 * Both work out bytes read as cache misses times page size.
 */
#include "engine/sqlite/sqlite_progress.h"

#include <algorithm>

#include "engine/sqlite/held_vfs.h"
#include "engine/sqlite/sqlite.h"
#include "report/progress.h"

namespace tavrel::sqlite {
namespace {

// Virtual-machine instructions between two looks at the clock: thousands of them take
// microseconds, so the look costs nothing worth measuring and comes often enough.
constexpr int kInstructions = 4096;

int StillWorking(void*) {
  ReportStillWorking();
  return 0;  // never interrupts
}

}  // namespace

void ReportWorkOf(sqlite3* db) {
  sqlite3_progress_handler(db, kInstructions, StillWorking, nullptr);
}

CopyProgress::CopyProgress(Connection& db, std::string copy, std::function<void(uint64_t)> reached)
    : db_(db.get()),
      copy_(std::move(copy)),
      page_size_(db.QueryInt("PRAGMA page_size")),
      reached_(std::move(reached)) {
  // Set in the body because expected_ is declared before page_size_, so an initializer would read
  // page_size_ unset. 100 pages with 20 free, at 4096 bytes, give 327680.
  expected_ =
      (db.QueryInt("PRAGMA page_count") - db.QueryInt("PRAGMA freelist_count")) * page_size_;
  read_before_ = PagesRead();
  sqlite3_progress_handler(db_, kInstructions, Report, this);
}

CopyProgress::~CopyProgress() { ReportWorkOf(db_); }

void CopyProgress::Done() const { ReportProgressDone(expected_); }

int64_t CopyProgress::PagesRead() const {
  int misses = 0;
  int highest = 0;
  // The final 0 leaves SQLite's counter running, so differences between calls hold.
  return sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 0) == SQLITE_OK
             ? misses
             : 0;
}

int CopyProgress::Report(void* self) {
  const auto* progress = static_cast<const CopyProgress*>(self);
  const int64_t read = (progress->PagesRead() - progress->read_before_) * progress->page_size_;
  // A failed count reads as 0 and can make the difference negative, which the cast would turn into
  // a huge number.
  if (progress->reached_) progress->reached_(static_cast<uint64_t>(std::max<int64_t>(0, read)));
  if (!ProgressWanted()) return 0;
  const int64_t written = std::max<int64_t>(0, WrittenLength(progress->copy_));
  // With 3000 bytes read, 5000 written and 8000 expected this reports 5000; 9000 read is capped at
  // 8000.
  ReportProgress(std::min(std::max(read, written), progress->expected_), progress->expected_);
  return 0;
}

ReadProgress::ReadProgress(Connection& db, std::function<void(uint64_t)> reached)
    : db_(db.get()), page_size_(db.QueryInt("PRAGMA page_size")), reached_(std::move(reached)) {
  sqlite3_progress_handler(db_, kInstructions, Report, this);
}

ReadProgress::~ReadProgress() { ReportWorkOf(db_); }

int ReadProgress::Report(void* self) {
  auto* progress = static_cast<ReadProgress*>(self);
  // Every page that is not in SQLite's own cache is read from the file.
  int misses = 0;
  int highest = 0;
  if (sqlite3_db_status(progress->db_, SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 0) ==
      SQLITE_OK) {
    // No baseline is taken off: misses from before this object count too.
    progress->reached_(static_cast<uint64_t>(misses) * static_cast<uint64_t>(progress->page_size_));
  }
  return StillWorking(nullptr);
}

}  // namespace tavrel::sqlite
