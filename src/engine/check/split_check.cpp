#include "engine/check/split_check.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/format/file_format.h"
#include "engine/sqlite/sqlite_progress.h"
#include "platform/errors.h"
#include "report/progress.h"

namespace tavrel::check {
namespace {

// SQLite matches names without regard to the case of ASCII letters.
std::string FoldAsciiCase(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

uint32_t Be32(const std::string& data, size_t at) {
  return format::ReadBigEndian32(reinterpret_cast<const uint8_t*>(data.data()) + at);
}

std::string Page(sqlite::Statement& read, int64_t number) {
  read.Reset();
  read.Bind(1, number);
  // As bytes: text would come in the database's encoding, converted.
  return read.Step() ? read.Blob(0) : std::string();
}

// Roughly how many pages the tree at `root` has: the product of the fan-outs along its rightmost
// path. Only the order of the tasks hangs on it.
double EstimatedPages(sqlite::Statement& read, int64_t root, int64_t page_size) {
  double pages = 1;
  int64_t page = root;
  for (int depth = 0; depth < 20 && page > 0; ++depth) {
    const std::string data = Page(read, page);
    const size_t header = page == 1 ? 100 : 0;
    if (data.size() != static_cast<size_t>(page_size) || data.size() < header + 12) break;
    const auto type = static_cast<uint8_t>(data[header]);
    if (type != 2 && type != 5) break;  // a leaf, or not a tree page at all
    const auto cells =
        (static_cast<uint8_t>(data[header + 3]) << 8) | static_cast<uint8_t>(data[header + 4]);
    pages *= cells + 1;
    page = Be32(data, header + 8);
  }
  return pages;
}

// One piece of the check: a table's integrity check (its tree, its indexes, its rows against
// them), or the walk of every page.
struct Task {
  std::string sql;  // empty for the walk
  double cost = 0;
};

// Returns whether the single statement `sql` (an integrity check) says "ok" and nothing else.
bool SaysOk(sqlite::Connection& db, const std::string& sql) {
  sqlite::Statement s(db, sql);
  // Read to its end: a check may name some damage and then fail on worse.
  bool ok = true;
  int lines = 0;
  while (s.Step()) {
    ++lines;
    if (s.Text(0) != "ok") ok = false;
  }
  return ok && lines == 1;
}

// Returns the tasks in the order they should start, biggest first after the walk; empty when
// some object's name would not reach the check as a name, some row of the schema that is neither
// a table nor an index names a root page, or one table is most of the work.
// The share of the check above which one table's check leaves too little for the others to gain.
constexpr double kMostOfTheWork = 0.75;

std::vector<Task> Tasks(sqlite::Connection& db, int64_t page_size) {
  struct Object {
    std::string name;
    int64_t root = 0;
  };
  // The walk follows every root the schema names, and the whole check only those of its tables
  // and indexes: a root page on another row (a trigger's, say) would make pages that no tree
  // uses look used.
  if (db.QueryInt("SELECT count(*) FROM sqlite_schema WHERE type NOT IN ('table', 'index') AND "
                  "coalesce(rootpage, 0) != 0") > 0) {
    return {};
  }
  std::vector<Object> tables;
  std::map<std::string, std::vector<int64_t>> indexes;  // by the table's name, folded
  {
    sqlite::Statement list(db,
                           "SELECT type, name, tbl_name, coalesce(rootpage, 0) FROM "
                           "sqlite_schema WHERE type IN ('table', 'index')");
    while (list.Step()) {
      if (list.Text(0) == "table") {
        tables.push_back({list.Text(1), list.Int(3)});
      } else {
        indexes[FoldAsciiCase(list.Text(2))].push_back(list.Int(3));
      }
    }
  }
  sqlite::Statement read(db, "SELECT data FROM sqlite_dbpage('main') WHERE pgno = ?");
  std::map<std::string, double> sizes;  // each table's own tree, by its folded name
  for (const auto& t : tables) {
    sizes[FoldAsciiCase(t.name)] = t.root > 0 ? EstimatedPages(read, t.root, page_size) : 0;
  }
  std::vector<Task> tasks;
  tasks.push_back({"", 0});
  tables.push_back({"sqlite_schema", 1});
  sizes["sqlite_schema"] = 1;
  for (const auto& t : tables) {
    // A name the pragma would read as a number of errors to stop after checks every table.
    if (t.name.empty() ||
        std::string("+-0123456789 \t\n\r\f\v").find(t.name[0]) != std::string::npos) {
      return {};
    }
    const std::string folded = FoldAsciiCase(t.name);
    double cost = sizes[folded];
    if (t.root == 0) {
      // A virtual table's own check reads its shadow tables.
      for (const auto& [name, size] : sizes) {
        if (name.size() > folded.size() && name.compare(0, folded.size() + 1, folded + "_") == 0) {
          cost += size;
        }
      }
    }
    const auto& own = indexes[folded];
    // Each row is looked up in each of its indexes.
    cost *= 1.0 + static_cast<double>(own.size());
    for (int64_t root : own) cost += root > 0 ? EstimatedPages(read, root, page_size) : 0;
    tasks.push_back({"PRAGMA main.integrity_check(" + sqlite::QuotedName(t.name) + ")", cost});
  }
  std::stable_sort(tasks.begin() + 1, tasks.end(),
                   [](const Task& a, const Task& b) { return a.cost > b.cost; });
  // One table that is most of the work takes as long split as whole, and the walk beside it
  // would only take a core from the compaction.
  double total = 0;
  for (const auto& t : tasks) total += t.cost;
  if (tasks[1].cost >= kMostOfTheWork * total) return {};
  return tasks;
}

// Runs the tasks on `db` and the readers, taking the next one as each finishes.
class Crew {
 public:
  Crew(std::vector<Task> tasks, const std::string& first_page, int readers,
       const std::function<void(uint64_t)>& reached)
      : tasks_(std::move(tasks)), first_page_(first_page), read_(readers + 1), reached_(reached) {
    for (auto& r : read_) r.store(0);
  }

#ifdef TAVREL_SQLITE_SNAPSHOT
  void UseSnapshot(sqlite3_snapshot* snapshot) { snapshot_ = snapshot; }
#endif

  // Works through the tasks on `db` (this thread) and `readers` more threads; returns whether
  // every task checked clean.
  bool Run(sqlite::Connection& db, const OpenReader& open_reader) {
    std::vector<std::thread> threads;
    threads.reserve(read_.size() - 1);
    try {
      for (size_t i = 1; i < read_.size(); ++i) {
        threads.emplace_back([this, i, &open_reader] { Reader(i, open_reader); });
      }
    } catch (...) {
      // A reader whose thread cannot start (a limit on threads) leaves its share to the others.
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      finished_ += read_.size() - 1 - threads.size();
    }
    {
      const sqlite::ReadProgress reading(db, [this](uint64_t bytes) { Reached(0, bytes); });
      Work(db, false);
    }
    // Still at work as far as the job can tell, while the readers finish.
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (finished_ + 1 < read_.size()) {
        done_.wait_for(lock, std::chrono::milliseconds(100));
        lock.unlock();
        ReportStillWorking();
        lock.lock();
      }
    }
    for (auto& t : threads) t.join();
    return !damaged_.load();
  }

 private:
  void Reached(size_t slot, uint64_t bytes) {
    read_[slot].store(bytes);
    uint64_t sum = 0;
    for (const auto& r : read_) sum += r.load();
    if (reached_) reached_(sum);
  }

  void Reader(size_t slot, const OpenReader& open_reader) {
    try {
      auto db = open_reader();
      // Their caches together about twice the main connection's: the process stays small.
      db->Exec("PRAGMA cache_size = -" +
               std::to_string(std::max<size_t>(2048, 32768 / (read_.size() - 1))));
      db->Exec("BEGIN");
#ifdef TAVREL_SQLITE_SNAPSHOT
      if (snapshot_ && sqlite3_snapshot_open(db->get(), "main", snapshot_) != SQLITE_OK) {
        throw RuntimeError(kErrEngineBase + SQLITE_BUSY, "no snapshot");
      }
#endif
      // The same first page, read under this connection's own lock: the same database.
      bool same = false;
      {
        sqlite::Statement read(*db, "SELECT data FROM sqlite_dbpage('main') WHERE pgno = 1");
        same = read.Step() && read.Blob(0) == first_page_;
      }
      if (same) {
        const sqlite::ReadProgress reading(*db,
                                           [this, slot](uint64_t bytes) { Reached(slot, bytes); });
        Work(*db, true);
      }
      db->TryExec("COMMIT");
    } catch (const RuntimeError&) {
      // A reader that cannot open leaves its share to the others.
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
    done_.notify_all();
  }

  // `interruptible` for the readers: an interrupt never reaches the main connection, whose
  // transaction its caller still holds.
  void Work(sqlite::Connection& db, bool interruptible) {
    if (interruptible) {
      const std::lock_guard<std::mutex> lock(mutex_);
      working_.push_back(db.get());
    }
    for (size_t i = next_++; i < tasks_.size() && !damaged_.load(); i = next_++) {
      bool clean = false;
      try {
        clean = tasks_[i].sql.empty() ? sqlite::EveryPageUsedOnce(db, false)
                                      : SaysOk(db, tasks_[i].sql);
      } catch (const RuntimeError&) {
        // Damage that stops a check is damage; anything else leaves the answer to the single
        // statement, which the damage verdict leads to.
      }
      if (!clean) {
        damaged_.store(true);
        // The others' work is of no use now.
        const std::lock_guard<std::mutex> lock(mutex_);
        for (sqlite3* other : working_) sqlite3_interrupt(other);
      }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto at = std::find(working_.begin(), working_.end(), db.get());
    if (at != working_.end()) working_.erase(at);
  }

  const std::vector<Task> tasks_;
  const std::string first_page_;
  std::vector<std::atomic<uint64_t>> read_;  // bytes read by each connection, `db`'s first
  const std::function<void(uint64_t)>& reached_;
#ifdef TAVREL_SQLITE_SNAPSHOT
  sqlite3_snapshot* snapshot_ = nullptr;
#endif
  std::atomic<size_t> next_{0};
  std::atomic<bool> damaged_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  size_t finished_ = 0;            // readers done, under mutex_
  std::vector<sqlite3*> working_;  // connections at a task, under mutex_
};

}  // namespace

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

SplitVerdict CheckSplit(sqlite::Connection& db, const OpenReader& open_reader, int threads,
                        const std::function<void(uint64_t bytes)>& reached,
                        int64_t smallest_bytes) {
  if (threads < 2) return SplitVerdict::kNotSplit;
  try {
    const int64_t page_size = db.QueryInt("PRAGMA page_size");
    const int64_t pages = db.QueryInt("PRAGMA page_count");
    if (pages * page_size < smallest_bytes) return SplitVerdict::kNotSplit;
    std::string first;
    {
      sqlite::Statement read(db, "SELECT data FROM sqlite_dbpage('main') WHERE pgno = 1");
      if (read.Step()) first = read.Blob(0);
    }
    if (first.size() != static_cast<size_t>(page_size)) return SplitVerdict::kNotSplit;
    // An auto-vacuum file's pointer maps are checked only by the whole check.
    if (Be32(first, format::kLargestRootPageOffset) != 0 || Be32(first, 64) != 0) {
      return SplitVerdict::kNotSplit;
    }
    std::vector<Task> tasks = Tasks(db, page_size);
    if (tasks.size() < 3) return SplitVerdict::kNotSplit;
    const int readers = std::min<int>(threads, static_cast<int>(tasks.size())) - 1;
    Crew crew(std::move(tasks), first, readers, reached);
    const bool wal = db.QueryText("PRAGMA journal_mode") == "wal";
#ifdef TAVREL_SQLITE_SNAPSHOT
    sqlite3_snapshot* snapshot = nullptr;
    if (wal) {
      // Fails where the WAL holds no frame: the readers could not be held to this one's view.
      if (sqlite3_snapshot_get(db.get(), "main", &snapshot) != SQLITE_OK) {
        return SplitVerdict::kNotSplit;
      }
      crew.UseSnapshot(snapshot);
    }
    const bool clean = crew.Run(db, open_reader);
    if (snapshot) sqlite3_snapshot_free(snapshot);
#else
    if (wal) return SplitVerdict::kNotSplit;
    const bool clean = crew.Run(db, open_reader);
#endif
    return clean ? SplitVerdict::kClean : SplitVerdict::kDamaged;
  } catch (const RuntimeError&) {
    return SplitVerdict::kNotSplit;
  }
}

bool ChecksCleanOnCores(sqlite::Connection& db, const OpenReader& open_reader, int threads,
                        const std::function<void(uint64_t bytes)>& reached) {
  if (CheckSplit(db, open_reader, threads, reached) == SplitVerdict::kClean) return true;
  const sqlite::ReadProgress reading(db, [&reached](uint64_t bytes) {
    if (reached) reached(bytes);
  });
  return sqlite::ChecksClean(db);
}

}  // namespace tavrel::check
