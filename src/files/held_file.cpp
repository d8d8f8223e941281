#include "files/held_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "files/file_helpers.h"

namespace tavrel {
namespace {

// What the registry knows of one hold.
struct Hold {
  const HeldFile* owner;
  std::set<std::string> names;
  FileIdentity identity;
  std::optional<RuntimeError> broken;
  int at_work = 0;
  // The folders that hold the file, each by the path it was opened by.
  std::vector<std::pair<std::string, std::shared_ptr<const Folder>>> folders;
};

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Every hold in place; a job has one, a test may have a few. Under RegistryMutex().
std::vector<Hold>& Registry() {
  static std::vector<Hold> holds;
  return holds;
}

// The names SQLite gives the files it keeps beside a database.
constexpr const char* kSideSuffixes[] = {"-journal", "-wal", "-shm"};

enum class Kind { kNone, kMain, kSide };

// Returns the hold that `name` is the file of (kMain) or a side file of (kSide); with `at_work`,
// only a hold at work. Under RegistryMutex().
Hold* Find(const std::string& name, Kind& kind, bool at_work = true) {
  for (Hold& hold : Registry()) {
    if (at_work && hold.at_work == 0) continue;
    if (hold.names.count(name)) {
      kind = Kind::kMain;
      return &hold;
    }
  }
  for (const char* suffix : kSideSuffixes) {
    const std::string tail = suffix;
    if (name.size() <= tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail)) {
      continue;
    }
    const std::string base = name.substr(0, name.size() - tail.size());
    for (Hold& hold : Registry()) {
      if (at_work && hold.at_work == 0) continue;
      if (hold.names.count(base)) {
        kind = Kind::kSide;
        return &hold;
      }
    }
  }
  kind = Kind::kNone;
  return nullptr;
}

FileIdentity IdentityOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_uid}; }

// The folder `hold` opened by the path `folder`, if it did. Under RegistryMutex().
std::shared_ptr<const Folder> FolderIn(const Hold& hold, const std::string& folder) {
  for (const auto& [name, opened] : hold.folders) {
    if (name == folder) return opened;
  }
  return nullptr;
}

int OpenFile(const char* path, int flags, int mode) { return ::open(path, flags, mode); }

// Opens the folder that holds `path` and checks that its name there leads to the file `held`
// (following a link there when `follow`). Returns nothing when the folder cannot be opened: the
// steps that need it open it again and fail as they always did. Raises ReplacedMeanwhileError.
std::shared_ptr<const Folder> OpenFolderOf(const std::string& path, const FileIdentity& held,
                                           bool follow) {
  std::shared_ptr<const Folder> folder;
  try {
    folder = std::make_shared<const Folder>(FolderOf(path));
  } catch (const RuntimeError&) {
    return nullptr;
  }
  struct stat st {};
  if (::fstatat(folder->fd(), NameOf(path).c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
      !IdentityOf(st).SameFile(held)) {
    throw ReplacedMeanwhileError();
  }
  return folder;
}

}  // namespace

std::string ChangedMeanwhileText(const std::string& step) {
  return "database changed meanwhile (" + step + "), unchanged";
}

ReplacedMeanwhileError::ReplacedMeanwhileError()
    : RuntimeError(kErrEngineBase + 5, ChangedMeanwhileText("another file at its path")) {}

LinkNotFollowedError::LinkNotFollowedError(const std::string& path)
    : RuntimeError(kErrPermissionDenied, "a link in a shared folder, not followed: " + path) {}

ForeignSideFileError::ForeignSideFileError(const std::string& path, bool link)
    : RuntimeError(kErrPermissionDenied,
                   (link ? "a link beside the database, not followed: "
                         : "not the caller's nor the database owner's, not opened: ") +
                       path) {}

HeldFile::HeldFile(const std::string& path) : path_(path) {
  // A path that cannot even be looked at is not held: the steps that follow fail on it as they
  // always did.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  std::string current = path;
  // The kernel gives up after 40 links; so does this.
  for (int hops = 0; S_ISLNK(st.st_mode); ++hops) {
    const std::string folder = FolderOf(current);
    struct stat dir {};
    if (hops >= 40 || ::stat(folder.c_str(), &dir) != 0) return;
    // The kernel's protected_symlinks: in a folder anyone may write and only owners may delete
    // from, a link is followed only for its owner or when the folder's owner made it.
    const bool shared = (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    if (shared && st.st_uid != ::geteuid() && st.st_uid != dir.st_uid) {
      throw LinkNotFollowedError(current);
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
    if (n < 0) throw ReplacedMeanwhileError();
    target[n] = '\0';
    current = target[0] == '/' ? std::string(target) : folder + "/" + target;
    if (::lstat(current.c_str(), &st) != 0) return;
  }
  identity_ = IdentityOf(st);
  // Opened without following a link, it is the file the walk ended at or the path changed.
  const int fd = ::open(current.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) throw ReplacedMeanwhileError();
  if (fd >= 0) {
    struct stat opened {};
    const bool same = ::fstat(fd, &opened) == 0 && IdentityOf(opened).SameFile(identity_);
    ::close(fd);
    if (!same) throw ReplacedMeanwhileError();
  }
  // A file this caller cannot read is held by what the walk saw; its steps refuse it anyway.
  char resolved[PATH_MAX];
  resolved_ = ::realpath(current.c_str(), resolved) ? std::string(resolved) : current;
  Hold hold{this, {path_, current, resolved_}, identity_, std::nullopt, 0, {}};
  // Opened now, while the file is where the walk found it: what is made beside it later is made
  // in these very folders.
  if (auto folder = OpenFolderOf(resolved_, identity_, false)) {
    hold.folders.emplace_back(FolderOf(resolved_), folder);
  }
  if (FolderOf(path_) != FolderOf(resolved_)) {
    if (auto folder = OpenFolderOf(path_, identity_, true)) {
      hold.folders.emplace_back(FolderOf(path_), folder);
    }
  }
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().push_back(std::move(hold));
}

HeldFile::~HeldFile() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto& holds = Registry();
  for (auto it = holds.begin(); it != holds.end(); ++it) {
    if (it->owner == this) {
      holds.erase(it);
      break;
    }
  }
}

HeldFile::Work::Work(const HeldFile& held) : held_(held) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  for (Hold& hold : Registry()) {
    if (hold.owner == &held_) ++hold.at_work;
  }
}

HeldFile::Work::~Work() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  for (Hold& hold : Registry()) {
    if (hold.owner == &held_) --hold.at_work;
  }
}

std::optional<std::string> HeldResolved(const std::string& name) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Kind kind;
  Hold* hold = Find(name, kind, false);
  if (!hold || kind != Kind::kMain) return std::nullopt;
  return hold->owner->resolved();
}

std::shared_ptr<const Folder> HeldFolder(const std::string& folder) {
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    for (const Hold& hold : Registry()) {
      if (auto opened = FolderIn(hold, folder)) return opened;
    }
  }
  return std::make_shared<const Folder>(folder);
}

Beside FolderBeside(const std::string& path) { return {HeldFolder(FolderOf(path)), NameOf(path)}; }

void AddHeldAlias(const std::string& name, const std::string& alias) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Kind kind;
  Hold* hold = Find(name, kind);
  if (hold && kind == Kind::kMain) hold->names.insert(alias);
}

int OpenChecked(const char* path, int flags, mode_t mode, int (*open_fn)(const char*, int, int),
                std::optional<RuntimeError>* refusal) {
  std::unique_lock<std::mutex> lock(RegistryMutex());
  Kind kind;
  const Hold* hold = Find(path, kind);
  if (!hold) {
    // A held file's folder, which the engine opens to flush its journal's name: the one the hold
    // opened, whatever its path leads to now.
    for (const Hold& h : Registry()) {
      if (h.at_work == 0) continue;
      if (const auto folder = FolderIn(h, path)) {
        lock.unlock();
        return ::openat(folder->fd(), ".", flags, static_cast<int>(mode));
      }
    }
    lock.unlock();
    return open_fn(path, flags, static_cast<int>(mode));
  }
  const HeldFile* const owner = hold->owner;
  const FileIdentity held = hold->identity;
  const std::optional<RuntimeError> broken = hold->broken;
  // A side file is looked at, made and opened in the folder the hold opened.
  const std::shared_ptr<const Folder> folder =
      kind == Kind::kSide ? FolderIn(*hold, FolderOf(path)) : nullptr;
  const std::string name = NameOf(path);
  // Not held across the open, which may wait (a FIFO put at a side file's name, say).
  lock.unlock();
  // Breaks the hold, if it is still in place: every later open of its names is refused too.
  const auto refuse = [&](int fd, const RuntimeError& error) {
    if (fd >= 0) ::close(fd);
    std::lock_guard<std::mutex> again(RegistryMutex());
    std::optional<RuntimeError> kept = error;
    for (Hold& h : Registry()) {
      if (h.owner != owner) continue;
      if (!h.broken) h.broken = error;
      kept = h.broken;
    }
    if (refusal) *refusal = kept;
    errno = EACCES;
    return -1;
  };
  if (broken) return refuse(-1, *broken);
  const auto foreign = [&](uid_t uid) { return uid != ::geteuid() && uid != held.owner; };
  if (kind == Kind::kSide) {
    // Looked at first, so that a link or another user's file is not even opened; the open that
    // follows never follows a link, and what it opens is looked at again.
    struct stat seen {};
    if ((folder ? folder->Lstat(name, &seen) : ::lstat(path, &seen)) == 0) {
      if (S_ISLNK(seen.st_mode)) return refuse(-1, ForeignSideFileError(path, true));
      if (foreign(seen.st_uid)) return refuse(-1, ForeignSideFileError(path, false));
    }
    flags |= O_NOFOLLOW;
  }
  const int fd = folder ? ::openat(folder->fd(), name.c_str(), flags, static_cast<int>(mode))
                        : open_fn(path, flags, static_cast<int>(mode));
  if (fd < 0) {
    // SQLite opens the database without following a link: one there now was swapped in.
    if (errno != ELOOP) return -1;
    if (kind == Kind::kMain) return refuse(-1, ReplacedMeanwhileError());
    return refuse(-1, ForeignSideFileError(path, true));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  if (kind == Kind::kMain && !IdentityOf(st).SameFile(held)) {
    return refuse(fd, ReplacedMeanwhileError());
  }
  if (kind == Kind::kSide && foreign(st.st_uid))
    return refuse(fd, ForeignSideFileError(path, false));
  return fd;
}

int OpenHeld(const std::string& path, int flags, mode_t mode) {
  std::optional<RuntimeError> refusal;
  const int fd = OpenChecked(path.c_str(), flags, mode, OpenFile, &refusal);
  if (refusal) throw *refusal;
  return fd;
}

void CheckStillHeld(const std::string& path) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Kind kind;
  Hold* hold = Find(path, kind);
  if (!hold || kind != Kind::kMain) return;
  if (!hold->broken) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && IdentityOf(st).SameFile(hold->identity)) return;
    hold->broken = ReplacedMeanwhileError();
  }
  throw *hold->broken;
}

int UnlinkChecked(const char* path, int (*unlink_fn)(const char*)) {
  std::unique_lock<std::mutex> lock(RegistryMutex());
  Kind kind;
  const Hold* hold = Find(path, kind);
  const std::shared_ptr<const Folder> folder =
      hold && kind == Kind::kSide ? FolderIn(*hold, FolderOf(path)) : nullptr;
  lock.unlock();
  if (folder) return ::unlinkat(folder->fd(), NameOf(path).c_str(), 0);
  return unlink_fn(path);
}

std::optional<RuntimeError> HeldBreach() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  for (const Hold& hold : Registry()) {
    if (hold.broken && hold.at_work > 0) return hold.broken;
  }
  return std::nullopt;
}

void RaiseIfHeldBroken() {
  if (std::optional<RuntimeError> breach = HeldBreach()) throw *breach;
}

}  // namespace tavrel
