/*
 * Runs the job's entry point from command line to exit status against a user interface and an
 * engine that record instead of act, while the database, log and temporary files are real files in
 * scratch folders. RunJob puts the switches after the database path and calls Main; the tests then
 * compare three traces: the status lines the window received, the calls the engine received, and
 * the statuses passed to end_program. The table-driven tests run many cases on one fixture, so
 * each loop first resets the traces and files that a former case would otherwise leave in the next
 * one's results. AskTest adds a snapshot taken at the moment the start question is put, which
 * shows what the job had touched by then.
 */
#include "job/job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "platform/errors.h"
#include "report/log.h"
#include "report/messages.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::PathExists;
using testing::ReadFile;
using testing::ScopedTempDir;

// Records what the job shows instead of showing it.
class RecordingUi : public UserInterface {
 public:
  // Holds no state of its own: what the job tells the window lands in the RecordingUi that owns
  // it, so a test reads one object for boxes, cursor and window alike.
  class Window : public MainWindow {
   public:
    explicit Window(RecordingUi& ui) : ui_(ui) {}
    void SetStatusText(const std::string& text) override { ui_.lines.push_back(text); }
    void EnableClose() override { ui_.close_enabled = true; }
    // Calls the callback that ShowMainWindow stored, so the window must have been shown first; an
    // empty std::function would throw std::bad_function_call here.
    void CloseAndEnd() override {
      ui_.window_closed = true;
      ui_.end_program();
    }

   private:
    RecordingUi& ui_;
  };

  // Samples the cursor state at the moment the box appears, since the job restores the cursor
  // before the test can look.
  void ShowUsageBox(const std::string& text) override {
    usage.push_back(text);
    busy_during_box = busy;
  }
  void ShowParseErrorBox(const std::string& text) override { parse_errors.push_back(text); }
  void ShowBusyCursor() override { busy = true; }
  void RestoreCursor() override { busy = false; }
  // Keeps the job's end callback for CloseAndEnd and hands out the one window by reference, which
  // stays valid as long as this object lives.
  MainWindow& ShowMainWindow(const JobOptions&, std::function<void()> end) override {
    window_shown = true;
    end_program = std::move(end);
    return window_;
  }
  // Returns at once: after a failure there is no user to press Close, and a wait here would hang
  // the test.
  void WaitForClose() override {}
  // Answers with `answer`, noting what it was asked and what had happened by then.
  StartAnswer AskToStart(const JobOptions& options, const std::string& what) override {
    asked.push_back(what);
    asked_options = options;
    busy_during_question = busy;
    // The callback runs inside the question, so it sees the state before the answer takes effect;
    // without a callback the text is just empty.
    at_question = on_question ? on_question() : "";
    return answer;
  }

  // The default lets a job that asks go on; a test sets another answer before it runs the job.
  StartAnswer answer = StartAnswer::kStart;
  std::vector<std::string> asked;
  JobOptions asked_options;
  bool busy_during_question = false;
  // Called when asked; what it returns is kept in at_question.
  std::function<std::string()> on_question;
  std::string at_question;

  // The lines of successive runs pile up in order; a test that looks at one run by position clears
  // them first.
  std::vector<std::string> usage, parse_errors, lines;
  bool busy = false, busy_during_box = false;
  bool window_shown = false, close_enabled = false, window_closed = false;
  std::function<void()> end_program;

 private:
  // Built from *this while the owner is still under construction, which works because the window
  // merely stores the reference.
  Window window_{*this};
};

// What the log's record keeps of a failure's line: its first 60 characters, spaces at the end
// not told apart from the padding.
std::string Logged(std::string line) {
  // The min keeps resize from lengthening a short line, which would fill it with zero characters.
  line.resize(std::min(line.size(), kLogMessageWidth));
  // For a line of spaces alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
  // line is erased.
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

// The operations of the engine's calls, in order.
std::vector<std::string> Operations(const testing::FakeEngine& engine) {
  // The first element of a recorded call names the operation and the paths follow, as in
  // {"compact", database, copy}; the paths are dropped here because the temporary one differs from
  // run to run.
  std::vector<std::string> ops;
  for (const auto& call : engine.calls) ops.push_back(call[0]);
  return ops;
}

// Gives each test its own program folder, temporary folder and database. The order of the members
// matters: tmpdir_ is built from temp_, db_ from folder_, and services_ refers to ui_ and engine_,
// so each must come after what it uses.
class JobTest : public ::testing::Test {
 protected:
  // Points TMPDIR at a folder of the test's own, so that counting the files in it tells exactly
  // what the job left behind.
  JobTest() : tmpdir_("TMPDIR", temp_.path()) {
    testing::MakeDatabase(db_, "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);");
  }

  int RunJob(const std::string& switches) {
    // Unlike the production callback this one returns, so Main goes on to return its status as
    // well; a success with status lines therefore shows up both in the return value and in
    // ended_with_.
    services_.end_program = [this](int status) { ended_with_.push_back(status); };
    GnuArguments arguments;
    // With no switches the line is the path alone, which the parser takes as repair and compact;
    // otherwise the path ends at the first space after its dot.
    arguments.line = db_ + (switches.empty() ? "" : " " + switches);
    arguments.ask = ask_;
    return Main(arguments, services_);
  }

  ScopedTempDir folder_;  // the program's folder and the database's
  ScopedTempDir temp_;    // the temporary folder
  testing::ScopedEnv tmpdir_;
  const std::string db_ = folder_ / "app.db";
  RecordingUi ui_;
  testing::FakeEngine engine_;
  // The end callback is left empty here because RunJob sets it before each run; a test that calls
  // Main directly with these services has to set it itself.
  JobServices services_{ui_, engine_, folder_.path(), {}};
  bool ask_ = false;  // as --ask on the command line
  std::vector<int> ended_with_;
};

// Covers the longest successful path: five status lines, the same five in the log, three engine
// calls that agree on one temporary path, no temporary file left, and the window closed by the job
// itself.
TEST_F(JobTest, DefaultSwitchesRepairCompactAndCloseThemselves) {
  EXPECT_EQ(RunJob("/L"), 0);
  ASSERT_EQ(ui_.lines.size(), 5u);
  // The temporary name is not known in advance, so it is read back from the "Compacting to: " line
  // by cutting off the message text; the later checks then prove that the same path is used
  // throughout.
  const std::string temp = ui_.lines[1].substr(MessageText(103).size());
  // Searching backwards from position 0 can match at the start alone, so a result of 0 means
  // "begins with"; the same idiom serves for the other prefix checks.
  EXPECT_EQ(temp.rfind(temp_ / "wz", 0), 0u);
  EXPECT_EQ(ui_.lines,
            (std::vector<std::string>{"Repairing Database...", "Compacting to: " + temp,
                                      "Copying back to: " + db_, "Deleting File : " + temp,
                                      "Tavrel finished successfully, exiting ..."}));
  std::vector<std::string> cut;
  // A log record holds 60 characters of message, so lines with long paths are compared by what
  // fits.
  for (const auto& line : ui_.lines) cut.push_back(line.substr(0, 60));
  EXPECT_EQ(testing::LogMessages(folder_ / "Tavrel.log"), cut);
  EXPECT_TRUE(ui_.window_closed);
  EXPECT_EQ(ended_with_, std::vector<int>{0});
  EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
  EXPECT_EQ(engine_.calls, (std::vector<std::vector<std::string>>{
                               {"repair", db_}, {"compact", db_, temp}, {"replace", db_, temp}}));
  EXPECT_EQ(ReadFile(db_), engine_.compacted);
  EXPECT_FALSE(ui_.busy);
}

// Shows how the switches choose the steps: /R runs the repair alone, /C the compaction and the
// copy back, and /T drops the "Deleting File" line along with the deletion. The last case uses /c
// to show that lower case counts too.
TEST_F(JobTest, OutcomesBySwitches) {
  struct Case {
    const char* name;
    std::string switches;
    std::vector<int> messages;  // the status lines by message number
    std::vector<std::string> operations;
    bool temp_kept;
  } cases[] = {
      {"repair only", "/R", {102, 105}, {"repair"}, false},
      {"compact only, keeping the temporary file",
       "/C /T",
       {103, 104, 105},
       {"compact", "replace"},
       true},
      {"compact only", "/c", {103, 104, 109, 105}, {"compact", "replace"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.lines.clear();
    ended_with_.clear();
    engine_.calls.clear();
    // The /T case leaves its copy on purpose; without this the next case would count it as its
    // own.
    for (const auto& f : testing::FilesIn(temp_.path())) ::unlink(f.c_str());
    // Read again for each case, because an earlier compaction has already replaced the database's
    // bytes.
    const std::string before = ReadFile(db_);
    EXPECT_EQ(RunJob(c.switches), 0);
    ASSERT_EQ(ui_.lines.size(), c.messages.size());
    for (size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(ui_.lines[i].rfind(MessageText(c.messages[i]), 0), 0u) << ui_.lines[i];
    }
    EXPECT_EQ(ended_with_, std::vector<int>{0});
    EXPECT_EQ(Operations(engine_), c.operations);
    EXPECT_EQ(testing::FilesIn(temp_.path()).size(), c.temp_kept ? 1u : 0u);
    if (c.temp_kept) {
      EXPECT_EQ(ReadFile(testing::FilesIn(temp_.path())[0]), engine_.compacted);
    }
    // Two operations mean compact and replace, after which the database holds the compacted bytes;
    // a repair alone leaves the file as the case found it.
    EXPECT_EQ(ReadFile(db_), c.operations.size() > 1 ? engine_.compacted : before);
  }
}

// The failure is shown and logged, but end_program is not called: the window stays with Close
// enabled so that the message can be read.
TEST_F(JobTest, AMissingFileIsReportedWithoutTouchingTheEngine) {
  ::unlink(db_.c_str());
  EXPECT_EQ(RunJob("/L"), 1);
  const std::string said = MessageText(107) + " " + db_;
  EXPECT_EQ(ui_.lines, std::vector<std::string>{said});
  EXPECT_EQ(testing::LogMessages(folder_ / "Tavrel.log"), std::vector<std::string>{Logged(said)});
  EXPECT_TRUE(ui_.close_enabled);
  EXPECT_TRUE(ended_with_.empty());
  EXPECT_TRUE(engine_.calls.empty());
}

// Kept as the job found it: SQLite would make a new database of it, and "success" would hide that
// the file held nothing. Relative, so that the record below holds a path known in advance.
TEST_F(JobTest, AnEmptyFileAloneIsLeftAsItIsAndSaysSo) {
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(folder_.path().c_str()), 0);
  // Restores the working directory on every way out of the test, including the early return of a
  // failed ASSERT; it points into the buffer declared above it, which outlives it.
  struct Back {
    const char* to;
    ~Back() { EXPECT_EQ(::chdir(to), 0); }
  } back{here};
  // A fixed time makes the record's stamp known to the byte; the stamp stops at the minutes, so
  // the seconds do not show.
  services_.clock = [] { return LocalTime{1999, 3, 20, 10, 55, 0}; };
  testing::WriteFile("empty.db", "");
  ASSERT_EQ(ui_.lines.size(), 0u);
  // RunJob would name db_, so Main is called directly with the relative path, and the callback
  // RunJob normally sets is set here.
  services_.end_program = [this](int status) { ended_with_.push_back(status); };
  EXPECT_EQ(Main("empty.db /L", services_), 0);
  EXPECT_EQ(ui_.lines, std::vector<std::string>{"Nothing to do, the file is empty: empty.db"});
  EXPECT_TRUE(engine_.calls.empty());
  EXPECT_EQ(testing::FileSize("empty.db"), 0);
  EXPECT_TRUE(ui_.window_closed);
  EXPECT_EQ(ended_with_, std::vector<int>{0});
  // One whole record: 16 characters of stamp, 1 separator, 60 of message (42 of text and 18 of
  // padding) and 2 for the line end make 79.
  const unsigned char expected[79] = {
      // Stamp "1999-03-20-10-55"
      '1', '9', '9', '9', '-', '0', '3', '-', '2', '0', '-', '1', '0', '-', '5', '5',
      // Separator
      '|',
      // Message: the 42 characters of "Nothing to do, the file is empty: empty.db"
      'N', 'o', 't', 'h', 'i', 'n', 'g', ' ', 't', 'o', ' ', 'd', 'o', ',', ' ', 't', 'h', 'e', ' ',
      'f', 'i', 'l', 'e', ' ', 'i', 's', ' ', 'e', 'm', 'p', 't', 'y', ':', ' ', 'e', 'm', 'p', 't',
      'y', '.', 'd', 'b',
      // ... padded with 18 spaces
      ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
      // Line end CR LF
      '\r', '\n'};
  // The length is given because the array has no terminating zero.
  EXPECT_EQ(ReadFile("Tavrel.log"), std::string(reinterpret_cast<const char*>(expected), 79));
}

// An empty database file may still have its content waiting in a -wal or -journal file, so the job
// may call it empty only when those are absent or empty too.
TEST_F(JobTest, AnEmptyFileIsTheEnginesToJudgeOnlyWhenSomethingBesideItHoldsContent) {
  struct Case {
    const char* name;
    std::string database, wal, journal;  // "-" for a file that is not there
    bool nothing_to_do;
  } cases[] = {
      {"alone", "", "-", "-", true},
      {"an empty -wal and -journal beside it", "", "", "", true},
      {"a -wal with content", "", "frames", "-", false},
      {"a -journal with content", "", "-", "records", false},
      {"one byte of its own", "x", "-", "-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake drops the calls recorded in the former case, since the test is whether the engine
    // was called at all.
    engine_ = testing::FakeEngine();
    ui_.lines.clear();
    // The three files share the database's path and differ in suffix; each is removed first, so
    // that "-" really means absent and not left over from the case before.
    for (const auto& [suffix, content] :
         {std::pair{"", c.database}, std::pair{"-wal", c.wal}, std::pair{"-journal", c.journal}}) {
      const std::string path = db_ + suffix;
      ::unlink(path.c_str());
      if (content != "-") testing::WriteFile(path, content);
    }
    RunJob("");
    EXPECT_EQ(engine_.calls.empty(), c.nothing_to_do);
    // Compares the two truths, so a case fails both when the notice is missing and when it appears
    // although the engine had work to do.
    EXPECT_EQ(ui_.lines.front() == MessageText(kMsgNothingToDo) + db_, c.nothing_to_do)
        << ui_.lines.front();
    // Left as it was; otherwise the fake engine's compaction wrote it.
    if (c.nothing_to_do) {
      EXPECT_EQ(ReadFile(db_), "");
    }
  }
}

// With /N and no /L the exit status is the sole result. The successful run does not go through
// end_program either, since there were no status lines to show.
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

// The log alone is enough for the job to have status lines, so a success ends through end_program
// even though no window was ever shown.
TEST_F(JobTest, NoWindowWithLogEndsThroughTheCloseHandlerAfterSuccess) {
  EXPECT_EQ(RunJob("/N /L"), 0);
  EXPECT_FALSE(ui_.window_shown);
  EXPECT_EQ(testing::LogMessages(folder_ / "Tavrel.log").size(), 5u);
  EXPECT_EQ(ended_with_, std::vector<int>{0});
}

// Makes one engine step fail at a time and checks that the run stops there: the earlier steps'
// lines, then the error as the last line, status 1, the database unchanged and Close enabled.
TEST_F(JobTest, AFailureIsReportedWithItsOwnTextAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    std::string switches;
    // A pointer to the fake's member for the step that is to fail, so that one loop can inject the
    // error into the repair, the compaction or the copy back.
    std::exception_ptr testing::FakeEngine::*step;
    std::exception_ptr error;
    std::vector<std::string> lines;  // all but the last by their start, the last whole
    // Counts what the failed run may leave in the temporary folder: nothing, except where /T asks
    // to keep the copy, even if the compaction did not finish.
    size_t temp_files_left;
  } cases[] = {
      {"repair: not a database",
       "/L",
       &testing::FakeEngine::repair_error,
       std::make_exception_ptr(RuntimeError(3026, "file is not a database")),
       {"Repairing Database...", "ERROR file is not a database"},
       0},
      {"repair: a folder without room, named with the bytes missing",
       "/L",
       &testing::FakeEngine::repair_error,
       std::make_exception_ptr(NotEnoughRoomError("/srv/data", 12345)),
       {"Repairing Database...", "ERROR Not enough room in: /srv/data, 12345 bytes missing"},
       0},
      {"compaction: a number the platform's table does not know",
       "/C /L",
       &testing::FakeEngine::compact_error,
       std::make_exception_ptr(RuntimeError(3200, "Not a valid password.")),
       {"Compacting to: ", "ERROR Not a valid password."},
       0},
      {"compaction failing with the temporary file to be kept",
       "/C /T /L",
       &testing::FakeEngine::compact_error,
       std::make_exception_ptr(RuntimeError(3026, "file is not a database")),
       {"Compacting to: ", "ERROR file is not a database"},
       1},
      {"replace: failed and rolled back, the copy is deleted",
       "/C /L",
       &testing::FakeEngine::replace_error,
       std::make_exception_ptr(RuntimeError(kErrDiskFull)),
       {"Compacting to: ", "Copying back to: ", "Deleting File : ", "ERROR Disk full"},
       0},
      {"replace: the database is in use",
       "/C /L",
       &testing::FakeEngine::replace_error,
       std::make_exception_ptr(RuntimeError(3005, "database is locked")),
       {"Compacting to: ", "Copying back to: ", "Deleting File : ",
        "ERROR database is locked: held by another program; close it or set "
        "TAVREL_BUSY_TIMEOUT"},
       0},
      {"repair: a failure from outside the error model",
       "/L",
       &testing::FakeEngine::repair_error,
       std::make_exception_ptr(std::logic_error("no rule for this")),
       {"Repairing Database...", "ERROR no rule for this"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.lines.clear();
    ui_.close_enabled = false;
    ::unlink((folder_ / "Tavrel.log").c_str());
    for (const auto& f : testing::FilesIn(temp_.path())) ::unlink(f.c_str());
    // Clears the error set for the former case; otherwise an earlier step could fail first and
    // hide the one under test.
    engine_ = testing::FakeEngine();
    engine_.*c.step = c.error;
    const std::string before = ReadFile(db_);
    EXPECT_EQ(RunJob(c.switches), 1);
    ASSERT_EQ(ui_.lines.size(), c.lines.size());
    // Written as i + 1 < size so that the last line is left out without subtracting from an
    // unsigned size.
    for (size_t i = 0; i + 1 < c.lines.size(); ++i) {
      EXPECT_EQ(ui_.lines[i].rfind(c.lines[i], 0), 0u) << ui_.lines[i];
    }
    EXPECT_EQ(ui_.lines.back(), c.lines.back());
    // The error text is longer than a record in the "database is in use" case, so the log is
    // compared with the line cut to the record's width.
    EXPECT_EQ(testing::LogMessages(folder_ / "Tavrel.log").back(), Logged(c.lines.back()));
    EXPECT_TRUE(ui_.close_enabled);
    EXPECT_TRUE(ended_with_.empty());
    EXPECT_EQ(ReadFile(db_), before);
    EXPECT_EQ(testing::FilesIn(temp_.path()).size(), c.temp_files_left);
  }
}

TEST_F(JobTest, ACopyBackThatFailsHalfWayKeepsTheCompactedCopyBesideTheDatabase) {
  // Throws the error that carries the copy's path, which tells the job that the database can no
  // longer be relied on and that the copy must not be deleted like after an ordinary failure.
  engine_.replace = [](const DatabaseCopy& copy) -> int64_t {
    // The database file began to change, and not even its journal could roll it back.
    throw CopyKeptError(kErrDeviceIO, copy.path);
  };
  EXPECT_EQ(RunJob("/C /L"), 1);
  ASSERT_EQ(ui_.lines.size(), 4u);
  const std::string temp = ui_.lines[0].substr(MessageText(103).size());
  // The only whole copy moves out of a temporary folder that a reboot may empty.
  const std::string kept = ui_.lines[2].substr(MessageText(129).size());
  EXPECT_EQ(ui_.lines[2], "Compacted copy kept: " + kept);
  EXPECT_EQ(kept.rfind(db_ + ".compacted-", 0), 0u);
  EXPECT_FALSE(PathExists(temp));
  EXPECT_EQ(ReadFile(kept), engine_.compacted);
  EXPECT_EQ(ui_.lines[3], "ERROR Device I/O error");
  const auto log = testing::LogMessages(folder_ / "Tavrel.log");
  // Three lines take one record each, and the line naming the kept copy takes its length divided
  // by 60, rounded up: 60 characters give 119 / 60 = 1 record, 61 give 120 / 60 = 2.
  ASSERT_EQ(log.size(), 3 + (ui_.lines[2].size() + 59) / 60);
  EXPECT_EQ(log.back(), "ERROR Device I/O error");
  EXPECT_TRUE(ui_.close_enabled);
}

// Both things are wrong at once, the log held open and the database gone, so the single line
// reported shows which test comes first.
TEST_F(JobTest, AHeldLogStopsTheJobBeforeTheExistenceTest) {
  LogFile held = LogFile::Open(folder_ / "Tavrel.log");
  ::unlink(db_.c_str());
  EXPECT_EQ(RunJob("/L"), 1);
  EXPECT_EQ(ui_.lines,
            std::vector<std::string>{"ERROR Permission denied: " + folder_ / "Tavrel.log"});
  EXPECT_TRUE(ui_.close_enabled);
  EXPECT_TRUE(engine_.calls.empty());
}

// The loss counts stay at their defaults here, so the "Left behind" line has to be absent and the
// kept file's name is the one extra line.
TEST_F(JobTest, ARebuildThatLostNothingNamesTheKeptOriginalAlone) {
  engine_.repair_report.kept_original = folder_ / "app.db.damaged-20261222-074816";
  EXPECT_EQ(RunJob("/R"), 0);
  EXPECT_EQ(ui_.lines, (std::vector<std::string>{
                           "Repairing Database...",
                           "Damaged original kept: " + engine_.repair_report.kept_original,
                           "Tavrel finished successfully, exiting ..."}));
}

TEST_F(JobTest, ARebuildThatLeftRowsBehindNamesTheKeptOriginalWhole) {
  // Long enough that its log line continues over more than one record.
  engine_.repair_report.kept_original =
      folder_ / "app.db.damaged-20261222-074816-with-a-name-longer-than-a-record";
  // Different counts for each kind show that none is mixed up with another, and the single object
  // checks the singular form beside the plural ones.
  engine_.repair_report.rows_lost = 3;
  engine_.repair_report.objects_lost = 1;
  engine_.repair_report.pages_unread = 2;
  engine_.repair_report.incomplete = true;
  EXPECT_EQ(RunJob("/R /L"), 0);
  // Right after the repair's own line: what was kept, then how much the database lacks.
  EXPECT_EQ(ui_.lines, (std::vector<std::string>{
                           "Repairing Database...",
                           "Damaged original kept: " + engine_.repair_report.kept_original,
                           "Left behind: 3 rows, 1 object, and what 2 unreadable pages held",
                           "Tavrel finished successfully, exiting ..."}));
  // Both lines name what was kept: each continues over as many records as it needs.
  EXPECT_EQ(testing::LogMessages(folder_ / "Tavrel.log").size(),
            2 + (ui_.lines[1].size() + 59) / 60 + (ui_.lines[2].size() + 59) / 60);
}

TEST_F(JobTest, ThePasswordReachesTheEngineOnlyAsConnectString) {
  {
    // Both steps open the database with it; the environment's password gives way to /P.
    testing::ScopedEnv env("TAVREL_PASSWORD", "from-env");
    // Without /C or /R both the repair and the compaction run, hence two connect strings, and both
    // carry the password from /P although the environment offers another.
    EXPECT_EQ(RunJob("/P s3cret"), 0);
    EXPECT_EQ(engine_.connects, (std::vector<std::string>{";pwd=s3cret", ";pwd=s3cret"}));
    engine_.connects.clear();
    // With no /P on the line the environment's password is used, and a repair alone opens the
    // database once.
    EXPECT_EQ(RunJob("/R"), 0);
    EXPECT_EQ(engine_.connects, std::vector<std::string>{";pwd=from-env"});
    engine_.connects.clear();
  }
  EXPECT_EQ(RunJob("/C /P s3cret /L"), 0);
  EXPECT_EQ(engine_.connects, std::vector<std::string>{";pwd=s3cret"});
  // The lines were never cleared, so this covers the status lines of all three runs above.
  for (const auto& line : ui_.lines) EXPECT_EQ(line.find("s3cret"), std::string::npos);
  EXPECT_EQ(ReadFile(folder_ / "Tavrel.log").find("s3cret"), std::string::npos);
}

// /c and /R exclude each other, so parsing stops at a usage error before it reaches /N; the box is
// therefore shown in spite of that switch, and the status is 2.
TEST_F(JobTest, AnUnusableCommandLineShowsTheUsageBoxUnderTheBusyCursor) {
  EXPECT_EQ(RunJob("/c /R /N"), 2);
  EXPECT_EQ(ui_.usage, std::vector<std::string>{UsageText()});
  EXPECT_TRUE(ui_.busy_during_box);
  EXPECT_FALSE(ui_.busy);
  EXPECT_FALSE(ui_.window_shown);
  EXPECT_TRUE(engine_.calls.empty());
}

// What the job had touched when the question came: the engine's calls, the files in the program's
// folder (the log's) and in the temporary folder, and whether the database was still its bytes.
class AskTest : public JobTest {
 protected:
  AskTest() {
    ask_ = true;
    before_ = ReadFile(db_);
    // Evaluated at the moment of the question, not here. The file count includes the database
    // itself, so "1 files beside" means that no log has been created yet.
    ui_.on_question = [this] {
      return std::to_string(engine_.calls.size()) + " calls, " +
             std::to_string(testing::FilesIn(folder_.path()).size()) + " files beside, " +
             std::to_string(testing::FilesIn(temp_.path()).size()) + " temporary, " +
             (ReadFile(db_) == before_ ? "unchanged" : "changed");
    };
  }

  // Has to be read again whenever a test rebuilds the database, or the snapshot would report a
  // change the job did not make.
  std::string before_;
};

TEST_F(AskTest, NothingHappensBeforeTheAnswerAndOnlyStartRunsTheJob) {
  struct Case {
    const char* name;
    StartAnswer answer;
    int status;
    std::vector<std::string> operations;
    bool window_shown;
  } cases[] = {
      {"Start: the whole job", StartAnswer::kStart, 0, {"repair", "compact", "replace"}, true},
      {"Close: nothing, the job not done", StartAnswer::kClose, 1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.asked.clear();
    ui_.lines.clear();
    ui_.window_shown = false;
    ui_.answer = c.answer;
    engine_.calls.clear();
    ended_with_.clear();
    ::unlink((folder_ / "Tavrel.log").c_str());
    // Built under another name and renamed into place, so that each case starts from a fresh
    // two-row database and not from the compacted bytes the former case wrote.
    testing::MakeDatabase(db_ + ".new", "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);");
    ::rename((db_ + ".new").c_str(), db_.c_str());
    before_ = ReadFile(db_);

    EXPECT_EQ(RunJob("/L"), c.status);
    EXPECT_EQ(ui_.asked,
              std::vector<std::string>{"Start repairs and compacts the file; Close leaves it."});
    EXPECT_EQ(ui_.asked_options.FileName, db_);
    EXPECT_TRUE(ui_.asked_options.LogEnabled);
    // The log is not even opened before the answer.
    EXPECT_EQ(ui_.at_question, "0 calls, 1 files beside, 0 temporary, unchanged");
    EXPECT_FALSE(ui_.busy_during_question);
    EXPECT_EQ(Operations(engine_), c.operations);
    EXPECT_EQ(ui_.window_shown, c.window_shown);
    // The log follows the same rule as the window: both appear after Start and neither after
    // Close.
    EXPECT_EQ(PathExists(folder_ / "Tavrel.log"), c.window_shown);
    EXPECT_EQ(ReadFile(db_) == before_, c.operations.empty());
    EXPECT_EQ(ended_with_, c.status == 0 ? std::vector<int>{0} : std::vector<int>{});
    EXPECT_FALSE(ui_.busy);
  }
}

// Answering Close keeps the cases independent: the question is recorded, the status is 1, and
// neither the database nor the engine is touched.
TEST_F(AskTest, TheQuestionSaysWhatStartDoes) {
  struct Case {
    const char* name;
    std::string switches;
    std::string what;
  } cases[] = {
      {"default switches", "", "Start repairs and compacts the file; Close leaves it."},
      {"/R", "/R", "Start repairs the file; Close leaves it."},
      {"/C /T", "/C /T", "Start compacts the file; Close leaves it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.asked.clear();
    ui_.answer = StartAnswer::kClose;
    EXPECT_EQ(RunJob(c.switches), 1);
    EXPECT_EQ(ui_.asked, std::vector<std::string>{c.what});
  }
  EXPECT_TRUE(engine_.calls.empty());
}

// Asking is impossible in two ways: the interface answers that it has no window, or /N rules one
// out before the question is put. Either way the status is 2, as for an unusable command line, and
// not 1.
TEST_F(AskTest, WithoutAWindowToAskInTheJobEndsWithTwoBeforeAnyWork) {
  struct Case {
    const char* name;
    std::string switches;
    bool asked;
  } cases[] = {
      {"no window system", "/L", true},
      {"/N: not even asked", "/N /L", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.asked.clear();
    ui_.answer = StartAnswer::kNoWindow;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunJob(c.switches), 2);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("tavrel: --ask needs a window", 0), 0u) << err;
    // Counts the line ends to hold the message to a single line on standard error.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(ui_.asked.size(), c.asked ? 1u : 0u);
    EXPECT_FALSE(ui_.window_shown);
  }
  EXPECT_TRUE(engine_.calls.empty());
  EXPECT_FALSE(PathExists(folder_ / "Tavrel.log"));
  EXPECT_EQ(ReadFile(db_), before_);
  EXPECT_TRUE(ended_with_.empty());
}

// Uses the program's own windowless interface in place of the recording one, to show that it gives
// the answer which the case above merely simulates.
TEST_F(AskTest, TheInterfaceWithoutAWindowNeverAsks) {
  HeadlessUserInterface headless;
  JobServices services{headless, engine_, folder_.path(), [](int) {}};
  GnuArguments arguments;
  arguments.line = db_;
  arguments.ask = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Main(arguments, services), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("tavrel: --ask needs a window", 0), 0u);
  EXPECT_TRUE(engine_.calls.empty());
}

TEST_F(JobTest, WithoutAskNothingIsAsked) {
  EXPECT_EQ(RunJob("/R"), 0);
  EXPECT_TRUE(ui_.asked.empty());
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// A gain of `percent` % (to 1/10000) of a file of a million bytes: its bytes all free.
CompactionGain GainOf(double percent) {
  // One percent of 1000000 bytes is 10000, so the percentage times 10000 gives the free bytes:
  // 1.99 becomes 19900. Rounding absorbs the error of the binary fraction, which truncation could
  // turn into a byte too few.
  CompactionGain gain;
  gain.file_bytes = 1000000;
  gain.page_size = 4096;
  gain.free_bytes = std::llround(percent * 10000);
  return gain;
}

// The default job measures the gain and compacts when it reaches the threshold or cannot be told.
// A first measure below it is followed by a second, which then decides: 1 % and then 5 % against
// the default of 2 % compacts, 1 % twice does not.
TEST_F(JobTest, TheDefaultJobSkipsACompactionThatWouldGainLessThanAsked) {
  const std::string skipped = MessageText(137);
  const std::string unusable = MessageText(138);
  struct Case {
    const char* name;
    std::optional<std::string> min_gain;  // TAVREL_MIN_GAIN; nullopt: unset
    std::string switches;
    std::vector<std::optional<CompactionGain>> gains;  // what each measure finds
    // Tells the reasons for compacting apart: 0 when the threshold is 0 or /C was given, 1 when
    // the first measure already settles it, 2 when the second was needed.
    int measures;                                      // how many are taken
    bool compacted;
    std::string notice;  // a line before the repair's, if any
  };
  // Where a value is unusable, the gain shows that the default took its place: "5%" with a gain of
  // 3 % compacts, while a threshold of 5 would have skipped it.
  const std::vector<Case> cases = {
      {"below the default", std::nullopt, "", {GainOf(1), GainOf(1)}, 2, false, ""},
      {"just below the default", "", "", {GainOf(1.99), GainOf(1.99)}, 2, false, ""},
      {"at the threshold", std::nullopt, "", {GainOf(2)}, 1, true, ""},
      {"above it", "2", "", {GainOf(30)}, 1, true, ""},
      {"a threshold of its own", "50", "", {GainOf(30), GainOf(30)}, 2, false, ""},
      {"a fraction of a percent", "0.5", "", {GainOf(0.25), GainOf(0.25)}, 2, false, ""},
      {"0 compacts without measuring", "0", "", {GainOf(0)}, 0, true, ""},
      {"a gain that cannot be told", std::nullopt, "", {std::nullopt}, 1, true, ""},
      {"the repair left more to gain", std::nullopt, "", {GainOf(1), GainOf(5)}, 2, true, ""},
      {"the repair left it unknown", std::nullopt, "", {GainOf(1), std::nullopt}, 2, true, ""},
      {"compact only is always done", "50", "/C", {GainOf(0)}, 0, true, ""},
      {"not a number: the default", "two", "", {GainOf(1), GainOf(1)}, 2, false, unusable + "two"},
      {"below 0: the default", "-1", "", {GainOf(3)}, 1, true, unusable + "-1"},
      {"above 100: the default", "101", "", {GainOf(1), GainOf(1)}, 2, false, unusable + "101"},
      {"a number and more: the default", "5%", "", {GainOf(3)}, 1, true, unusable + "5%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv min_gain("TAVREL_MIN_GAIN", c.min_gain);
    ui_.lines.clear();
    ended_with_.clear();
    engine_.calls.clear();
    engine_.gains = c.gains;
    engine_.measures = 0;
    ::unlink((folder_ / "Tavrel.log").c_str());
    ::unlink(db_.c_str());
    // Made anew because a former case may have left the fake's compacted bytes in its place.
    testing::MakeDatabase(db_, "CREATE TABLE t(a);");
    const std::string before = ReadFile(db_);
    EXPECT_EQ(RunJob("/L " + c.switches), 0);
    EXPECT_EQ(ended_with_, std::vector<int>{0});
    EXPECT_EQ(engine_.measures, c.measures);
    // A copy, so that the notice about an unusable threshold can be taken off the front and the
    // remaining lines checked alike for each case.
    std::vector<std::string> lines = ui_.lines;
    if (!c.notice.empty()) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], c.notice);
      lines.erase(lines.begin());
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), MessageText(105));
    EXPECT_TRUE(testing::FilesIn(temp_.path()).empty());
    if (c.compacted) {
      EXPECT_EQ(Operations(engine_).back(), "replace");
      EXPECT_EQ(ReadFile(db_), engine_.compacted);
      for (const auto& line : lines) EXPECT_EQ(line.rfind(skipped, 0), std::string::npos);
      // The checks below hold for a skipped compaction: the repair as the sole operation,
      // unchanged bytes, and three lines with the skip notice in the middle.
      continue;
    }
    EXPECT_EQ(Operations(engine_), std::vector<std::string>{"repair"});
    EXPECT_EQ(ReadFile(db_), before);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], MessageText(102));
    EXPECT_EQ(lines[1].rfind(skipped, 0), 0u) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - db_.size() - 2), ": " + db_);
    // Logged whole, path and all.
    std::string logged;
    const auto messages = testing::LogMessages(folder_ / "Tavrel.log");
    // Joined without a separator, because the path may be split where one record ends and the next
    // begins.
    for (const auto& m : messages) logged += m;
    EXPECT_NE(logged.find(db_), std::string::npos) << logged;
  }
}

TEST_F(JobTest, TheSkippedLineSaysWhatTheCompactionWouldHaveGiven) {
  testing::ScopedEnv min_gain("TAVREL_MIN_GAIN", "3.5");
  CompactionGain gain;
  gain.file_bytes = 1000000;
  gain.page_size = 1024;
  gain.free_bytes = 10240;
  gain.slack_bytes = 2000;
  gain.pages_out_of_order = 3;  // 3072 bytes: 15312 in all, 1.5312 %
  // The same gain twice, since a first result below the threshold leads to a second measure.
  engine_.gains = {gain, gain};
  EXPECT_EQ(RunJob("/L"), 0);
  ASSERT_EQ(ui_.lines.size(), 3u);
  // Free and slack bytes are given as one sum, 10240 + 2000 = 12240, and the pages out of order as
  // a count; the percentage covers both and is cut to two decimals, 1.5312 to 1.53.
  EXPECT_EQ(ui_.lines[1],
            "Compaction skipped, it would gain 1.53 % of the file: 12240 bytes free or unused, 3 "
            "pages out of order; below TAVREL_MIN_GAIN 3.5 %: " +
                db_);
}

}  // namespace
}  // namespace tavrel
