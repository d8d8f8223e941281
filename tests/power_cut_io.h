// A disk that a test can switch off. Safe to call from several threads (the copy back deletes its
// journal on one while it cuts the database on another). It stands in for the system's FileIo and
// keeps, for each watched file, only what the last flush made durable, and for each watched name
// only what the last flush of its folder made durable; at a power cut the rest is lost, kept, or
// kept in part (any subset, in any order, down to single 512-byte sectors), as a real disk may do.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/file_io.h"

namespace tavrel::testing {

// One call through the FileIo, as the double saw it before making it.
struct IoOp {
  enum Kind { kOpen, kWrite, kCopy, kSync, kTruncate, kLink, kUnlink };
  Kind kind;
  uint64_t number;   // counted from 0 over every call
  std::string path;  // the watched name it touches, or "" (another file, an unnamed one)
  off_t at = 0;      // a write's offset, a cut's length
  size_t size = 0;   // a write's length
};

// The calls worth cutting the power before, of those made (`seen`, in order) from `first` on: in a
// run of calls of one kind on one file (the blocks of a copy, the records of a rollback), its
// first two, its middle and its last two; every call elsewhere, and the moment after the last.
std::vector<uint64_t> CutPoints(const std::vector<IoOp>& seen, uint64_t first = 0);

class PowerCutIo : public FileIo {
 public:
  // Returned by a decision: the power fails just before this call.
  static constexpr int kPowerCut = -1;
  // Decides a call before it is made: 0 makes it, an errno value fails it with that error and
  // changes nothing, kPowerCut cuts the power.
  using Decide = std::function<int(const IoOp&)>;

  // Watches the files at `paths` (absolute): their names and content as they are now count as
  // durable. Put it in place with ScopedFileIo.
  explicit PowerCutIo(std::vector<std::string> paths);

  void Before(Decide decide) {
    std::lock_guard<std::mutex> hold(mutex_);
    decide_ = std::move(decide);
  }
  // Cuts the power just before call number `number`.
  void CutBefore(uint64_t number);

  // Calls seen so far, and whether the power is off: every call since failed with EIO.
  uint64_t calls() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  bool cut() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return cut_;
  }

  // What a cut keeps of the changes no flush made durable.
  enum class Keep { kNothing, kEverything, kSome };
  // Lays on disk what a machine restarted now would find: each watched name and the content it
  // names as the flushes made them durable, and of the changes after them those `keep` keeps
  // (kSome: each change, and each 512-byte sector of a write, kept or not as `seed` draws).
  void Restart(Keep keep, uint32_t seed = 0);

  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Pwrite(int fd, const void* data, size_t size, off_t at) override;
  ssize_t Write(int fd, const void* data, size_t size) override;
  ssize_t CopyRange(int from, int to, size_t size) override;
  int Fsync(int fd) override;
  int Fdatasync(int fd) override;
  int Ftruncate(int fd, off_t size) override;
  int Link(const char* from, const char* to) override;
  int Unlink(const char* path) override;
  int LinkOpenFile(int fd, const char* path) override;
  int OpenAt(int dir, const char* name, int flags, mode_t mode) override;
  int UnlinkAt(int dir, const char* name) override;
  int LinkAt(int from_dir, const char* from, int to_dir, const char* to) override;
  int LinkOpenFileAt(int fd, int dir, const char* name) override;

 private:
  using Key = std::pair<dev_t, ino_t>;
  // A change not yet made durable: content (a write or a cut) or a name (given or taken).
  struct Change {
    enum Kind { kWrite, kTruncate, kName, kUnname } kind;
    Key file{};
    off_t at = 0;
    std::string bytes;
    std::string name;
  };

  // Whether to make the call; fails it (returning false with errno set) when not.
  bool Admit(IoOp op);
  std::optional<Key> KeyOf(int fd) const;
  std::optional<Key> KeyOfPath(const std::string& path) const;
  std::string NameOf(const Key& key) const;
  bool Watched(const std::string& path) const;
  // The watched path that `name` in the folder open at `dir` (AT_FDCWD: `name` is a path) names,
  // or "".
  std::string WatchedAt(int dir, const std::string& name) const;
  // Starts tracking the file open at `fd` with what it holds now as its durable content.
  void Track(const Key& key, int fd);
  void RecordWrite(int fd, off_t at, const void* data, ssize_t written);
  int Sync(int fd);

  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::map<std::string, std::optional<Key>> durable_names_;
  std::map<Key, std::string> durable_content_;
  std::vector<Change> pending_;
  Decide decide_;
  uint64_t calls_ = 0;
  bool cut_ = false;
};

}  // namespace tavrel::testing
