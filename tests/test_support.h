// Helpers shared by every test: temporary folders, files, child processes and the sqlite3 shell.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/file_io.h"
#include "job/engine.h"
#include "report/message_boxes.h"

namespace tavrel::testing {

// A fresh folder, removed with everything in it when the object goes.
class ScopedTempDir {
 public:
  ScopedTempDir();
  // In `base` instead of the temporary folder.
  explicit ScopedTempDir(const std::string& base);
  // In memory where the machine has a writable /dev/shm, else the temporary folder: for tests whose
  // files are large but sparse, or whose durability a test double decides, and that need no disk.
  static std::string InMemory();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // Returns path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for the object's lifetime (unset when `value` is nullopt).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
// Returns the page numbers that `file`, a database's bytes, names as leaves on its free list:
// the pages whose content a rollback need not bring back. Fails the test when the list runs past
// the file's end.
std::vector<uint32_t> FreeListLeafPages(const std::string& file);
// Returns `file` with those pages zeroed.
std::string WithoutFreeListLeaves(std::string file);
// Returns `size` bytes in which every 4-byte word holds its own offset, so a misplaced block shows.
std::string PatternBytes(size_t size);

struct ProcessResult {
  int exit_status = -1;  // the exit code, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `f`; returns the number of the RuntimeError it raises, or 0 when it raises none.
int ErrorOf(const std::function<void()>& f);
// Runs `f`; returns the number and text of the RuntimeError it raises ("3005 …"), or "" when it
// raises none.
std::string ErrorTextOf(const std::function<void()>& f);

// Runs `argv` to its end; `env` entries are added to (or, with an empty value, removed from) the
// current environment; standard input is /dev/null. `watch`, when given, is called with the
// child's pid over and over, without pause, until it returns true: to act at a chosen moment.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         const std::function<bool(int pid)>& watch = nullptr);

// Returns the path of the tests' SQLCipher 4 driver (tests/sqlcipher4/driver.c), or "" when it was
// not built (its source was not fetched): tests that need it skip then.
std::string Sqlcipher4Driver();
// Runs the SQLCipher 4 driver with `args`, keyed with `key` through its environment (never its
// arguments); returns its exit status and output. Fails the test when the driver was not built.
ProcessResult RunSqlcipher4(const std::vector<std::string>& args, const std::string& key);

// Runs the sqlite3 shell on `db` with `sql` on its standard input; fails the test on an error.
std::string Sqlite(const std::string& db, const std::string& sql);
// Returns the shell's ".dump" of `db`.
std::string Dump(const std::string& db);
// Returns the dump's lines sorted: equal for databases with the same schema and rows in any order.
std::string SortedDump(const std::string& db);
// Returns the result of PRAGMA integrity_check, or the shell's error when the check cannot run.
std::string IntegrityCheck(const std::string& db);
long long FileSize(const std::string& path);
// Returns the paths of the entries of `folder`.
std::vector<std::string> FilesIn(const std::string& folder);
// Returns the messages of the log at `path`, trailing padding removed; fails the test where a
// record is not 79 bytes with its bar and CR LF in place.
std::vector<std::string> LogMessages(const std::string& path);
bool PathExists(const std::string& path);

// Makes every filesystem look as if only `bytes` were free while the object lives.
class ScopedFreeSpace {
 public:
  explicit ScopedFreeSpace(uint64_t bytes);

 private:
  struct Disk : FileIo {
    explicit Disk(uint64_t free) : free(free) {}
    uint64_t FreeSpace(int) override { return free; }
    uint64_t free;
  };
  Disk disk_;
  ScopedFileIo use_;
};

// Stands in for the database engine where the job is tested on its own side of the engine seam: a
// compaction writes `compacted` into its destination (part of it before it raises), a replace
// writes the copy over the database (or does what `replace` says), and each operation raises its
// `..._error` when one is set.
class FakeEngine : public DatabaseEngine {
 public:
  RepairReport RepairDatabase(const std::string& path, const std::string& connect) override;
  DatabaseCopy CompactDatabase(const std::string& source, const std::string& destination,
                               const std::string& connect) override;
  int64_t ReplaceDatabase(const DatabaseCopy& copy) override;
  // Hands out `gains` in turn (nullopt once they are used up), counting the calls in `measures`.
  std::optional<CompactionGain> MeasureGain(const std::string& path,
                                            const std::string& connect) override;

  std::vector<std::optional<CompactionGain>> gains;
  int measures = 0;
  RepairReport repair_report;
  std::string compacted = "the compacted copy";
  std::exception_ptr repair_error, compact_error, replace_error;
  std::function<int64_t(const DatabaseCopy&)> replace;
  // Every call, as its operation ("repair", "compact", "replace") followed by its paths; and the
  // connect strings the repairs and compactions got.
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> connects;
};

// Another user of this machine, for tests run as root of what a second user can do to root's job.
struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
};
// Returns the user with `uid` and its group, or nullopt when the machine has none.
std::optional<OtherUser> UserWithId(uid_t uid);
// Runs `work` in a child process as `user` (group and user, real, effective and saved, and no
// supplementary groups); returns true when the child could become `user` and `work` returned true.
bool RunAs(const OtherUser& user, const std::function<bool()>& work);
// A child process that runs `work` as `user`, once or over and over, until it ends or the object
// goes (SIGKILL).
class ChildAs {
 public:
  ChildAs(const OtherUser& user, const std::function<void()>& work, bool repeat);
  ~ChildAs();
  ChildAs(const ChildAs&) = delete;
  ChildAs& operator=(const ChildAs&) = delete;
  // Waits for a child that runs `work` once; returns true when it became `user` and ran it.
  bool Wait();

 private:
  int pid_ = -1;
};

// Records the boxes instead of showing them.
class RecordingBoxes : public MessageBoxes {
 public:
  void ShowUsageBox(const std::string& text) override { usage.push_back(text); }
  void ShowParseErrorBox(const std::string& text) override { parse_errors.push_back(text); }
  std::vector<std::string> usage;
  std::vector<std::string> parse_errors;
};

}  // namespace tavrel::testing

namespace tavrel::testing {

// A sqlite3 shell in another process that runs `sql` and then holds still (locks and all) until
// released or killed.
class HeldSqlite {
 public:
  // Returns once `sql` has run. `then` runs after Release().
  HeldSqlite(const std::string& db, const std::string& sql, const std::string& then = "");
  ~HeldSqlite();
  // Lets the shell go on with `then` and waits for it; returns its exit status and output.
  ProcessResult Release();
  // Ends the shell at once, as a crash would.
  void Kill();

 private:
  ScopedTempDir dir_;
  int pid_ = -1;
  int out_fd_ = -1;
};

// A shell script running in another process until asked to stop: `script` loops while the file
// named by $STOP does not exist; what it prints is collected.
class BackgroundScript {
 public:
  explicit BackgroundScript(const std::string& script);
  ~BackgroundScript();
  // Returns what the script has printed so far.
  std::string Output() const;
  // Creates $STOP, waits for the script to end and returns what it printed.
  std::string Stop();

 private:
  ScopedTempDir dir_;
  int pid_ = -1;
};

// The pages of b-tree `object` of `kind` ("leaf", "internal", "overflow"), in b-tree order.
std::vector<int> TreePages(const std::string& db, const std::string& object,
                           const std::string& kind);
// Overwrites page `page` (1-based) of `db` with noise from `seed`.
void ScramblePage(const std::string& db, int page, unsigned seed = 1, int page_size = 4096);
// Writes `bytes` into `path` at `offset`, leaving the rest of the file as it is.
void PatchFile(const std::string& path, long long offset, const std::string& bytes);
// Returns `value` as the file formats store it: big-endian, in `size` bytes.
std::string BigEndian(uint32_t value, int size);
// Writes page `from` of `db` over page `to`, as a misdirected write would.
void CopyPage(const std::string& db, int from, int to, int page_size = 4096);

// About 1.6 MB: 4000 rows of 200 bytes with an index, half of them deleted, so plenty of free
// pages; what is left is 2000 rows with odd ids, sum(id) = 4000000.
extern const char* const kBulkySql;

// Creates a database with the sqlite3 shell running `sql`.
void MakeDatabase(const std::string& db, const std::string& sql);

// The second user of the tests where root runs the job in a folder another user can write:
// nobody, whom every Linux system has.
inline constexpr unsigned kOtherUid = 65534;
inline constexpr unsigned kOtherGid = 65534;

// How a folder is shared with the other user: sticky and world-writable (a /tmp), or writable by
// the other user's group, with no sticky bit (a project folder). Both are tried, so that the
// kernel's own link protection, which holds only in the first, cannot make a test pass alone.
enum class Sharing { kStickyWorldWritable, kGroupWritable };
struct SharingCase {
  const char* name;
  Sharing sharing;
};
inline constexpr SharingCase kSharings[] = {
    {"a sticky world-writable folder", Sharing::kStickyWorldWritable},
    {"a group-writable folder", Sharing::kGroupWritable},
};

// A fresh folder shared with the other user as `sharing` says (root's, 01777 or 0770 with the
// other user's group), inside a folder anyone may pass through; removed with all it holds.
class SharedFolder {
 public:
  explicit SharedFolder(Sharing sharing);
  const std::string& path() const { return path_; }
  // Returns path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  ScopedTempDir outer_;
  std::string path_;
};

// Runs `f` in a child process as the other user (its uid and gid, no other groups); returns
// whether it returned true. Only root can: fails the test otherwise.
bool AsOtherUser(const std::function<bool()>& f);

// Gives the file at `path` (a link itself, not what it names) to the other user.
void GiveToOtherUser(const std::string& path);

// The system's disk, but for the first call that opens, names or removes a file by name through
// it: just before that call it runs `swap`, once (a folder on the way to the file swapped for a
// link, say), at a moment when the job has looked at everything it looks at before writing.
// `at_write`, when given, runs before every positioned write: to look at the files mid-job.
class SwapBeforeFirstName : public FileIo {
 public:
  explicit SwapBeforeFirstName(std::function<void()> swap, std::function<void()> at_write = {})
      : swap_(std::move(swap)), at_write_(std::move(at_write)) {}
  bool swapped() const { return swapped_; }

  ssize_t Pwrite(int fd, const void* data, size_t size, off_t at) override;
  int Open(const char* path, int flags, mode_t mode) override;
  int Link(const char* from, const char* to) override;
  int Unlink(const char* path) override;
  int LinkOpenFile(int fd, const char* path) override;
  int OpenAt(int dir, const char* name, int flags, mode_t mode) override;
  int UnlinkAt(int dir, const char* name) override;
  int LinkAt(int from_dir, const char* from, int to_dir, const char* to) override;
  int LinkOpenFileAt(int fd, int dir, const char* name) override;

 private:
  void SwapOnce();
  std::function<void()> swap_;
  std::function<void()> at_write_;
  bool swapped_ = false;
};

// Runs `test` with a folder another user can write, once for each of kSharings when run as root;
// otherwise once, in a plain folder of the caller's (named so in the trace: no second user).
void InEachSharedFolder(const std::function<void(const std::string& shared)>& test);

// A folder on the way to a database in a folder another user can write: `shared` / "hers", hers
// (made by root and given to her, mode 0755) when run as root, the caller's own otherwise.
// Returns its path.
std::string MakeHerFolder(const std::string& shared);
// Moves the folder `folder` to `aside` and puts a link to `target` at its name, as the other user
// when run as root (as she can in a folder she may write, with a folder of hers), as the caller
// otherwise. Returns whether both steps were done.
bool SwapFolderForLink(const std::string& folder, const std::string& aside,
                       const std::string& target);

}  // namespace tavrel::testing
