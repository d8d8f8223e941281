// End-to-end tests of the tavrel executable, copied into a folder of its own so that its log lands
// there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    std::filesystem::copy_file(TAVREL_EXE, exe_);
    testing::MakeDatabase(db_, kSample);
  }

  ProcessResult Tavrel(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {{"DISPLAY", ""},
                             {"WAYLAND_DISPLAY", ""},
                             {"QT_QPA_PLATFORM", ""},
                             {"TMPDIR", temp_.path()}});
  }

  ScopedTempDir program_;
  ScopedTempDir temp_;
  const std::string exe_ = program_ / "tavrel";
  const std::string log_ = program_ / "Tavrel.log";
  const std::string db_ = program_ / "app.db";
};

TEST_F(CliTest, UnusableCommandLinesPrintTheUsageAndExitWithTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no arguments", {}},
      {"compact and repair together, even with /N", {"db.sqlite", "/c", "/R", "/N"}},
      {"no dot", {"database"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Tavrel(c.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, CrToLineEnds(UsageText()) + "\n");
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
  EXPECT_EQ(silent.err, MessageText(107) + "\n");
  EXPECT_FALSE(testing::PathExists(log_));

  const auto logged = Tavrel({missing, "/N", "/L"});
  EXPECT_EQ(logged.exit_status, 1);
  EXPECT_EQ(testing::LogMessages(log_), std::vector<std::string>{MessageText(107)});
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
  EXPECT_EQ(testing::FilesIn(program_.path()).size(), 3u);  // tavrel, the log, the file
}

TEST_F(CliTest, ALossyRepairKeepsTheOriginalBesideTheDatabaseAndNamesItWhole) {
  // A folder name long enough that the kept file's line needs more than one log record.
  const std::string folder = program_ / std::string(60, 'd');
  std::filesystem::create_directory(folder);
  const std::string db = folder + "/app.db";
  std::filesystem::rename(db_, db);
  const auto leaves = testing::TreePages(db, "t", "leaf");
  testing::ScramblePage(db, leaves[leaves.size() / 2]);
  ::chmod(db.c_str(), 0604);
  const std::string damaged = ReadFile(db);

  const auto r = Tavrel({db, "/N", "/L"});
  EXPECT_EQ(r.exit_status, 0);
  const std::string prefix = MessageText(130) + db + ".damaged-";
  ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  // Nothing else: a successful job without a window says only what it kept and what it lacks.
  const size_t end = r.err.find('\n');
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(r.err.substr(end + 1),
            "Left behind: 0 rows, 0 objects, and what 1 unreadable page held\n");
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

TEST_F(CliTest, AHeldLogStopsTheJobAndSaysSoOnStandardError) {
  LogFile held = LogFile::Open(log_);
  const std::string before = ReadFile(db_);
  const auto r = Tavrel({db_, "/N", "/L"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "ERROR Permission denied\n");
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
    EXPECT_EQ(testing::LogMessages(log_).back(), "ERROR database is locked");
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
  EXPECT_EQ(missing.err, MessageText(107) + "\n");
}

TEST_F(CliTest, AQuotedPathWithSpacesIsOnePath) {
  const std::string spaced = program_ / "my data.db";
  std::filesystem::rename(db_, spaced);
  const auto r = Tavrel({spaced, "/N", "/L", "/R"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(testing::LogMessages(log_).back(), "Tavrel finished successfully, exiting ...");
}

}  // namespace
}  // namespace tavrel
