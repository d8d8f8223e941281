#include "engine/sqlite/held_vfs.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "engine/sqlite/vfs_shim.h"
#include "files/held_file.h"
#include "files/room_ahead.h"

namespace tavrel::sqlite {
namespace {

using OpenFn = int (*)(const char*, int, int);
using UnlinkFn = int (*)(const char*);

sqlite3_vfs* unix_vfs = nullptr;
OpenFn real_open = nullptr;
UnlinkFn real_unlink = nullptr;
sqlite3_vfs held_vfs;

// The unix VFS's every open(2), the -shm's among them (which no VFS method opens): a held name is
// opened under the hold's rules. A refusal is kept by the hold and raised by sqlite::Raise.
// Where an open under way on this thread wants the descriptor the unix VFS got (its last try's).
thread_local int* opened_fd = nullptr;

int HeldOpen(const char* path, int flags, int mode) {
  const int fd = OpenChecked(path, flags, static_cast<mode_t>(mode), real_open, nullptr);
  if (opened_fd && fd >= 0) *opened_fd = fd;
  return fd;
}

// The journal names JournalInMemory gave.
std::mutex journals_mutex;
std::set<std::string> memory_journals;

bool InMemory(const char* name) {
  if (!name) return false;
  std::lock_guard<std::mutex> lock(journals_mutex);
  return memory_journals.count(name) > 0;
}

// A journal that lives in memory for as long as it is open, as SQLite's own MEMORY journal mode
// keeps one: closed, it is gone.
struct MemoryFile {
  sqlite3_file base;
  std::string* bytes;
};

std::string& BytesOf(sqlite3_file* file) { return *reinterpret_cast<MemoryFile*>(file)->bytes; }

int MemClose(sqlite3_file* file) {
  delete reinterpret_cast<MemoryFile*>(file)->bytes;
  reinterpret_cast<MemoryFile*>(file)->bytes = nullptr;
  return SQLITE_OK;
}
int MemRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 at) {
  const std::string& bytes = BytesOf(file);
  const auto size = static_cast<sqlite3_int64>(bytes.size());
  const auto have = static_cast<int>(std::clamp<sqlite3_int64>(size - at, 0, amount));
  if (have > 0) std::memcpy(out, bytes.data() + at, static_cast<size_t>(have));
  if (have == amount) return SQLITE_OK;
  // As the unix VFS reads past the end: zeros, and a short read said.
  std::memset(static_cast<char*>(out) + have, 0, static_cast<size_t>(amount - have));
  return SQLITE_IOERR_SHORT_READ;
}
int MemWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 at) {
  std::string& bytes = BytesOf(file);
  const auto end = static_cast<size_t>(at) + static_cast<size_t>(amount);
  if (bytes.size() < end) bytes.resize(end, '\0');
  std::memcpy(bytes.data() + at, data, static_cast<size_t>(amount));
  return SQLITE_OK;
}
int MemTruncate(sqlite3_file* file, sqlite3_int64 size) {
  std::string& bytes = BytesOf(file);
  if (static_cast<sqlite3_int64>(bytes.size()) > size) bytes.resize(static_cast<size_t>(size));
  return SQLITE_OK;
}
int MemSync(sqlite3_file*, int) { return SQLITE_OK; }
int MemFileSize(sqlite3_file* file, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(BytesOf(file).size());
  return SQLITE_OK;
}
int MemLock(sqlite3_file*, int) { return SQLITE_OK; }
int MemCheckReservedLock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int MemFileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int MemSectorSize(sqlite3_file*) { return 512; }
int MemDeviceCharacteristics(sqlite3_file*) { return 0; }

const sqlite3_io_methods kMemoryMethods = {
    1,
    MemClose,
    MemRead,
    MemWrite,
    MemTruncate,
    MemSync,
    MemFileSize,
    MemLock,
    MemLock,
    MemCheckReservedLock,
    MemFileControl,
    MemSectorSize,
    MemDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The copies RoomAheadOf named, by name, with the most bytes room is made for; and their lengths
// as SQLite gave them: of those open now, and as each was closed.
std::mutex ahead_mutex;
std::map<std::string, int64_t> ahead_limits;
std::map<std::string, const RoomAhead*> ahead_open;
std::map<std::string, int64_t> ahead_closed;

int64_t AheadLimit(const char* name) {
  std::lock_guard<std::mutex> lock(ahead_mutex);
  const auto it = ahead_limits.find(name);
  return it == ahead_limits.end() ? 0 : it->second;
}

// Making a page costs the kernel more than the writer's work on it: one thread alone falls behind.
constexpr int kRoomThreads = 3;

struct AheadFile {
  sqlite3_file base;
  sqlite3_file* real;  // the unix VFS's file, laid after this one
  RoomAhead* room;     // none when the file was not empty
  std::string* name;
};

using shim::Real;

RoomAhead* RoomOf(sqlite3_file* file) { return reinterpret_cast<AheadFile*>(file)->room; }

int AheadClose(sqlite3_file* file) {
  auto* f = reinterpret_cast<AheadFile*>(file);
  int rc = SQLITE_OK;
  if (f->room) {
    // Cut back while the descriptor is still the unix VFS's to close.
    const bool cut = f->room->Finish();
    const std::lock_guard<std::mutex> lock(ahead_mutex);
    ahead_open.erase(*f->name);
    // A copy left longer than written says so: its length is what the compaction checks.
    ahead_closed[*f->name] = cut ? f->room->Length() : -1;
    if (!cut) rc = SQLITE_IOERR_TRUNCATE;
    delete f->room;
  }
  delete f->name;
  const int closed = f->real->pMethods->xClose(f->real);
  f->~AheadFile();
  return rc != SQLITE_OK ? rc : closed;
}
// Past the length SQLite made lies room that reads as zeros; SQLite is told what the unix VFS
// would tell of a read past the end: zeros, and a short read (a cipher decrypts a whole page).
int AheadRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 at) {
  if (RoomOf(file)) {
    const int64_t length = RoomOf(file)->Length();
    if (at + amount > length) {
      const auto have = static_cast<int>(std::clamp<int64_t>(length - at, 0, amount));
      if (have > 0) {
        const int rc = Real(file)->pMethods->xRead(Real(file), out, have, at);
        if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
      }
      std::memset(static_cast<char*>(out) + have, 0, static_cast<size_t>(amount - have));
      return SQLITE_IOERR_SHORT_READ;
    }
  }
  return Real(file)->pMethods->xRead(Real(file), out, amount, at);
}
int AheadWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 at) {
  const int rc = Real(file)->pMethods->xWrite(Real(file), data, amount, at);
  if (rc == SQLITE_OK && RoomOf(file)) RoomOf(file)->Wrote(at + amount);
  return rc;
}
int AheadTruncate(sqlite3_file* file, sqlite3_int64 size) {
  const int rc = Real(file)->pMethods->xTruncate(Real(file), size);
  if (rc == SQLITE_OK && RoomOf(file)) RoomOf(file)->Truncated(size);
  return rc;
}
int AheadSync(sqlite3_file* file, int flags) {
  return Real(file)->pMethods->xSync(Real(file), flags);
}
// SQLite sees the file as long as it made it: the room past that is none of its pages.
int AheadFileSize(sqlite3_file* file, sqlite3_int64* size) {
  if (!RoomOf(file)) return shim::FileSize(file, size);
  *size = RoomOf(file)->Length();
  return SQLITE_OK;
}
int AheadFileControl(sqlite3_file* file, int op, void* arg) {
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}
// Version 2: no mapped pages, which would reach past the length SQLite knows.
const sqlite3_io_methods kAheadMethods = {2,
                                          AheadClose,
                                          AheadRead,
                                          AheadWrite,
                                          AheadTruncate,
                                          AheadSync,
                                          AheadFileSize,
                                          shim::Lock,
                                          shim::Unlock,
                                          shim::CheckReservedLock,
                                          AheadFileControl,
                                          shim::SectorSize,
                                          shim::DeviceCharacteristics,
                                          shim::ShmMap,
                                          shim::ShmLock,
                                          shim::ShmBarrier,
                                          shim::ShmUnmap,
                                          nullptr,
                                          nullptr};

int OpenAhead(const char* name, sqlite3_file* file, int flags, int* out_flags, int64_t limit) {
  auto* f = new (file) AheadFile{};
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) +
                                            shim::RealOffset<AheadFile>());
  f->real->pMethods = nullptr;
  int fd = -1;
  opened_fd = &fd;
  const int rc = unix_vfs->xOpen(unix_vfs, name, f->real, flags, out_flags);
  opened_fd = nullptr;
  if (rc != SQLITE_OK || !f->real->pMethods) {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    f->~AheadFile();
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  f->name = new std::string(name);
  // Only a copy being made: one read back has its length already.
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    f->room = new RoomAhead(fd, limit, kRoomThreads);
    const std::lock_guard<std::mutex> lock(ahead_mutex);
    ahead_open[*f->name] = f->room;
    ahead_closed.erase(*f->name);
  }
  f->base.pMethods = &kAheadMethods;
  return SQLITE_OK;
}

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_MAIN_JOURNAL) && InMemory(name)) {
    auto* memory = reinterpret_cast<MemoryFile*>(file);
    memory->bytes = new std::string();
    memory->base.pMethods = &kMemoryMethods;
    if (out_flags) *out_flags = flags;
    return SQLITE_OK;
  }
  if (name && (flags & SQLITE_OPEN_MAIN_DB)) {
    if (const int64_t limit = AheadLimit(name); limit > 0) {
      return OpenAhead(name, file, flags, out_flags, limit);
    }
  }
  return unix_vfs->xOpen(unix_vfs, name, file, flags, out_flags);
}

// A journal in memory is no file: none to remove, none beside the database (whatever someone put
// at its name).
int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (InMemory(name)) return SQLITE_OK;
  return unix_vfs->xDelete(unix_vfs, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  if (InMemory(name)) {
    *out = 0;
    return SQLITE_OK;
  }
  return unix_vfs->xAccess(unix_vfs, name, flags, out);
}

// The unix VFS's deletions of a journal: from the folder the hold opened.
int HeldUnlink(const char* path) { return UnlinkChecked(path, real_unlink); }

// SQLite opens a database, and names its side files, by the name this returns, its links
// resolved: that name stands for the held file from now on.
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  const int rc = unix_vfs->xFullPathname(unix_vfs, name, size, out);
  if (rc == SQLITE_OK || rc == SQLITE_OK_SYMLINK) AddHeldAlias(name, out);
  return rc;
}

}  // namespace

bool InstallHeldVfs() {
  static const bool installed = [] {
    if (sqlite3_initialize() != SQLITE_OK) return false;
    unix_vfs = sqlite3_vfs_find("unix");
    if (!unix_vfs || unix_vfs->iVersion < 3) return false;
    real_open = reinterpret_cast<OpenFn>(unix_vfs->xGetSystemCall(unix_vfs, "open"));
    real_unlink = reinterpret_cast<UnlinkFn>(unix_vfs->xGetSystemCall(unix_vfs, "unlink"));
    if (!real_open || !real_unlink ||
        unix_vfs->xSetSystemCall(unix_vfs, "open",
                                 reinterpret_cast<sqlite3_syscall_ptr>(HeldOpen)) != SQLITE_OK ||
        unix_vfs->xSetSystemCall(unix_vfs, "unlink",
                                 reinterpret_cast<sqlite3_syscall_ptr>(HeldUnlink)) != SQLITE_OK) {
      return false;
    }
    held_vfs = *unix_vfs;
    held_vfs.pNext = nullptr;
    held_vfs.zName = "tavrel";
    held_vfs.xFullPathname = FullPathname;
    held_vfs.xOpen = Open;
    held_vfs.xDelete = Delete;
    held_vfs.xAccess = Access;
    held_vfs.szOsFile = std::max<int>(
        static_cast<int>(shim::RealOffset<AheadFile>()) + unix_vfs->szOsFile, sizeof(MemoryFile));
#ifdef SQLITE3MC_VERSION_STRING
    // The library keys a connection only under its cipher VFS: that one goes over this.
    return sqlite3_vfs_register(&held_vfs, 0) == SQLITE_OK &&
           sqlite3mc_vfs_create(held_vfs.zName, 1) == SQLITE_OK;
#else
    return sqlite3_vfs_register(&held_vfs, 1) == SQLITE_OK;
#endif
  }();
  return installed;
}

void JournalInMemory(const std::string& path) {
  std::lock_guard<std::mutex> lock(journals_mutex);
  memory_journals.insert(path + "-journal");
  // SQLite names the journal after the database's full path, its links resolved.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved))
    memory_journals.insert(std::string(resolved) + "-journal");
}

void RoomAheadOf(const std::string& path, int64_t limit) {
  std::lock_guard<std::mutex> lock(ahead_mutex);
  ahead_limits[path] = limit;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) ahead_limits[resolved] = limit;
}

int64_t WrittenLength(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(ahead_mutex);
    char resolved[PATH_MAX];
    for (const std::string& name :
         {path, std::string(::realpath(path.c_str(), resolved) ? resolved : "")}) {
      if (const auto open = ahead_open.find(name); open != ahead_open.end()) {
        return open->second->Length();
      }
      if (const auto closed = ahead_closed.find(name); closed != ahead_closed.end()) {
        return closed->second;
      }
    }
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace tavrel::sqlite
