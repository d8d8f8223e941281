#include "tests/power_cut_vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/sqlite/vfs_shim.h"
#include "files/file_io.h"

namespace tavrel::testing {
namespace {

sqlite3_vfs* unix_vfs = nullptr;

// One descriptor per file for every shim file open on it: closing a second descriptor of a file
// would drop the locks the unix VFS holds on it for this process (POSIX locks are per process).
struct Shared {
  int fd = -1;
  int users = 0;
};
std::mutex pool_mutex;
std::map<std::pair<dev_t, ino_t>, Shared> pool;

struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;  // the unix VFS's file, laid after this one
  std::pair<dev_t, ino_t> key;
  int fd;  // the pooled descriptor that changes go through, or -1 to leave them to `real`
  // As the unix VFS does for a journal or WAL it may have made: its folder is flushed with the
  // file's first flush, so that the name lasts too.
  bool sync_folder;
  std::string folder;
};

constexpr size_t RealOffset() { return sqlite::shim::RealOffset<ShimFile>(); }
namespace shim = sqlite::shim;

ShimFile* Shim(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file); }
sqlite3_file* Real(sqlite3_file* file) { return Shim(file)->real; }

std::string FolderOf(const char* path) {
  return std::filesystem::path(path).parent_path().string();
}

void Release(ShimFile* f) {
  if (f->fd < 0) return;
  std::lock_guard<std::mutex> hold(pool_mutex);
  const auto it = pool.find(f->key);
  if (it != pool.end() && --it->second.users == 0) {
    // Closing changes nothing on the disk: it is not the seam's to decide.
    ::close(it->second.fd);
    pool.erase(it);
  }
  f->fd = -1;
}

// Takes the pooled descriptor of the file at `path`, opening it through Io() when none is open, or
// taking `created_fd` (the file just made through Io(), else -1). Returns false when it cannot.
bool Acquire(ShimFile* f, const char* path, int created_fd) {
  struct stat st {};
  if (created_fd >= 0 ? ::fstat(created_fd, &st) != 0 : ::stat(path, &st) != 0) return false;
  std::lock_guard<std::mutex> hold(pool_mutex);
  f->key = {st.st_dev, st.st_ino};
  Shared& shared = pool[f->key];
  if (shared.users == 0) {
    shared.fd = created_fd >= 0 ? created_fd : Io().Open(path, O_RDWR | O_CLOEXEC, 0);
    if (shared.fd < 0) {
      pool.erase(f->key);
      return false;
    }
  } else if (created_fd >= 0) {
    ::close(created_fd);  // not reached: a file just made has no other user
  }
  ++shared.users;
  f->fd = shared.fd;
  return true;
}

int Close(sqlite3_file* file) {
  ShimFile* f = Shim(file);
  const int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  Release(f);
  f->~ShimFile();
  return rc;
}

int Read(sqlite3_file* file, void* data, int amount, sqlite3_int64 at) {
  return Real(file)->pMethods->xRead(Real(file), data, amount, at);
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 at) {
  ShimFile* f = Shim(file);
  if (f->fd < 0) return f->real->pMethods->xWrite(f->real, data, amount, at);
  if (PwriteAll(f->fd, data, static_cast<size_t>(amount), static_cast<off_t>(at))) return SQLITE_OK;
  return errno == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  ShimFile* f = Shim(file);
  if (f->fd < 0) return f->real->pMethods->xTruncate(f->real, size);
  return Io().Ftruncate(f->fd, static_cast<off_t>(size)) == 0 ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
}

int Sync(sqlite3_file* file, int flags) {
  ShimFile* f = Shim(file);
  if (f->fd < 0) return f->real->pMethods->xSync(f->real, flags);
  const int rc = (flags & SQLITE_SYNC_DATAONLY) ? Io().Fdatasync(f->fd) : Io().Fsync(f->fd);
  if (rc != 0) return SQLITE_IOERR_FSYNC;
  if (f->sync_folder) {
    // The unix VFS lets a folder that will not flush pass too.
    SyncFolderNamed(f->folder.c_str());
    f->sync_folder = false;
  }
  return SQLITE_OK;
}

int FileControl(sqlite3_file* file, int op, void* arg) {
  // The unix VFS would grow the file by itself for a size hint (with a chunk size set); a hint it
  // stays, and mapped reads stay off, so that every byte goes through Write and Read.
  if (op == SQLITE_FCNTL_SIZE_HINT) return SQLITE_OK;
  if (op == SQLITE_FCNTL_MMAP_SIZE) *static_cast<sqlite3_int64*>(arg) = 0;
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}

// No page is ever mapped: SQLite then reads it with Read.
int Fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int Unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kMethods = {3,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     shim::FileSize,
                                     shim::Lock,
                                     shim::Unlock,
                                     shim::CheckReservedLock,
                                     FileControl,
                                     shim::SectorSize,
                                     shim::DeviceCharacteristics,
                                     shim::ShmMap,
                                     shim::ShmLock,
                                     shim::ShmBarrier,
                                     shim::ShmUnmap,
                                     Fetch,
                                     Unfetch};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  ShimFile* f = new (file) ShimFile{};
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + RealOffset());
  f->real->pMethods = nullptr;
  f->fd = -1;
  // A file without a name, or one unlinked as soon as it is open, is SQLite's scratch space.
  const bool shimmed =
      name != nullptr && (flags & SQLITE_OPEN_READWRITE) && !(flags & SQLITE_OPEN_DELETEONCLOSE);
  int created = -1;
  if (shimmed && (flags & SQLITE_OPEN_CREATE) && ::access(name, F_OK) != 0) {
    // Made through the seam, so that the name counts as new until its folder is flushed.
    created = Io().Open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (created < 0) {
      f->~ShimFile();
      return SQLITE_CANTOPEN;
    }
    flags &= ~SQLITE_OPEN_EXCLUSIVE;
  }
  const int rc = unix_vfs->xOpen(unix_vfs, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK || !f->real->pMethods) {
    if (created >= 0) ::close(created);
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    f->~ShimFile();
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  if (shimmed && !Acquire(f, name, created)) {
    f->real->pMethods->xClose(f->real);
    f->~ShimFile();
    return SQLITE_CANTOPEN;
  }
  const int type = flags & 0x0FFF00;
  f->sync_folder = shimmed && (flags & SQLITE_OPEN_CREATE) &&
                   (type == SQLITE_OPEN_MAIN_JOURNAL || type == SQLITE_OPEN_SUPER_JOURNAL ||
                    type == SQLITE_OPEN_WAL);
  if (shimmed) f->folder = FolderOf(name);
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int sync_folder) {
  if (Io().Unlink(name) != 0) {
    return errno == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
  }
  if (sync_folder && !SyncFolderNamed(FolderOf(name).c_str())) return SQLITE_IOERR_DIR_FSYNC;
  return SQLITE_OK;
}

// Registers the shim (and the cipher VFS over it) once for the process; returns the VFS that
// connections should get.
sqlite3_vfs* Registered() {
  static sqlite3_vfs shim;
  static sqlite3_vfs* const top = []() -> sqlite3_vfs* {
    if (sqlite3_initialize() != SQLITE_OK) return nullptr;
    unix_vfs = sqlite3_vfs_find("unix");
    if (!unix_vfs) return nullptr;
    shim = *unix_vfs;
    shim.pNext = nullptr;
    shim.zName = kPowerCutVfsName;
    shim.szOsFile = static_cast<int>(RealOffset()) + unix_vfs->szOsFile;
    shim.xOpen = Open;
    shim.xDelete = Delete;
    if (sqlite3_vfs_register(&shim, 0) != SQLITE_OK) return nullptr;
#ifdef TAVREL_SYSTEM_SQLITE
    return &shim;
#else
    // The engine's library keys a connection only under its cipher VFS.
    if (sqlite3mc_vfs_create(kPowerCutVfsName, 0) != SQLITE_OK) return nullptr;
    return sqlite3_vfs_find((std::string("multipleciphers-") + kPowerCutVfsName).c_str());
#endif
  }();
  return top;
}

}  // namespace

ScopedPowerCutVfs::ScopedPowerCutVfs()
    : previous_(sqlite3_vfs_find(nullptr)), installed_(Registered()) {
  if (!installed_ || sqlite3_vfs_register(installed_, 1) != SQLITE_OK) {
    throw std::runtime_error("ScopedPowerCutVfs: SQLite will not take the shim");
  }
}

ScopedPowerCutVfs::~ScopedPowerCutVfs() {
  if (previous_) sqlite3_vfs_register(previous_, 1);
}

}  // namespace tavrel::testing
