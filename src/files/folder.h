// A folder held by a descriptor opened once: every name made, removed or linked in it is looked up
// from that descriptor, so that a component of the folder's path swapped for a link afterwards
// (by someone who can write a folder above it) cannot send a creation or a removal elsewhere.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/unique_fd.h"

namespace tavrel {

class Folder {
 public:
  // Opens the folder at `path` (its links followed, as any path's are, once). Raises the open's
  // errno error naming `path`.
  explicit Folder(const std::string& path);
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  int fd() const { return fd_.get(); }
  // The path it was opened by: for messages only, never looked up again.
  const std::string& path() const { return path_; }
  // Returns path() + "/" + name, for messages.
  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }

  // Each does what its *at(2) namesake does with the name `name` in this folder, through Io();
  // returns what it returns, with errno set on failure.
  int Open(const std::string& name, int flags, mode_t mode = 0) const;
  // A new unnamed file in the folder (O_TMPFILE, `flags` added), for LinkOpenFile to name.
  int OpenUnnamed(int flags, mode_t mode) const;
  int Unlink(const std::string& name) const;
  // A new name `to` for the file named `from`, both in this folder; never replaces a file.
  int Link(const std::string& from, const std::string& to) const;
  // A name in this folder for the file at `source` (a path, outside the folder, say).
  int LinkFrom(const std::string& source, const std::string& to) const;
  // Names the unnamed file open at `fd` (made by OpenUnnamed) `name`.
  int LinkOpenFile(int fd, const std::string& name) const;
  // fstatat(2) of `name`, not following a link there.
  int Lstat(const std::string& name, struct stat* st) const;
  // Flushes the folder, so that the names made or removed in it last; false with errno set when
  // it cannot.
  bool Sync() const;

 private:
  std::string path_;
  UniqueFd fd_;
  // Opened with O_PATH (read access refused): names work, a flush does not.
  bool path_only_ = false;
};

// Returns the last component of `path` (all of it when it has no slash).
std::string NameOf(const std::string& path);

}  // namespace tavrel
