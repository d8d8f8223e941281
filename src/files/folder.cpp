/*
 * Keeps one descriptor for a folder and resolves names relative to it. The constructor either
 * obtains the descriptor or raises, so the other methods can rely on it. Creating, linking,
 * unlinking and flushing go through Io(), while opening the folder and Lstat call the system
 * directly.
 */
#include "files/folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files/file_io.h"
#include "platform/errors.h"

namespace tavrel {

Folder::Folder(const std::string& path) : path_(path) {
  fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_ && errno == EACCES) {
    // A folder one may search but not read still takes names; only its flush fails, as it would.
    fd_ = UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    path_only_ = true;
  }
  if (!fd_) RaiseFromErrno(path);
}

int Folder::Open(const std::string& name, int flags, mode_t mode) const {
  return Io().OpenAt(fd(), name.c_str(), flags, mode);
}

// "." is the held folder itself, since O_TMPFILE takes a directory rather than a file name.
int Folder::OpenUnnamed(int flags, mode_t mode) const {
  return Io().OpenAt(fd(), ".", O_TMPFILE | flags, mode);
}

int Folder::Unlink(const std::string& name) const { return Io().UnlinkAt(fd(), name.c_str()); }

int Folder::Link(const std::string& from, const std::string& to) const {
  return Io().LinkAt(fd(), from.c_str(), fd(), to.c_str());
}

// Only `to` is tied to the held folder; a relative `source` is looked up from the working
// directory.
int Folder::LinkFrom(const std::string& source, const std::string& to) const {
  return Io().LinkAt(AT_FDCWD, source.c_str(), fd(), to.c_str());
}

int Folder::LinkOpenFile(int fd, const std::string& name) const {
  return Io().LinkOpenFileAt(fd, this->fd(), name.c_str());
}

int Folder::Lstat(const std::string& name, struct stat* st) const {
  return ::fstatat(fd(), name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

bool Folder::Sync() const {
  // fsync on an O_PATH descriptor would fail with EBADF; EACCES reports the real cause.
  if (path_only_) {
    errno = EACCES;
    return false;
  }
  return Io().Fsync(fd()) == 0;
}

// "a/b.db" gives "b.db", and a path ending in a slash gives an empty name.
std::string NameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace tavrel
