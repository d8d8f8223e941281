#include "engine/repair/first_look.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/format/file_format.h"
#include "engine/format/page_size.h"
#include "engine/sqlite/sqlite.h"
#include "files/file_helpers.h"
#include "files/held_file.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace tavrel {

namespace {

// The page size the WAL's header gives, else the database header's, else the smallest there is.
int64_t PageSizeOf(const std::string& path) {
  uint8_t header[format::kHeaderSize];
  UniqueFd wal(OpenHeld(path + "-wal", O_RDONLY | O_CLOEXEC));
  if (wal && ::pread(wal.get(), header, format::kWalHeaderSize, 0) ==
                 static_cast<ssize_t>(format::kWalHeaderSize)) {
    const uint32_t page = format::ReadBigEndian32(header + format::kWalPageSizeOffset);
    if (format::IsValidPageSize(page)) return page;
  }
  UniqueFd db(OpenHeld(path, O_RDONLY | O_CLOEXEC));
  if (db && ::pread(db.get(), header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
      format::IsPlainHeader(header)) {
    return format::PageSize(header);
  }
  return 512;
}

}  // namespace

void RefuseEmptyFileWithWal(const std::string& path) {
  struct stat db_st {};
  if (::stat(path.c_str(), &db_st) == 0 && HasWalContent(path) &&
      (db_st.st_size == 0 || db_st.st_size < PageSizeOf(path))) {
    sqlite::Raise(SQLITE_CORRUPT);
  }
}

int64_t TornPageStart(const std::string& path) {
  UniqueFd fd(OpenHeld(path, O_RDONLY | O_CLOEXEC));
  uint8_t header[format::kHeaderSize];
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 ||
      ::pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return -1;
  }
  int64_t page = format::IsPlainHeader(header) ? format::PageSize(header) : 0;
  if (page != 0 && (!format::IsValidPageSize(static_cast<uint64_t>(page)) || st.st_size % page)) {
    // A damaged page size field would make a whole file look cut: the pages say which size
    // they were written in. Looked at only when the file does not end on a page of the header's.
    try {
      if (const auto written = format::TruePageSize(path)) page = *written;
    } catch (const RuntimeError&) {
      return -1;
    }
  }
  if (page == 0) {
    // A damaged first page: the WAL, whose frames will replace it, names the page size too.
    UniqueFd wal(OpenHeld(path + "-wal", O_RDONLY | O_CLOEXEC));
    uint8_t wal_header[format::kWalHeaderSize];
    if (!wal || ::pread(wal.get(), wal_header, sizeof wal_header, 0) !=
                    static_cast<ssize_t>(sizeof wal_header)) {
      return -1;
    }
    page = format::ReadBigEndian32(wal_header + format::kWalPageSizeOffset);
  }
  if (!format::IsValidPageSize(static_cast<uint64_t>(page)) || st.st_size % page == 0) return -1;
  return st.st_size / page * page;
}

}  // namespace tavrel
