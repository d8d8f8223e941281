/*
 * Works out how much of a database its copy will overwrite, reading both through open descriptors,
 * and readies a copy for journaling by stamping, opening, measuring and then comparing it.
 */
#include "engine/replace/overwrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "engine/format/file_format.h"
#include "engine/replace/journal.h"
#include "engine/replace/lock.h"
#include "platform/errors.h"

namespace tavrel {

Overwrite Measure(int db_fd, const std::string& database, int copy_fd,
                  const std::string& replacement, uint32_t page_size) {
  uint8_t header[format::kHeaderSize] = {};
  // A copy shorter than the header fails here too, as does a read returning -1, which converts to
  // a huge unsigned value.
  if (::pread(copy_fd, header, sizeof header, 0) != sizeof header) {
    throw RuntimeError(kErrDeviceIO);
  }
  struct stat copy_st {
  }, db_st{};
  if (::fstat(copy_fd, &copy_st) != 0) RaiseFromErrno(replacement);
  if (::fstat(db_fd, &db_st) != 0) RaiseFromErrno(database);
  Overwrite o;
  // The copy is one this engine made: its page size is sound, where a damaged original's may not
  // be.
  o.page_size = page_size != 0 ? page_size : format::PageSize(header);
  o.new_size = static_cast<uint64_t>(copy_st.st_size);
  o.old_size = static_cast<uint64_t>(db_st.st_size);
  // The original rounds up so that a partial last page counts: with 4096-byte pages, an original
  // of 10000 bytes has 3 and a copy of 8192 has 2, giving 2.
  o.pages = static_cast<uint32_t>(
      std::min(o.new_size / o.page_size, (o.old_size + o.page_size - 1) / o.page_size));
  return o;
}

std::optional<CopyToJournal> OpenCopyToJournal(const std::string& database, int db_fd,
                                               const FileFingerprint& before,
                                               const std::string& replacement) {
  // This comes first because it changes the copy, which is compared below.
  GiveNewCounter(replacement, before);
  UniqueFd src(::open(replacement.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) RaiseFromErrno(replacement);
  const Overwrite o = Measure(db_fd, database, src.get(), replacement);
  if (HoldsSameContent(db_fd, src.get(), o.new_size)) return std::nullopt;
  return CopyToJournal{std::move(src), o};
}

}  // namespace tavrel
