#include "engine/compaction/compaction.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/compaction/encrypted_copy.h"
#include "engine/connections.h"
#include "engine/format/file_format.h"
#include "engine/replace/replace.h"
#include "engine/sqlite/held_vfs.h"
#include "engine/sqlite/page_cipher.h"
#include "engine/sqlite/sqlite.h"
#include "engine/sqlite/sqlite_progress.h"
#include "files/held_file.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace tavrel {
namespace {

// Withdraws the copying connection when it leaves scope, also when the copy fails.
struct Unpublish {
  const CopyingConnection& copying;
  ~Unpublish() {
    if (copying) copying(nullptr);
  }
};

}  // namespace

CompactionStart StartCompaction(const std::string& src, const std::string& dst, DatabaseKey& key) {
  CompactionStart start;
  start.database = src;
  start.copy = dst;
  // Every look at the file itself comes before a connection opens: closing a descriptor of the
  // file would drop the locks that a WAL connection of this process holds on it.
  start.before = TakeFingerprint(src);
  bool wal = format::IsWalHeader(start.before.header.data());
  if (!key.password.empty()) {
    // Its header is ciphertext: what it says is read through the cipher.
    if (!SettleScheme(key)) RaiseNotAValidPassword();
    start.first_page = FirstPageAsStored(src, start.before, key, "compaction");
    std::string plain = start.first_page;
    if (key.first_page_damaged ||
        !key.cipher().Decrypt(1, reinterpret_cast<uint8_t*>(plain.data()), key.page_size)) {
      // The scheme was settled from later pages: the password is right.
      RaiseFirstPageDamaged();
    }
    wal = format::IsWalHeader(reinterpret_cast<const uint8_t*>(plain.data()));
  }
  start.through_sqlite = wal;
  if (wal) start.first_page.clear();
  // Minutes of compaction are not spent on a database that could not be replaced afterwards.
  CheckReplaceable(src, start.through_sqlite ? ReplaceWay::kThroughSqlite : ReplaceWay::kRawCopy,
                   "compaction");
  CheckRoomForReplace(src, std::filesystem::path(dst).parent_path().string());
  if (start.through_sqlite) {
    start.file = UniqueFd(OpenHeld(src, O_RDONLY | O_CLOEXEC));
    if (!start.file) RaiseFromErrno(src);
  }
  return start;
}

Compaction FinishCompaction(CompactionStart start, const DatabaseKey& key, bool alongside,
                            const CopyingConnection& copying) {
  DatabaseKey opening = key;
  const auto publish = [&](sqlite::Connection* db) {
    if (copying) copying(db);
  };
  if (start.through_sqlite) {
    LiveCompaction live;
    live.database = start.database;
    live.copy = start.copy;
    live.file = std::move(start.file);
    // Begun before the repair's check, this compaction may be the last to close a damaged WAL.
    live.db = OpenExisting(start.database, opening, alongside);
    live.wal = IsWal(*live.db);
    live.watcher = OpenExisting(start.database, opening, alongside);
    {
      publish(live.db.get());
      const Unpublish unpublish{copying};
      CopyLive(live, key);
    }
    return {{start.database, start.copy, start.before}, std::move(live)};
  }
  // Between transactions a rollback-mode connection holds no lock that a close could drop; the
  // fingerprint was taken before it opened all the same.
  auto db = OpenExisting(start.database, opening);
  publish(db.get());
  const Unpublish unpublish{copying};
  VacuumInto(*db, start.copy, start.reached);
  if (start.encrypted()) {
    CheckEncryptedCopy(start.copy, key);
    ReadyEncryptedCopy(start.copy, start.first_page, key);
  }
  return {{start.database, start.copy, start.before}, std::nullopt};
}

DatabaseCopy CopyFile(sqlite::Connection& db, const std::string& src, const std::string& dst,
                      const DatabaseKey& key) {
  // Noted before a byte is read: any change from here on refuses the copy back.
  const FileFingerprint before = TakeFingerprint(src);
  const std::string first_page =
      key.encrypted() ? FirstPageAsStored(src, before, key, "compaction") : std::string();
  VacuumInto(db, dst);
  if (key.encrypted()) {
    CheckEncryptedCopy(dst, key);
    ReadyEncryptedCopy(dst, first_page, key);
  }
  return {src, dst, before};
}

void VacuumInto(sqlite::Connection& db, const std::string& dst,
                const std::function<void(uint64_t)>& reached) {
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
  // SQLite would journal the copy beside it, in a folder others may write, through whatever lies
  // at the name, and roll back into it, when it reads it back, a journal someone put there; no
  // pragma reaches the schema VACUUM INTO attaches. A copy that a crash leaves to be thrown away
  // needs no journal on the disk: it has one in memory, and nothing but the copy is made there.
  sqlite::JournalInMemory(dst);
  // Each new page of the copy would otherwise wait for the kernel to find it memory and a block:
  // a thread beside makes them ahead. The copy is at most the pages the database has.
  sqlite::RoomAheadOf(dst,
                      db.QueryInt("PRAGMA main.page_count") * db.QueryInt("PRAGMA main.page_size"));
  sqlite::Statement vacuum(db, "VACUUM INTO ?1");
  vacuum.Bind(1, dst);
  sqlite::CopyProgress progress(db, dst, reached);
  vacuum.Step();
  progress.Done();
  // Room made past the copy's end and left there would be copied back as pages of zeros.
  if (sqlite::WrittenLength(dst) < 0) sqlite::Raise(SQLITE_IOERR_TRUNCATE);
}

bool IsSmall(const FileFingerprint& before) { return before.size <= (int64_t{4} << 20); }

}  // namespace tavrel
