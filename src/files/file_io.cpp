/*
 * Passes file operations straight to the system calls and lets another FileIo take their place.
 * Io() returns whatever `current` points at, and ScopedFileIo switches that pointer for its
 * lifetime. PwriteAll and SyncFolderNamed write and flush through Io(), so they follow the switch
 * too.
 */
#include "files/file_io.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/unique_fd.h"

namespace tavrel {
namespace {

FileIo system_io;
FileIo* current = &system_io;

}  // namespace

int FileIo::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileIo::Pwrite(int fd, const void* data, size_t size, off_t at) {
  return ::pwrite(fd, data, size, at);
}
ssize_t FileIo::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
ssize_t FileIo::CopyRange(int from, int to, size_t size) {
  return ::copy_file_range(from, nullptr, to, nullptr, size, 0);
}
int FileIo::Fsync(int fd) { return ::fsync(fd); }
int FileIo::Fdatasync(int fd) { return ::fdatasync(fd); }
int FileIo::Ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
int FileIo::Link(const char* from, const char* to) { return ::link(from, to); }
int FileIo::Unlink(const char* path) { return ::unlink(path); }
// AT_SYMLINK_FOLLOW makes linkat go through the /proc link to the open file; without it the link
// itself would be the source.
int FileIo::LinkOpenFile(int fd, const char* path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}
int FileIo::OpenAt(int dir, const char* name, int flags, mode_t mode) {
  return ::openat(dir, name, flags, mode);
}
int FileIo::UnlinkAt(int dir, const char* name) { return ::unlinkat(dir, name, 0); }
int FileIo::LinkAt(int from_dir, const char* from, int to_dir, const char* to) {
  return ::linkat(from_dir, from, to_dir, to, 0);
}
int FileIo::LinkOpenFileAt(int fd, int dir, const char* name) {
  // The descriptor's own link in /proc: linkat(2) with AT_EMPTY_PATH would need a privilege.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW);
}

// f_bavail leaves out blocks reserved for root and counts units of f_frsize: 1000 units of 4096
// give 4096000 bytes.
uint64_t FileIo::FreeSpace(int fd) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

FileIo& Io() { return *current; }

// Scopes may nest, but must end in reverse order, or a pointer to a dead FileIo could be put back.
ScopedFileIo::ScopedFileIo(FileIo& io) : previous_(current) { current = &io; }
ScopedFileIo::~ScopedFileIo() { current = previous_; }

// If 4 of 10 bytes at offset 100 are written, the next round writes 6 at 104. A size of 0 succeeds
// without a call.
bool PwriteAll(int fd, const void* data, size_t size, off_t at) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = Io().Pwrite(fd, bytes, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // No progress would loop forever, and a zero return sets no errno, so one is supplied.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

bool SyncFolderNamed(const char* folder) {
  UniqueFd fd(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && Io().Fsync(fd.get()) == 0;
}

}  // namespace tavrel
