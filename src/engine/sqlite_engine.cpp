#include "engine/sqlite_engine.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "engine/compaction/background_compaction.h"
#include "engine/compaction/compaction.h"
#include "engine/compaction/encrypted_copy.h"
#include "engine/compaction/gain.h"
#include "engine/connections.h"
#include "engine/repair/first_look.h"
#include "engine/repair/in_place_check.h"
#include "engine/repair/rebuild_in_place.h"
#include "engine/sqlite/encrypted_journal.h"
#include "engine/sqlite/sqlite.h"
#include "engine/waiting.h"
#include "files/kept_file.h"
#include "platform/errors.h"

namespace tavrel {
namespace {

constexpr int kBusy = kErrEngineBase + SQLITE_BUSY;

// Up to this size (the file and its WAL), a database is checked and compacted in less time than a
// second thread takes to start, to be woken and to hand its copy over.
constexpr int64_t kAlongsideAbove = int64_t{256} << 10;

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

}  // namespace

bool WorthCompactingAlongside(int fd, const std::string& db_path) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return true;
  struct stat wal {};
  const int64_t wal_size =
      ::stat((db_path + "-wal").c_str(), &wal) == 0 ? static_cast<int64_t>(wal.st_size) : 0;
  return static_cast<int64_t>(st.st_size) + wal_size > kAlongsideAbove;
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

void SqliteEngine::UseKey(const std::string& path, const std::string& connect,
                          const std::string& step) {
  DatabaseKey key = KeyFor(path, connect);
  // The scheme a password opened the database with stays known for the job's next step: every
  // scheme tried costs a key derivation.
  if (path == key_path_ && key.password == key_.password) key.KeepSchemeOf(key_);
  // Before the library reads an encrypted file, which would misread a journal summed as stored.
  RollBackEncryptedJournal(path, key, step);
  key_ = std::move(key);
  key_path_ = path;
}

void SqliteEngine::Hold(const std::string& db_path) {
  DropAlongside();
  held_.reset();
  held_by_repair_ = false;
  held_.emplace(db_path);
}

void SqliteEngine::DropAlongside() {
  alongside_.reset();
  alongside_work_.reset();
}

RepairReport SqliteEngine::RepairDatabase(const std::string& path, const std::string& connect) {
  const std::string db_path = AbsoluteDatabasePath(path);
  prepared_.reset();
  live_.reset();
  // The repair begins a job: what it opens first is the file every later step must find.
  Hold(db_path);
  held_by_repair_ = true;
  const HeldFile::Work work(*held_);
  RefuseEmptyFileWithWal(db_path);
  // Noted before anything writes the file.
  const int64_t torn_at = TornPageStart(db_path);
  // Before any connection: the file's first bytes tell whether the password is needed.
  UseKey(db_path, connect, "repair");
  // Kept only when the check finds nothing to mend.
  bool keep_alongside = false;
  struct StopUnlessKept {
    SqliteEngine& engine;
    const bool& keep;
    ~StopUnlessKept() {
      if (!keep) engine.DropAlongside();
    }
  } stop{*this, keep_alongside};
  // A damaged WAL database as it was before anything here wrote to it: REINDEX writes the WAL and
  // the checkpoint the file, and frames SQLite chose to ignore would be gone from a later copy.
  KeptOriginal original;
  const bool clean = Refusing("repair", [&] {
    // The check reads pages in b-tree order, scattered over the file: read ahead in file order it
    // finds them in memory. Made first and gone last, as its descriptor must be.
    prefetch_ = std::make_unique<Prefetch>(db_path);
    // The compaction reads the database too: it may as well do so at the same time.
    StartAlongside(db_path, connect);
    std::function<void()> stop_alongside;
    if (alongside_) stop_alongside = [this] { DropAlongside(); };
    return CheckInPlace(db_path, key_, torn_at, *prefetch_, original, stop_alongside);
  });
  RaiseIfHeldBroken();
  if (clean) {
    keep_alongside = true;
    return {};
  }
  // Its connections closed before the rebuild reads and replaces the file.
  DropAlongside();
  RepairReport report =
      Refusing("repair", [&] { return RebuildInPlace(db_path, key_, original, torn_at); });
  RaiseIfHeldBroken();
  return report;
}

void SqliteEngine::BeginCompaction(const std::string& source, const std::string& destination,
                                   const std::string& connect) {
  announced_ =
      Announced{AbsoluteDatabasePath(source), AbsoluteDatabasePath(destination), Secret(connect)};
}

void SqliteEngine::StartAlongside(const std::string& db_path, const std::string& connect) {
  if (!announced_ || announced_->database != db_path || announced_->connect.str() != connect)
    return;
  const std::string copy = announced_->copy;
  announced_.reset();
  // Compacted after the check instead, as a compaction alone is.
  if (!WorthCompactingAlongside(prefetch_ ? prefetch_->fd() : -1, db_path)) return;
  alongside_work_.emplace(*held_);
  alongside_ = BackgroundCompaction::Start(db_path, copy, connect, key_, prefetch_.get());
  if (!alongside_) alongside_work_.reset();
}

namespace {

int64_t LengthOrNone(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

std::optional<CompactionGain> SqliteEngine::MeasureGain(const std::string& path,
                                                        const std::string& connect) {
  if (live_ || alongside_) return std::nullopt;
  try {
    const std::string db_path = AbsoluteDatabasePath(path);
    // Its length, time and header (with the change counter) as they were, and its WAL and
    // journal too: the same file, untouched.
    Measured now{db_path,
                 Secret(connect),
                 TakeFingerprint(db_path),
                 LengthOrNone(db_path + "-wal"),
                 LengthOrNone(db_path + "-journal"),
                 {}};
    if (measured_ && measured_->path == now.path && measured_->connect.str() == connect &&
        measured_->file == now.file && measured_->wal == now.wal &&
        measured_->journal == now.journal) {
      return measured_->gain;
    }
    measured_.reset();
    DatabaseKey key = KeyFor(db_path, connect);
    if (db_path == key_path_ && key.password == key_.password) key.KeepSchemeOf(key_);
    // A key derivation paid once: the repair's open takes the scheme settled here.
    if (!key.password.empty() && !key.encrypted() && !SettleScheme(key)) return std::nullopt;
    std::optional<CompactionGain> gain = tavrel::MeasureGain(db_path, key);
    if (key.encrypted()) {
      key_ = std::move(key);
      key_path_ = db_path;
    }
    if (gain) {
      now.gain = *gain;
      measured_ = std::move(now);
    }
    return gain;
  } catch (const RuntimeError&) {
    return std::nullopt;
  }
}

DatabaseCopy SqliteEngine::CompactDatabase(const std::string& source,
                                           const std::string& destination,
                                           const std::string& connect) {
  // The password (connect = ";pwd=...") never reaches SQL, a log or an error text.
  const std::string src = AbsoluteDatabasePath(source);
  const std::string dst = AbsoluteDatabasePath(destination);
  // After a repair of the same database, the job's second step; otherwise its first.
  if (!held_by_repair_ || !held_ || held_->path() != src) {
    // Their locks would go with the descriptor that the hold opens and closes.
    live_.reset();
    Hold(src);
  }
  held_by_repair_ = false;
  const HeldFile::Work work(*held_);
  CheckStillHeld(src);
  if (alongside_ && alongside_->Compacts(src, dst, connect)) {
    if (std::optional<BackgroundCompaction::Result> result = alongside_->Finish()) {
      DropAlongside();
      live_ = std::move(result->compaction.live);
      prepared_ = std::move(result->journal);
      // The check found the database sound: its connections may close as SQLite's do.
      if (live_) {
        CloseAsUsual(*live_->db);
        CloseAsUsual(*live_->watcher);
      }
      RaiseIfHeldBroken();
      return result->compaction.copy;
    }
    // Done again below, where what went wrong is reported as the compaction's.
  }
  DropAlongside();
  announced_.reset();
  live_.reset();
  // SQLite would take the file for an empty one and delete the WAL that holds its content.
  RefuseEmptyFileWithWal(src);
  UseKey(src, connect, "compaction");
  // VACUUM INTO reads the pages in b-tree order, scattered over the file: read ahead in file
  // order, a file on the disk is found in memory. Made before the compaction's connections (none
  // is open now) and gone after them.
  prefetch_ = std::make_unique<Prefetch>(src);
  return Refusing("compaction", [&]() -> DatabaseCopy {
    CompactionStart start = StartCompaction(src, dst, key_);
    // Beyond its window the read-ahead goes on only as far as the copy has read.
    start.reached = [prefetch = prefetch_.get()](uint64_t bytes) { prefetch->Reached(bytes); };
    // A database that will shrink by much has nearly every page saved anyway: they are saved
    // while the copy is made, not after.
    EarlyJournal early = start.through_sqlite || start.encrypted() || IsSmall(start.before)
                             ? EarlyJournal()
                             : EarlyJournal::Begin(src, start.before);
    Compaction compaction = FinishCompaction(std::move(start), key_, false, nullptr);
    live_ = std::move(compaction.live);
    prepared_ = early.Finish(compaction.copy);
    RaiseIfHeldBroken();
    return compaction.copy;
  });
}

int64_t SqliteEngine::ReplaceDatabase(const DatabaseCopy& copy) {
  std::optional<HeldFile::Work> work;
  if (held_) work.emplace(*held_);
  RaiseIfHeldBroken();
  CheckStillHeld(copy.database);
  return Refusing("copy back", [&]() -> int64_t {
    if (live_ && live_->database == copy.database && live_->copy == copy.path) {
      LiveCompaction live = std::move(*live_);
      live_.reset();
      return ReplaceLive(live, key_);
    }
    std::optional<PreparedJournal> prepared = std::move(prepared_);
    prepared_.reset();
    // An encrypted copy is written as stored: it is encrypted with the database's own key.
    const bool encrypted = key_path_ == copy.database && key_.encrypted();
    const Encryption encryption = encrypted ? EncryptionOf(key_) : Encryption();
    const Encryption* as_stored = encrypted ? &encryption : nullptr;
    try {
      return ReplaceDatabaseFile(copy.database, copy.before, copy.path, "copy back",
                                 Original::kWhole, std::move(prepared), as_stored,
                                 copy.deleted_after);
    } catch (const ChangedMeanwhileError&) {
      // Someone committed during the compaction: once more, from what the database holds now.
      auto db = OpenExisting(copy.database, key_);
      const DatabaseCopy again = CopyFile(*db, copy.database, copy.path, key_);
      db->Close();
      return ReplaceDatabaseFile(again.database, again.before, again.path, "copy back",
                                 Original::kWhole, std::nullopt, as_stored, copy.deleted_after);
    }
  });
}

}  // namespace tavrel
