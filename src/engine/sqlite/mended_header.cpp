#include "engine/sqlite/mended_header.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "engine/format/file_format.h"
#include "engine/sqlite/sqlite.h"

namespace tavrel {
namespace {

constexpr char kVfsName[] = "tavrel-mended-header";

sqlite3_vfs* base_vfs = nullptr;
std::mutex mended_mutex;
std::map<std::string, uint32_t>& Mended() {
  static std::map<std::string, uint32_t> by_path;
  return by_path;
}

struct MendedFile {
  sqlite3_file base;
  sqlite3_file* real;  // the base VFS's file, laid after this one
  uint32_t page_size;  // 0: read as stored
};

constexpr size_t RealOffset() {
  return (sizeof(MendedFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
         alignof(std::max_align_t);
}

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<MendedFile*>(file)->real; }

int Close(sqlite3_file* file) {
  MendedFile* f = reinterpret_cast<MendedFile*>(file);
  const int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  f->~MendedFile();
  return rc;
}

int Read(sqlite3_file* file, void* data, int amount, sqlite3_int64 at) {
  const MendedFile* f = reinterpret_cast<MendedFile*>(file);
  const int rc = f->real->pMethods->xRead(f->real, data, amount, at);
  constexpr sqlite3_int64 field = format::kPageSizeOffset;
  if ((rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) && f->page_size != 0 && at <= field &&
      at + amount >= field + 2) {
    auto* p = static_cast<uint8_t*>(data) + (field - at);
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
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Real(file)->pMethods->xFileSize(Real(file), size);
}
int Lock(sqlite3_file* file, int level) { return Real(file)->pMethods->xLock(Real(file), level); }
int Unlock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xUnlock(Real(file), level);
}
int CheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
int FileControl(sqlite3_file* file, int op, void* arg) {
  // Mapped pages would bypass Read.
  if (op == SQLITE_FCNTL_MMAP_SIZE) *static_cast<sqlite3_int64*>(arg) = 0;
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}
int SectorSize(sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); }
int DeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return Real(file)->pMethods->xShmMap(Real(file), region, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) { Real(file)->pMethods->xShmBarrier(Real(file)); }
int ShmUnmap(sqlite3_file* file, int delete_flag) {
  return Real(file)->pMethods->xShmUnmap(Real(file), delete_flag);
}

// Version 2: no mapped pages (xFetch), so that every page is read through Read.
const sqlite3_io_methods kMethods = {2,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReservedLock,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     ShmMap,
                                     ShmLock,
                                     ShmBarrier,
                                     ShmUnmap,
                                     nullptr,
                                     nullptr};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  MendedFile* f = new (file) MendedFile{};
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + RealOffset());
  f->real->pMethods = nullptr;
  if (name && (flags & SQLITE_OPEN_MAIN_DB)) {
    const std::lock_guard<std::mutex> hold(mended_mutex);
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
  static const bool registered = [] {
    if (sqlite3_initialize() != SQLITE_OK) return false;
    base_vfs = sqlite3_vfs_find(nullptr);
    if (!base_vfs) return false;
    vfs = *base_vfs;
    vfs.pNext = nullptr;
    vfs.zName = kVfsName;
    vfs.szOsFile = static_cast<int>(RealOffset()) + base_vfs->szOsFile;
    vfs.xOpen = Open;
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

MendedPageSize::~MendedPageSize() {
  const std::lock_guard<std::mutex> hold(mended_mutex);
  Mended().erase(path_);
}

const char* MendedPageSize::vfs() { return kVfsName; }

}  // namespace tavrel
