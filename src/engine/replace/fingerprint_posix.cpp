/*
 * Describes a file's state by its size, modification time in nanoseconds and leading bytes, from
 * an open descriptor or from a path it opens itself; failures are raised with the path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/replace/replace.h"
#include "files/held_file.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace tavrel {

FileFingerprint FingerprintOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) RaiseFromErrno(path);
  FileFingerprint f;
  f.size = st.st_size;
  f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // Reads at an explicit offset, so a lent descriptor keeps its file position.
  const ssize_t n = ::pread(fd, f.header.data(), f.header.size(), 0);
  if (n < 0) RaiseFromErrno(path);
  return f;
}

FileFingerprint TakeFingerprint(const std::string& path) {
  UniqueFd fd(OpenHeld(path, O_RDONLY | O_CLOEXEC));
  if (!fd) RaiseFromErrno(path);
  return FingerprintOf(fd.get(), path);
}

}  // namespace tavrel
