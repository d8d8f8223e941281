#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "engine/format/file_format.h"
#include "engine/replace/lock.h"
#include "engine/replace/replace.h"
#include "files/file_helpers.h"
#include "files/held_file.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace tavrel {

void CheckRoomForReplace(const std::string& database, const std::string& copy_folder) {
  const std::string resolved = Resolved(database);
  UniqueFd fd(OpenHeld(resolved, O_RDONLY | O_CLOEXEC));
  if (!fd) RaiseFromErrno(resolved);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) RaiseFromErrno(resolved);
  // A sparse file counts by the blocks it has; a plain header tells how much of it is in use.
  uint64_t used = std::min<uint64_t>(static_cast<uint64_t>(st.st_blocks) * 512,
                                     static_cast<uint64_t>(st.st_size));
  uint32_t page_size = 4096;
  uint8_t header[format::kHeaderSize] = {};
  if (::pread(fd.get(), header, sizeof header, 0) == sizeof header &&
      format::IsPlainHeader(header)) {
    page_size = format::PageSize(header);
    const uint32_t pages = format::ReadBigEndian32(header + format::kPageCountOffset);
    const uint32_t free_pages = format::ReadBigEndian32(header + format::kFreelistCountOffset);
    const bool count_valid = format::ReadBigEndian32(header + format::kChangeCounterOffset) ==
                             format::ReadBigEndian32(header + format::kVersionValidForOffset);
    if (count_valid && free_pages < pages && format::IsValidPageSize(page_size)) {
      used = std::min<uint64_t>(used, uint64_t{pages - free_pages} * page_size);
    }
  }
  // Frames not yet in the file become pages of the copy too.
  used += static_cast<uint64_t>(SizeOrZero(resolved + "-wal"));
  // The journal (a page and 8 bytes a record) or, for a WAL database replaced through SQLite, the
  // WAL (a page and 24 bytes a frame) beside the database: room for the larger of the two.
  const uint64_t journal = 512 + used + used / std::max<uint32_t>(page_size, 512) * 24;

  const std::string db_folder = FolderOf(resolved);
  const auto free_in = [](const std::string& folder, dev_t* device) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) RaiseFromErrno(folder);
    struct stat dst {};
    if (::fstat(dir.get(), &dst) != 0) RaiseFromErrno(folder);
    *device = dst.st_dev;
    return FreeSpaceOf(dir.get());
  };
  dev_t copy_device = 0, db_device = 0;
  const uint64_t copy_free = free_in(copy_folder, &copy_device);
  const uint64_t db_free = free_in(db_folder, &db_device);
  if (copy_device == db_device) {
    if (db_free < used + journal) throw NotEnoughRoomError(db_folder, used + journal - db_free);
    return;
  }
  if (copy_free < used) throw NotEnoughRoomError(copy_folder, used - copy_free);
  if (db_free < journal) throw NotEnoughRoomError(db_folder, journal - db_free);
}

}  // namespace tavrel
