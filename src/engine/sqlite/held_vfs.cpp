#include "engine/sqlite/held_vfs.h"

#include <sqlite3.h>

#include "files/held_file.h"

namespace tavrel::sqlite {
namespace {

using OpenFn = int (*)(const char*, int, int);

sqlite3_vfs* unix_vfs = nullptr;
OpenFn real_open = nullptr;
sqlite3_vfs held_vfs;

// The unix VFS's every open(2), the -shm's among them (which no VFS method opens): a held name is
// opened under the hold's rules. A refusal is kept by the hold and raised by sqlite::Raise.
int HeldOpen(const char* path, int flags, int mode) {
  return OpenChecked(path, flags, static_cast<mode_t>(mode), real_open, nullptr);
}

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
    if (!real_open ||
        unix_vfs->xSetSystemCall(unix_vfs, "open",
                                 reinterpret_cast<sqlite3_syscall_ptr>(HeldOpen)) != SQLITE_OK) {
      return false;
    }
    held_vfs = *unix_vfs;
    held_vfs.pNext = nullptr;
    held_vfs.zName = "tavrel";
    held_vfs.xFullPathname = FullPathname;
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

}  // namespace tavrel::sqlite
