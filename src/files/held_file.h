// The one database file a job works on, held by device and inode from its first open to its last:
// a path that names another file meanwhile (a link swapped in by someone who can write the folder)
// is refused, by Tavrel's own opens and by the database engine's, before a byte is read or written.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "files/folder.h"
#include "platform/errors.h"

namespace tavrel {

// Returns the text of a database that changed while `step` was under way, left unchanged.
std::string ChangedMeanwhileText(const std::string& step);

// The held path names another file now: 3005, "database changed meanwhile", nothing written.
class ReplacedMeanwhileError : public RuntimeError {
 public:
  ReplacedMeanwhileError();
};

// A link the kernel's protected_symlinks would not follow: 70, naming the path.
class LinkNotFollowedError : public RuntimeError {
 public:
  explicit LinkNotFollowedError(const std::string& path);
};

// A journal, WAL or -shm beside the held database that is a link, or belongs to neither the caller
// nor the database's owner: 70, naming it; it was not opened.
class ForeignSideFileError : public RuntimeError {
 public:
  ForeignSideFileError(const std::string& path, bool link);
};

// The device, inode and owner of an open file.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;

  bool SameFile(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// Holds the file at `path` for as long as it lives: while the hold is at work, every open of
// `path`, of the name its links lead to and of any alias given to it must open that very file.
class HeldFile {
 public:
  // Follows links in the last component of `path` (absolute) as the kernel's protected_symlinks
  // would: one in a sticky, world-writable folder only when it belongs to the caller or to the
  // folder's owner. Opens the file it leads to and notes its identity; opens the folders that hold
  // it (by `path`, and its links resolved) once, for FolderBeside. Raises LinkNotFollowedError,
  // ReplacedMeanwhileError when the path changed during these steps (a folder's name for the file
  // no longer leads to it among them), or the open's errno error.
  explicit HeldFile(const std::string& path);
  // Lets the file go: its names are opened as any others again.
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  const std::string& path() const { return path_; }
  // The path with every link resolved, as it was when the file was first opened.
  const std::string& resolved() const { return resolved_; }
  const FileIdentity& identity() const { return identity_; }

  // Keeps the hold at work for as long as it lives; between a job's steps, and after them, the
  // names are opened as any others. Goes before its hold.
  class Work {
   public:
    explicit Work(const HeldFile& held);
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

   private:
    const HeldFile& held_;
  };

 private:
  std::string path_;
  std::string resolved_;
  FileIdentity identity_;
};

// Returns the resolved path of the held file that `name` names, if one does (at work or not);
// nullopt otherwise.
std::optional<std::string> HeldResolved(const std::string& name);

// A name beside a file: the folder that holds it, and the name's last component there.
struct Beside {
  std::shared_ptr<const Folder> folder;
  std::string name;
};

// Returns the folder at `folder`: the very one a hold opened when it was taken, when it holds a
// held file (by the path the file was held by, or by its links resolved; at work or not), so that
// no link swapped in since can move it; one opened now otherwise. Raises the open's errno error
// naming the folder.
std::shared_ptr<const Folder> HeldFolder(const std::string& folder);

// Returns where `path` lies: HeldFolder of its folder, and its last component.
Beside FolderBeside(const std::string& path);

// Makes `alias` (a name the engine derived from `name`, its links resolved) name the held file
// that `name` names; nothing when `name` names none. Raises nothing.
void AddHeldAlias(const std::string& name, const std::string& alias);

// Opens `path` as open(2) would, through `open_fn`. When `path` names a held file at work, the
// file opened must be it; when it names a journal, WAL or -shm beside one, it is opened in the
// folder the hold opened, without following a link, and must belong to the caller or to the
// database's owner; the folder of one is the folder the hold opened.
// Returns the descriptor, or -1 with errno set; a refusal sets errno to EACCES, closes what it
// opened, stores the error in `*refusal` and marks the hold broken, so that every later open of
// its names is refused too. Raises nothing.
int OpenChecked(const char* path, int flags, mode_t mode, int (*open_fn)(const char*, int, int),
                std::optional<RuntimeError>* refusal);

// Removes `path` as unlink(2) would, through `unlink_fn`; a journal, WAL or -shm beside a held
// file at work is removed from the folder its hold opened. Returns what unlink(2) returns, with
// errno set. Raises nothing.
int UnlinkChecked(const char* path, int (*unlink_fn)(const char*));

// OpenChecked through open(2) that raises the refusal instead; returns the descriptor, or -1
// with errno set when open(2) itself fails.
int OpenHeld(const std::string& path, int flags, mode_t mode = 0);

// Raises ReplacedMeanwhileError, and breaks the hold, when `path` names a held file at work but
// leads to another file now; looks without opening (which would drop the locks that this
// process's connections hold on the file).
void CheckStillHeld(const std::string& path);

// Returns the error that broke a hold at work (a refused open), if any; raises nothing.
std::optional<RuntimeError> HeldBreach();

// Raises the error that broke a hold at work, if any.
void RaiseIfHeldBroken();

}  // namespace tavrel
