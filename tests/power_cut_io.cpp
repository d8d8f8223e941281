/*
 * Simulates a disk whose unflushed changes can be lost. Open, write, copy, cut, link and unlink
 * calls lock the mutex, work out the watched name and pass Admit; then the base class does the
 * real work and the change is queued in pending_. A sync does no real flush: it moves the matching
 * queued changes into the two durable maps. Restart replays what is left of the queue over copies
 * of those maps and writes the result to disk. Files are followed by device and inode, so content
 * and names can become durable separately.
 */
#include "tests/power_cut_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "platform/unique_fd.h"

namespace tavrel::testing {

// Walks `seen` one run at a time, `end` stopping at the first call of another kind or path.
// Neighbouring calls on unwatched files all carry the path "", so those of one kind form a single
// run.
std::vector<uint64_t> CutPoints(const std::vector<IoOp>& seen, uint64_t first) {
  std::vector<uint64_t> points;
  for (uint64_t start = first, end = first; start < seen.size(); start = end) {
    while (end < seen.size() && seen[end].kind == seen[start].kind &&
           seen[end].path == seen[start].path) {
      ++end;
    }
    // A run of ten from 0 gives 0, 1, 5, 8, 9; a run of three from 4 gives 4, 5, 6. In short runs
    // the candidates overlap or leave the run, and end - 2 may wrap round below zero to a huge
    // value; the test keeps only rising numbers inside the run.
    for (const uint64_t n : {start, start + 1, (start + end) / 2, end - 2, end - 1}) {
      if (n >= start && n < end && (points.empty() || points.back() < n)) points.push_back(n);
    }
  }
  // No call in `seen` has this number, so a cut here lets them all through.
  points.push_back(seen.size());
  return points;
}

namespace {

constexpr off_t kSector = 512;

// Reads with pread because the descriptor may be the caller's own, whose file offset must not
// move. A short read ends the loop; a file of exactly 65536 bytes takes a second read, which
// returns 0.
std::string ReadAll(int fd) {
  std::string bytes;
  char buffer[1 << 16];
  for (off_t at = 0;; at += sizeof buffer) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) throw std::runtime_error("PowerCutIo: cannot read a watched file");
    bytes.append(buffer, static_cast<size_t>(n));
    if (n < static_cast<ssize_t>(sizeof buffer)) return bytes;
  }
}

// A write past the end fills the gap with zeros, as a sparse file reads: two bytes at offset 5 of
// a 3-byte image make it 7 long, with bytes 3 and 4 zero.
void Apply(std::string& image, off_t at, const std::string& bytes) {
  const size_t end = static_cast<size_t>(at) + bytes.size();
  if (image.size() < end) image.resize(end, '\0');
  image.replace(static_cast<size_t>(at), bytes.size(), bytes);
}

std::string Folder(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace

PowerCutIo::PowerCutIo(std::vector<std::string> paths) : paths_(std::move(paths)) {
  for (const std::string& path : paths_) {
    // A path that cannot be opened stays recorded as having no file, so Restart removes it unless
    // a later change to the name is durable or kept.
    durable_names_[path] = std::nullopt;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    const auto key = KeyOf(fd.get());
    durable_names_[path] = key;
    // Two watched paths may be links to one file; its content is read once and shared.
    if (key && !durable_content_.count(*key)) durable_content_[*key] = ReadAll(fd.get());
  }
}

void PowerCutIo::CutBefore(uint64_t number) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Replaces any decision set through Before. Numbers run from the construction of this object,
  // since calls_ is never reset.
  decide_ = [number](const IoOp& op) { return op.number == number ? kPowerCut : 0; };
}

// The caller must hold mutex_. Refused calls are numbered too, so numbering does not depend on the
// verdicts. An errno verdict fails this one call, while a cut is permanent and later calls no
// longer consult decide_.
bool PowerCutIo::Admit(IoOp op) {
  op.number = calls_++;
  if (!cut_ && decide_) {
    // Runs with mutex_ held, so a decision that calls calls(), cut() or Before() on this object
    // would deadlock.
    const int verdict = decide_(op);
    if (verdict == kPowerCut) {
      cut_ = true;
    } else if (verdict != 0) {
      errno = verdict;
      return false;
    }
  }
  if (cut_) {
    errno = EIO;
    return false;
  }
  return true;
}

std::optional<PowerCutIo::Key> PowerCutIo::KeyOf(int fd) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Key{st.st_dev, st.st_ino};
}

std::optional<PowerCutIo::Key> PowerCutIo::KeyOfPath(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Key{st.st_dev, st.st_ino};
}

// Looks at the disk as it is now, so a file that was unlinked or never linked gives "". With
// several watched links to one file, the first in paths_ is returned.
std::string PowerCutIo::NameOf(const Key& key) const {
  for (const std::string& path : paths_) {
    if (KeyOfPath(path) == key) return path;
  }
  return "";
}

bool PowerCutIo::Watched(const std::string& path) const {
  return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
}

std::string PowerCutIo::WatchedAt(int dir, const std::string& name) const {
  if (dir == AT_FDCWD) return Watched(name) ? name : "";
  struct stat folder {};
  if (::fstat(dir, &folder) != 0) return "";
  // Compares folders by device and inode, so a folder opened under another spelling of its path
  // still matches.
  for (const std::string& path : paths_) {
    struct stat st {};
    if (std::filesystem::path(path).filename() == name && ::stat(Folder(path).c_str(), &st) == 0 &&
        st.st_dev == folder.st_dev && st.st_ino == folder.st_ino) {
      return path;
    }
  }
  return "";
}

void PowerCutIo::Track(const Key& key, int fd) {
  // An entry already present must stay: reading the file again would count its unflushed writes as
  // durable.
  if (!durable_content_.count(key)) durable_content_[key] = fd >= 0 ? ReadAll(fd) : "";
}

void PowerCutIo::RecordWrite(int fd, off_t at, const void* data, ssize_t written) {
  const auto key = KeyOf(fd);
  if (written <= 0 || !key || !durable_content_.count(*key)) return;
  // Stores only the bytes that were really written, which after a short write are fewer than were
  // asked for.
  pending_.push_back(
      Change{Change::kWrite, *key, at,
             std::string(static_cast<const char*>(data), static_cast<size_t>(written)), ""});
}

int PowerCutIo::Open(const char* path, int flags, mode_t mode) {
  return OpenAt(AT_FDCWD, path, flags, mode);
}

int PowerCutIo::OpenAt(int dir, const char* path, int flags, mode_t mode) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::string name = WatchedAt(dir, path);
  if (!Admit({IoOp::kOpen, 0, name, 0, 0})) return -1;
  // O_TMPFILE shares bits with O_DIRECTORY, so the whole mask has to match; testing for any common
  // bit would also catch plain folder opens.
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    const int fd = FileIo::OpenAt(dir, path, flags, mode);
    if (fd >= 0) {
      // Tracked from birth, though it has no name yet, so its writes are queued. When it is linked
      // later, Track finds this empty entry and does not take unflushed content as durable.
      if (const auto key = KeyOf(fd)) durable_content_[*key] = "";
    }
    return fd;
  }
  const auto existing = name.empty() ? std::nullopt : KeyOfPath(name);
  // Has to come before the real open, because O_TRUNC would destroy the old content that a power
  // cut may bring back.
  if (existing && !durable_content_.count(*existing)) {
    UniqueFd before(::openat(dir, path, O_RDONLY | O_CLOEXEC));
    if (before) Track(*existing, before.get());
  }
  const int fd = FileIo::OpenAt(dir, path, flags, mode);
  if (fd < 0 || name.empty()) return fd;
  const auto key = KeyOf(fd);
  if (!key) return fd;
  if (!existing) {
    // Assigned rather than added if absent, since a new file may reuse the inode number of a
    // deleted one that is still in the map.
    durable_content_[*key] = "";
    pending_.push_back(Change{Change::kName, *key, 0, "", name});
  } else if (flags & O_TRUNC) {
    pending_.push_back(Change{Change::kTruncate, *key, 0, "", ""});
  }
  return fd;
}

ssize_t PowerCutIo::Pwrite(int fd, const void* data, size_t size, off_t at) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto key = KeyOf(fd);
  if (!Admit({IoOp::kWrite, 0, key ? NameOf(*key) : "", at, size})) return -1;
  const ssize_t n = FileIo::Pwrite(fd, data, size, at);
  RecordWrite(fd, at, data, n);
  return n;
}

ssize_t PowerCutIo::Write(int fd, const void* data, size_t size) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto key = KeyOf(fd);
  // Taken before the write, which moves the offset.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (!Admit({IoOp::kWrite, 0, key ? NameOf(*key) : "", at, size})) return -1;
  const ssize_t n = FileIo::Write(fd, data, size);
  RecordWrite(fd, at, data, n);
  return n;
}

ssize_t PowerCutIo::CopyRange(int from, int to, size_t size) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto key = KeyOf(to);
  const off_t at = ::lseek(to, 0, SEEK_CUR);
  if (!Admit({IoOp::kCopy, 0, key ? NameOf(*key) : "", at, size})) return -1;
  const ssize_t n = FileIo::CopyRange(from, to, size);
  if (n > 0) {
    // The copied bytes never pass through this process, so they are read back from the
    // destination, which must therefore be open for reading too.
    std::string bytes(static_cast<size_t>(n), '\0');
    if (::pread(to, bytes.data(), bytes.size(), at) == n) RecordWrite(to, at, bytes.data(), n);
  }
  return n;
}

int PowerCutIo::Sync(int fd) {
  std::lock_guard<std::mutex> hold(mutex_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  const Key key{st.st_dev, st.st_ino};
  if (!Admit({IoOp::kSync, 0, S_ISDIR(st.st_mode) ? "" : NameOf(key), 0, 0})) return -1;
  // What lasts is this double's to say: the real disk is spared the flush.
  std::vector<Change> still;
  for (Change& c : pending_) {
    const bool name = c.kind == Change::kName || c.kind == Change::kUnname;
    // Syncing a folder settles only names, syncing a file only its content. If a new file is
    // created, written and synced but its folder is not, Restart(kNothing) leaves no file at that
    // path.
    if (S_ISDIR(st.st_mode) && name && KeyOfPath(Folder(c.name)) == key) {
      durable_names_[c.name] = c.kind == Change::kName ? std::optional<Key>(c.file) : std::nullopt;
    } else if (!S_ISDIR(st.st_mode) && !name && c.file == key) {
      std::string& image = durable_content_[key];
      if (c.kind == Change::kWrite) Apply(image, c.at, c.bytes);
      if (c.kind == Change::kTruncate) image.resize(static_cast<size_t>(c.at), '\0');
    } else {
      // Unmatched changes keep their order, which matters because later ones may overlap earlier
      // ones when replayed.
      still.push_back(std::move(c));
    }
  }
  pending_ = std::move(still);
  return 0;
}

int PowerCutIo::Fsync(int fd) { return Sync(fd); }
int PowerCutIo::Fdatasync(int fd) { return Sync(fd); }

int PowerCutIo::Ftruncate(int fd, off_t size) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto key = KeyOf(fd);
  if (!Admit({IoOp::kTruncate, 0, key ? NameOf(*key) : "", size, 0})) return -1;
  const int result = FileIo::Ftruncate(fd, size);
  if (result == 0 && key && durable_content_.count(*key)) {
    pending_.push_back(Change{Change::kTruncate, *key, size, "", ""});
  }
  return result;
}

int PowerCutIo::Link(const char* from, const char* to) {
  return LinkAt(AT_FDCWD, from, AT_FDCWD, to);
}

int PowerCutIo::LinkAt(int from_dir, const char* from, int to_dir, const char* to) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::string name = WatchedAt(to_dir, to);
  if (!Admit({IoOp::kLink, 0, name, 0, 0})) return -1;
  UniqueFd source(::openat(from_dir, from, O_RDONLY | O_CLOEXEC));
  const auto key = source ? KeyOf(source.get()) : std::nullopt;
  // The source may be a file not seen before; what it holds at this moment becomes its durable
  // content.
  if (key && !name.empty()) Track(*key, source.get());
  const int result = FileIo::LinkAt(from_dir, from, to_dir, to);
  if (result == 0 && key && !name.empty()) {
    pending_.push_back(Change{Change::kName, *key, 0, "", name});
  }
  return result;
}

int PowerCutIo::LinkOpenFile(int fd, const char* path) {
  return LinkOpenFileAt(fd, AT_FDCWD, path);
}

int PowerCutIo::LinkOpenFileAt(int fd, int dir, const char* path) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::string name = WatchedAt(dir, path);
  if (!Admit({IoOp::kLink, 0, name, 0, 0})) return -1;
  const auto key = KeyOf(fd);
  if (key && !name.empty()) Track(*key, fd);
  const int result = FileIo::LinkOpenFileAt(fd, dir, path);
  if (result == 0 && key && !name.empty()) {
    pending_.push_back(Change{Change::kName, *key, 0, "", name});
  }
  return result;
}

int PowerCutIo::Unlink(const char* path) { return UnlinkAt(AT_FDCWD, path); }

int PowerCutIo::UnlinkAt(int dir, const char* path) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::string name = WatchedAt(dir, path);
  if (!Admit({IoOp::kUnlink, 0, name, 0, 0})) return -1;
  const int result = FileIo::UnlinkAt(dir, path);
  // Only the name goes. The content stays tracked, so the old file can return if the removal is
  // lost.
  if (result == 0 && !name.empty()) pending_.push_back(Change{Change::kUnname, {}, 0, "", name});
  return result;
}

void PowerCutIo::Restart(Keep keep, uint32_t seed) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::mt19937 random(seed);
  // Draws one bit per change or sector, in queue order, so the same seed and the same queue keep
  // the same subset.
  const auto kept = [&] {
    if (keep == Keep::kSome) return (random() & 1) != 0;
    return keep == Keep::kEverything;
  };
  std::map<std::string, std::optional<Key>> names = durable_names_;
  std::map<Key, std::string> content = durable_content_;
  for (const Change& c : pending_) {
    switch (c.kind) {
      case Change::kName:
        if (kept()) names[c.name] = c.file;
        break;
      case Change::kUnname:
        if (kept()) names[c.name] = std::nullopt;
        break;
      case Change::kTruncate:
        if (kept()) content[c.file].resize(static_cast<size_t>(c.at), '\0');
        break;
      case Change::kWrite:
        if (keep != Keep::kSome) {
          if (kept()) Apply(content[c.file], c.at, c.bytes);
          break;
        }
        // Sector by sector, each on its own: a disk may write any of them and not the others.
        for (off_t from = 0; from < static_cast<off_t>(c.bytes.size());) {
          // Ends the piece at the next sector boundary of the file, not of the write. For 100
          // bytes at offset 1000 the first piece is 0 to 24, up to file offset 1024, and the
          // second is 24 to 100.
          const off_t to = std::min<off_t>(static_cast<off_t>(c.bytes.size()),
                                           ((c.at + from) / kSector + 1) * kSector - c.at);
          if (kept()) {
            Apply(content[c.file], c.at + from,
                  c.bytes.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
          }
          from = to;
        }
        break;
    }
  }
  // Uses system calls directly, so the cut does not block them. Each path gets a fresh file, so
  // names that were links to one file come back as separate copies.
  for (const auto& [path, key] : names) {
    ::unlink(path.c_str());
    if (!key) continue;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    const std::string& bytes = content[*key];
    if (!fd ||
        ::pwrite(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("PowerCutIo: cannot lay down " + path);
    }
  }
  // The tracked state is dropped, but cut_ and calls_ stay: after a cut this object goes on
  // refusing calls even once the files are laid down.
  pending_.clear();
  durable_names_.clear();
  durable_content_.clear();
}

}  // namespace tavrel::testing
