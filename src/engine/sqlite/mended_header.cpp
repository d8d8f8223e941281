/*
 * Shows SQLite a page size other than the one stored in a database header, by way of a VFS laid
 * over the default one. A MendedPageSize object puts its path and size into a map guarded by a
 * mutex, and Open copies the size into the file it opens. Read then lets the base VFS fill the
 * buffer and overwrites the page size in that buffer, so the disk is left alone. The object must
 * exist before the connection is opened, since the map is consulted only in Open.
 */
#include "engine/sqlite/mended_header.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "engine/format/file_format.h"
#include "engine/sqlite/sqlite.h"
#include "engine/sqlite/vfs_shim.h"

namespace tavrel {
namespace {

constexpr char kVfsName[] = "tavrel-mended-header";

// Set once in Register, before the VFS can be found by name, so Open can use it unchecked.
sqlite3_vfs* base_vfs = nullptr;
std::mutex mended_mutex;
// Touched only with mended_mutex held.
std::map<std::string, uint32_t>& Mended() {
  static std::map<std::string, uint32_t> by_path;
  return by_path;
}

using sqlite::shim::Real;

// `base` must stay first: SQLite hands over a sqlite3_file pointer that is cast to this type.
struct MendedFile {
  sqlite3_file base;
  sqlite3_file* real;  // the base VFS's file, laid after this one
  uint32_t page_size;  // 0: read as stored
};

int Close(sqlite3_file* file) {
  MendedFile* f = reinterpret_cast<MendedFile*>(file);
  const int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  // SQLite owns the memory, so the object is destroyed in place and not freed.
  f->~MendedFile();
  return rc;
}

int Read(sqlite3_file* file, void* data, int amount, sqlite3_int64 at) {
  const MendedFile* f = reinterpret_cast<MendedFile*>(file);
  const int rc = f->real->pMethods->xRead(f->real, data, amount, at);
  constexpr sqlite3_int64 field = format::kPageSizeOffset;
  // A short read counts too, as SQLite still uses the buffer. The field is patched only when the
  // read covers both its bytes.
  if ((rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) && f->page_size != 0 && at <= field &&
      at + amount >= field + 2) {
    auto* p = static_cast<uint8_t*>(data) + (field - at);
    // The field is two bytes, big-endian: 4096 is stored as 0x10 0x00, and 65536, which does not
    // fit, as 1.
    const uint32_t stored = f->page_size == 65536 ? 1 : f->page_size;
    p[0] = static_cast<uint8_t>(stored >> 8);
    p[1] = static_cast<uint8_t>(stored);
  }
  return rc;
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 at) {
  // The connection is read-only; a write would put the mended header into the damaged file.
  if (reinterpret_cast<MendedFile*>(file)->page_size != 0) return SQLITE_READONLY;
  return Real(file)->pMethods->xWrite(Real(file), data, amount, at);
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (reinterpret_cast<MendedFile*>(file)->page_size != 0) return SQLITE_READONLY;
  return Real(file)->pMethods->xTruncate(Real(file), size);
}
int Sync(sqlite3_file* file, int flags) { return Real(file)->pMethods->xSync(Real(file), flags); }
int FileControl(sqlite3_file* file, int op, void* arg) {
  // Mapped pages would bypass Read.
  if (op == SQLITE_FCNTL_MMAP_SIZE) *static_cast<sqlite3_int64*>(arg) = 0;
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}
// Version 2: no mapped pages (xFetch), so that every page is read through Read.
namespace shim = sqlite::shim;
const sqlite3_io_methods kMethods = {2,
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
                                     nullptr,
                                     nullptr};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  MendedFile* f = new (file) MendedFile{};
  // SQLite calls xClose after a failed xOpen if pMethods is set, so it stays null until the base
  // file is open.
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) +
                                            sqlite::shim::RealOffset<MendedFile>());
  f->real->pMethods = nullptr;
  // Journals and temporary files pass through unchanged; a temporary file's name may be null.
  if (name && (flags & SQLITE_OPEN_MAIN_DB)) {
    const std::lock_guard<std::mutex> hold(mended_mutex);
    // An exact string match: a path spelled otherwise than the name SQLite passes is read as
    // stored.
    const auto it = Mended().find(name);
    if (it != Mended().end()) f->page_size = it->second;
  }
  const int rc = base_vfs->xOpen(base_vfs, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK || !f->real->pMethods) {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    f->~MendedFile();
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

void Register() {
  static sqlite3_vfs vfs;
  // Runs once, even with several threads; a failure is remembered, and every later call raises.
  static const bool registered = [] {
    if (sqlite3_initialize() != SQLITE_OK) return false;
    base_vfs = sqlite3_vfs_find(nullptr);
    if (!base_vfs) return false;
    vfs = *base_vfs;
    vfs.pNext = nullptr;
    vfs.zName = kVfsName;
    // Room for this file and the base VFS's file behind it, in the one block SQLite allocates.
    vfs.szOsFile = static_cast<int>(sqlite::shim::RealOffset<MendedFile>()) + base_vfs->szOsFile;
    vfs.xOpen = Open;
    // The 0 keeps the default VFS as it is; only connections that name this one use it.
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  if (!registered) sqlite::Raise(SQLITE_ERROR);
}

}  // namespace

MendedPageSize::MendedPageSize(const std::string& path, uint32_t page_size) : path_(path) {
  Register();
  const std::lock_guard<std::mutex> hold(mended_mutex);
  Mended()[path_] = page_size;
}

// Files already open keep the size they copied in Open.
MendedPageSize::~MendedPageSize() {
  const std::lock_guard<std::mutex> hold(mended_mutex);
  Mended().erase(path_);
}

const char* MendedPageSize::vfs() { return kVfsName; }

}  // namespace tavrel
