// SQLite's own writes through the I/O seam, for tests: a VFS over "unix" whose files read, lock,
// map their -shm and measure themselves as the unix VFS does, but change the disk (write, cut,
// flush, delete, flush a folder) only through Io(), so that a PowerCutIo decides what of them a
// power cut keeps. The engine library's cipher layer sits above it, so what it writes is encrypted.
#pragma once

#include <sqlite3.h>

namespace tavrel::testing {

// The shim's name among SQLite's VFSes.
inline constexpr const char* kPowerCutVfsName = "tavrel-power-cut";

// Makes the shim (under the engine library's cipher VFS, when it has one) the default VFS of every
// connection opened while it lives, and the previous default again after; connections opened
// meanwhile keep it until they close. Not thread-safe: made and destroyed while no connection
// opens. Raises std::runtime_error when SQLite will not register it.
class ScopedPowerCutVfs {
 public:
  ScopedPowerCutVfs();
  ~ScopedPowerCutVfs();
  ScopedPowerCutVfs(const ScopedPowerCutVfs&) = delete;
  ScopedPowerCutVfs& operator=(const ScopedPowerCutVfs&) = delete;

  // The VFS that new connections now get by default.
  sqlite3_vfs* vfs() const { return installed_; }

 private:
  sqlite3_vfs* previous_;
  sqlite3_vfs* installed_;
};

}  // namespace tavrel::testing
