#include "engine/repair/rebuild_in_place.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "engine/compaction/encrypted_copy.h"
#include "engine/connections.h"
#include "engine/format/file_format.h"
#include "engine/rebuild/rebuild.h"
#include "engine/replace/replace.h"
#include "engine/sqlite/held_vfs.h"
#include "engine/sqlite/page_cipher.h"
#include "engine/sqlite/sqlite.h"
#include "engine/waiting.h"
#include "files/file_helpers.h"
#include "files/held_file.h"
#include "platform/errors.h"
#include "platform/termination.h"
#include "platform/unique_fd.h"

namespace tavrel {
namespace {

// The rebuild always writes a rollback-journal database; the header's two version bytes say WAL.
// An encrypted copy's header is inside its encrypted first page: decrypted, marked and encrypted
// again in memory.
void MarkWal(const std::string& path, const DatabaseKey& key) {
  UniqueFd fd(OpenHeld(path, O_RDWR | O_CLOEXEC));
  if (!fd) RaiseFromErrno(path);
  static_assert(format::kReadVersionOffset == format::kWriteVersionOffset + 1);
  if (!key.encrypted()) {
    const uint8_t wal[2] = {format::kVersionWal, format::kVersionWal};
    if (::pwrite(fd.get(), wal, 2, format::kWriteVersionOffset) != 2) RaiseFromErrno(path);
    return;
  }
  std::vector<uint8_t> page(key.page_size);
  const auto size = static_cast<ssize_t>(page.size());
  if (::pread(fd.get(), page.data(), page.size(), 0) != size) RaiseFromErrno(path);
  if (!key.cipher().Decrypt(1, page.data(), key.page_size)) sqlite::Raise(SQLITE_INTERNAL);
  page[format::kWriteVersionOffset] = format::kVersionWal;
  page[format::kReadVersionOffset] = format::kVersionWal;
  if (!key.cipher().Encrypt(1, page.data(), key.page_size)) sqlite::Raise(SQLITE_INTERNAL);
  if (::pwrite(fd.get(), page.data(), page.size(), 0) != size) RaiseFromErrno(path);
}

// As SettleWal, through a connection that reads the encrypted database with its key: one without
// it cannot read the header and would leave the WAL lying beside the rebuilt file.
void SettleEncryptedWal(const std::string& path, const DatabaseKey& key) {
  if (::access((path + "-wal").c_str(), F_OK) != 0) return;
  try {
    sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
    WaitForLocksOf(db.get(), BusyTimeout());
    ApplyKey(db, *key.scheme, key.password);
    // Damage may fail the read; the close that follows still does its work.
    db.TryExec("PRAGMA schema_version");
  } catch (const RuntimeError&) {
  }
}

// Whether the plain header of the encrypted first page `stored` says WAL; raises as
// RaiseFirstPageDamaged when that page does not decrypt.
bool IsWalEncrypted(std::string stored, const DatabaseKey& key) {
  auto* page = reinterpret_cast<uint8_t*>(stored.data());
  if (!key.cipher().Decrypt(1, page, key.page_size) || !format::IsValidGeometry(page) ||
      format::PageSize(page) != key.page_size) {
    RaiseFirstPageDamaged();
  }
  return format::IsWalHeader(page);
}

}  // namespace

RepairReport RebuildInPlace(const std::string& path, const DatabaseKey& key, KeptOriginal& original,
                            int64_t torn_at) {
  // Its pages are read through the cipher: what the check settled is needed from here on.
  if (!key.password.empty() && !key.encrypted()) RaiseNotAValidPassword();
  const bool encrypted = key.encrypted();
  // A file that could not be replaced at the end is refused before the long work.
  CheckReplaceable(path, ReplaceWay::kRawCopy, "repair");
  original.KeepWithPendingWal(path);
  if (encrypted) {
    SettleEncryptedWal(path, key);
  } else {
    SettleWal(path);
  }
  // Noted before a byte is read: any change from here on refuses the copy back.
  const FileFingerprint before = TakeFingerprint(path);
  // An encrypted copy goes back as stored, its change counter given inside its first page.
  const std::string first_page =
      encrypted ? FirstPageAsStored(path, before, key, "repair") : std::string();
  const bool wal =
      encrypted ? IsWalEncrypted(first_page, key) : format::IsWalHeader(before.header.data());
  const std::string fresh = MakeTempFileName();
  // In a folder others may write: SQLite neither makes a journal beside it nor rolls one back into
  // it that someone put there.
  sqlite::JournalInMemory(fresh);
  const auto remove_fresh = [&] { ::unlink(fresh.c_str()); };
  RebuildOutcome outcome;
  try {
    outcome = [&] {
      // A rebuild cut off from outside leaves no half-made database behind.
      RemoveOnTermination guard(fresh);
      return RebuildDatabase(path, fresh, torn_at, key);
    }();
    if (wal) MarkWal(fresh, key);
    std::optional<Encryption> encryption;
    if (encrypted) {
      ReadyEncryptedCopy(fresh, first_page, key);
      encryption = EncryptionOf(key);
    }
    // The census is an account of what the pages held, and an account can be wrong where the
    // damage fooled it: the damaged original stays whatever it says, kept before the database
    // changes.
    original.Keep(path);
    ReplaceDatabaseFile(path, before, fresh, "repair", Original::kDamaged, std::nullopt,
                        encryption ? &*encryption : nullptr);
  } catch (const CopyKeptError&) {
    throw;
  } catch (...) {
    remove_fresh();
    throw;
  }
  remove_fresh();
  return {original.Release(), outcome.rows_lost, outcome.objects_lost, outcome.pages_unread,
          outcome.lost()};
}

}  // namespace tavrel
