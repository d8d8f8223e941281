#include "job/job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>

#include "engine/sqlite_engine.h"
#include "platform/errors.h"
#include "report/log.h"
#include "report/messages.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::Dump;
using testing::FileSize;
using testing::PathExists;
using testing::ScopedTempDir;

// Records what the job shows instead of showing it.
class RecordingUi : public UserInterface {
 public:
  class Window : public MainWindow {
   public:
    explicit Window(RecordingUi& ui) : ui_(ui) {}
    void SetStatusText(const std::string& text) override { ui_.lines.push_back(text); }
    void EnableClose() override { ui_.close_enabled = true; }
    void tvClose_Click() override {
      ui_.window_closed = true;
      ui_.end_program();
    }

   private:
    RecordingUi& ui_;
  };

  void ShowUsageBox(const std::string& text) override {
    usage.push_back(text);
    busy_during_box = busy;
  }
  void ShowParseErrorBox(const std::string& text) override { parse_errors.push_back(text); }
  void ShowBusyCursor() override { busy = true; }
  void RestoreCursor() override { busy = false; }
  MainWindow& ShowMainWindow(const JobOptions&, std::function<void()> end) override {
    window_shown = true;
    end_program = std::move(end);
    return window_;
  }
  void WaitForClose() override {}

  std::vector<std::string> usage, parse_errors, lines;
  bool busy = false, busy_during_box = false;
  bool window_shown = false, close_enabled = false, window_closed = false;
  std::function<void()> end_program;

 private:
  Window window_{*this};
};

// Counts the engine calls on their way to the real engine.
class CountingEngine : public DatabaseEngine {
 public:
  RepairReport RepairDatabase(const std::string& path) override {
    ++calls;
    if (repair_fails_with) std::rethrow_exception(repair_fails_with);
    return real.RepairDatabase(path);
  }
  DatabaseCopy CompactDatabase(const std::string& s, const std::string& d,
                               const std::string& c) override {
    ++calls;
    connects.push_back(c);
    return real.CompactDatabase(s, d, c);
  }
  int64_t ReplaceDatabase(const DatabaseCopy& copy) override {
    return replace ? replace(copy) : real.ReplaceDatabase(copy);
  }
  std::function<int64_t(const DatabaseCopy&)> replace;
  SqliteEngine real;
  std::exception_ptr repair_fails_with;
  int calls = 0;
  std::vector<std::string> connects;
};

class JobTest : public ::testing::Test {
 protected:
  JobTest() : tmpdir_("TMPDIR", temp_.path()) {
    testing::MakeDatabase(
        db_,
        "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
        " INSERT INTO t SELECT i, randomblob(300) FROM n;"
        "DELETE FROM t WHERE id % 2 = 0;");
  }

  int RunJob(const std::string& switches) {
    services_.end_program = [this](int status) { ended_with_.push_back(status); };
    return Main(db_ + (switches.empty() ? "" : " " + switches), services_);
  }

  ScopedTempDir folder_;  // the program's folder and the database's
  ScopedTempDir temp_;    // the temporary folder
  testing::ScopedEnv tmpdir_;
  const std::string db_ = folder_ / "app.db";
  RecordingUi ui_;
  CountingEngine engine_;
  JobServices services_{ui_, engine_, folder_.path(), {}};
  std::vector<int> ended_with_;
};

TEST_F(JobTest, DefaultSwitchesRepairCompactAndCloseThemselves) {
  const std::string dump = Dump(db_);
  const long long size = FileSize(db_);
  EXPECT_EQ(RunJob("/L"), 0);
  ASSERT_EQ(ui_.lines.size(), 5u);
  const std::string temp = ui_.lines[1].substr(MessageText(103).size());
  EXPECT_EQ(temp.rfind(temp_ / "wz", 0), 0u);
  EXPECT_EQ(ui_.lines,
            (std::vector<std::string>{"Repairing Database...", "Compacting to: " + temp,
                                      "Copying back to: " + db_, "Deleting File : " + temp,
                                      "Tavrel finished successfully, exiting ..."}));
  std::vector<std::string> cut;
  for (const auto& line : ui_.lines) cut.push_back(line.substr(0, 60));
  EXPECT_EQ(testing::LogMessages(folder_ / "Tavrel.log"), cut);
  EXPECT_TRUE(ui_.window_closed);
  EXPECT_EQ(ended_with_, std::vector<int>{0});
  EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
  EXPECT_LT(FileSize(db_), size);
  EXPECT_EQ(Dump(db_), dump);
  EXPECT_FALSE(ui_.busy);
}

TEST_F(JobTest, OutcomesBySwitches) {
  struct Case {
    const char* name;
    std::string switches;
    std::vector<int> messages;  // the status lines by message number
    int status;
    bool temp_kept;
  } cases[] = {
      {"repair only", "/R", {102, 105}, 0, false},
      {"compact only, keeping the temporary file", "/C /T", {103, 104, 105}, 0, true},
      {"compact only", "/c", {103, 104, 109, 105}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.lines.clear();
    ended_with_.clear();
    for (const auto& f : testing::FilesIn(temp_.path())) ::unlink(f.c_str());
    const std::string dump = Dump(db_);
    EXPECT_EQ(RunJob(c.switches), c.status);
    ASSERT_EQ(ui_.lines.size(), c.messages.size());
    for (size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(ui_.lines[i].rfind(MessageText(c.messages[i]), 0), 0u) << ui_.lines[i];
    }
    EXPECT_EQ(ended_with_, std::vector<int>{0});
    EXPECT_EQ(testing::FilesIn(temp_.path()).size(), c.temp_kept ? 1u : 0u);
    if (c.temp_kept) {
      EXPECT_EQ(Dump(testing::FilesIn(temp_.path())[0]), dump);
    }
    EXPECT_EQ(Dump(db_), dump);
  }
}

TEST_F(JobTest, AMissingFileIsReportedWithoutTouchingTheEngine) {
  ::unlink(db_.c_str());
  EXPECT_EQ(RunJob("/L"), 1);
  EXPECT_EQ(ui_.lines, std::vector<std::string>{MessageText(107)});
  EXPECT_EQ(testing::LogMessages(folder_ / "Tavrel.log"),
            std::vector<std::string>{MessageText(107)});
  EXPECT_TRUE(ui_.close_enabled);
  EXPECT_TRUE(ended_with_.empty());
  EXPECT_EQ(engine_.calls, 0);
}

TEST_F(JobTest, WithoutWindowOrLogNothingIsReported) {
  ::unlink(db_.c_str());
  EXPECT_EQ(RunJob("/N"), 1);
  testing::MakeDatabase(db_, "CREATE TABLE t(a); INSERT INTO t VALUES(1);");
  EXPECT_EQ(RunJob("/N"), 0);
  EXPECT_FALSE(ui_.window_shown);
  EXPECT_TRUE(ui_.lines.empty());
  EXPECT_FALSE(PathExists(folder_ / "Tavrel.log"));
  EXPECT_TRUE(ended_with_.empty());
}

TEST_F(JobTest, NoWindowWithLogEndsThroughTheCloseHandlerAfterSuccess) {
  EXPECT_EQ(RunJob("/N /L"), 0);
  EXPECT_FALSE(ui_.window_shown);
  EXPECT_EQ(testing::LogMessages(folder_ / "Tavrel.log").size(), 5u);
  EXPECT_EQ(ended_with_, std::vector<int>{0});
}

TEST_F(JobTest, AnEngineFailureIsLoggedBeforeTheLogCloses) {
  testing::WriteFile(db_, "these are notes, not a database\n" + std::string(1000, '.'));
  const std::string before = testing::ReadFile(db_);
  EXPECT_EQ(RunJob("/L"), 1);
  const std::vector<std::string> expected = {"Repairing Database...",
                                             "ERROR file is not a database"};
  EXPECT_EQ(ui_.lines, expected);
  EXPECT_EQ(testing::LogMessages(folder_ / "Tavrel.log"), expected);
  EXPECT_TRUE(ui_.close_enabled);
  EXPECT_EQ(testing::ReadFile(db_), before);
  EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
}

TEST_F(JobTest, AFailedCompactionLeavesNoTemporaryFile) {
  testing::WriteFile(db_, std::string(5000, 'x'));
  EXPECT_EQ(RunJob("/C"), 1);
  EXPECT_EQ(ui_.lines.back(), "ERROR file is not a database");
  EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
  EXPECT_EQ(RunJob("/C /T"), 1);
  EXPECT_EQ(testing::FilesIn(temp_.path()).size(), 1u);
}

TEST_F(JobTest, ACopyBackThatFailsHalfWayKeepsTheCompactedCopy) {
  const std::string dump = Dump(db_);
  engine_.replace = [](const DatabaseCopy& copy) -> int64_t {
    // The database file began to change, and not even its journal could roll it back.
    throw CopyKeptError(kErrDeviceIO, copy.path);
  };
  EXPECT_EQ(RunJob("/C /L"), 1);
  ASSERT_EQ(ui_.lines.size(), 4u);
  const std::string temp = ui_.lines[0].substr(MessageText(103).size());
  // The only whole copy moves beside the database, out of a temporary folder that a reboot may
  // empty.
  const std::string kept = ui_.lines[2].substr(MessageText(129).size());
  EXPECT_EQ(ui_.lines[2], "Compacted copy kept: " + kept);
  EXPECT_EQ(kept.rfind(db_ + ".compacted-", 0), 0u);
  EXPECT_FALSE(PathExists(temp));
  EXPECT_EQ(ui_.lines[3], "ERROR Device I/O error");
  const auto log = testing::LogMessages(folder_ / "Tavrel.log");
  ASSERT_EQ(log.size(), 3 + (ui_.lines[2].size() + 59) / 60);
  EXPECT_EQ(log.back(), "ERROR Device I/O error");
  EXPECT_EQ(Dump(kept), dump);
  EXPECT_EQ(testing::IntegrityCheck(kept), "ok\n");
  EXPECT_TRUE(ui_.close_enabled);
}

TEST_F(JobTest, ACopyBackThatFailedAndWasRolledBackDeletesTheCopy) {
  const std::string before = testing::ReadFile(db_);
  engine_.replace = [](const DatabaseCopy&) -> int64_t { throw RuntimeError(kErrDiskFull); };
  EXPECT_EQ(RunJob("/C"), 1);
  ASSERT_EQ(ui_.lines.size(), 4u);
  EXPECT_EQ(ui_.lines[2].rfind("Deleting File : ", 0), 0u);
  EXPECT_EQ(ui_.lines[3], "ERROR Disk full");
  EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
  EXPECT_TRUE(testing::ReadFile(db_) == before);
}

TEST_F(JobTest, AHeldLogStopsTheJobBeforeTheExistenceTest) {
  LogFile held = LogFile::Open(folder_ / "Tavrel.log");
  ::unlink(db_.c_str());
  EXPECT_EQ(RunJob("/L"), 1);
  EXPECT_EQ(ui_.lines, std::vector<std::string>{"ERROR Permission denied"});
  EXPECT_TRUE(ui_.close_enabled);
  EXPECT_EQ(engine_.calls, 0);
}

TEST_F(JobTest, ARebuildThatLeftRowsBehindNamesTheKeptOriginal) {
  const auto leaves = testing::TreePages(db_, "t", "leaf");
  ASSERT_GT(leaves.size(), 4u);
  testing::ScramblePage(db_, leaves[leaves.size() / 2]);
  EXPECT_EQ(RunJob("/L"), 0);
  ASSERT_EQ(ui_.lines.size(), 7u);
  EXPECT_EQ(ui_.lines[0], "Repairing Database...");
  // Before the compaction says anything: what was kept and how much the database lacks.
  const std::string kept = ui_.lines[1].substr(MessageText(130).size());
  EXPECT_EQ(ui_.lines[1], "Damaged original kept: " + kept);
  EXPECT_TRUE(PathExists(kept));
  EXPECT_EQ(ui_.lines[2], "Left behind: 0 rows, 0 objects, and what 1 unreadable page held");
  EXPECT_EQ(ui_.lines[3].rfind(MessageText(103), 0), 0u);
  EXPECT_EQ(ui_.lines[6], "Tavrel finished successfully, exiting ...");
  EXPECT_EQ(testing::LogMessages(folder_ / "Tavrel.log").size(),
            5 + (ui_.lines[1].size() + 59) / 60 + (ui_.lines[2].size() + 59) / 60);
  EXPECT_EQ(testing::IntegrityCheck(db_), "ok\n");
}

TEST_F(JobTest, AFolderWithoutRoomIsNamedWithTheBytesMissing) {
  engine_.repair_fails_with = std::make_exception_ptr(NotEnoughRoomError("/srv/data", 12345));
  const std::string before = testing::ReadFile(db_);
  EXPECT_EQ(RunJob("/L"), 1);
  const std::vector<std::string> expected = {
      "Repairing Database...", "ERROR Not enough room in: /srv/data, 12345 bytes missing"};
  EXPECT_EQ(ui_.lines, expected);
  EXPECT_EQ(testing::LogMessages(folder_ / "Tavrel.log"), expected);
  EXPECT_TRUE(testing::ReadFile(db_) == before);
}

TEST_F(JobTest, ThePasswordReachesTheEngineOnlyAsConnectString) {
  EXPECT_EQ(RunJob("/C /P s3cret /L"), 0);
  EXPECT_EQ(engine_.connects, std::vector<std::string>{";pwd=s3cret"});
  for (const auto& line : ui_.lines) EXPECT_EQ(line.find("s3cret"), std::string::npos);
  EXPECT_EQ(testing::ReadFile(folder_ / "Tavrel.log").find("s3cret"), std::string::npos);
}

TEST_F(JobTest, AnUnusableCommandLineShowsTheUsageBoxUnderTheBusyCursor) {
  EXPECT_EQ(RunJob("/c /R /N"), 2);
  EXPECT_EQ(ui_.usage, std::vector<std::string>{UsageText()});
  EXPECT_TRUE(ui_.busy_during_box);
  EXPECT_FALSE(ui_.busy);
  EXPECT_FALSE(ui_.window_shown);
  EXPECT_EQ(engine_.calls, 0);
}

}  // namespace
}  // namespace tavrel
