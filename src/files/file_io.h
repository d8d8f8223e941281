// The one way this program changes a file whose content must survive a crash: every write,
// flush, cut, link and unlink on the way to a durable database, journal or kept file goes through
// a FileIo, so that a test can stand in for the disk and decide what a power cut keeps.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace tavrel {

class FileIo {
 public:
  virtual ~FileIo() = default;

  // Each does what its POSIX namesake does and returns what it returns, with errno set on failure.
  virtual int Open(const char* path, int flags, mode_t mode);
  virtual ssize_t Pwrite(int fd, const void* data, size_t size, off_t at);
  virtual ssize_t Write(int fd, const void* data, size_t size);
  // copy_file_range(2) from the current offsets of both.
  virtual ssize_t CopyRange(int from, int to, size_t size);
  virtual int Fsync(int fd);
  virtual int Fdatasync(int fd);
  virtual int Ftruncate(int fd, off_t size);
  virtual int Link(const char* from, const char* to);
  virtual int Unlink(const char* path);
  // Gives the unnamed file open at `fd` (made with O_TMPFILE) the name `path`.
  virtual int LinkOpenFile(int fd, const char* path);
  // The same relative to the folder open at `dir` (files/folder.h): openat(2), unlinkat(2),
  // linkat(2) without following a link, and the unnamed file at `fd` named `name` there.
  virtual int OpenAt(int dir, const char* name, int flags, mode_t mode);
  virtual int UnlinkAt(int dir, const char* name);
  virtual int LinkAt(int from_dir, const char* from, int to_dir, const char* to);
  virtual int LinkOpenFileAt(int fd, int dir, const char* name);
  // The bytes an ordinary writer may still use on the filesystem of open file `fd`; UINT64_MAX
  // when it cannot tell. Raises nothing.
  virtual uint64_t FreeSpace(int fd);
};

// Returns the FileIo in use: the system's own, unless a test has put another in its place.
FileIo& Io();

// Puts `io` in place of the FileIo in use for as long as it lives, and the one before back after.
// Not thread-safe: made and destroyed while no file operation runs.
class ScopedFileIo {
 public:
  explicit ScopedFileIo(FileIo& io);
  ~ScopedFileIo();
  ScopedFileIo(const ScopedFileIo&) = delete;
  ScopedFileIo& operator=(const ScopedFileIo&) = delete;

 private:
  FileIo* previous_;
};

// Writes all of `data` at `at`, through Io(), going on after short writes and interruptions.
// Returns false with errno set when it cannot.
bool PwriteAll(int fd, const void* data, size_t size, off_t at);

// Flushes the folder `folder` through Io(), so that the names made or removed in it last.
// Returns false with errno set when it cannot.
bool SyncFolderNamed(const char* folder);

}  // namespace tavrel
