// SQLite's part in the progress the job shows: long statements say that they are at work, and a
// compaction how much of its copy it has written.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tavrel::sqlite {

class Connection;

// Lets `db`'s long statements tell this thread's progress sink, a few times a second, that they
// are still at work.
void ReportWorkOf(sqlite3* db);

// While it lives, `db`'s statements (a VACUUM INTO) report how far the copy has got against the
// pages `db` uses times its page size: by the pages read from the database (each once, in its
// tree's order), or the bytes of `copy` written where those are more. The copy itself is no
// measure alone: pages freed in part are copied fuller, so it may end at half of them. `reached`,
// where given, is told the bytes read from the database so far, whether or not progress is shown.
class CopyProgress {
 public:
  CopyProgress(Connection& db, std::string copy,
               std::function<void(uint64_t bytes)> reached = nullptr);
  ~CopyProgress();
  // Reports the copy whole, however far its file had grown: its last pages reach the file only as
  // it commits, and pages freed in part are copied fuller than they were.
  void Done() const;
  CopyProgress(const CopyProgress&) = delete;
  CopyProgress& operator=(const CopyProgress&) = delete;

 private:
  static int Report(void* self);

  // Pages `db` has read from its files so far (SQLite's cache misses: a page it makes anew is
  // none).
  int64_t PagesRead() const;

  sqlite3* db_;
  std::string copy_;
  int64_t expected_;
  int64_t page_size_;
  int64_t read_before_;  // the pages read before the copy began
  std::function<void(uint64_t)> reached_;
};

// While it lives, `db`'s statements (an integrity check) tell `reached` how many bytes of its
// database file they have read so far, as they say that they are at work.
class ReadProgress {
 public:
  ReadProgress(Connection& db, std::function<void(uint64_t bytes)> reached);
  ~ReadProgress();
  ReadProgress(const ReadProgress&) = delete;
  ReadProgress& operator=(const ReadProgress&) = delete;

 private:
  static int Report(void* self);

  sqlite3* db_;
  int64_t page_size_;
  std::function<void(uint64_t)> reached_;
};

}  // namespace tavrel::sqlite
