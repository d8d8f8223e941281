#include "files/kept_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "files/file_helpers.h"
#include "files/file_io.h"
#include "files/held_file.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace tavrel {
namespace {

// Names tried before giving up: "-2" up to this.
constexpr int kMaxNames = 1000;

// Bytes a copy of the file will take: a sparse file counts by the blocks it really has.
uint64_t AllocatedBytes(const struct stat& st) {
  return std::min<uint64_t>(static_cast<uint64_t>(st.st_blocks) * 512,
                            static_cast<uint64_t>(st.st_size) + 4096);
}

void SyncFolder(const Folder& folder) {
  if (!folder.Sync()) RaiseFromErrno(folder.path());
}

bool CopyAll(int from, int to) {
  // copy_file_range lets the filesystem share or clone blocks where it can.
  for (;;) {
    const ssize_t n = Io().CopyRange(from, to, 1 << 30);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = Io().Write(to, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
  }
}

// Gives the kept file the database's owner and mode and flushes it. Another owner can only be
// given by root; for anyone else the file stays theirs, which is who ran the job.
void Finish(int fd, const struct stat& database, const std::string& path) {
  if (::fchown(fd, database.st_uid, database.st_gid) != 0 && errno != EPERM) RaiseFromErrno(path);
  if (::fchmod(fd, database.st_mode & 07777) != 0 || Io().Fsync(fd) != 0) RaiseFromErrno(path);
}

// A whole copy of a file, flushed, not yet under the name it is kept as: an unnamed file, or one
// under a temporary name where the filesystem makes no unnamed files.
class Staged {
 public:
  // Copies `source` into a new file in `folder` with the database's owner and mode (`database`),
  // flushed. Raises a RuntimeError when it cannot; nothing is left then.
  Staged(const std::string& source, const Folder& folder, const struct stat& database)
      : folder_(folder) {
    UniqueFd from(OpenHeld(source, O_RDONLY | O_CLOEXEC));
    if (!from) RaiseFromErrno(source);
    fd_ = UniqueFd(folder.OpenUnnamed(O_WRONLY | O_CLOEXEC, 0600));
    if (!fd_) {
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) RaiseFromErrno(folder.path());
      // Never through a link someone put there, and never a name another process uses.
      for (int n = 0; !fd_; ++n) {
        temp_ = ".tavrel-" + std::to_string(::getpid()) + "-" + std::to_string(n);
        fd_ = UniqueFd(
            folder.Open(temp_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd_ && (errno != EEXIST || n == kMaxNames)) {
          temp_.clear();
          RaiseFromErrno(folder.path());
        }
      }
    }
    if (!CopyAll(from.get(), fd_.get())) RaiseFromErrno(source);
    Finish(fd_.get(), database, source);
  }
  ~Staged() {
    if (!temp_.empty()) folder_.Unlink(temp_);
  }
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;

  // Gives the copy the name `path` in its folder, which never replaces a file there nor follows a
  // link; the copy stays unnamed (or under its temporary name) for another try. Returns false when
  // the name is taken; raises a RuntimeError when the name cannot be given.
  bool NameAs(const std::string& path) {
    const std::string name = NameOf(path);
    const int made =
        temp_.empty() ? folder_.LinkOpenFile(fd_.get(), name) : folder_.Link(temp_, name);
    if (made == 0) return true;
    if (errno == EEXIST) return false;
    RaiseFromErrno(path);
  }

 private:
  const Folder& folder_;
  UniqueFd fd_;
  std::string temp_;
};

// Moves `source` to `path` when both are on one filesystem; false when the name is taken, and
// nullopt when a rename cannot be made (another filesystem) so that a copy must do.
std::optional<bool> LinkTo(const std::string& source, const Folder& folder, const std::string& path,
                           const struct stat& database) {
  // Whole already: it gets the database's owner and mode before it takes the name, so that the
  // name never stands for a file someone could still swap.
  {
    UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) RaiseFromErrno(source);
    Finish(fd.get(), database, source);
  }
  // link() rather than rename(): it fails on an existing name instead of replacing it.
  if (folder.LinkFrom(source, NameOf(path)) != 0) {
    if (errno == EEXIST) return false;
    if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == ENOTSUP)
      return std::nullopt;
    RaiseFromErrno(path);
  }
  return true;
}

}  // namespace

std::string KeptFileName(const std::string& database, const std::string& kind,
                         const LocalTime& time) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", time.year, time.month, time.day,
                time.hour, time.minute, time.second);
  return database + "." + kind + "-" + stamp;
}

std::string KeepBeside(const std::string& database, const std::string& source,
                       const std::string& source_wal, const std::string& kind,
                       const LocalTime& time, KeepHow how) {
  // Everything is made in the folder the database's hold opened: a link swapped in for a folder
  // on its path since cannot lead the kept file elsewhere.
  const std::shared_ptr<const Folder> dir = HeldFolder(FolderOf(database));
  const std::string folder = dir->path();
  struct stat db {};
  if (::fstatat(dir->fd(), NameOf(database).c_str(), &db, 0) != 0) RaiseFromErrno(database);
  // A move within one filesystem needs no room; everything else is checked before a byte is
  // written.
  bool may_link = how == KeepHow::kMove && source_wal.empty();
  bool room_checked = false;
  const auto check_room = [&] {
    if (room_checked) return;
    uint64_t needed = 0;
    for (const std::string* file : {&source, &source_wal}) {
      if (file->empty()) continue;
      struct stat st {};
      if (::stat(file->c_str(), &st) != 0) RaiseFromErrno(*file);
      needed += AllocatedBytes(st);
    }
    const uint64_t free = FreeSpaceOf(dir->fd());
    if (free < needed) throw NotEnoughRoomError(folder, needed - free);
    room_checked = true;
  };
  if (!may_link) check_room();

  // The line that names the kept file names it whole, wherever the job was started from.
  std::error_code ec;
  const std::string whole = std::filesystem::absolute(database, ec).string();
  const std::string base = KeptFileName(ec ? database : whole, kind, time);
  // Each copy is made whole and flushed before it takes a name: a kill during a copy leaves no
  // file named like a whole one.
  std::unique_ptr<Staged> staged_wal, staged;
  if (!source_wal.empty()) staged_wal = std::make_unique<Staged>(source_wal, *dir, db);
  if (!may_link) staged = std::make_unique<Staged>(source, *dir, db);
  for (int n = 1; n <= kMaxNames; ++n) {
    const std::string path = n == 1 ? base : base + "-" + std::to_string(n);
    const std::string wal = path + "-wal";
    // The -wal is claimed first: a kept file whose -wal belonged to someone else would read wrong.
    if (staged_wal && !staged_wal->NameAs(wal)) continue;
    bool made = false;
    try {
      std::optional<bool> taken;
      if (may_link) taken = LinkTo(source, *dir, path, db);
      if (!taken) {
        may_link = false;
        check_room();
        if (!staged) staged = std::make_unique<Staged>(source, *dir, db);
        taken = staged->NameAs(path);
      }
      made = *taken;
      if (!made) {
        if (staged_wal) {
          // An unnamed file, once named and unnamed again, takes no other name: made anew.
          dir->Unlink(NameOf(wal));
          staged_wal = std::make_unique<Staged>(source_wal, *dir, db);
        }
        continue;
      }
      SyncFolder(*dir);
    } catch (...) {
      if (made) dir->Unlink(NameOf(path));
      if (!source_wal.empty()) dir->Unlink(NameOf(wal));
      throw;
    }
    if (how == KeepHow::kMove) Io().Unlink(source.c_str());
    return path;
  }
  throw RuntimeError(kErrFileExists);
}

void KeptOriginal::KeepWithPendingWal(const std::string& db_path) {
  if (path_.empty() && HasWalContent(db_path)) {
    path_ = KeepBeside(db_path, db_path, db_path + "-wal", "damaged", SystemLocalTime());
  }
}

void KeptOriginal::Keep(const std::string& db_path) {
  if (path_.empty()) path_ = KeepBeside(db_path, db_path, "", "damaged", SystemLocalTime());
}

void KeptOriginal::Discard() {
  if (path_.empty()) return;
  try {
    const Beside at = FolderBeside(path_);
    at.folder->Unlink(at.name);
    at.folder->Unlink(at.name + "-wal");
  } catch (const RuntimeError&) {
    // The folder cannot be opened: nothing in it can be removed either.
  }
  path_.clear();
}

}  // namespace tavrel
