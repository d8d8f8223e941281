#include "engine/sqlite_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/sqlite/cipher.h"
#include "engine/format/file_format.h"
#include "engine/rebuild/rebuild.h"
#include "engine/sqlite/sqlite.h"
#include "engine/sqlite/sqlite_progress.h"
#include "engine/waiting.h"
#include "files/file_helpers.h"
#include "files/kept_file.h"
#include "files/prefetch.h"
#include "platform/errors.h"
#include "platform/termination.h"
#include "platform/unique_fd.h"
#include "report/progress.h"

namespace tavrel {
namespace {

constexpr int kBusy = kErrEngineBase + SQLITE_BUSY;

// Opens an existing database for writing under `key`, never creating one, and reads its schema:
// a file that is not a database fails here with 3026, a wrong password with 3200.
// With `keep_wal`, for connections opened before the check has found the database sound: SQLite's
// own close checkpoints the WAL and deletes it, and a WAL it cannot read (a damaged header, say) is
// deleted with all it held, which the kept original must still have.
std::unique_ptr<sqlite::Connection> OpenExisting(const std::string& path, DatabaseKey& key,
                                                 bool keep_wal = false) {
  return OpenWithKey(path, SQLITE_OPEN_READWRITE, key, static_cast<int>(BusyTimeout().count()),
                     keep_wal);
}

// A compacted copy of an encrypted database is checked before anything relies on it: encrypted
// from its first page on, and readable with the password.
void CheckEncryptedCopy(const std::string& path, DatabaseKey key) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char magic[sizeof format::kHeaderMagic] = {};
  if (!fd || ::pread(fd.get(), magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
      std::memcmp(magic, format::kHeaderMagic, sizeof magic) == 0) {
    ::truncate(path.c_str(), 0);
    throw RuntimeError(kErrEngineBase + SQLITE_INTERNAL, "the compacted copy is not encrypted");
  }
  OpenWithKey(path, SQLITE_OPEN_READONLY, key, 0)->Close();
}

// SQLite deletes the WAL of an empty database file as it opens it, even read-only; when the file
// was cut to nothing, that WAL is all that is left of the content. Raises 3011 before any open.
void RefuseEmptyFileWithWal(const std::string& path) {
  struct stat db_st {};
  struct stat wal_st {};
  if (::stat(path.c_str(), &db_st) == 0 && db_st.st_size == 0 &&
      ::stat((path + "-wal").c_str(), &wal_st) == 0 && wal_st.st_size > 0) {
    sqlite::Raise(SQLITE_CORRUPT);
  }
}

// Rebuilds every index from its table. Not the key tree of a table keyed by its primary key: that
// is the table itself, and rebuilding it would take whatever its damaged tree holds (another
// table's cells, say) as its rows and check clean afterwards.
void Reindex(sqlite::Connection& db) {
  std::vector<std::string> names;
  {
    sqlite::Statement list(db,
                           "SELECT s.name FROM sqlite_schema AS s WHERE s.type = 'index' AND NOT "
                           "EXISTS (SELECT 1 FROM pragma_table_list AS t, "
                           "pragma_index_list(s.tbl_name) AS i WHERE t.schema = 'main' AND t.name "
                           "= s.tbl_name AND t.wr = 1 AND i.name = s.name AND i.origin = 'pk')");
    while (list.Step()) names.push_back(list.Text(0));
  }
  for (const auto& name : names) db.Exec("REINDEX main." + sqlite::QuotedName(name));
}

// A file cut inside a page reads as zeros past the cut, and once a checkpoint has written pages
// after it, that page looks whole: rows on it would carry zeros for their lost bytes. Returns
// where that page begins, noted before anything writes the file, or -1.
int64_t TornPageStart(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  uint8_t header[format::kHeaderSize];
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 ||
      ::pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return -1;
  }
  int64_t page = format::IsPlainHeader(header) ? format::PageSize(header) : 0;
  if (page == 0) {
    // A damaged first page: the WAL, whose frames will replace it, names the page size too.
    UniqueFd wal(::open((path + "-wal").c_str(), O_RDONLY | O_CLOEXEC));
    uint8_t wal_header[format::kWalHeaderSize];
    if (!wal || ::pread(wal.get(), wal_header, sizeof wal_header, 0) !=
                    static_cast<ssize_t>(sizeof wal_header)) {
      return -1;
    }
    page = format::ReadBigEndian32(wal_header + format::kWalPageSizeOffset);
  }
  if (!format::IsValidPageSize(static_cast<uint64_t>(page)) || st.st_size % page == 0) return -1;
  return st.st_size / page * page;
}

bool IsWal(sqlite::Connection& db) { return db.QueryText("PRAGMA journal_mode") == "wal"; }

// Once the WAL is kept, lets it go the way SQLite's own last close takes it: its committed frames
// into the file, then deleted; a WAL that cannot be read is just deleted. What the file then holds
// is what SQLite reads of the database, and no WAL is left to lie over the rebuilt file.
void SettleWal(const std::string& path) {
  struct stat st {};
  if (::stat((path + "-wal").c_str(), &st) != 0) return;
  try {
    sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
    sqlite3_busy_timeout(db.get(), static_cast<int>(BusyTimeout().count()));
    // Damage may fail the read; the close that follows still does its work.
    db.TryExec("PRAGMA schema_version");
  } catch (const RuntimeError&) {
  }
}

// Lets a connection opened with keep_wal close as SQLite's do, once the database is found sound.
void CloseAsUsual(sqlite::Connection& db) {
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
}

// Moves the WAL's frames into the database file and, in TRUNCATE `mode`, empties the WAL; returns
// false when readers on an older snapshot kept it from finishing (within the busy timeout).
bool CheckpointWal(sqlite::Connection& db, const std::string& mode = "TRUNCATE") {
  sqlite::Statement s(db, "PRAGMA wal_checkpoint(" + mode + ")");
  return !s.Step() || s.Int(0) == 0;
}

// Writes a compacted copy of `db` into `dst`. No flush: the journal of the copy back protects the
// original, and the copy is read back from the page cache.
void VacuumInto(sqlite::Connection& db, const std::string& dst) {
  // VACUUM INTO wants an empty file; one that is empty already is left alone. On ext4 a file
  // cut to nothing has its data sent to the disk as soon as it is closed (a safeguard for
  // programs that rewrite a file in place): the whole copy would be written, then freed.
  struct stat st {};
  if ((::stat(dst.c_str(), &st) != 0 || st.st_size != 0) && ::truncate(dst.c_str(), 0) != 0) {
    RaiseFromErrno(dst);
  }
  // VACUUM INTO flushes the copy as the source's own setting says: a second of waiting for the
  // disk per gigabyte, on a file that is read back from the page cache and, unless kept (which
  // flushes it), deleted before most of it would ever reach the disk. The setting comes back for
  // a connection that writes the database itself afterwards.
  struct Unflushed {
    sqlite::Connection& db;
    const int64_t level = db.QueryInt("PRAGMA main.synchronous");
    explicit Unflushed(sqlite::Connection& c) : db(c) { db.Exec("PRAGMA main.synchronous=OFF"); }
    ~Unflushed() { db.TryExec("PRAGMA main.synchronous=" + std::to_string(level)); }
  } unflushed(db);
  sqlite::Statement vacuum(db, "VACUUM INTO ?1");
  vacuum.Bind(1, dst);
  sqlite::CopyProgress progress(db, dst);
  vacuum.Step();
}

// Runs `work`; a lock that stayed taken past the busy timeout becomes a refusal that names `step`.
template <typename Work>
auto Refusing(const std::string& step, Work&& work) {
  try {
    return work();
  } catch (const RuntimeError& e) {
    // SQLite's own "database is locked"; a refusal that already names its step stays as it is.
    if (e.number() == kBusy && std::string(e.what()) == sqlite3_errstr(SQLITE_BUSY)) {
      RaiseLocked(step);
    }
    throw;
  }
}

// VACUUM INTO always writes a rollback-journal database; the header's two version bytes say WAL.
void MarkWal(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  const uint8_t wal[2] = {format::kVersionWal, format::kVersionWal};
  static_assert(format::kReadVersionOffset == format::kWriteVersionOffset + 1);
  if (!fd || ::pwrite(fd.get(), wal, 2, format::kWriteVersionOffset) != 2) RaiseFromErrno(path);
}

}  // namespace

void KeptOriginal::KeepWithPendingWal(const std::string& db_path) {
  const std::string wal = db_path + "-wal";
  struct stat st {};
  if (path_.empty() && ::stat(wal.c_str(), &st) == 0 && st.st_size > 0) {
    path_ = KeepBeside(db_path, db_path, wal, "damaged", SystemLocalTime());
  }
}

void KeptOriginal::Keep(const std::string& db_path) {
  if (path_.empty()) path_ = KeepBeside(db_path, db_path, "", "damaged", SystemLocalTime());
}

void KeptOriginal::Discard() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  ::unlink((path_ + "-wal").c_str());
  path_.clear();
}

std::string AbsoluteDatabasePath(const std::string& path) {
  if (path.empty()) throw RuntimeError(kErrInvalidCall);
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) throw RuntimeError(kErrPathFileAccess);
  return absolute.string();
}

SqliteEngine::SqliteEngine() = default;

std::string SqliteEngine::LibraryVersions() {
  std::string text = std::string("SQLite ") + sqlite3_libversion() + "\n";
#ifdef SQLITE3MC_VERSION_STRING
  // "SQLite3 Multiple Ciphers 2.4.0"
  text += std::string(SQLITE3MC_VERSION_STRING) + "\n";
#endif
  return text;
}
SqliteEngine::~SqliteEngine() = default;

void SqliteEngine::UseKey(const std::string& path, const std::string& connect) {
  DatabaseKey key = KeyFor(path, connect);
  // The scheme a password opened the database with stays known for the job's next step: every
  // scheme tried costs a key derivation.
  if (path == key_path_ && key.password == key_.password) key.scheme = key_.scheme;
  key_ = std::move(key);
  key_path_ = path;
}

RepairReport SqliteEngine::RepairDatabase(const std::string& path, const std::string& connect) {
  const std::string db_path = AbsoluteDatabasePath(path);
  CancelSpeculation();
  prepared_.reset();
  live_.reset();
  RefuseEmptyFileWithWal(db_path);
  const int64_t torn_at = TornPageStart(db_path);
  // Before any connection: the file's first bytes tell whether the password is needed.
  UseKey(db_path, connect);
  // Kept only when the check finds nothing to mend.
  bool keep_speculation = false;
  struct CancelUnlessKept {
    SqliteEngine& engine;
    const bool& keep;
    ~CancelUnlessKept() {
      if (!keep) engine.CancelSpeculation();
    }
  } cancel{*this, keep_speculation};
  // A damaged WAL database as it was before anything here wrote to it: REINDEX writes the WAL and
  // the checkpoint the file, and frames SQLite chose to ignore would be gone from a later copy.
  KeptOriginal original;
  const bool clean = Refusing("repair", [&] {
    // The check reads pages in b-tree order, scattered over the file: read ahead in file order it
    // finds them in memory. Made first and gone last, as its descriptor must be.
    prefetch_ = std::make_unique<Prefetch>(db_path, AvailableMemory());
    // The compaction reads the database too: it may as well do so at the same time.
    Speculate(db_path, connect);
    try {
      // A hot journal left by a crash is rolled back as the open reads the header.
      auto db = OpenExisting(db_path, key_, true);
      // The check looks up every row in each of its table's indexes, in rowid order: scattered
      // over an index that a cache of SQLite's default size holds only a part of, so each miss is
      // a read from the kernel. This much memory holds the indexes of most databases.
      db->Exec("PRAGMA cache_size = -16384");
      const bool wal = IsWal(*db);
      // The check only reads: under a shared lock, other readers may stay.
      db->Exec("BEGIN");
      bool clean = [&] {
        // A file too large to read ahead whole is read ahead of the check as it goes.
        const sqlite::ReadProgress reading(
            *db, [prefetch = prefetch_.get()](uint64_t bytes) { prefetch->Reached(bytes); });
        return sqlite::ChecksClean(*db);
      }();
      db->Exec("COMMIT");
      if (!clean) {
        // What a compaction of a damaged database saw is of no use.
        CancelSpeculation();
        if (wal) {
          // Kept with no connection of this process open: closing the copy's descriptors would
          // drop a WAL connection's locks.
          db->Close();
          original.KeepWithPendingWal(db_path);
          db = OpenExisting(db_path, key_, true);
        }
        // Mending writes: the database is taken for itself and checked again, as it is now.
        db->Exec("BEGIN EXCLUSIVE");
        bool unreadable = false;
        clean = sqlite::ChecksClean(*db, &unreadable);
        // A check that cannot even finish leaves unknown what the indexes reach: dropping one
        // frees every page its tree leads to, table leaves with rows on them too. The rebuild
        // reads those pages instead.
        if (!clean && !unreadable) {
          // REINDEX reads every table through its tree; a damaged one may hold duplicates (a
          // UNIQUE conflict) or lead back into itself, so it gets work in proportion to the file
          // and no more.
          int64_t budget = 400 * (db->QueryInt("PRAGMA page_count") + 16);
          sqlite3_progress_handler(
              db->get(), 1000,
              [](void* left) { return --*static_cast<int64_t*>(left) < 0 ? 1 : 0; }, &budget);
          try {
            if (!IndexKnowsLostRows(*db) && !HasOrphanLeaves(*db, db_path, torn_at)) {
              Reindex(*db);
              clean = sqlite::ChecksClean(*db);
            }
          } catch (const RuntimeError& e) {
            const int rc = e.number() - kErrEngineBase;
            if (rc != SQLITE_CORRUPT && rc != SQLITE_CONSTRAINT && rc != SQLITE_INTERRUPT) throw;
          }
          sqlite3_progress_handler(db->get(), 0, nullptr, nullptr);
        }
        // A failed statement may have ended the transaction already.
        if (clean || !sqlite3_get_autocommit(db->get())) db->Exec(clean ? "COMMIT" : "ROLLBACK");
      }
      // Committed frames move into the file when the readers let them (the compaction running
      // alongside is one: it is not waited for); the content is the same.
      if (wal) CheckpointWal(*db, speculation_ ? "PASSIVE" : "TRUNCATE");
      CloseAsUsual(*db);
      db->Close();
      return clean;
    } catch (const RuntimeError& e) {
      // Damage that keeps SQLite from even starting a transaction (a truncated file, a broken
      // first page) is for the rebuild too; anything else is an answer of its own.
      if (e.number() != kErrEngineBase + SQLITE_CORRUPT) throw;
      return false;
    }
  });
  if (clean) {
    keep_speculation = true;
    return {};
  }
  // Its connections closed before the rebuild reads and replaces the file.
  CancelSpeculation();
  return Refusing("repair", [&] { return Rebuild(db_path, original, torn_at); });
}

RepairReport SqliteEngine::Rebuild(const std::string& db_path, KeptOriginal& original,
                                   int64_t torn_at) {
  // The rebuild reads pages as they lie in the file, which for an encrypted database is
  // ciphertext: it would find nothing and lose everything. Such a file stays as it is.
  if (!key_.password.empty()) {
    throw RuntimeError(kErrEngineBase + SQLITE_CORRUPT,
                       "database disk image is malformed; encrypted, it is left as it was");
  }
  // A file that could not be replaced at the end is refused before the long work.
  CheckReplaceable(db_path, ReplaceWay::kRawCopy, "repair");
  original.KeepWithPendingWal(db_path);
  SettleWal(db_path);
  // Noted before a byte is read: any change from here on refuses the copy back.
  const FileFingerprint before = TakeFingerprint(db_path);
  const bool wal = format::IsWalHeader(before.header.data());
  const std::string fresh = MakeTempFileName();
  const auto remove_fresh = [&] {
    ::unlink(fresh.c_str());
    ::unlink((fresh + "-journal").c_str());
  };
  RebuildOutcome outcome;
  try {
    outcome = [&] {
      // A rebuild cut off from outside leaves no half-made database behind.
      RemoveOnTermination guard(fresh);
      return RebuildDatabase(db_path, fresh, torn_at);
    }();
    if (wal) MarkWal(fresh);
    // What could not be read may still matter to someone: the damaged original stays, and it is
    // kept before the database changes.
    if (outcome.lost()) original.Keep(db_path);
    ReplaceDatabaseFile(db_path, before, fresh, "repair", Original::kDamaged);
    if (!outcome.lost()) original.Discard();
  } catch (const CopyKeptError&) {
    throw;
  } catch (...) {
    remove_fresh();
    throw;
  }
  remove_fresh();
  return {original.Release(), outcome.rows_lost, outcome.objects_lost, outcome.pages_unread};
}

// A database of a few megabytes has its journal written at the copy back: in the time it takes,
// nothing alongside would pay for the thread and the extra looks at the files.
namespace {
bool IsSmall(const FileFingerprint& before) { return before.size <= (int64_t{4} << 20); }
}  // namespace

struct SqliteEngine::Speculation {
  std::string database;
  std::string copy;
  std::string connect;
  std::thread worker;
  std::atomic<bool> cancelled{false};
  // The connection running VACUUM INTO, while it runs: what a cancel interrupts.
  std::mutex mutex;
  sqlite3* copying = nullptr;
  DatabaseCopy result;
  std::exception_ptr error;
  std::atomic<bool> finished{false};
  std::condition_variable done;
  // What the copy will hold, for the progress shown while the job waits for it: 0 when unknown.
  int64_t expected = 0;
  // The copy back's journal, written once the copy is made while the check goes on.
  std::optional<PreparedJournal> journal;

  void Publish(sqlite3* connection) {
    const std::lock_guard<std::mutex> lock(mutex);
    copying = connection;
    if (connection && cancelled) sqlite::Raise(SQLITE_INTERRUPT);
  }
};

// Withdraws a speculation's copying connection when it leaves scope.
struct Unpublish {
  SqliteEngine::Speculation* speculation;
  ~Unpublish() {
    if (speculation) speculation->Publish(nullptr);
  }
};

void SqliteEngine::BeginCompaction(const std::string& source, const std::string& destination,
                                   const std::string& connect) {
  begun_ = {AbsoluteDatabasePath(source), AbsoluteDatabasePath(destination), connect};
}

void SqliteEngine::Speculate(const std::string& db_path, const std::string& connect) {
  if (!begun_ || (*begun_)[0] != db_path || (*begun_)[2] != connect) return;
  const std::string copy = (*begun_)[1];
  begun_.reset();
  try {
    // The look at the file, and the scheme of an encrypted one, here, before the repair's
    // connection opens and while no other thread uses the key.
    CompactionStart start = StartCompaction(db_path, copy);
    // A WAL beside a file whose header does not say WAL is read by SQLite all the same, and the
    // raw way's connection would checkpoint and delete it as it closes: perhaps before the repair
    // has kept it. Such a rare database waits for its compaction.
    struct stat wal {};
    if (!start.through_sqlite && ::stat((db_path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
      return;
    }
    const uint8_t* header = start.before.header.data();
    const int64_t expected =
        format::IsPlainHeader(header)
            ? int64_t{format::PageSize(header)} *
                  (int64_t{format::ReadBigEndian32(header + format::kPageCountOffset)} -
                   format::ReadBigEndian32(header + format::kFreelistCountOffset))
            : 0;
    if (!key_.password.empty() && !key_.scheme) OpenExisting(db_path, key_, true)->Close();
    auto speculation = std::make_unique<Speculation>();
    speculation->database = db_path;
    speculation->copy = copy;
    speculation->connect = connect;
    speculation->expected = std::max<int64_t>(expected, 0);
    Speculation* running = speculation.get();
    // The read-ahead's descriptor outlives every connection: reading through it, the journal
    // closes none that would drop their locks.
    const int db_fd =
        !start.through_sqlite && prefetch_ && !IsSmall(start.before) ? prefetch_->fd() : -1;
    // A database that will shrink by much has its journal begun while the copy is made.
    EarlyJournal early =
        db_fd >= 0 ? EarlyJournal::Begin(db_path, start.before, db_fd) : EarlyJournal();
    speculation->worker = std::thread(
        [this, running, db_fd, early = std::move(early), start = std::move(start)]() mutable {
          try {
            running->result = FinishCompaction(std::move(start), running);
          } catch (...) {
            running->error = std::current_exception();
          }
          if (!running->error && !running->cancelled) {
            running->journal = early.Finish(running->result);
            // The journal too is written while the check reads, under its lock: the database
            // cannot change meanwhile, and the replace checks that it did not change since.
            if (!running->journal && db_fd >= 0) {
              try {
                running->journal = PrepareJournal(running->database, db_fd, running->result.before,
                                                  running->result.path);
              } catch (...) {
                // Written at the replace instead, where what goes wrong is reported.
              }
            }
          }
          running->Publish(nullptr);
          const std::lock_guard<std::mutex> lock(running->mutex);
          running->finished = true;
          running->done.notify_all();
        });
    speculation_ = std::move(speculation);
  } catch (const RuntimeError&) {
    // Whatever refused it, the compaction proper meets again and reports.
  }
}

void SqliteEngine::CancelSpeculation() {
  if (!speculation_) return;
  {
    const std::lock_guard<std::mutex> lock(speculation_->mutex);
    speculation_->cancelled = true;
    if (speculation_->copying) sqlite3_interrupt(speculation_->copying);
  }
  if (speculation_->worker.joinable()) speculation_->worker.join();
  live_.reset();
  // The job's file stays for the compaction proper, which wants it empty.
  ::truncate(speculation_->copy.c_str(), 0);
  ::unlink((speculation_->copy + "-journal").c_str());
  speculation_.reset();
}

DatabaseCopy SqliteEngine::CompactDatabase(const std::string& source,
                                           const std::string& destination,
                                           const std::string& connect) {
  // The password (connect = ";pwd=...") never reaches SQL, a log or an error text.
  const std::string src = AbsoluteDatabasePath(source);
  const std::string dst = AbsoluteDatabasePath(destination);
  if (speculation_ && speculation_->database == src && speculation_->copy == dst &&
      speculation_->connect == connect) {
    // Begun during the repair, it may still be at work: how far it is shows meanwhile.
    for (;;) {
      std::unique_lock<std::mutex> lock(speculation_->mutex);
      if (speculation_->done.wait_for(lock, std::chrono::milliseconds(50),
                                      [&] { return speculation_->finished.load(); })) {
        break;
      }
      lock.unlock();
      struct stat st {};
      ReportProgress(::stat(dst.c_str(), &st) == 0 ? st.st_size : 0, speculation_->expected);
    }
    speculation_->worker.join();
    if (!speculation_->error) {
      const DatabaseCopy copy = speculation_->result;
      prepared_ = std::move(speculation_->journal);
      speculation_.reset();
      // The check found the database sound: its connections may close as SQLite's do.
      if (live_) {
        CloseAsUsual(*live_->db);
        CloseAsUsual(*live_->watcher);
      }
      return copy;
    }
    // Done again below, where what went wrong is reported as the compaction's.
  }
  CancelSpeculation();
  begun_.reset();
  live_.reset();
  UseKey(src, connect);
  return Refusing("compaction", [&]() -> DatabaseCopy {
    CompactionStart start = StartCompaction(src, dst);
    // A database that will shrink by much has nearly every page saved anyway: they are saved
    // while the copy is made, not after.
    EarlyJournal early = start.through_sqlite || IsSmall(start.before)
                             ? EarlyJournal()
                             : EarlyJournal::Begin(src, start.before);
    const DatabaseCopy copy = FinishCompaction(std::move(start), nullptr);
    prepared_ = early.Finish(copy);
    return copy;
  });
}

SqliteEngine::CompactionStart SqliteEngine::StartCompaction(const std::string& src,
                                                            const std::string& dst) {
  CompactionStart start;
  start.database = src;
  start.copy = dst;
  // Every look at the file itself comes before a connection opens: closing a descriptor of the
  // file would drop the locks that a WAL connection of this process holds on it.
  start.before = TakeFingerprint(src);
  // An encrypted database, whatever its journal mode, is written through SQLite too: only the
  // keyed connection can write its pages and its header.
  start.through_sqlite = format::IsWalHeader(start.before.header.data()) || !key_.password.empty();
  // Minutes of compaction are not spent on a database that could not be replaced afterwards.
  CheckReplaceable(src, start.through_sqlite ? ReplaceWay::kThroughSqlite : ReplaceWay::kRawCopy,
                   "compaction");
  CheckRoomForReplace(src, std::filesystem::path(dst).parent_path().string());
  if (start.through_sqlite) {
    start.file = UniqueFd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!start.file) RaiseFromErrno(src);
  }
  return start;
}

DatabaseCopy SqliteEngine::FinishCompaction(CompactionStart start, Speculation* speculation) {
  DatabaseKey key = key_;
  const auto publish = [&](sqlite::Connection* db) {
    if (speculation) speculation->Publish(db ? db->get() : nullptr);
  };
  if (start.through_sqlite) {
    LiveCompaction live;
    live.database = start.database;
    live.copy = start.copy;
    live.file = std::move(start.file);
    // Begun before the repair's check, this compaction may be the last to close a damaged WAL.
    live.db = OpenExisting(start.database, key, speculation != nullptr);
    live.wal = IsWal(*live.db);
    live.watcher = OpenExisting(start.database, key, speculation != nullptr);
    {
      // Unpublished before the connection can go, also when the copy fails.
      publish(live.db.get());
      const Unpublish unpublish{speculation};
      CopyLive(live);
    }
    live_ = std::move(live);
    return {start.database, start.copy, start.before};
  }
  // Between transactions a rollback-mode connection holds no lock that a close could drop; the
  // fingerprint was taken before it opened all the same.
  auto db = OpenExisting(start.database, key);
  publish(db.get());
  const Unpublish unpublish{speculation};
  VacuumInto(*db, start.copy);
  return {start.database, start.copy, start.before};
}

DatabaseCopy SqliteEngine::CopyFile(sqlite::Connection& db, const std::string& src,
                                    const std::string& dst) {
  // Noted before a byte is read: any change from here on refuses the copy back.
  const FileFingerprint before = TakeFingerprint(src);
  VacuumInto(db, dst);
  return {src, dst, before};
}

void SqliteEngine::CopyLive(LiveCompaction& live) const {
  // Noted before the copy's snapshot is taken: a commit in between counts as a change too.
  if (live.wal) {
    live.data_version = live.watcher->QueryInt("PRAGMA data_version");
  } else {
    live.before = FingerprintOf(live.file.get(), live.database);
  }
  // On a keyed connection, VACUUM INTO writes the copy encrypted with the same scheme and key.
  VacuumInto(*live.db, live.copy);
  if (!key_.password.empty()) CheckEncryptedCopy(live.copy, key_);
}

int64_t SqliteEngine::ReplaceLive(LiveCompaction& live) {
  for (int attempt = 1;; ++attempt) {
    DatabaseKey key = key_;
    const auto copy_db = OpenWithKey(live.copy, SQLITE_OPEN_READONLY, key, 0);
    sqlite::Connection& copy = *copy_db;
    // SQLite's commit is atomic whenever the process dies; a signal still waits, so that the job
    // can say how the database was left.
    DeferTermination no_interruptions;
    bool unchanged = false;
    {
      sqlite::Backup backup(*live.db, copy);
      // Holding the write lock, nobody can commit until this transaction ends: what the watcher
      // reads now is what the pages will be written over.
      backup.Step(1);
      // A rollback-mode database is now locked even against readers; its header says enough.
      unchanged = live.wal ? live.watcher->QueryInt("PRAGMA data_version") == live.data_version
                           : FingerprintOf(live.file.get(), live.database) == live.before;
      if (unchanged && !backup.Step(-1)) sqlite::Raise(SQLITE_INTERNAL);
    }
    if (const int sig = no_interruptions.Release()) throw InterruptedError(sig, unchanged);
    if (unchanged) break;
    if (attempt == 2) RaiseChanged("copy back");
    copy.Close();
    CopyLive(live);
  }
  // The file shrinks once every frame is in it; readers on an older snapshot may defer that to
  // the next checkpoint, which SQLite makes by itself.
  CheckpointWal(*live.watcher);
  struct stat st {};
  return ::stat(live.copy.c_str(), &st) == 0 ? st.st_size : 1;
}

int64_t SqliteEngine::ReplaceDatabase(const DatabaseCopy& copy) {
  return Refusing("copy back", [&]() -> int64_t {
    if (live_ && live_->database == copy.database && live_->copy == copy.path) {
      LiveCompaction live = std::move(*live_);
      live_.reset();
      return ReplaceLive(live);
    }
    std::optional<PreparedJournal> prepared = std::move(prepared_);
    prepared_.reset();
    try {
      return ReplaceDatabaseFile(copy.database, copy.before, copy.path, "copy back",
                                 Original::kWhole, std::move(prepared));
    } catch (const ChangedMeanwhileError&) {
      // Someone committed during the compaction: once more, from what the database holds now.
      auto db = OpenExisting(copy.database, key_);
      const DatabaseCopy again = CopyFile(*db, copy.database, copy.path);
      db->Close();
      return ReplaceDatabaseFile(again.database, again.before, again.path, "copy back",
                                 Original::kWhole);
    }
  });
}

}  // namespace tavrel
