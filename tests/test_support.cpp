/*
 * Test support built on real processes, files and system calls: commands run through fork and
 * exec, database bytes are read and damaged at page offsets, and a second user is played by
 * children that drop root. The shell helpers (Dump, SortedDump, TreePages, MakeDatabase) go
 * through Sqlite, which goes through RunProcess; the page helpers end in PatchFile. Objects that
 * own a child keep its pid in pid_ and set it to -1 once the child is reaped, which is how later
 * calls and the destructor know there is nothing left to end. A held shell and a background script
 * are steered by marker files in their own temporary folder. Failures surface as gtest failures
 * where a test can go on, and as exceptions where a fixture cannot be set up.
 */
#include "tests/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "files/file_helpers.h"
#include "report/log.h"

extern char** environ;

namespace tavrel::testing {

ScopedTempDir::ScopedTempDir() : ScopedTempDir(std::filesystem::temp_directory_path().string()) {}

std::string ScopedTempDir::InMemory() {
  return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                         : std::filesystem::temp_directory_path().string();
}

ScopedTempDir::ScopedTempDir(const std::string& base) {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer; afterwards the
  // pattern is the real path.
  std::string pattern = base + "/tavrel-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  // The error_code overloads keep a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  // Tests make folders read-only; give the rights back so that everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The chmod comes before the iterator steps on, because that step opens this folder to go down
    // into it. is_directory follows links, so links are excluded: chmod would otherwise change a
    // folder outside the temporary one.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied because the setenv or unsetenv below can invalidate the pointer from
  // getenv. An optional keeps a variable that was set but empty apart from one that was not set,
  // so the destructor restores either state.
  if (const char* old = getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, with no error; BackgroundScript::Output
// can therefore be called before the script has created its file.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace {

// Reads the big-endian page size at bytes 16 and 17 of the SQLite header: 0x10 0x00 gives 4096.
// 65536 does not fit in two bytes and is stored as 1. The caller must pass at least 18 bytes; both
// callers do so, since leaves are found only in files of 100 bytes or more.
size_t PageSizeOf(const std::string& file) {
  const auto* h = reinterpret_cast<const unsigned char*>(file.data());
  const size_t size = size_t{h[16]} << 8 | h[17];
  return size == 1 ? 65536 : size;
}

}  // namespace

std::vector<uint32_t> FreeListLeafPages(const std::string& file) {
  std::vector<uint32_t> leaves;
  bool past_end = false;
  // Reads a big-endian 32-bit word. A read past the end returns 0 and sets past_end, which stops
  // both loops below, so a damaged list cannot cause a read outside the string.
  const auto word = [&](size_t at) -> uint32_t {
    if (at + 4 > file.size()) {
      past_end = true;
      return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(file.data() + at);
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  };
  if (file.size() < 100) return leaves;
  const size_t page = PageSizeOf(file);
  // The header's count bounds the walk, trunks included.
  uint32_t left = word(36);
  // Page numbers start at 1, so with 4096-byte pages trunk 3 begins at byte 8192: its next trunk
  // is at 8192, its leaf count at 8196 and its first leaf number at 8200. A next trunk of 0 ends
  // the list. A list that loops back on itself still ends, because left falls with every trunk and
  // leaf.
  for (uint32_t trunk = word(32); trunk != 0 && left > 0 && !past_end;
       trunk = word((trunk - 1) * page)) {
    --left;
    const size_t at = (trunk - 1) * page;
    for (uint32_t i = 0, n = word(at + 4); i < n && left > 0 && !past_end; ++i, --left) {
      leaves.push_back(word(at + 8 + 4 * i));
    }
  }
  // Leaf numbers were collected unchecked; here each must name a page lying wholly inside the
  // file. The failure is not fatal and the list is still returned, bad numbers included, so
  // callers must check the range themselves.
  for (const uint32_t leaf : leaves) past_end = past_end || leaf < 1 || leaf * page > file.size();
  if (past_end) ADD_FAILURE() << "a free list past the file's end";
  return leaves;
}

std::string WithoutFreeListLeaves(std::string file) {
  const std::vector<uint32_t> leaves = FreeListLeafPages(file);
  const size_t page = leaves.empty() ? 0 : PageSizeOf(file);
  for (const uint32_t leaf : leaves) {
    // Leaves out of range were reported already and are skipped here, so the fill stays inside the
    // string. Leaf 5 with 4096-byte pages clears bytes 16384 to 20479.
    if (leaf >= 1 && leaf * page <= file.size()) {
      std::fill_n(file.begin() + static_cast<std::ptrdiff_t>((leaf - 1) * page), page, '\0');
    }
  }
  return file;
}

std::string PatternBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // Rounds down to the word's start, then stores that offset low byte first: the word at 0x1234
    // is 34 12 00 00. Offsets are cut to 32 bits, so the pattern repeats after 4 GiB.
    const uint32_t word = static_cast<uint32_t>(i / 4 * 4);
    bytes[i] = static_cast<char>(word >> (8 * (i % 4)));
  }
  return bytes;
}

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         const std::function<bool(int pid)>& watch) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec fails; 127 is the shell's own status for a command that cannot be
    // run. _exit leaves without running the test runner's exit handlers in the child.
    _exit(127);
  }
  // The parent must drop its copies of the write ends, or the reads below would never see end of
  // file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  // Both pipes are drained in one loop, so a child that fills one of them cannot block while the
  // parent waits on the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool watching = static_cast<bool>(watch);
  while (open_count > 0) {
    if (watching && watch(pid)) watching = false;
    // While watch is still wanted, poll returns at once so that watch is called again without
    // delay; afterwards it sleeps until there is output or a hang-up.
    if (poll(fds, 2, watching ? 0 : -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as readable: read then gives what is left, and finally 0, which closes
      // that end. poll ignores the entry once its descriptor is -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9) gives 137, as a shell would report it.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string Sqlcipher4Driver() { return TAVREL_SQLCIPHER4_DRIVER; }

ProcessResult RunSqlcipher4(const std::vector<std::string>& args, const std::string& key) {
  if (Sqlcipher4Driver().empty()) {
    ADD_FAILURE() << "the SQLCipher 4 driver was not built";
    return {};
  }
  std::vector<std::string> argv = {Sqlcipher4Driver()};
  argv.insert(argv.end(), args.begin(), args.end());
  // RunProcess removes variables whose value is empty, so an empty key means the driver runs with
  // SQLCIPHER_KEY unset.
  return RunProcess(argv, {{"SQLCIPHER_KEY", key}});
}

std::string Sqlite(const std::string& db, const std::string& sql) {
  ScopedTempDir dir;
  const std::string script = dir / "script.sql";
  WriteFile(script, sql);
  // The paths go in as $0 and $1 rather than into the command text, so spaces and quotes in them
  // do no harm. With -bail the shell stops at the first SQL error and exits with a nonzero status,
  // which the check below relies on.
  auto r = RunProcess({"sh", "-c", "sqlite3 -bail \"$0\" < \"$1\"", db, script});
  EXPECT_EQ(r.exit_status, 0) << "sqlite3 failed on " << db << ": " << r.err;
  return r.out;
}

std::string Dump(const std::string& db) { return Sqlite(db, ".dump\n"); }

std::string SortedDump(const std::string& db) {
  std::istringstream in(Dump(db));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

std::string IntegrityCheck(const std::string& db) {
  // Damage can make the check itself fail; that is an answer too.
  const auto r = RunProcess({"sqlite3", db, "PRAGMA integrity_check;"});
  return r.out + r.err;
}

// Follows links, and gives -1 when the path cannot be examined, which keeps a missing file apart
// from an empty one.
long long FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Lists one level only, in whatever order the filesystem gives, so sort before comparing. Throws
// when the folder cannot be opened.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().string());
  }
  return names;
}

std::vector<std::string> LogMessages(const std::string& path) {
  const std::string log = ReadFile(path);
  EXPECT_EQ(log.size() % kLogRecordSize, 0u);
  std::vector<std::string> messages;
  for (size_t at = 0; at + kLogRecordSize <= log.size(); at += kLogRecordSize) {
    EXPECT_EQ(log.substr(at + 16, 1), "|");
    EXPECT_EQ(log.substr(at + 77, 2), "\r\n");
    std::string m = log.substr(at + 17, kLogMessageWidth);
    // For a message of nothing but spaces the search gives npos, and npos + 1 wraps to 0, so the
    // whole string is erased.
    m.erase(m.find_last_not_of(' ') + 1);
    messages.push_back(m);
  }
  return messages;
}

ScopedFreeSpace::ScopedFreeSpace(uint64_t bytes) : disk_(bytes), use_(disk_) {}

// Uses lstat, so a link counts as existing even when its target is gone.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tavrel::testing

namespace tavrel::testing {

HeldSqlite::HeldSqlite(const std::string& db, const std::string& sql, const std::string& then) {
  const std::string script = dir_ / "script.sql";
  // The script runs sql, creates "held", then loops in a subshell until "release" exists. sqlite3
  // waits for that .shell command with its connection open, so a transaction left open by sql
  // keeps its locks.
  WriteFile(script, sql + "\n.shell touch '" + (dir_ / "held") + "'\n.shell while [ ! -e '" +
                        (dir_ / "release") + "' ]; do sleep 0.02; done\n" + then + "\n");
  int out_pipe[2];
  if (pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    // Parent and child both set the group, so it exists whichever runs first. Kill signals the
    // whole group because the waiting loop is a separate process that would outlive sqlite3.
    setpgid(0, 0);
    dup2(out_pipe[1], 1);
    dup2(out_pipe[1], 2);
    close(out_pipe[0]);
    // exec makes sqlite3 take over the pid of sh, so the status collected later is that of sqlite3
    // itself.
    execlp("sh", "sh", "-c", "exec sqlite3 \"$0\" < \"$1\"", db.c_str(), script.c_str(), nullptr);
    _exit(127);
  }
  setpgid(pid_, pid_);
  close(out_pipe[1]);
  out_fd_ = out_pipe[0];
  // Polls for up to 3000 × 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && !PathExists(dir_ / "held"); ++i) usleep(10000);
  if (!PathExists(dir_ / "held")) {
    // An exception from a constructor skips the class's own destructor, so the child has to be
    // ended here.
    Kill();
    throw std::runtime_error("sqlite3 did not get to hold " + db);
  }
}

HeldSqlite::~HeldSqlite() { Kill(); }

BackgroundScript::BackgroundScript(const std::string& script) {
  const std::string out = dir_ / "out";
  const std::string stop = dir_ / "stop";
  pid_ = fork();
  if (pid_ == 0) {
    setenv("STOP", stop.c_str(), 1);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    execlp("sh", "sh", "-c", script.c_str(), nullptr);
    _exit(127);
  }
}

BackgroundScript::~BackgroundScript() {
  if (pid_ > 0) Stop();
}

std::string BackgroundScript::Output() const { return ReadFile(dir_ / "out"); }

std::string BackgroundScript::Stop() {
  // The script sees the file at its next check of $STOP; waiting for its end before reading means
  // the output is complete.
  WriteFile(dir_ / "stop", "");
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return ReadFile(dir_ / "out");
}

ProcessResult HeldSqlite::Release() {
  ProcessResult result;
  // After an earlier Release or Kill there is no child, and the default result with status -1
  // comes back.
  if (pid_ < 0) return result;
  WriteFile(dir_ / "release", "");
  char buf[4096];
  ssize_t n;
  while ((n = read(out_fd_, buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  int status = 0;
  waitpid(pid_, &status, 0);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  close(out_fd_);
  return result;
}

void HeldSqlite::Kill() {
  if (pid_ < 0) return;
  // A negative pid signals the process group, which takes the waiting loop down along with
  // sqlite3.
  kill(-pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  close(out_fd_);
}

// The recursive query counts from 1 to 4000. printf pads each number with zeros to 200 digits, so
// the text order in t_v matches the id order.
const char* const kBulkySql =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
    "CREATE INDEX t_v ON t(v);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4000)"
    " INSERT INTO t SELECT i, printf('%0200d', i) FROM n;"
    "DELETE FROM t WHERE id % 2 = 0;";

void MakeDatabase(const std::string& db, const std::string& sql) { Sqlite(db, sql); }

// Only RuntimeError is caught; an exception of another type passes through to the test.
int ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RuntimeError& e) {
    return e.number();
  }
  return 0;
}

std::string ErrorTextOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RuntimeError& e) {
    return std::to_string(e.number()) + " " + e.what();
  }
  return "";
}

RepairReport FakeEngine::RepairDatabase(const std::string& path, const std::string& connect) {
  // Recorded before the error is raised, so failed operations appear in calls too; the other two
  // operations do the same.
  calls.push_back({"repair", path});
  connects.push_back(connect);
  if (repair_error) std::rethrow_exception(repair_error);
  return repair_report;
}

DatabaseCopy FakeEngine::CompactDatabase(const std::string& source, const std::string& destination,
                                         const std::string& connect) {
  calls.push_back({"compact", source, destination});
  connects.push_back(connect);
  if (compact_error) {
    // Leaves the first half of the copy at the destination, so a caller's cleanup after a failed
    // compaction has a real partial file to deal with.
    WriteFile(destination, compacted.substr(0, compacted.size() / 2));
    std::rethrow_exception(compact_error);
  }
  WriteFile(destination, compacted);
  return DatabaseCopy{source, destination, {}};
}

std::optional<CompactionGain> FakeEngine::MeasureGain(const std::string&, const std::string&) {
  // The count goes up even after gains has run out, so measures shows how often the job asked.
  const size_t at = static_cast<size_t>(measures++);
  return at < gains.size() ? gains[at] : std::nullopt;
}

int64_t FakeEngine::ReplaceDatabase(const DatabaseCopy& copy) {
  calls.push_back({"replace", copy.database, copy.path});
  // An error that is set wins over a custom replace.
  if (replace_error) std::rethrow_exception(replace_error);
  if (replace) return replace(copy);
  const std::string bytes = ReadFile(copy.path);
  WriteFile(copy.database, bytes);
  return static_cast<int64_t>(bytes.size());
}

std::vector<int> TreePages(const std::string& db, const std::string& object,
                           const std::string& kind) {
  std::vector<int> pages;
  // dbstat gives one row per page, and ordering by its path column yields b-tree order. Needs a
  // sqlite3 shell built with dbstat.
  std::istringstream in(Sqlite(db, "SELECT pageno FROM dbstat WHERE name = '" + object +
                                       "' AND pagetype = '" + kind + "' ORDER BY path;"));
  for (int p; in >> p;) pages.push_back(p);
  return pages;
}

void ScramblePage(const std::string& db, int page, unsigned seed, int page_size) {
  ASSERT_GE(page, 1);
  std::mt19937 noise(seed);
  std::string bytes(static_cast<size_t>(page_size), '\0');
  for (auto& b : bytes) b = static_cast<char>(noise());
  // Page 1 starts at offset 0, and page 3 with 4096-byte pages at 8192. The generator's sequence
  // is fixed by the C++ standard, so a seed gives the same damage on every machine.
  PatchFile(db, static_cast<long long>(page - 1) * page_size, bytes);
}

void PatchFile(const std::string& path, long long offset, const std::string& bytes) {
  // Opened without O_CREAT or O_TRUNC: a missing file fails the test, and bytes outside the patch
  // stay.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string BigEndian(uint32_t value, int size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  // Fills from the last byte backwards: 0x1234 in 4 bytes is 00 00 12 34. High bytes that do not
  // fit are dropped, so 0x12345 in 2 bytes is 23 45.
  for (int i = size - 1; i >= 0; --i, value >>= 8) bytes[i] = static_cast<char>(value & 0xFF);
  return bytes;
}

void CopyPage(const std::string& db, int from, int to, int page_size) {
  ASSERT_GE(from, 1);
  ASSERT_GE(to, 1);
  const std::string page = ReadFile(db).substr(static_cast<size_t>(from - 1) * page_size,
                                               static_cast<size_t>(page_size));
  // A source page cut short by the file's end fails here, before anything is written.
  ASSERT_EQ(page.size(), static_cast<size_t>(page_size));
  PatchFile(db, static_cast<long long>(to - 1) * page_size, page);
}

SharedFolder::SharedFolder(Sharing sharing) : path_(outer_ / "shared") {
  // mkdtemp makes the outer folder 0700, which would keep the other user from reaching the shared
  // one inside it.
  if (::chmod(outer_.path().c_str(), 0755) != 0) throw std::runtime_error("chmod failed");
  const bool sticky = sharing == Sharing::kStickyWorldWritable;
  // The mode is set by a separate chmod because mkdir's mode is cut by the umask. The sticky
  // folder needs no chown, since its mode already admits everyone.
  if (::mkdir(path_.c_str(), 0700) != 0 || (!sticky && ::chown(path_.c_str(), 0, kOtherGid) != 0) ||
      ::chmod(path_.c_str(), sticky ? 01777 : 0770) != 0) {
    throw std::runtime_error("cannot make the shared folder " + path_);
  }
}

bool AsOtherUser(const std::function<bool()>& f) {
  if (::geteuid() != 0) {
    ADD_FAILURE() << "only root can act as another user";
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: groups and gid go first, because once the uid is no longer root's the
    // process may not change them. Setting the real, effective and saved ids together leaves no
    // way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
        ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      ::_exit(2);
    }
    ::_exit(f() ? 0 : 1);
  }
  // Only the exit status crosses back: gtest failures recorded inside f are lost with the child,
  // so f must report through its return value.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void GiveToOtherUser(const std::string& path) {
  if (::lchown(path.c_str(), kOtherUid, kOtherGid) != 0) {
    ADD_FAILURE() << "cannot give " << path << " to the other user";
  }
}

std::optional<OtherUser> UserWithId(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r returns 0 with a null result when there is no such user, so both are checked. An
  // entry too large for the buffer also gives nullopt.
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return std::nullopt;
  return OtherUser{found->pw_uid, found->pw_gid};
}

namespace {

// In a child: becomes `user` for good; returns false when it cannot.
bool Become(const OtherUser& user) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(user.gid, user.gid, user.gid) == 0 &&
         ::setresuid(user.uid, user.uid, user.uid) == 0;
}

}  // namespace

bool RunAs(const OtherUser& user, const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  // Only system calls in the child: the test runner's other threads are not there.
  if (pid == 0) _exit(Become(user) && work() ? 0 : 1);
  int status = 0;
  // Tries again when a signal interrupts the wait, so the child is not left unreaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ChildAs::ChildAs(const OtherUser& user, const std::function<void()>& work, bool repeat) {
  pid_ = ::fork();
  if (pid_ == 0) {
    if (!Become(user)) _exit(1);
    // With repeat set the loop has no end of its own; the child runs until the destructor kills
    // it, so Wait is meant for the single run.
    do {
      work();
    } while (repeat);
    _exit(0);
  }
}

bool ChildAs::Wait() {
  if (pid_ <= 0) return false;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Clearing the pid keeps the destructor from signalling a number the system may have given to
  // another process.
  pid_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ChildAs::~ChildAs() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Reaps the killed child, so no zombie is left behind.
  Wait();
}
void SwapBeforeFirstName::SwapOnce() {
  if (swapped_) return;
  // Set before the call, so a swap_ that comes back through this same object does not start itself
  // again.
  swapped_ = true;
  swap_();
}

ssize_t SwapBeforeFirstName::Pwrite(int fd, const void* data, size_t size, off_t at) {
  // Writes go through an open descriptor, not a name, so they do not set off the swap.
  if (at_write_) at_write_();
  return FileIo::Pwrite(fd, data, size, at);
}

int SwapBeforeFirstName::Open(const char* path, int flags, mode_t mode) {
  SwapOnce();
  return FileIo::Open(path, flags, mode);
}
int SwapBeforeFirstName::Link(const char* from, const char* to) {
  SwapOnce();
  return FileIo::Link(from, to);
}
int SwapBeforeFirstName::Unlink(const char* path) {
  SwapOnce();
  return FileIo::Unlink(path);
}
int SwapBeforeFirstName::LinkOpenFile(int fd, const char* path) {
  SwapOnce();
  return FileIo::LinkOpenFile(fd, path);
}
int SwapBeforeFirstName::OpenAt(int dir, const char* name, int flags, mode_t mode) {
  SwapOnce();
  return FileIo::OpenAt(dir, name, flags, mode);
}
int SwapBeforeFirstName::UnlinkAt(int dir, const char* name) {
  SwapOnce();
  return FileIo::UnlinkAt(dir, name);
}
int SwapBeforeFirstName::LinkAt(int from_dir, const char* from, int to_dir, const char* to) {
  SwapOnce();
  return FileIo::LinkAt(from_dir, from, to_dir, to);
}
int SwapBeforeFirstName::LinkOpenFileAt(int fd, int dir, const char* name) {
  SwapOnce();
  return FileIo::LinkOpenFileAt(fd, dir, name);
}

void InEachSharedFolder(const std::function<void(const std::string& shared)>& test) {
  if (::geteuid() != 0) {
    SCOPED_TRACE("a folder of the caller's own (not run as root: no second user)");
    ScopedTempDir own;
    test(own.path());
    return;
  }
  // Each kind of sharing gets a fresh folder, so nothing one run leaves behind reaches the next.
  for (const SharingCase& sharing : kSharings) {
    SCOPED_TRACE(sharing.name);
    SharedFolder shared(sharing.sharing);
    test(shared.path());
  }
}

std::string MakeHerFolder(const std::string& shared) {
  const std::string folder = shared + "/hers";
  if (::mkdir(folder.c_str(), 0755) != 0) ADD_FAILURE() << "cannot make " << folder;
  // Owning the folder is what lets her rename it even inside a sticky folder, which
  // SwapFolderForLink depends on.
  if (::geteuid() == 0) GiveToOtherUser(folder);
  return folder;
}

bool SwapFolderForLink(const std::string& folder, const std::string& aside,
                       const std::string& target) {
  const auto swap = [&] {
    // The rename must come first, since symlink fails on a name that is taken. If only the symlink
    // fails, the folder stays at aside and the result is false.
    return ::rename(folder.c_str(), aside.c_str()) == 0 &&
           ::symlink(target.c_str(), folder.c_str()) == 0;
  };
  return ::geteuid() == 0 ? AsOtherUser(swap) : swap();
}

}  // namespace tavrel::testing
