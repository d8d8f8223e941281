#include "engine/repair/rebuild_in_place.h"

#include <fcntl.h>
#include <unistd.h>

#include "engine/connections.h"
#include "engine/format/file_format.h"
#include "engine/rebuild/rebuild.h"
#include "engine/replace/replace.h"
#include "engine/sqlite/sqlite.h"
#include "files/file_helpers.h"
#include "platform/errors.h"
#include "platform/termination.h"
#include "platform/unique_fd.h"

namespace tavrel {
namespace {

// The rebuild always writes a rollback-journal database; the header's two version bytes say WAL.
void MarkWal(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  const uint8_t wal[2] = {format::kVersionWal, format::kVersionWal};
  static_assert(format::kReadVersionOffset == format::kWriteVersionOffset + 1);
  if (!fd || ::pwrite(fd.get(), wal, 2, format::kWriteVersionOffset) != 2) RaiseFromErrno(path);
}

}  // namespace

RepairReport RebuildInPlace(const std::string& path, const DatabaseKey& key, KeptOriginal& original,
                            int64_t torn_at) {
  // The rebuild reads pages as they lie in the file, which for an encrypted database is
  // ciphertext: it would find nothing and lose everything. Such a file stays as it is.
  if (!key.password.empty()) {
    throw RuntimeError(kErrEngineBase + SQLITE_CORRUPT,
                       "database disk image is malformed; encrypted, it is left as it was");
  }
  // A file that could not be replaced at the end is refused before the long work.
  CheckReplaceable(path, ReplaceWay::kRawCopy, "repair");
  original.KeepWithPendingWal(path);
  SettleWal(path);
  // Noted before a byte is read: any change from here on refuses the copy back.
  const FileFingerprint before = TakeFingerprint(path);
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
      return RebuildDatabase(path, fresh, torn_at);
    }();
    if (wal) MarkWal(fresh);
    // What could not be read may still matter to someone: the damaged original stays, and it is
    // kept before the database changes.
    if (outcome.lost()) original.Keep(path);
    ReplaceDatabaseFile(path, before, fresh, "repair", Original::kDamaged);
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

}  // namespace tavrel
