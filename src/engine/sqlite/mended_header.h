// A damaged database header read as mended: the rebuild's read-only connection to a file whose
// header names a page size its pages were not written in sees the one they were.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel {

// While it lives, every read of the database header of the file at `path` through the VFS named
// vfs() shows `page_size` as its page size; nothing is written. Raises 3001 when the VFS cannot
// be registered.
class MendedPageSize {
 public:
  MendedPageSize(const std::string& path, uint32_t page_size);
  ~MendedPageSize();
  MendedPageSize(const MendedPageSize&) = delete;
  MendedPageSize& operator=(const MendedPageSize&) = delete;

  // The VFS to open the file through (sqlite3_open_v2's last argument).
  static const char* vfs();

 private:
  std::string path_;
};

}  // namespace tavrel
