// End-to-end tests of the tavrel executable, copied into a folder of its own with the build tree's
// mark, so that its log lands there.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <system_error>

#include "job/options.h"
#include "report/log.h"
#include "report/message_boxes.h"
#include "report/messages.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::Dump;
using testing::FileSize;
using testing::HeldSqlite;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProcess;
using testing::ScopedTempDir;

const char* kSample =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
    "CREATE INDEX t_v ON t(v);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4000)"
    " INSERT INTO t SELECT i, randomblob(400) FROM n;"
    "DELETE FROM t WHERE id % 2 = 0;";

// The kept original that the first line of a job's standard error names, or "" when it names none.
std::string KeptOriginalIn(const std::string& err) {
  const std::string prefix = MessageText(130);
  if (err.rfind(prefix, 0) != 0) return "";
  return err.substr(prefix.size(), err.find('\n') - prefix.size());
}

// Root may write anything; the refusals are what an ordinary user meets.
std::vector<std::string> AsOrdinaryUser(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  return argv;
}

// The libraries the 64-bit ELF program at `path` names as needed (DT_NEEDED), in its order; raises
// std::runtime_error when the file is no such program.
std::vector<std::string> NeededLibraries(const std::string& path) {
  const std::string elf = ReadFile(path);
  const auto at = [&](uint64_t offset, uint64_t size) {
    if (offset > elf.size() || size > elf.size() - offset) {
      throw std::runtime_error("not a whole ELF file: " + path);
    }
    return elf.data() + offset;
  };
  Elf64_Ehdr header;
  std::memcpy(&header, at(0, sizeof header), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error("not a 64-bit ELF file: " + path);
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  for (size_t i = 0; i < segments.size(); ++i) {
    std::memcpy(&segments[i], at(header.e_phoff + i * sizeof(Elf64_Phdr), sizeof(Elf64_Phdr)),
                sizeof(Elf64_Phdr));
  }
  // Where an address of the loaded program lies in the file.
  const auto offset_of = [&](uint64_t address) {
    for (const Elf64_Phdr& s : segments) {
      if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_filesz) {
        return address - s.p_vaddr + s.p_offset;
      }
    }
    throw std::runtime_error("an address outside the file: " + path);
  };
  std::vector<Elf64_Dyn> entries;
  for (const Elf64_Phdr& s : segments) {
    if (s.p_type != PT_DYNAMIC) continue;
    for (uint64_t i = 0; i < s.p_filesz / sizeof(Elf64_Dyn); ++i) {
      Elf64_Dyn entry;
      std::memcpy(&entry, at(s.p_offset + i * sizeof entry, sizeof entry), sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      entries.push_back(entry);
    }
  }
  uint64_t strings = 0;
  for (const Elf64_Dyn& e : entries) {
    if (e.d_tag == DT_STRTAB) strings = offset_of(e.d_un.d_ptr);
  }
  if (entries.empty() || strings == 0) throw std::runtime_error("no dynamic section: " + path);
  std::vector<std::string> needed;
  for (const Elf64_Dyn& e : entries) {
    if (e.d_tag != DT_NEEDED) continue;
    const char* name = at(strings + e.d_un.d_val, 1);
    needed.emplace_back(name, strnlen(name, static_cast<size_t>(elf.data() + elf.size() - name)));
  }
  return needed;
}

// Returns whether `done` holds within a minute, asking every few milliseconds.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(5000);
  }
  return true;
}

class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    std::filesystem::copy_file(TAVREL_EXE, exe_);
    std::filesystem::copy_file(std::filesystem::path(TAVREL_EXE).parent_path() / kBuildTreeMarker,
                               marker_);
    // The window module where an installed program finds it, beside the program's folder.
    std::filesystem::create_directories(program_ / "lib/tavrel");
    std::filesystem::create_symlink(TAVREL_WINDOW_MODULE,
                                    program_ / "lib/tavrel/libtavrel_window.so");
    testing::MakeDatabase(db_, kSample);
  }

  ProcessResult Tavrel(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {{"DISPLAY", ""},
                             {"WAYLAND_DISPLAY", ""},
                             {"QT_QPA_PLATFORM", ""},
                             {"TMPDIR", temp_.path()},
                             {"TAVREL_BUSY_TIMEOUT", "0.5"}});
  }

  // Runs `argv`; `into` gets what /proc/<pid>/`what` of the process held once the job had made
  // its temporary file, at work on the copy.
  ProcessResult RunReadingProcAtWork(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env,
                                     const std::string& what, std::string& into) {
    return RunProcess(argv, env, [&](int pid) {
      if (testing::FilesIn(temp_.path()).empty()) return false;
      into = ReadFile("/proc/" + std::to_string(pid) + "/" + what);
      return true;
    });
  }

  ScopedTempDir program_;
  ScopedTempDir temp_;
  const std::string exe_ = program_ / "tavrel";
  const std::string log_ = program_ / "Tavrel.log";
  const std::string marker_ = program_ / kBuildTreeMarker;
  const std::string db_ = program_ / "app.db";
};

TEST_F(CliTest, UnusableCommandLinesPrintTheUsageAndExitWithTwo) {
  const std::string usage = CrToLineEnds(UsageText()) + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no arguments", {}, usage},
      {"compact and repair together, even with /N", {"db.sqlite", "/c", "/R", "/N"}, usage},
      // The old rules take the first dot for the path's: the usage says what was missing.
      {"no dot", {"database"}, usage + "\na path needs a dot (an extension)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Tavrel(c.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, OnQtsOffscreenPlatformNothingWaitsForAButtonNobodyCanPress) {
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), exe_);
    return RunProcess(args, {{"QT_QPA_PLATFORM", "offscreen"}, {"TMPDIR", temp_.path()}});
  };
  const auto usage = run({});
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_NE(usage.err.find(MessageText(120)), std::string::npos);
  const auto failed = run({program_ / "missing.db"});
  EXPECT_EQ(failed.exit_status, 1);
  const auto done = run({db_, "/R"});
  EXPECT_EQ(done.exit_status, 0);
}

TEST_F(CliTest, ADisplayThatCannotBeReachedIsLikeNoDisplay) {
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), exe_);
    return RunProcess(args, {{"DISPLAY", ":9999"},
                             {"WAYLAND_DISPLAY", ""},
                             {"QT_QPA_PLATFORM", ""},
                             {"TMPDIR", temp_.path()}});
  };
  const auto usage = run({});
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_NE(usage.err.find(CrToLineEnds(UsageText())), std::string::npos) << usage.err;
  const auto done = run({db_, "/R"});
  EXPECT_EQ(done.exit_status, 0);
  EXPECT_NE(done.err.find("Repairing Database...\nTavrel finished successfully, exiting ...\n"),
            std::string::npos)
      << done.err;
}

TEST_F(CliTest, AskWhereNoWindowCanAskEndsWithTwoAndTouchesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"no display", {"--ask", db_}, {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}},
      {"after the path, with /L", {db_, "/L", "--ask"}, {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}},
      {"a display that cannot be reached", {"--ask", db_}, {{"DISPLAY", ":9999"}}},
      {"a platform without a screen", {"--ask", db_}, {{"QT_QPA_PLATFORM", "offscreen"}}},
      {"/N", {"--ask", db_, "/N"}, {{"QT_QPA_PLATFORM", "offscreen"}}},
  };
  const std::string before = ReadFile(db_);
  // The window toolkit's own files go there, apart from the job's temporary folder.
  const ScopedTempDir runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {exe_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = {{"DISPLAY", ""},
                                              {"WAYLAND_DISPLAY", ""},
                                              {"TMPDIR", temp_.path()},
                                              {"XDG_RUNTIME_DIR", runtime.path()}};
    for (const auto& [k, v] : c.env) env[k] = v;
    const auto r = RunProcess(argv, env);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err.rfind("tavrel: --ask needs a window", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(db_), before);
    EXPECT_FALSE(testing::PathExists(log_));
    EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
  }
  // Without --ask the same line runs the job.
  EXPECT_EQ(Tavrel({db_, "/L"}).exit_status, 0);
  EXPECT_NE(ReadFile(db_), before);
}

TEST_F(CliTest, DefaultJobLogsFiveRecordsAndShrinksTheDatabase) {
  const std::string dump = Dump(db_);
  const long long size = FileSize(db_);
  const auto r = Tavrel({db_, "/N", "/L"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto messages = testing::LogMessages(log_);
  ASSERT_EQ(messages.size(), 5u);
  const std::string temp_line = "Compacting to: " + temp_.path() + "/wz";
  EXPECT_EQ(messages[0], "Repairing Database...");
  EXPECT_EQ(messages[1].substr(0, temp_line.size()), temp_line.substr(0, 60));
  EXPECT_EQ(messages[2], ("Copying back to: " + db_).substr(0, 60));
  EXPECT_EQ(messages[3].rfind("Deleting File : ", 0), 0u);
  EXPECT_EQ(messages[4], "Tavrel finished successfully, exiting ...");
  EXPECT_LT(FileSize(db_), size * 3 / 4);
  EXPECT_EQ(Dump(db_), dump);
  EXPECT_EQ(testing::IntegrityCheck(db_), "ok\n");
  EXPECT_EQ(testing::FilesIn(temp_.path()).size(), 0u);
}

TEST_F(CliTest, AWalDatabaseIsCompactedAndStaysWal) {
  ::unlink(db_.c_str());
  testing::MakeDatabase(db_, std::string("PRAGMA journal_mode=WAL;") + kSample);
  const std::string dump = Dump(db_);
  const long long size = FileSize(db_);
  const auto r = Tavrel({db_, "/N", "/L"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_LT(FileSize(db_), size * 3 / 4);
  EXPECT_EQ(Dump(db_), dump);
  EXPECT_EQ(testing::Sqlite(db_, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(testing::IntegrityCheck(db_), "ok\n");
}

TEST_F(CliTest, CompactOnlyKeepingTheTemporaryFile) {
  const std::string dump = Dump(db_);
  const auto r = Tavrel({db_, "/C", "/T", "/N", "/L"});
  EXPECT_EQ(r.exit_status, 0);
  const auto messages = testing::LogMessages(log_);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2], "Tavrel finished successfully, exiting ...");
  ASSERT_EQ(testing::FilesIn(temp_.path()).size(), 1u);
  const auto kept = testing::FilesIn(temp_.path())[0];
  EXPECT_EQ(Dump(kept), dump);
}

TEST_F(CliTest, AMissingFile) {
  const std::string missing = program_ / "missing.db";
  // Without a window and a log the failure still reaches someone: one line on standard error.
  const auto silent = Tavrel({missing, "/N"});
  EXPECT_EQ(silent.exit_status, 1);
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, MessageText(107) + " " + missing + "\n");
  EXPECT_FALSE(testing::PathExists(log_));

  const auto logged = Tavrel({missing, "/N", "/L"});
  EXPECT_EQ(logged.exit_status, 1);
  EXPECT_EQ(testing::LogMessages(log_),
            std::vector<std::string>{(MessageText(107) + " " + missing).substr(0, 60)});
}

TEST_F(CliTest, NotADatabaseFailsAndStaysAsItWas) {
  testing::WriteFile(db_, "name,city\nAda,London\n" + std::string(2000, '-'));
  const std::string before = ReadFile(db_);
  const auto r = Tavrel({db_, "/N", "/L"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "ERROR file is not a database\n");
  EXPECT_EQ(testing::LogMessages(log_),
            (std::vector<std::string>{"Repairing Database...", "ERROR file is not a database"}));
  EXPECT_EQ(ReadFile(db_), before);
  EXPECT_EQ(testing::FilesIn(temp_.path()).size(), 0u);
  // tavrel, the build tree's mark, its window module's folder, the log, the file
  EXPECT_EQ(testing::FilesIn(program_.path()).size(), 5u);
}

TEST_F(CliTest, ALossyRepairKeepsTheOriginalBesideTheDatabaseAndNamesItWhole) {
  // A folder name long enough that the kept file's line needs more than one log record.
  const std::string folder = program_ / std::string(60, 'd');
  std::filesystem::create_directory(folder);
  const std::string db = folder + "/app.db";
  std::filesystem::rename(db_, db);
  const auto leaves = testing::TreePages(db, "t", "leaf");
  const int leaf = leaves[leaves.size() / 2];
  // The rows on the leaf: the index still names each of them.
  const std::string rows_there =
      testing::Sqlite(db, "SELECT ncell FROM dbstat WHERE pageno = " + std::to_string(leaf) + ";");
  testing::ScramblePage(db, leaf);
  ::chmod(db.c_str(), 0604);
  const std::string damaged = ReadFile(db);

  const auto r = Tavrel({db, "/N", "/L"});
  EXPECT_EQ(r.exit_status, 0);
  const std::string prefix = MessageText(130) + db + ".damaged-";
  ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  // Nothing else: a successful job without a window says only what it kept and what it lacks.
  const size_t end = r.err.find('\n');
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(r.err.substr(end + 1), "Left behind: " + rows_there.substr(0, rows_there.size() - 1) +
                                       " rows, 0 objects, and what 1 unreadable page held\n");
  const std::string kept = r.err.substr(MessageText(130).size(), end - MessageText(130).size());
  EXPECT_TRUE(ReadFile(kept) == damaged);
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(testing::IntegrityCheck(db), "ok\n");

  const auto log = testing::LogMessages(log_);
  const std::string line = MessageText(130) + kept;
  ASSERT_GT(line.size(), 120u);
  ASSERT_GE(log.size(), 2 + (line.size() + 59) / 60);
  EXPECT_EQ(log[0], MessageText(102));
  std::string joined;
  for (size_t i = 1; i <= (line.size() + 59) / 60; ++i) joined += log[i];
  EXPECT_EQ(joined, line);
  EXPECT_EQ(log.back(), MessageText(105));
}

TEST_F(CliTest, ASchemaThatCannotBeTrustedIsRefusedSayingWhatItIsAndWhatToDo) {
  // Every entry on a page of its own: the first page of the schema leads to them.
  std::string many = "PRAGMA page_size=1024; BEGIN;";
  for (int i = 0; i < 400; ++i) {
    many += "CREATE TABLE t" + std::to_string(i) + "(id INTEGER PRIMARY KEY, label TEXT);";
  }
  many += "COMMIT;";
  const struct Case {
    const char* name;
    std::string sql;
    std::vector<std::string> job;
    long long at;  // where the damage goes
    std::string bytes;
    long long also_at = -1;  // where more of it goes, if anywhere
    std::string also;
  } cases[] = {
      // A UTF-16 file whose header says UTF-8: every name in its schema reads as another.
      {"a one-page UTF-16 schema read as UTF-8, default job",
       std::string("PRAGMA encoding='UTF-16le';") + kSample,
       {"/N"},
       56,
       testing::BigEndian(1, 4),
       -1,
       {}},
      {"a one-page UTF-16 schema read as UTF-8, /R",
       std::string("PRAGMA encoding='UTF-16le';") + kSample,
       {"/R", "/N"},
       56,
       testing::BigEndian(1, 4),
       -1,
       {}},
      // The first page of a schema over many pages forgets all but its last child, and the
      // pointers to the cells that named the others: they are no hole the tree shows, and so
      // not taken for the schema's.
      {"a schema over many pages that forgot most of them, /R",
       many,
       {"/R", "/N"},
       103,
       std::string(2, '\0'),
       112,
       std::string(64, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db_);
    testing::MakeDatabase(db_, c.sql);
    testing::PatchFile(db_, c.at, c.bytes);
    if (c.also_at >= 0) testing::PatchFile(db_, c.also_at, c.also);
    const std::string damaged = ReadFile(db_);
    std::vector<std::string> args = {db_};
    args.insert(args.end(), c.job.begin(), c.job.end());
    const auto r = Tavrel(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err,
              "ERROR database disk image is malformed; its schema cannot be trusted: keep the file "
              "as it is and run /R on a copy of it\n");
    EXPECT_TRUE(ReadFile(db_) == damaged);
    EXPECT_EQ(testing::FilesIn(temp_.path()).size(), 0u);
  }
}

// SQLite's own close deletes a WAL, and one it cannot read with everything it held; the kept
// original must be the file and its WAL as they were, whichever connection closes last.
TEST_F(CliTest, ADamagedWalDatabaseIsKeptWithItsWalAsItWas) {
  struct Case {
    const char* name;
    bool wal_header_damaged;
    bool cut;  // inside a page
  } cases[] = {{"a damaged leaf", false, false},
               {"a damaged leaf, the WAL's header and a file cut short", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    testing::MakeDatabase(
        db_, std::string("PRAGMA journal_mode=WAL;") + kSample + "CREATE TABLE later(x);");
    const auto leaves = testing::TreePages(db_, "t", "leaf");
    {
      // Rows committed to the WAL and never checkpointed, as a crashed application leaves them.
      testing::HeldSqlite app(db_,
                              "PRAGMA wal_autocheckpoint=0; INSERT INTO later VALUES (1), (2);");
      app.Kill();
    }
    ASSERT_GT(testing::FileSize(db_ + "-wal"), 0);
    if (c.wal_header_damaged) testing::PatchFile(db_ + "-wal", 16, "salt");
    testing::ScramblePage(db_, leaves[leaves.size() / 2]);
    if (c.cut) ::truncate(db_.c_str(), testing::FileSize(db_) - 4096 - 1000);
    const std::string damaged = ReadFile(db_);
    const std::string wal = ReadFile(db_ + "-wal");

    const auto r = Tavrel({db_, "/N"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string kept = KeptOriginalIn(r.err);
    ASSERT_FALSE(kept.empty()) << r.err;
    EXPECT_TRUE(ReadFile(kept) == damaged);
    EXPECT_TRUE(ReadFile(kept + "-wal") == wal);
    EXPECT_EQ(testing::IntegrityCheck(db_), "ok\n");
    for (const auto& f : testing::FilesIn(program_.path())) {
      if (f.find(".damaged-") != std::string::npos) ::unlink(f.c_str());
    }
  }
}

// A WAL beside a file whose header says rollback is read by SQLite all the same, and a connection
// that closes normally checkpoints it into the file and deletes it. Damaged, such a database is
// kept as it was, WAL and all: no compaction alongside the check may close its connection on it
// first. (The check stops at the damage long before a copy of a database this size is made.)
TEST_F(CliTest, ADamagedDatabaseWithAStrayWalIsKeptWithItsWalAsItWas) {
  ::unlink(db_.c_str());
  testing::MakeDatabase(db_,
                        "PRAGMA journal_mode=WAL; CREATE TABLE big(b);"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                        "i<60000) INSERT INTO big SELECT randomblob(1000) FROM n;" +
                            std::string(kSample) + "CREATE TABLE later(x);");
  const auto leaves = testing::TreePages(db_, "t", "leaf");
  {
    testing::HeldSqlite app(db_, "PRAGMA wal_autocheckpoint=0; INSERT INTO later VALUES (1), (2);");
    app.Kill();
  }
  ASSERT_GT(testing::FileSize(db_ + "-wal"), 0);
  // The header's read and write versions say rollback journal.
  testing::PatchFile(db_, 18, "\x01\x01");
  testing::ScramblePage(db_, leaves[leaves.size() / 2]);
  const std::string damaged = ReadFile(db_);
  const std::string wal = ReadFile(db_ + "-wal");

  const auto r = Tavrel({db_, "/N"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string kept = KeptOriginalIn(r.err);
  ASSERT_FALSE(kept.empty()) << r.err;
  EXPECT_TRUE(ReadFile(kept) == damaged);
  EXPECT_TRUE(testing::PathExists(kept + "-wal"));
  EXPECT_TRUE(ReadFile(kept + "-wal") == wal);
  EXPECT_EQ(testing::IntegrityCheck(db_), "ok\n");
  EXPECT_EQ(testing::Sqlite(db_, "SELECT count(*) FROM later;"), "2\n");
}

// The file's own first page is garbage, but the WAL beside it holds the page whole: SQLite reads
// a sound database, and the job compacts it as it would any other.
TEST_F(CliTest, AFirstPageThatOnlyTheWalHoldsWholeIsCompacted) {
  ::unlink(db_.c_str());
  testing::MakeDatabase(db_, std::string("PRAGMA journal_mode=WAL;") + kSample);
  {
    // A schema change committed to the WAL and never checkpointed: page 1 is among its frames.
    testing::HeldSqlite app(db_,
                            "PRAGMA wal_autocheckpoint=0; CREATE TABLE later(x);"
                            "INSERT INTO later VALUES (1), (2);");
    app.Kill();
  }
  testing::CopyPage(db_, 2, 1);
  const auto r = Tavrel({db_, "/N"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(testing::IntegrityCheck(db_), "ok\n");
  EXPECT_EQ(testing::Sqlite(db_, "SELECT count(*) FROM t; SELECT count(*) FROM later;"),
            "2000\n2\n");
}

TEST_F(CliTest, WithoutATemporaryFolderTheCompactionSaysWhichFolder) {
  const std::string folder = temp_ / "gone";
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {exe_, db_, "/N"});
    return RunProcess(
        args,
        {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"TMPDIR", folder}});
  };
  const std::string said = MessageText(kMsgError) + MessageText(kMsgNoTempFile) + folder + "\n";
  const std::string before = ReadFile(db_);
  for (const char* mode : {"", "/C"}) {
    SCOPED_TRACE(mode);
    const auto r = run(*mode ? std::vector<std::string>{mode} : std::vector<std::string>{});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, said);
    EXPECT_TRUE(ReadFile(db_) == before);
  }
  // A repair that must rebuild makes its database there too.
  const auto leaves = testing::TreePages(db_, "t", "leaf");
  testing::ScramblePage(db_, leaves[leaves.size() / 2]);
  const std::string damaged = ReadFile(db_);
  const auto r = run({"/R"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, said);
  EXPECT_TRUE(ReadFile(db_) == damaged);
}

TEST_F(CliTest, AHeldLogStopsTheJobAndSaysSoOnStandardError) {
  LogFile held = LogFile::Open(log_);
  const std::string before = ReadFile(db_);
  const auto r = Tavrel({db_, "/N", "/L"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "ERROR Permission denied: " + log_ + "\n");
  EXPECT_TRUE(ReadFile(db_) == before);
  EXPECT_EQ(FileSize(log_), 0);
  EXPECT_EQ(testing::FilesIn(temp_.path()).size(), 0u);
}

TEST_F(CliTest, ADatabaseInAnotherProcesssWriteTransactionLosesNothing) {
  const std::vector<std::vector<std::string>> cases = {{"/N", "/L"}, {"/C", "/N", "/L"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string before = ReadFile(db_);
    HeldSqlite writer(
        db_, "BEGIN IMMEDIATE; INSERT INTO t VALUES(" + std::to_string(900001 + i) + ", 'theirs');",
        "COMMIT; SELECT count(*) FROM t;");
    std::vector<std::string> args = {db_};
    args.insert(args.end(), cases[i].begin(), cases[i].end());
    const auto r = Tavrel(args);
    EXPECT_EQ(r.exit_status, 1);
    const std::string said =
        "ERROR database is locked (compaction), unchanged: held by another program; close it or "
        "set TAVREL_BUSY_TIMEOUT";
    EXPECT_EQ(r.err, said + "\n");
    // The log's record holds what fits in it.
    EXPECT_EQ(testing::LogMessages(log_).back(), said.substr(0, 60));
    EXPECT_TRUE(ReadFile(db_) == before);
    const auto committed = writer.Release();
    EXPECT_EQ(committed.out, std::to_string(2001 + i) + "\n");
    EXPECT_EQ(testing::IntegrityCheck(db_), "ok\n");
    EXPECT_EQ(testing::FilesIn(temp_.path()).size(), 0u);
  }
}

TEST_F(CliTest, WithoutAWindowSystemTheWindowsLinesGoToStandardError) {
  const auto r = Tavrel({db_, "/R"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "Repairing Database...\nTavrel finished successfully, exiting ...\n");
  const auto missing = Tavrel({program_ / "missing.db"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.err, MessageText(107) + " " + program_ / "missing.db" + "\n");
}

TEST_F(CliTest, AQuotedPathWithSpacesIsOnePath) {
  const std::string spaced = program_ / "my data.db";
  std::filesystem::rename(db_, spaced);
  const auto r = Tavrel({spaced, "/N", "/L", "/R"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(testing::LogMessages(log_).back(), "Tavrel finished successfully, exiting ...");
}

// About 30 MB, half of it free: a copy back long enough to be interrupted at a chosen moment.
const char* kLarge =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
    "CREATE INDEX t_v ON t(v);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<30000)"
    " INSERT INTO t SELECT i, randomblob(500) FROM n;"
    "DELETE FROM t WHERE id % 2 = 0;";

// Stops process `pid` and returns once every thread of it has stopped (or it has ended): what it
// left on disk then stays as it is while the test looks at it.
void StopWholly(int pid) {
  ::kill(pid, SIGSTOP);
  for (bool stopped = false; !stopped; usleep(1000)) {
    stopped = true;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      const std::string stat = ReadFile(task.path() / "stat");
      const size_t name_end = stat.rfind(')');
      if (name_end == std::string::npos || name_end + 2 >= stat.size()) continue;  // gone
      stopped = stopped && std::string("tTZX").find(stat[name_end + 2]) != std::string::npos;
    }
  }
}

// Returns the first `size` bytes of the file at `path` (fewer when it is shorter, none when it
// cannot be read), without reading the rest.
std::string ReadHead(const std::string& path, size_t size) {
  std::string head(size, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd < 0 ? 0 : ::pread(fd, head.data(), size, 0);
  if (fd >= 0) ::close(fd);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return head;
}

// Whether the file at `journal` starts as a journal SQLite would roll back.
bool IsHotJournal(const std::string& journal) {
  return ReadHead(journal, 8).compare(0, 8, "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7") == 0;
}

TEST_F(CliTest, ATerminationDuringTheCopyBackFinishesItAndSaysSo) {
  ::unlink(db_.c_str());
  testing::MakeDatabase(db_, kLarge);
  const std::string original = program_ / "original.db";
  std::filesystem::copy_file(db_, original);
  const std::string dump = Dump(db_);
  const long long size = FileSize(db_);
  const std::string journal = db_ + "-journal";
  // The signal goes while the job is stopped with its journal still hot: inside the copy back
  // for sure, however late the test saw the journal. A run whose copy back was over by then (the
  // test saw the journal once it was committed, or not at all) is run again.
  bool signalled = false;
  ProcessResult r;
  for (int run = 0; run < 20 && !signalled; ++run) {
    std::filesystem::copy_file(original, db_, std::filesystem::copy_options::overwrite_existing);
    ::unlink(log_.c_str());
    r = RunProcess({exe_, db_, "/C", "/N", "/L"}, {{"DISPLAY", ""}, {"TMPDIR", temp_.path()}},
                   [&](int pid) {
                     if (!testing::PathExists(journal)) return false;
                     StopWholly(pid);
                     signalled = IsHotJournal(journal) && ::kill(pid, SIGTERM) == 0;
                     ::kill(pid, SIGCONT);
                     return true;
                   });
  }
  ASSERT_TRUE(signalled) << "no copy back was seen with its journal hot";
  EXPECT_EQ(r.exit_status, 128 + SIGTERM);
  EXPECT_EQ(r.err, MessageText(kMsgInterruptedCompacted) + "\n");
  EXPECT_EQ(testing::LogMessages(log_).back(), MessageText(kMsgInterruptedCompacted));
  EXPECT_LT(FileSize(db_), size * 3 / 4);
  EXPECT_EQ(Dump(db_), dump);
  EXPECT_EQ(testing::IntegrityCheck(db_), "ok\n");
  EXPECT_FALSE(testing::PathExists(journal));
  EXPECT_EQ(testing::FilesIn(temp_.path()).size(), 0u);
}

// A few of the kill trials that bench/kill_trials.py runs by the hundred.
TEST_F(CliTest, KilledAtAnyMomentTheDatabaseIsItsOriginalOrItsCompactedSelf) {
  const std::string original = program_ / "original.db";
  testing::MakeDatabase(original, kLarge);
  const std::string dump = testing::SortedDump(original);
  const std::string original_bytes = ReadFile(original);
  // The compacted self, as a run left alone makes it: the compaction of one file is the same
  // bytes every time.
  std::filesystem::copy_file(original, db_, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(Tavrel({db_, "/N"}).exit_status, 0);
  const std::string compacted = ReadFile(db_);
  ASSERT_LT(compacted.size(), original_bytes.size() * 3 / 4);
  // Killed when the journal appears and then after growing pauses: before, during and after the
  // copy back; and as soon as the journal is seen committed, before the file is cut and the
  // journal removed, or while that happens.
  struct Moment {
    const char* name;
    bool after_commit;  // counted from the commit seen, not from the journal seen
    int delay_us;
  } moments[] = {
      {"journal seen", false, 0},     {"200 us on", false, 200},
      {"1 ms on", false, 1000},       {"3 ms on", false, 3000},
      {"10 ms on", false, 10000},     {"30 ms on", false, 30000},
      {"journal committed", true, 0}, {"1 ms after the commit", true, 1000},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    for (const char* suffix : {"", "-journal"}) ::unlink((db_ + suffix).c_str());
    std::filesystem::copy_file(original, db_);
    std::chrono::steady_clock::time_point seen{};
    RunProcess({exe_, db_, "/N"}, {{"DISPLAY", ""}, {"TMPDIR", temp_.path()}}, [&](int pid) {
      const auto now = std::chrono::steady_clock::now();
      if (seen == std::chrono::steady_clock::time_point{}) {
        // Committed: a journal with a header, its first byte zeroed.
        const std::string head = ReadHead(db_ + "-journal", 28);
        const bool due = m.after_commit ? head.size() == 28 && head[0] == '\0'
                                        : testing::PathExists(db_ + "-journal");
        if (!due) return false;
        seen = now;
      }
      if (now - seen < std::chrono::microseconds(m.delay_us)) return false;
      ::kill(pid, SIGKILL);
      return true;
    });
    // The shell is the next program to open the file: it rolls a hot journal back.
    EXPECT_EQ(testing::IntegrityCheck(db_), "ok\n");
    EXPECT_EQ(testing::SortedDump(db_), dump);
    // The original but the free list's leaves, whose content SQLite never reads; or compacted,
    // and maybe not cut yet: the cut comes after the commit, and the original's tail that it cuts
    // off lies past the page count in the header, where SQLite never looks.
    const std::string now = ReadFile(db_);
    const bool rolled_back =
        testing::WithoutFreeListLeaves(now) == testing::WithoutFreeListLeaves(original_bytes);
    const bool cut = now == compacted;
    const bool uncut =
        now.size() == original_bytes.size() && now.compare(0, compacted.size(), compacted) == 0 &&
        now.compare(compacted.size(), std::string::npos, original_bytes, compacted.size()) == 0;
    EXPECT_TRUE(rolled_back || cut || uncut)
        << "neither the original nor compacted: " << now.size() << " bytes";
    // Killed before its header was written, a journal is empty, and the database untouched;
    // killed after the commit, its header is zeroed as SQLite zeroes it, and the database is
    // compacted. Either way SQLite leaves it as no journal; a hot one it has rolled back and
    // deleted.
    const std::string journal =
        testing::PathExists(db_ + "-journal") ? ReadFile(db_ + "-journal") : "";
    EXPECT_TRUE(journal.empty() ||
                (journal.compare(0, 28, std::string(28, '\0')) == 0 && (cut || uncut)))
        << "a journal of " << journal.size() << " bytes is left";
    // And the next run finishes the job.
    const auto again = Tavrel({db_, "/N"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(testing::SortedDump(db_), dump);
    EXPECT_EQ(FileSize(db_), static_cast<long long>(compacted.size()));
    // A committed journal is harmless, but litter: the next run removes it, even when the
    // database needs no more work and nothing else is written.
    EXPECT_FALSE(testing::PathExists(db_ + "-journal")) << "the next run left a journal";
  }
}

// Root's run on another user's database, in a folder she can write, killed during the copy
// back: the hot journal it leaves is hers as the database is, so her own sqlite3 rolls it back.
TEST_F(CliTest, AKilledRootRunLeavesTheOwnerAJournalTheyCanRollBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to work on another user's database";
  const std::string original = program_ / "original.db";
  testing::MakeDatabase(original, kLarge);
  const std::string dump = testing::SortedDump(original);
  for (const auto& sharing : testing::kSharings) {
    SCOPED_TRACE(sharing.name);
    testing::SharedFolder shared(sharing.sharing);
    const std::string db = shared / "hers.db";
    const std::string journal = db + "-journal";
    std::filesystem::copy_file(original, db);
    testing::GiveToOtherUser(db);
    ASSERT_EQ(::chmod(db.c_str(), 0640), 0);
    bool killed = false;
    RunProcess({exe_, db, "/N"}, {{"DISPLAY", ""}, {"TMPDIR", temp_.path()}}, [&](int pid) {
      if (!IsHotJournal(journal)) return false;
      killed = ::kill(pid, SIGKILL) == 0;
      return true;
    });
    ASSERT_TRUE(killed) << "no copy back was seen with its journal hot";
    struct stat db_st {
    }, journal_st{};
    ASSERT_EQ(::stat(db.c_str(), &db_st), 0);
    ASSERT_EQ(::stat(journal.c_str(), &journal_st), 0);
    EXPECT_EQ(journal_st.st_uid, db_st.st_uid);
    EXPECT_EQ(journal_st.st_gid, db_st.st_gid);
    EXPECT_EQ(journal_st.st_mode & 07777, db_st.st_mode & 07777);
    const auto hers = RunProcess(AsOrdinaryUser({"sqlite3", db, "PRAGMA integrity_check;"}));
    EXPECT_EQ(hers.out, "ok\n") << hers.err;
    EXPECT_FALSE(testing::PathExists(journal));
    EXPECT_EQ(testing::SortedDump(db), dump);
  }
}

// Another user, in a folder she can write, makes the journal's name before root's job: a file of
// hers that anyone may write, which she holds open to read what root would put there, or a link.
// A file of hers beside the database is never opened: the job stops, the database and her file as
// they were. A journal of the database's owner that SQLite never plays back goes (and a new file
// takes its name); anything else stops the job with the database and the journal as they were.
TEST_F(CliTest, AJournalAnotherUserMadeIsNeverWrittenInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, against another user's files";
  struct Case {
    const char* name;
    std::string content;
    bool link;   // the name is a link to a file of root's that holds `content`
    bool hers;   // the other user's file, not the database owner's
    bool stale;  // SQLite never plays it back: it goes, and the job goes on
  } cases[] = {
      {"hers, empty", "", false, true, false},
      {"hers, its header zeroed", std::string(512, '\0') + "her bytes", false, true, false},
      {"the owner's, empty", "", false, false, true},
      {"the owner's, its header zeroed", std::string(512, '\0') + "old bytes", false, false, true},
      {"the owner's, zeroed only in its first byte", std::string(1, '\0') + std::string(600, 'x'),
       false, false, false},
      {"a link to root's file", std::string(1, '\0') + "root's own", true, true, false},
  };
  const std::string original = program_ / "original.db";
  testing::MakeDatabase(original, kSample);
  const std::string dump = testing::SortedDump(original);
  const std::string original_bytes = ReadFile(original);
  for (const auto& sharing : testing::kSharings) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(sharing.name) + ", " + c.name);
      testing::SharedFolder shared(sharing.sharing);
      const std::string db = shared / "root.db";
      const std::string journal = db + "-journal";
      std::filesystem::copy_file(original, db);
      ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
      const std::string target = program_ / "root-file";
      ::unlink(target.c_str());
      if (c.link) {
        testing::WriteFile(target, c.content);
        ASSERT_EQ(::symlink(target.c_str(), journal.c_str()), 0);
      } else {
        testing::WriteFile(journal, c.content);
        ASSERT_EQ(::chmod(journal.c_str(), 0666), 0);
      }
      if (c.hers) testing::GiveToOtherUser(journal);
      const int held = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      struct stat before {};
      ASSERT_EQ(::lstat(journal.c_str(), &before), 0);

      const auto r = Tavrel({db, "/N"});
      // What she can read through her descriptor is what she wrote: not one page of root's.
      std::string seen(c.content.size() + 4096, '\0');
      const ssize_t n = ::pread(held, seen.data(), seen.size(), 0);
      ::close(held);
      seen.resize(n > 0 ? static_cast<size_t>(n) : 0);
      EXPECT_EQ(seen, c.content);
      if (c.link) {
        EXPECT_EQ(ReadFile(target), c.content);
      }
      struct stat after {};
      const bool named = ::lstat(journal.c_str(), &after) == 0;
      if (c.stale) {
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_LT(FileSize(db), static_cast<long long>(original_bytes.size()));
        EXPECT_FALSE(named && after.st_ino == before.st_ino) << "her file is still the journal";
        EXPECT_TRUE(testing::SortedDump(db) == dump) << "rows changed";
      } else {
        // SQLite itself may refuse the database first, beside a link at its journal's name.
        EXPECT_NE(r.exit_status, 0);
        if (!c.link) {
          EXPECT_NE(r.err.find(journal), std::string::npos) << r.err;
        }
        EXPECT_TRUE(ReadFile(db) == original_bytes) << "the database was written";
        EXPECT_TRUE(named && after.st_ino == before.st_ino) << "her file was taken away";
      }
    }
  }
}

// A mistake a new user makes gets a line that names what was wrong and, where there is one, what
// to do next: the old message first, as it always read, then the detail.
TEST_F(CliTest, BadInputsAreRefusedNamingTheObjectAndTheNextStep) {
  ScopedTempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(temp_.path().c_str(), 0777);
  // Run as an ordinary user, the program must be reachable for that user too.
  ::chmod(program_.path().c_str(), 0755);
  const std::string missing = dir / "missing.db";
  const std::string folder = dir / "folder.db";
  std::filesystem::create_directory(folder);
  const std::string fifo = dir / "pipe.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Ciphertext from the first byte on, as an encrypted file made by SQLCipher.
  const std::string secret = dir / "secret.db";
  const bool have_driver = !testing::Sqlcipher4Driver().empty();
  if (have_driver) {
    ASSERT_EQ(testing::RunSqlcipher4({"create", secret, "50"}, "s3cret").exit_status, 0);
  }
  // Files an ordinary user may not write, and folders it may not write into.
  ScopedTempDir locked_in;
  const std::string read_only = locked_in / "read-only.db";
  const std::string in_read_only_folder = locked_in / "sealed/app.db";
  const std::string sealed = locked_in / "sealed";
  std::filesystem::create_directory(sealed);
  std::filesystem::copy_file(db_, read_only);
  std::filesystem::copy_file(db_, in_read_only_folder);
  const std::string ordinary = locked_in / "ordinary.db";
  std::filesystem::copy_file(db_, ordinary);
  const std::string sealed_temp = locked_in / "sealed-temp";
  std::filesystem::create_directory(sealed_temp);
  for (const auto& f : {read_only, in_read_only_folder, ordinary}) ::chmod(f.c_str(), 0666);
  ::chmod(read_only.c_str(), 0444);
  ::chmod(sealed.c_str(), 0555);
  ::chmod(sealed_temp.c_str(), 0555);
  ::chmod(locked_in.path().c_str(), 0777);
  const std::string plain = dir / "plain.db";
  std::filesystem::copy_file(db_, plain);
  const std::string empty = dir / "empty.db";
  testing::WriteFile(empty, "");
  // A file cut to nothing whose content only its WAL still holds: a real one, taken while the
  // connection that wrote it is still open.
  const std::string cut = dir / "cut.db";
  testing::WriteFile(cut, "");
  {
    const std::string wal_db = dir / "wal-source.db";
    HeldSqlite writer(wal_db,
                      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                      "CREATE TABLE t(a); INSERT INTO t VALUES(1);");
    std::filesystem::copy_file(wal_db + "-wal", cut + "-wal");
  }
  const std::string cut_wal = ReadFile(cut + "-wal");
  ASSERT_GT(cut_wal.size(), 0u);

  const std::string error = MessageText(kMsgError);
  const std::string not_there = MessageText(kMsgFileMissing) + " ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool ordinary_user;
    int exit_status;
    std::string err;
    bool unchanged = true;  // the file's bytes after the job
  } cases[] = {
      {"missing path", {missing, "/N"}, {}, false, 1, not_there + missing + "\n"},
      {"a folder", {folder, "/N"}, {}, false, 1, not_there + folder + " is a folder\n"},
      {"a FIFO", {fifo, "/N"}, {}, false, 1, not_there + fifo + " is a FIFO (a named pipe)\n"},
      {"no dot",
       {"database", "/N"},
       {},
       false,
       2,
       CrToLineEnds(UsageText()) + "\n\na path needs a dot (an extension)\n"},
      {"encrypted, without a password",
       {secret, "/N"},
       {},
       false,
       1,
       error + "file is not a database: encrypted? give the password with /P or TAVREL_PASSWORD\n"},
      {"a read-only file",
       {read_only, "/N"},
       {},
       true,
       1,
       error + "Permission denied: the database " + read_only + " is not writable\n"},
      {"a read-only folder",
       {in_read_only_folder, "/N"},
       {},
       true,
       1,
       error + "Permission denied: its folder " + sealed +
           " is not writable (the journal of the copy back goes there)\n"},
      {"a read-only temporary folder",
       {ordinary, "/N"},
       {{"TMPDIR", sealed_temp}},
       true,
       1,
       error + "Permission denied: the temporary folder " + sealed_temp + " is not writable\n"},
      // An empty TMPDIR= unsets it, as a shell does for one command: the default folder serves.
      {"an empty TMPDIR", {plain, "/N"}, {{"TMPDIR", ""}}, false, 0, "", false},
      {"an empty file",
       {empty, "/N"},
       {},
       false,
       0,
       "Nothing to do, the file is empty: " + empty + "\n"},
      {"an empty file beside a WAL with content",
       {cut, "/N"},
       {},
       false,
       1,
       error + "database disk image is malformed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.args[0] == secret && !have_driver) {
      ADD_FAILURE() << "the SQLCipher 4 driver was not built";
      continue;
    }
    // A FIFO's reader would wait for a writer: only regular files are compared.
    const bool regular = std::filesystem::is_regular_file(c.args[0]);
    const std::string before = regular ? ReadFile(c.args[0]) : "";
    std::vector<std::string> argv = {exe_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = {{"DISPLAY", ""},
                                              {"WAYLAND_DISPLAY", ""},
                                              {"QT_QPA_PLATFORM", ""},
                                              {"TMPDIR", temp_.path()}};
    for (const auto& [name, value] : c.env) env[name] = value;
    const auto r = RunProcess(c.ordinary_user ? AsOrdinaryUser(argv) : argv, env);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    if (regular && c.unchanged) {
      EXPECT_TRUE(ReadFile(c.args[0]) == before);
    }
  }
  EXPECT_TRUE(ReadFile(cut + "-wal") == cut_wal);
  EXPECT_EQ(testing::FilesIn(temp_.path()).size(), 0u);
  ::chmod(sealed.c_str(), 0700);
  ::chmod(sealed_temp.c_str(), 0700);
}

// Another program's write transaction holds the database for longer than the job may wait: the
// job says who holds it and what to do, and waits the timeout once, not once per step.
TEST_F(CliTest, ADatabaseHeldByAnotherProgramIsWaitedForAtMostTheTimeoutInAll) {
  HeldSqlite writer(db_, "BEGIN EXCLUSIVE; INSERT INTO t VALUES(900001, 'theirs');",
                    "COMMIT; SELECT count(*) FROM t;");
  const std::string before = ReadFile(db_);
  struct Case {
    const char* name;
    std::vector<std::string> switches;
    const char* step;
  } cases[] = {
      {"repair and compaction", {"/N"}, "repair"},
      {"compaction only", {"/C", "/N"}, "compaction"},
      {"repair only", {"/R", "/N"}, "repair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {exe_, db_};
    argv.insert(argv.end(), c.switches.begin(), c.switches.end());
    const auto start = std::chrono::steady_clock::now();
    const auto r = RunProcess(argv, {{"DISPLAY", ""},
                                     {"WAYLAND_DISPLAY", ""},
                                     {"QT_QPA_PLATFORM", ""},
                                     {"TMPDIR", temp_.path()},
                                     {"TAVREL_BUSY_TIMEOUT", "1"}});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, std::string("ERROR database is locked (") + c.step +
                         "), unchanged: held by another program; close it or set "
                         "TAVREL_BUSY_TIMEOUT\n");
    // Loosely: the timeout once and a start-up, never twice the timeout.
    EXPECT_GE(took.count(), 0.9);
    EXPECT_LT(took.count(), 2.0);
    EXPECT_TRUE(ReadFile(db_) == before);
  }
  EXPECT_EQ(writer.Release().out, "2001\n");
  EXPECT_EQ(testing::FilesIn(temp_.path()).size(), 0u);
}

TEST_F(CliTest, ADatabaseThatCannotBeWrittenIsRefusedBeforeTheCompaction) {
  struct Case {
    const char* name;
    unsigned file_mode;
    unsigned folder_mode;
  } cases[] = {
      {"read-only file", 0444, 0777},
      {"read-only folder, no room for a journal", 0666, 0555},
  };
  ::chmod(temp_.path().c_str(), 0777);
  // Run as an ordinary user, the program must be reachable for that user too: otherwise setpriv's
  // own "Permission denied" would pass for the job's.
  ::chmod(program_.path().c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string db = dir / "app.db";
    std::filesystem::copy_file(db_, db);
    const std::string before = ReadFile(db);
    ::chmod(db.c_str(), c.file_mode);
    ::chmod(dir.path().c_str(), c.folder_mode);
    for (const std::vector<std::string>& switches :
         std::vector<std::vector<std::string>>{{"/C", "/N"}, {"/N"}}) {
      SCOPED_TRACE(switches[0]);
      std::vector<std::string> argv = {exe_, db};
      argv.insert(argv.end(), switches.begin(), switches.end());
      const auto r = RunProcess(AsOrdinaryUser(argv), {{"DISPLAY", ""}, {"TMPDIR", temp_.path()}});
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
      EXPECT_TRUE(ReadFile(db) == before);
      EXPECT_EQ(testing::FilesIn(dir.path()).size(), 1u);
      EXPECT_EQ(testing::FilesIn(temp_.path()).size(), 0u);
    }
    ::chmod(dir.path().c_str(), 0700);
  }
}

// Under a limit on threads (a container's, a service's TasksMax) every thread beside the job's own
// is a help it may go without: the job is done whole on the threads it gets, never aborted.
TEST_F(CliTest, AJobUnderALimitOnThreadsIsDoneOnTheThreadsItGets) {
  // The limit counts the processes of the user it runs as: one that nothing else runs as.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  constexpr uid_t kUser = 64998;
  // Big enough for every helper: three tables alike for a check split on several connections, a
  // dropped one whose free pages make the journal begin beside the copy, a copy of many steps.
  const char* sql =
      "CREATE TABLE a(id INTEGER PRIMARY KEY, v BLOB);"
      "CREATE TABLE b(id INTEGER PRIMARY KEY, v BLOB);"
      "CREATE TABLE c(id INTEGER PRIMARY KEY, v BLOB);"
      "CREATE TABLE gone(id INTEGER PRIMARY KEY, v BLOB);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<16000)"
      " INSERT INTO a SELECT i, randomblob(1000) FROM n;"
      "INSERT INTO b SELECT * FROM a; INSERT INTO c SELECT * FROM a; INSERT INTO gone SELECT * "
      "FROM a;"
      "DELETE FROM a WHERE id % 2 = 0; DELETE FROM b WHERE id % 2 = 1; DELETE FROM c WHERE id % 3 "
      "= 0;"
      "DROP TABLE gone;";
  const std::string original = program_ / "original.db";
  testing::MakeDatabase(original, sql);
  const std::string rows =
      "SELECT t, count(*), total(id), group_concat(hex(substr(v, 500, 4)), '') FROM ("
      " SELECT 'a' AS t, * FROM a UNION ALL SELECT 'b', * FROM b UNION ALL SELECT 'c', * FROM c)"
      " GROUP BY t;";
  const std::string content = testing::Sqlite(original, rows);
  const long long size = FileSize(original);
  ::chmod(temp_.path().c_str(), 0777);
  ::chmod(program_.path().c_str(), 0755);
  // The window toolkit's own folder, the user's alone as it requires.
  ScopedTempDir runtime;
  ASSERT_EQ(::chown(runtime.path().c_str(), kUser, kUser), 0);
  ::chmod(runtime.path().c_str(), 0700);
  struct Case {
    const char* name;
    int threads;  // the user's processes and threads in all, this one counted
    std::vector<std::string> switches;
    const char* platform;  // for a window: Qt's offscreen platform
  };
  const Case cases[] = {
      {"repair and compact, no thread beside", 1, {"/N"}, ""},
      {"repair and compact, a few threads", 4, {"/N"}, ""},
      {"compact only, no thread beside", 1, {"/N", "/C"}, ""},
      {"compact only, a few threads", 4, {"/N", "/C"}, ""},
      {"with a window, no thread beside", 1, {}, "offscreen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string db = dir / "app.db";
    std::filesystem::copy_file(original, db);
    ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown(db.c_str(), kUser, kUser), 0);
    std::vector<std::string> argv = {"prlimit",
                                     "--nproc=" + std::to_string(c.threads),
                                     "setpriv",
                                     "--reuid=" + std::to_string(kUser),
                                     "--regid=" + std::to_string(kUser),
                                     "--clear-groups",
                                     "--",
                                     exe_,
                                     db};
    argv.insert(argv.end(), c.switches.begin(), c.switches.end());
    const auto r = RunProcess(argv, {{"DISPLAY", ""},
                                     {"QT_QPA_PLATFORM", c.platform},
                                     {"XDG_RUNTIME_DIR", runtime.path()},
                                     {"TMPDIR", temp_.path()}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    if (c.switches.empty()) {
      EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_LT(FileSize(db), size * 3 / 4);
    EXPECT_EQ(testing::IntegrityCheck(db), "ok\n");
    EXPECT_EQ(testing::Sqlite(db, rows), content);
    EXPECT_EQ(testing::FilesIn(dir.path()).size(), 1u);
    EXPECT_EQ(testing::FilesIn(temp_.path()).size(), 0u);
  }
}

TEST_F(CliTest, AWriterThatCommitsAllTheTimeLosesNoCommit) {
  for (const std::string mode : {"DELETE", "WAL"}) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(mode + " run " + std::to_string(run));
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((db_ + suffix).c_str());
      testing::MakeDatabase(db_, "PRAGMA journal_mode=" + mode + ";" + kSample +
                                     "CREATE TABLE w(id INTEGER PRIMARY KEY);");
      // An application that commits a row every few tens of milliseconds, waiting for locks as
      // SQLite applications do; it prints each id once its commit returned.
      testing::BackgroundScript writer(
          "i=0; while [ ! -e \"$STOP\" ]; do i=$((i+1));"
          " sqlite3 -cmd '.timeout 20000' '" +
          db_ +
          "' \"INSERT INTO w VALUES($i);\" >/dev/null"
          " && echo $i; sleep 0.03; done");
      // The writer is at work before the job starts and still after it ends, however slowly a
      // busy machine runs it.
      const auto commits = [&] {
        const std::string out = writer.Output();
        return std::count(out.begin(), out.end(), '\n');
      };
      ASSERT_TRUE(WaitFor([&] { return commits() > 0; })) << "the writer committed nothing";
      const auto r = Tavrel({db_, "/N"});
      const auto commits_by_then = commits();
      ASSERT_TRUE(WaitFor([&] { return commits() > commits_by_then; }))
          << "the writer committed nothing after the job";
      const std::string committed = writer.Stop();
      EXPECT_TRUE(r.exit_status == 0 || r.err.find(", unchanged") != std::string::npos) << r.err;
      ASSERT_FALSE(committed.empty());
      // Every id the writer saw committed is there, and nothing else changed.
      std::string ids;
      for (size_t at = 0, end; (end = committed.find('\n', at)) != std::string::npos;
           at = end + 1) {
        ids += (ids.empty() ? "" : ",") + committed.substr(at, end - at);
      }
      EXPECT_EQ(testing::Sqlite(db_, "SELECT count(*) FROM w WHERE id IN (" + ids + ");"),
                std::to_string(std::count(committed.begin(), committed.end(), '\n')) + "\n");
      EXPECT_EQ(testing::Sqlite(db_, "SELECT count(*) FROM t;"), "2000\n");
      EXPECT_EQ(testing::IntegrityCheck(db_), "ok\n");
    }
  }
}

TEST_F(CliTest, HelpAndVersionGoToStandardOutputWhateverTheDisplay) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"--help", {"--help"}, GnuHelpText()},
      {"-h", {"-h"}, GnuHelpText()},
      {"--version", {"--version"}, "tavrel 0.3.0.2\nSQLite "},
      {"-V", {"-V"}, "tavrel 0.3.0.2\nSQLite "},
      {"--help after the path and switches", {"me.db", "/N", "--help"}, GnuHelpText()},
      {"--help before the path", {"--help", "me.db", "/N"}, GnuHelpText()},
      {"-h beside an unknown switch", {"-x", "me.db", "-h"}, GnuHelpText()},
      {"--help beside -c -r", {"me.db", "-c", "-r", "--help"}, GnuHelpText()},
      {"-V after the path", {"me.db", "-V"}, "tavrel 0.3.0.2\nSQLite "},
  };
  for (const char* platform : {"", "offscreen"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on '" + platform + "'");
      std::vector<std::string> argv = {exe_};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const auto r = RunProcess(argv, {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", platform}});
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
      EXPECT_EQ(r.err, "");
    }
  }
  // After "--" it is a word of a job's command line, parsed as ever.
  const auto job = Tavrel({"me.db", "/N", "--", "--help"});
  EXPECT_EQ(job.exit_status, 1);
  EXPECT_EQ(job.err, MessageText(107) + " me.db\n");
}

TEST_F(CliTest, AnUnknownSwitchEndsTheJobBeforeAnyWork) {
  const std::string before = ReadFile(db_);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"-x after the path", {db_, "-x"}, "unknown switch: -x"},
      {"-x before the path, with /N", {"-x", db_, "/N"}, "unknown switch: -x"},
      {"--frobnicate", {db_, "--frobnicate", "-n"}, "unknown switch: --frobnicate"},
      {"a lone -", {db_, "-"}, "unknown switch: -"},
      {"letters run together", {db_, "-nl"}, "unknown switch: -nl"},
      {"-p without its password", {db_, "-n", "-p"}, "missing password after -p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Tavrel(c.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "tavrel: " + c.error + "\nTry 'tavrel --help' for more information.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(ReadFile(db_) == before) << "the database was touched";
    EXPECT_EQ(testing::FilesIn(temp_.path()), std::vector<std::string>{});
    EXPECT_FALSE(testing::PathExists(log_));
  }
}

TEST_F(CliTest, GnuFormsChooseTheStepsAsTheOldSwitchesDo) {
  const std::string repaired = MessageText(kMsgRepairing) + "\n" + MessageText(kMsgFinished) + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool compacted;
    std::string err;                  // the lines on standard error, "*" for any
    std::vector<std::string> logged;  // the log's messages, or none without -l
  } cases[] = {
      {"-r after the path", {db_, "-r"}, false, repaired, {}},
      {"--repair before the path, logged",
       {"--repair", "-l", db_},
       false,
       repaired,
       {MessageText(kMsgRepairing), MessageText(kMsgFinished)}},
      {"-R with the old /N", {db_, "/N", "-R"}, false, "", {}},
      {"-c and -n", {db_, "-c", "-n"}, true, "", {}},
      {"-c alone", {db_, "-c"}, true, "*", {}},
      {"--compact before the path", {"--no-window", "--compact", db_}, true, "", {}},
      {"the old /C", {db_, "/C", "/N"}, true, "", {}},
      {"a path after --", {"-r", "-n", "--", db_}, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    testing::MakeDatabase(db_, kSample);
    ::unlink(log_.c_str());
    const long long size = FileSize(db_);
    const std::string dump = Dump(db_);
    const auto r = Tavrel(c.args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.err != "*") {
      EXPECT_EQ(r.err, c.err);
    }
    // A compaction that ran without a repair says so in its first line.
    if (c.compacted && c.err == "*") {
      EXPECT_EQ(r.err.rfind(MessageText(kMsgCompactingTo), 0), 0u) << r.err;
    }
    if (c.compacted) {
      EXPECT_LT(FileSize(db_), size * 3 / 4);
    } else {
      EXPECT_EQ(FileSize(db_), size);
    }
    EXPECT_TRUE(Dump(db_) == dump) << "the rows changed";
    if (c.logged.empty()) {
      EXPECT_FALSE(testing::PathExists(log_));
    } else {
      EXPECT_EQ(testing::LogMessages(log_), c.logged);
    }
  }
}

TEST_F(CliTest, CompactAndRepairTogetherAreRefusedInEitherForm) {
  const std::string before = ReadFile(db_);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"-c -r", {db_, "-c", "-r"}},
      {"--compact with /R", {"--compact", db_, "/R"}},
      {"/C with -r, and -n", {db_, "/C", "-r", "-n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Tavrel(c.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, CrToLineEnds(UsageText()) + "\n");
    EXPECT_TRUE(ReadFile(db_) == before);
  }
}

TEST_F(CliTest, TheLogGoesBesideABuildAndOtherwiseIntoTheUsersStateFolder) {
  ScopedTempDir home;
  ::chmod(home.path().c_str(), 0777);
  ::chmod(program_.path().c_str(), 0755);
  ::chmod(db_.c_str(), 0666);
  ::chmod(temp_.path().c_str(), 0777);
  const std::string state = home / "state";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool as_user;     // run as an ordinary user, for whom the program's folder is not writable
    bool installed;   // a copy without the build tree's mark beside it, as an install makes
    std::string log;  // where the records land; "" when the job is refused
  } cases[] = {
      {"beside the program in its build tree", {}, false, false, log_},
      {"an explicit TAVREL_LOG",
       {{"TAVREL_LOG", home / "chosen.log"}},
       false,
       false,
       home / "chosen.log"},
      {"a build this user cannot write: the user's state folder",
       {{"XDG_STATE_HOME", state}},
       true,
       false,
       state + "/tavrel/Tavrel.log"},
      {"under HOME without XDG_STATE_HOME",
       {{"XDG_STATE_HOME", ""}},
       true,
       false,
       home / ".local/state/tavrel/Tavrel.log"},
      {"an installed program, its folder writable: the state folder all the same",
       {{"XDG_STATE_HOME", state}},
       false,
       true,
       state + "/tavrel/Tavrel.log"},
      {"an installed program without XDG_STATE_HOME: its user's HOME",
       {{"XDG_STATE_HOME", ""}},
       false,
       true,
       home / ".local/state/tavrel/Tavrel.log"},
      {"an installed program with TAVREL_LOG",
       {{"TAVREL_LOG", home / "chosen.log"}},
       false,
       true,
       home / "chosen.log"},
      {"a TAVREL_LOG that cannot be written",
       {{"TAVREL_LOG", home / "missing/x.log"}},
       false,
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(log_.c_str());
    std::filesystem::remove_all(state);
    std::filesystem::remove_all(home / ".local");
    if (c.installed) {
      ::unlink(marker_.c_str());
    } else if (!testing::PathExists(marker_)) {
      testing::WriteFile(marker_, "");
    }
    // Not writable for an ordinary user (root, who ignores modes, runs the program as nobody).
    ::chmod(program_.path().c_str(), c.as_user ? 0555 : 0755);
    std::map<std::string, std::string> env = {
        {"DISPLAY", ""}, {"HOME", home.path()}, {"TMPDIR", temp_.path()}};
    env.insert(c.env.begin(), c.env.end());
    std::vector<std::string> argv = {exe_, db_, "/R", "/N", "/L"};
    const auto r = RunProcess(c.as_user ? AsOrdinaryUser(argv) : argv, env);
    if (c.log.empty()) {
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_NE(r.err.find(": " + c.env.at("TAVREL_LOG")), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(testing::LogMessages(c.log).back(), MessageText(105));
    if (c.log != log_) {
      EXPECT_FALSE(testing::PathExists(log_));
    }
    if (c.log.rfind(home.path(), 0) == 0 && c.log != home / "chosen.log") {
      struct stat st {};
      ASSERT_EQ(::stat(std::filesystem::path(c.log).parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
  ::chmod(program_.path().c_str(), 0755);
}

// The state folder is made where it is missing, but a link at its own name (in a state home that
// others can write) is never followed: the log would land wherever the link points.
TEST_F(CliTest, AnInstalledProgramsLogFolderIsMadePrivateAndNeverALink) {
  ::unlink(marker_.c_str());
  ScopedTempDir state;
  ScopedTempDir elsewhere;
  const std::map<std::string, std::string> env = {
      {"DISPLAY", ""}, {"XDG_STATE_HOME", state / "deep/er"}, {"TMPDIR", temp_.path()}};
  const auto made = RunProcess({exe_, db_, "/R", "/N", "/L"}, env);
  EXPECT_EQ(made.exit_status, 0) << made.err;
  for (const std::string& folder : {state / "deep", state / "deep/er", state / "deep/er/tavrel"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  EXPECT_EQ(testing::LogMessages(state / "deep/er/tavrel/Tavrel.log").back(), MessageText(105));

  std::filesystem::remove_all(state / "deep");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (state / "tavrel").c_str()), 0);
  const auto linked =
      RunProcess({exe_, db_, "/R", "/N", "/L"},
                 {{"DISPLAY", ""}, {"XDG_STATE_HOME", state.path()}, {"TMPDIR", temp_.path()}});
  EXPECT_EQ(linked.exit_status, 1);
  EXPECT_NE(linked.err.find(": " + state / "tavrel/Tavrel.log"), std::string::npos) << linked.err;
  EXPECT_TRUE(testing::FilesIn(elsewhere.path()).empty());
  EXPECT_FALSE(testing::PathExists(log_));
}

// The names made in a folder (created or moved in) from the object's making on, as inotify says.
class NamesMadeIn {
 public:
  explicit NamesMadeIn(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  }
  ~NamesMadeIn() { ::close(fd_); }
  NamesMadeIn(const NamesMadeIn&) = delete;
  NamesMadeIn& operator=(const NamesMadeIn&) = delete;

  // Returns the names made since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        EXPECT_FALSE(event->mask & IN_Q_OVERFLOW) << "events were lost";
        if (event->len > 0) names.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

// The temporary copy needs no durability: nothing but the copy itself is ever made in the
// temporary folder, no journal of SQLite's beside it, in each kind of job. (A rebuild's index
// sorts use SQLite's own scratch files, "etilqs_" and 16 hex digits, which it makes exclusively
// and removes at once.)
TEST_F(CliTest, NothingButTheCopyIsEverMadeInTheTemporaryFolder) {
  const bool sqlcipher = RunProcess({"sqlcipher", "-version"}).exit_status == 0;
  struct Case {
    const char* name;
    std::string sql;  // "" for an encrypted database
    std::vector<std::string> args;
    bool damaged = false;  // a leaf scrambled: the repair rebuilds it in a copy there
  } cases[] = {
      {"a rollback-mode database, repaired and compacted", kLarge, {}},
      {"a damaged database, rebuilt", kLarge, {"/R"}, true},
      {"a rollback-mode database, compacted", kLarge, {"/C"}},
      {"a WAL database, compacted", std::string("PRAGMA journal_mode=WAL;") + kLarge, {"/C"}},
      {"an encrypted database, compacted", "", {"/C", "/P", "s3cret"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = program_ / "watched.db";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((db + suffix).c_str());
    if (c.sql.empty()) {
      // The last row: the others have run.
      if (!sqlcipher) GTEST_SKIP() << "no sqlcipher: the encrypted database skipped";
      ASSERT_EQ(RunProcess({"sqlcipher", db,
                            "PRAGMA key='s3cret'; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                            "i<3000) INSERT INTO t SELECT i, randomblob(300) FROM n;"
                            "DELETE FROM t WHERE id % 2 = 0;"})
                    .exit_status,
                0);
    } else {
      testing::MakeDatabase(db, c.sql);
    }
    if (c.damaged) testing::ScramblePage(db, testing::TreePages(db, "t", "leaf").at(2));
    const long long size = FileSize(db);
    NamesMadeIn made(temp_.path());
    std::vector<std::string> args = {db, "/N"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = Tavrel(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    if (!c.damaged) {
      EXPECT_LT(FileSize(db), size) << "not compacted";
    }
    const std::vector<std::string> names = made.Take();
    EXPECT_FALSE(names.empty()) << "no copy was made there";
    for (const std::string& name : names) {
      EXPECT_TRUE(std::regex_match(name, std::regex("wz[A-Za-z0-9]{6}\\.tmp")) ||
                  (c.damaged && std::regex_match(name, std::regex("etilqs_[0-9a-f]{1,16}"))))
          << name;
    }
    EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
    for (const std::string& kept : testing::FilesIn(program_.path())) {
      if (kept.find(".damaged-") != std::string::npos) ::unlink(kept.c_str());
    }
  }
}

TEST_F(CliTest, AnEncryptedDatabaseThatNoPartOfTavrelWroteStaysReadableByItsOwnTool) {
  if (RunProcess({"sqlcipher", "-version"}).exit_status != 0) GTEST_SKIP() << "no sqlcipher";
  const std::string db = program_ / "secret.db";
  const auto cipher = [&](const std::string& sql) {
    return RunProcess({"sqlcipher", db, "PRAGMA key='s3cret';" + sql});
  };
  ASSERT_EQ(cipher("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
                   " INSERT INTO t SELECT i, randomblob(300) FROM n;"
                   "DELETE FROM t WHERE id % 2 = 0;")
                .exit_status,
            0);
  const long long size = FileSize(db);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"with /P", {"/N", "/L", "/P", "s3cret"}, {}},
      {"from TAVREL_PASSWORD", {"/N", "/L"}, {{"TAVREL_PASSWORD", "s3cret"}}},
      {"with -p", {"-n", "-l", "-p", "s3cret"}, {}},
      {"with --password=", {"--password=s3cret", "-n", "-l"}, {}},
      {"with --password and a word", {"-n", "--password", "s3cret", "-l"}, {}},
      {"from TAVREL_PASSWORD with GNU forms only", {"-n", "-l"}, {{"TAVREL_PASSWORD", "s3cret"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {exe_, db};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = {{"DISPLAY", ""}, {"TMPDIR", temp_.path()}};
    env.insert(c.env.begin(), c.env.end());
    // What `ps` shows while the job runs.
    std::string cmdline;
    const auto r = RunReadingProcAtWork(argv, env, "cmdline", cmdline);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(cmdline, "");
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << cmdline;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(ReadFile(log_).find("s3cret"), std::string::npos);
    EXPECT_EQ(cipher("SELECT count(*) FROM t; PRAGMA integrity_check;").out, "1500\nok\n");
    EXPECT_NE(ReadFile(db).substr(0, 15), "SQLite format 3");
  }
  EXPECT_LT(FileSize(db), size * 3 / 4);
  // No file that Tavrel left anywhere holds the password.
  for (const auto& folder : {program_.path(), temp_.path()}) {
    for (const auto& file : testing::FilesIn(folder)) {
      EXPECT_EQ(ReadFile(file).find("s3cret"), std::string::npos) << file;
    }
  }
  const auto wrong = Tavrel({db, "/N", "/P", "wrong"});
  EXPECT_EQ(wrong.exit_status, 1);
  EXPECT_EQ(wrong.err, "ERROR Not a valid password. (Or the file's first page is damaged.)\n");
}

// A process that holds a password leaves no core dump, and nobody but root may look into it
// (the kernel gives the files of its /proc folder to root then); without one it is as any other.
TEST_F(CliTest, WithAPasswordTheProcessIsKeptOutOfCoreDumps) {
  if (RunProcess({"sqlcipher", "-version"}).exit_status != 0) GTEST_SKIP() << "no sqlcipher";
  // Root's processes' /proc folders are root's either way: root runs the job as another user.
  const bool root = ::geteuid() == 0;
  const unsigned runner = root ? testing::kOtherUid : ::geteuid();
  testing::SharedFolder shared(testing::Sharing::kStickyWorldWritable);
  ASSERT_EQ(::chmod(program_.path().c_str(), 0755), 0);
  const std::string secret = shared / "secret.db";
  ASSERT_EQ(RunProcess({"sqlcipher", secret,
                        "PRAGMA key='s3cret'; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                        "i<6000) INSERT INTO t SELECT i, randomblob(300) FROM n;"
                        "DELETE FROM t WHERE id % 2 = 0;"})
                .exit_status,
            0);
  const std::string plain = shared / "plain.db";
  testing::MakeDatabase(plain, kLarge);
  const std::string temp = shared / "temp";
  ASSERT_EQ(::mkdir(temp.c_str(), 0777), 0);
  for (const std::string& file : {secret, plain, temp}) {
    if (root) testing::GiveToOtherUser(file);
  }
  struct Case {
    const char* name;
    std::string db;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool dumpable;
  } cases[] = {
      {"with /P", secret, {"/N", "/P", "s3cret"}, {}, false},
      {"with /P in one argument", secret, {"/N", "/P:s3cret"}, {}, false},
      {"with -p", secret, {"-n", "-p", "s3cret"}, {}, false},
      {"with --password=", secret, {"--password=s3cret", "-n"}, {}, false},
      {"from TAVREL_PASSWORD", secret, {"/N"}, {{"TAVREL_PASSWORD", "s3cret"}}, false},
      {"no password", plain, {"/N"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {exe_, c.db};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = {{"DISPLAY", ""}, {"TMPDIR", temp}};
    env.insert(c.env.begin(), c.env.end());
    std::optional<unsigned> owner;
    const auto r = RunProcess(AsOrdinaryUser(argv), env, [&](int pid) {
      if (testing::FilesIn(temp).empty()) return false;
      struct stat st {};
      if (::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st) == 0) {
        owner = st.st_uid;
      }
      return true;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ASSERT_TRUE(owner) << "the job was not seen at work";
    EXPECT_EQ(*owner, c.dumpable ? runner : 0u);
  }
}

// A SQLCipher file that its own tool made, a leaf of its table damaged beyond what REINDEX mends:
// the job rebuilds it from the pages it can decrypt, ends well, and names the original it kept,
// still encrypted; the tool reads the result with its password.
TEST_F(CliTest, ADamagedEncryptedDatabaseIsRepairedWithTheOriginalKeptEncrypted) {
  if (RunProcess({"sqlcipher", "-version"}).exit_status != 0) GTEST_SKIP() << "no sqlcipher";
  const std::string db = program_ / "secret.db";
  const auto cipher = [&](const std::string& sql) {
    return RunProcess({"sqlcipher", db, "PRAGMA key='s3cret';" + sql});
  };
  // One table only, filled in rowid order: the file's last page is its last leaf.
  ASSERT_EQ(cipher("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)"
                   " INSERT INTO t SELECT i, printf('%0100d', i) FROM n;")
                .exit_status,
            0);
  // Inside the last of its 1024-byte pages.
  testing::PatchFile(db, FileSize(db) - 512, std::string(48, 'Z'));
  const std::string damaged = ReadFile(db);

  const auto r = Tavrel({db, "/N", "/L", "/P", "s3cret"});

  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string kept = KeptOriginalIn(r.err);
  ASSERT_EQ(kept.rfind(db + ".damaged-", 0), 0u) << r.err;
  EXPECT_TRUE(ReadFile(kept) == damaged);
  EXPECT_NE(ReadFile(kept).substr(0, 15), "SQLite format 3");
  EXPECT_NE(ReadFile(db).substr(0, 15), "SQLite format 3");
  EXPECT_EQ(r.err.substr(r.err.find('\n') + 1).rfind("Left behind: ", 0), 0u) << r.err;
  const auto after = cipher(
      "PRAGMA integrity_check; SELECT count(*) BETWEEN 1950 AND 1999, max(id) < 2000 FROM t;");
  EXPECT_EQ(after.out, "ok\n1|1\n") << after.err;
}

TEST_F(CliTest, AnEncryptedDatabaseKilledDuringTheCopyBackIsRolledBackByTheNextRun) {
  if (RunProcess({"sqlcipher", "-version"}).exit_status != 0) GTEST_SKIP() << "no sqlcipher";
  const std::string original = program_ / "original.db";
  const auto cipher = [](const std::string& db, const std::string& sql) {
    return RunProcess({"sqlcipher", db, "PRAGMA key='pw';" + sql});
  };
  ASSERT_EQ(cipher(original,
                   "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB); CREATE INDEX tv ON t(v);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<8000)"
                   " INSERT INTO t SELECT i, randomblob(900) FROM n;"
                   "DELETE FROM t WHERE id % 2 = 0;")
                .exit_status,
            0);
  for (const int delay_ms : {0, 20, 60, 120}) {
    SCOPED_TRACE(delay_ms);
    for (const char* suffix : {"", "-journal"}) ::unlink((db_ + suffix).c_str());
    std::filesystem::copy_file(original, db_);
    ::unlink(log_.c_str());
    std::chrono::steady_clock::time_point seen{};
    RunProcess({exe_, db_, "/C", "/N", "/L", "/P", "pw"},
               {{"DISPLAY", ""}, {"TMPDIR", temp_.path()}}, [&](int pid) {
                 const auto now = std::chrono::steady_clock::now();
                 if (seen == std::chrono::steady_clock::time_point{}) {
                   if (ReadFile(log_).find("Copying back") != std::string::npos) seen = now;
                   return false;
                 }
                 if (now - seen < std::chrono::milliseconds(delay_ms)) return false;
                 ::kill(pid, SIGKILL);
                 return true;
               });
    // The next run opens it with the right key first, and so rolls a hot journal back whole.
    const auto again = Tavrel({db_, "/R", "/N", "/P", "pw"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(cipher(db_, "SELECT count(*) FROM t; PRAGMA integrity_check;").out, "4000\nok\n");
    // A journal left behind is no hot one: empty, or with the header SQLite zeroes as it commits.
    const std::string journal =
        testing::PathExists(db_ + "-journal") ? ReadFile(db_ + "-journal") : "";
    EXPECT_TRUE(journal.size() < 8 || journal.compare(0, 8, std::string(8, '\0')) == 0);
  }
}

TEST_F(CliTest, TheProgramItselfNeedsOnlyTheCAndCppRuntime) {
  // The window toolkit and the display's libraries come with the window module alone: a job
  // without a window maps none of them, and a machine without them still runs it. A sanitized
  // build adds its sanitizers' runtimes.
  const std::vector<std::string> needed = NeededLibraries(exe_);
  ASSERT_FALSE(needed.empty());
  const std::regex runtime(
      R"((libc|libm|libstdc\+\+|libgcc_s|libdl|libpthread|ld-linux[-.a-z0-9_]*|lib[alt]san|libubsan)\.so.*)");
  for (const std::string& library : needed) {
    SCOPED_TRACE(library);
    EXPECT_TRUE(std::regex_match(library, runtime));
  }
  // The module, by contrast, does need the toolkit: the reader does see what a program needs.
  const std::vector<std::string> module =
      NeededLibraries(program_ / "lib/tavrel/libtavrel_window.so");
  EXPECT_TRUE(std::any_of(module.begin(), module.end(),
                          [](const std::string& l) { return l.rfind("libQt6Widgets", 0) == 0; }));
}

TEST_F(CliTest, TheWindowToolkitIsLoadedOnlyForAWindow) {
  ::unlink(db_.c_str());
  testing::MakeDatabase(db_, kLarge);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool window;
  } cases[] = {
      {"/N with a display", {"/N", "/C"}, {{"QT_QPA_PLATFORM", "offscreen"}}, false},
      {"no display", {"/C"}, {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}, false},
      {"a window", {"/C"}, {{"QT_QPA_PLATFORM", "offscreen"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {exe_, db_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = {{"DISPLAY", ""}, {"TMPDIR", temp_.path()}};
    for (const auto& [k, v] : c.env) env[k] = v;
    // What the process has mapped.
    std::string maps;
    const auto r = RunReadingProcAtWork(argv, env, "maps", maps);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ASSERT_NE(maps, "");
    EXPECT_EQ(maps.find("libQt6") != std::string::npos, c.window);
    EXPECT_EQ(maps.find("libtavrel_window.so") != std::string::npos, c.window);
  }
  // Without its module the program says so once and goes on without a window.
  std::filesystem::remove(program_ / "lib/tavrel/libtavrel_window.so");
  const auto r = RunProcess({exe_, db_, "/R"}, {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", "offscreen"}});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err.rfind("tavrel: no window (", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\nRepairing Database...\nTavrel finished successfully"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// Rows of varied size under two indexes, vacuumed: a file a compaction would give nothing back
// of, as a weekly run finds it after the run before.
const char* kCompacted =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, v BLOB);"
    "CREATE INDEX t_k ON t(k);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<6000)"
    " INSERT INTO t SELECT i, hex(randomblob(10)), randomblob(50 + i * 7919 % 400) FROM n;"
    "VACUUM;";

// The percentage a skipped compaction's line says it would have gained, or -1 for none.
double SkippedGain(const std::vector<std::string>& messages) {
  std::string whole;
  for (const auto& m : messages) whole += m;
  const std::string prefix = MessageText(kMsgCompactionSkipped);
  const size_t at = whole.find(prefix);
  return at == std::string::npos ? -1 : std::stod(whole.substr(at + prefix.size()));
}

// The log's messages joined, as the records that a line logged whole takes.
std::string Joined(const std::vector<std::string>& messages) {
  std::string whole;
  for (const auto& m : messages) whole += m + "\n";
  return whole;
}

class ScheduledRunTest : public CliTest {
 protected:
  ProcessResult TavrelWith(const std::vector<std::string>& args,
                           std::optional<std::string> min_gain) {
    std::vector<std::string> argv = {exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    ::unlink(log_.c_str());
    return RunProcess(argv, {{"DISPLAY", ""},
                             {"WAYLAND_DISPLAY", ""},
                             {"QT_QPA_PLATFORM", ""},
                             {"TMPDIR", temp_.path()},
                             {"TAVREL_BUSY_TIMEOUT", "0.5"},
                             {"TAVREL_MIN_GAIN", min_gain.value_or("")}});
  }
};

TEST_F(ScheduledRunTest, ADatabaseThatGainsNothingIsCheckedAndLeftByteForByte) {
  struct Case {
    const char* name;
    std::string sql;
    std::optional<std::string> min_gain;
    std::vector<std::string> switches;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"freshly compacted", kCompacted, std::nullopt, {}, true},
      {"1 % deleted",
       std::string(kCompacted) + "DELETE FROM t WHERE id % 100 = 7;",
       std::nullopt,
       {},
       true},
      {"1 % deleted, TAVREL_MIN_GAIN=0",
       std::string(kCompacted) + "DELETE FROM t WHERE id % 100 = 7;",
       "0",
       {},
       false},
      {"half deleted",
       std::string(kCompacted) + "DELETE FROM t WHERE id % 2 = 0;",
       std::nullopt,
       {},
       false},
      {"freshly compacted, compact only", kCompacted, "50", {"/C"}, false},
      {"a WAL database, freshly compacted",
       std::string("PRAGMA journal_mode=WAL;") + kCompacted,
       std::nullopt,
       {},
       true},
      {"a WAL database, half deleted",
       std::string("PRAGMA journal_mode=WAL;") + kCompacted + "DELETE FROM t WHERE id % 2 = 0;",
       std::nullopt,
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((db_ + suffix).c_str());
    testing::MakeDatabase(db_, c.sql);
    const std::string before = ReadFile(db_);
    const std::string dump = Dump(db_);
    std::vector<std::string> args = {db_, "/N", "/L"};
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    const auto r = TavrelWith(args, c.min_gain);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto messages = testing::LogMessages(log_);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), MessageText(kMsgFinished));
    EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
    EXPECT_EQ(Dump(db_), dump);
    const std::string whole = Joined(messages);
    if (c.skipped) {
      EXPECT_TRUE(ReadFile(db_) == before) << "a skipped compaction wrote to the database";
      EXPECT_EQ(messages[0], MessageText(kMsgRepairing));
      const double gain = SkippedGain(messages);
      EXPECT_GE(gain, 0) << Joined(messages);
      EXPECT_LT(gain, 2);
      EXPECT_EQ(whole.find(MessageText(kMsgCompactingTo)), std::string::npos) << whole;
    } else {
      EXPECT_NE(whole.find(MessageText(kMsgCompactingTo)), std::string::npos) << whole;
      EXPECT_EQ(SkippedGain(messages), -1) << whole;
      if (c.sql.find("DELETE") != std::string::npos) {
        EXPECT_LT(FileSize(db_), static_cast<long long>(before.size())) << whole;
      }
    }
    if (c.sql.find("WAL") != std::string::npos) {
      EXPECT_EQ(testing::Sqlite(db_, "PRAGMA journal_mode;"), "wal\n");
    }
  }
}

// The line says the gain to a hundredth of a percent: a threshold a hundredth above it skips, one
// a hundredth below compacts.
TEST_F(ScheduledRunTest, TheThresholdDecidesAtTheMeasuredGain) {
  ::unlink(db_.c_str());
  testing::MakeDatabase(db_, std::string(kCompacted) + "DELETE FROM t WHERE id % 20 = 7;");
  const std::string before = ReadFile(db_);
  ASSERT_EQ(TavrelWith({db_, "/N", "/L"}, "100").exit_status, 0);
  const double gain = SkippedGain(testing::LogMessages(log_));
  ASSERT_GT(gain, 0.5) << Joined(testing::LogMessages(log_));
  char above[32], below[32];
  std::snprintf(above, sizeof above, "%.2f", gain + 0.01);
  std::snprintf(below, sizeof below, "%.2f", gain - 0.01);
  ASSERT_EQ(TavrelWith({db_, "/N", "/L"}, std::string(above)).exit_status, 0);
  EXPECT_EQ(SkippedGain(testing::LogMessages(log_)), gain);
  EXPECT_TRUE(ReadFile(db_) == before);
  ASSERT_EQ(TavrelWith({db_, "/N", "/L"}, std::string(below)).exit_status, 0);
  EXPECT_EQ(SkippedGain(testing::LogMessages(log_)), -1);
  EXPECT_LT(FileSize(db_), static_cast<long long>(before.size()));
}

// A mistyped value must not stop the weekly check: the default is used, and standard error
// says so.
TEST_F(ScheduledRunTest, AnUnusableThresholdIsTheDefaultAndSaysSo) {
  ::unlink(db_.c_str());
  testing::MakeDatabase(db_, kCompacted);
  const std::string before = ReadFile(db_);
  const auto r = TavrelWith({db_, "/N", "/L"}, "2 percent");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, MessageText(kMsgMinGainUnusable) + "2 percent\n");
  const auto messages = testing::LogMessages(log_);
  EXPECT_EQ(Joined(messages).find(MessageText(kMsgMinGainUnusable).substr(0, 40)), 0u);
  EXPECT_GE(SkippedGain(messages), 0);
  EXPECT_TRUE(ReadFile(db_) == before);
}

TEST_F(ScheduledRunTest, AnEncryptedDatabaseIsMeasuredThroughItsPassword) {
  if (RunProcess({"sqlcipher", "-version"}).exit_status != 0) GTEST_SKIP() << "no sqlcipher";
  for (const bool half_deleted : {false, true}) {
    SCOPED_TRACE(half_deleted ? "half deleted" : "freshly compacted");
    ::unlink(db_.c_str());
    // Rows small against the 1024-byte pages this SQLCipher writes.
    ASSERT_EQ(RunProcess({"sqlcipher", db_,
                          std::string("PRAGMA key='s3cret';"
                                      "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, v BLOB);"
                                      "CREATE INDEX t_k ON t(k); WITH RECURSIVE n(i) AS (SELECT 1 "
                                      "UNION ALL SELECT i+1 FROM n WHERE i<6000) INSERT INTO t "
                                      "SELECT i, hex(randomblob(10)), randomblob(i % 40) FROM n;"
                                      "VACUUM;") +
                              (half_deleted ? "DELETE FROM t WHERE id % 2 = 0;" : "")})
                  .exit_status,
              0);
    const std::string before = ReadFile(db_);
    const auto r = TavrelWith({db_, "/N", "/L", "/P", "s3cret"}, std::nullopt);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const double gain = SkippedGain(testing::LogMessages(log_));
    if (half_deleted) {
      EXPECT_EQ(gain, -1);
      EXPECT_LT(FileSize(db_), static_cast<long long>(before.size()));
    } else {
      EXPECT_GE(gain, 0) << Joined(testing::LogMessages(log_));
      EXPECT_TRUE(ReadFile(db_) == before);
    }
  }
}

}  // namespace
}  // namespace tavrel
