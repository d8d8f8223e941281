// The whole job in-process with the real window on Qt's offscreen platform, on the engine seam.
#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "job/job.h"
#include "report/messages.h"
#include "report/progress.h"
#include "tests/qt_test_support.h"
#include "tests/test_support.h"
#include "ui/qt_user_interface.h"

namespace tavrel {
namespace {

using testing::ScopedTempDir;

class JobWindowTest : public ::testing::Test {
 protected:
  JobWindowTest() : tmpdir_("TMPDIR", temp_.path()) {
    testing::TestApplication();
    services_.end_program = [this](int status) { ended_with_.push_back(status); };
  }

  // The job's own files in the temporary folder (the window toolkit may keep a folder there).
  std::vector<std::string> JobTemporaries() const {
    std::vector<std::string> files;
    for (const auto& f : testing::FilesIn(temp_.path())) {
      if (f.rfind(temp_ / "wz", 0) == 0) files.push_back(f);
    }
    return files;
  }

  ScopedTempDir folder_;
  ScopedTempDir temp_;
  testing::ScopedEnv tmpdir_;
  QtUserInterface ui_{"tavrel"};
  testing::FakeEngine engine_;
  JobServices services_{ui_, engine_, folder_.path(), {}};
  std::vector<int> ended_with_;
};

TEST_F(JobWindowTest, AfterSuccessTheWindowClosesItself) {
  const std::string db = folder_ / "app.db";
  testing::MakeDatabase(db, "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);");
  EXPECT_EQ(Main(db, services_), 0);
  ASSERT_NE(ui_.window(), nullptr);
  EXPECT_FALSE(ui_.window()->isVisible());
  EXPECT_EQ(ui_.window()->tvStatus->text().toStdString(),
            "Tavrel finished successfully, exiting ...");
  EXPECT_EQ(ended_with_, std::vector<int>{0});
}

TEST_F(JobWindowTest, AfterFailureCloseIsEnabledAndTheWindowWaits) {
  EXPECT_EQ(Main(folder_ / "missing.db", services_), 1);
  ASSERT_NE(ui_.window(), nullptr);
  EXPECT_TRUE(ui_.window()->isVisible());
  EXPECT_TRUE(ui_.window()->tvClose->isEnabled());
  EXPECT_EQ(ui_.window()->tvStatus->text().toStdString(),
            "ERROR: Access-File doesn't exist! Check Filename. " + folder_ / "missing.db");
  EXPECT_TRUE(ended_with_.empty());
  ui_.window()->tvClose->click();
  EXPECT_EQ(ended_with_, std::vector<int>{1});
  EXPECT_FALSE(ui_.window()->isVisible());
}

TEST_F(JobWindowTest, AskedFirstTheJobTouchesNothingUntilStartAndCloseLeavesTheFile) {
  struct Case {
    const char* name;
    bool start;
    int status;
    std::vector<std::string> operations;
  } cases[] = {
      {"Start", true, 0, {"repair", "compact", "replace"}},
      {"Close", false, 1, {}},
  };
  const std::string db = folder_ / "app.db";
  const std::string log = folder_ / "Tavrel.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QtUserInterface ui("tavrel");
    ui.AskWithoutAScreen();
    testing::FakeEngine engine;
    JobServices services{ui, engine, folder_.path(), {}};
    std::vector<int> ended_with;
    services.end_program = [&](int status) { ended_with.push_back(status); };
    ::unlink(log.c_str());
    ::unlink(db.c_str());
    testing::MakeDatabase(db, "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);");
    const std::string before = testing::ReadFile(db);

    std::string at_question;
    frmTavrel* asking = nullptr;
    QTimer::singleShot(0, [&] {
      asking = ui.window();
      at_question = std::to_string(engine.calls.size()) + " calls, " +
                    std::to_string(testing::FilesIn(folder_.path()).size()) + " files beside, " +
                    std::to_string(JobTemporaries().size()) + " temporary, " +
                    (testing::ReadFile(db) == before ? "unchanged" : "changed") + ", " +
                    (asking && asking->isVisible() ? asking->tvStatus->text().toStdString() : "");
      // A while on screen changes nothing either.
      QTest::qWait(300);
      if (testing::ReadFile(db) != before || !engine.calls.empty()) at_question += ", then changed";
      if (asking) (c.start ? asking->tvStart : asking->tvClose)->click();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
      if (ui.window()) ui.window()->tvClose->click();
    });
    watchdog.start(10000);

    GnuArguments arguments;
    arguments.line = db + " /L";
    arguments.ask = true;
    EXPECT_EQ(Main(arguments, services), c.status);
    EXPECT_EQ(at_question,
              "0 calls, 1 files beside, 0 temporary, unchanged, Start repairs and compacts the "
              "file; Close leaves it.");
    std::vector<std::string> operations;
    for (const auto& call : engine.calls) operations.push_back(call[0]);
    EXPECT_EQ(operations, c.operations);
    ASSERT_NE(ui.window(), nullptr);
    EXPECT_FALSE(ui.window()->isVisible());
    if (c.start) {
      // The window that asked ran the job, and closed itself after its success.
      EXPECT_EQ(ui.window(), asking);
      EXPECT_EQ(ui.window()->tvStatus->text().toStdString(), MessageText(kMsgFinished));
      EXPECT_EQ(testing::ReadFile(db), engine.compacted);
      EXPECT_TRUE(testing::PathExists(log));
      EXPECT_EQ(ended_with, std::vector<int>{0});
    } else {
      EXPECT_EQ(testing::ReadFile(db), before);
      EXPECT_EQ(testing::FilesIn(folder_.path()), std::vector<std::string>{db});
      EXPECT_TRUE(JobTemporaries().empty());
      EXPECT_TRUE(ended_with.empty());
    }
  }
}

// The plain lines of a job whose shares are counted, from the first.
constexpr int kWatchedLines = 8;

// A deliberately slow engine: each operation takes a while, reporting how far it has got as it
// goes, and notes what it could see of the window when it began.
class SlowEngine : public DatabaseEngine {
 public:
  RepairReport RepairDatabase(const std::string&, const std::string&) override {
    Work();
    return {};
  }
  DatabaseCopy CompactDatabase(const std::string& source, const std::string& destination,
                               const std::string&) override {
    Work();
    return {source, destination, {}};
  }
  int64_t ReplaceDatabase(const DatabaseCopy&) override {
    Work();
    if (replace_fails) throw RuntimeError(kErrDiskFull);
    return 1;
  }

  // Set by the test from the GUI thread: the paints the window had when each operation began, and
  // the shares ("... 42 %") it has painted after each of its plain lines. The job's n-th operation
  // runs under its n-th line.
  std::atomic<int>* paints = nullptr;
  std::atomic<int>* shares_painted = nullptr;
  std::vector<int> paints_at_start;
  std::vector<std::thread::id> threads;
  bool replace_fails = false;

 private:
  void Work() {
    const size_t step = threads.size();
    paints_at_start.push_back(paints ? paints->load() : -1);
    threads.push_back(std::this_thread::get_id());
    constexpr int kTurns = 24;
    // Half-way and at its end the step waits, still at work, until the window has painted a share
    // that it reported there: a loaded machine stretches the step but never makes it show fewer
    // than two. Bounded, so that a window that paints nothing fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto turn_until_painted = [&](int turn, int shares) {
      do {
        ReportProgress(turn, kTurns);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      } while (SharesPainted(step) < shares && std::chrono::steady_clock::now() < deadline);
    };
    for (int turn = 0; turn < kTurns; ++turn) {
      if (turn == kTurns / 2) {
        turn_until_painted(turn, 1);
      } else {
        ReportProgress(turn, kTurns);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    turn_until_painted(kTurns, 2);
  }

  int SharesPainted(size_t step) const {
    return shares_painted && step < static_cast<size_t>(kWatchedLines) ? shares_painted[step].load()
                                                                       : 0;
  }
};

// What the status box showed each time it was painted while the job ran, on the GUI thread.
class WindowWatch : public QObject {
 public:
  // The window is made once the job runs: every object's events are watched, from the start.
  explicit WindowWatch(QtUserInterface& ui) : ui_(ui) {
    QApplication::instance()->installEventFilter(this);
  }
  ~WindowWatch() override { QApplication::instance()->removeEventFilter(this); }

  std::atomic<int> paints{0};  // of the window and its status box
  // Of `texts`: how many are plain lines, and how many shares ("... 42 %") followed each.
  std::atomic<int> lines{0};
  std::atomic<int> shares[kWatchedLines] = {};
  std::vector<std::string> texts;   // the status box's text at each paint, repeats left out
  std::vector<bool> close_enabled;  // whether Close could be pressed, at each of those

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    frmTavrel* window = ui_.window();
    if (event->type() != QEvent::Paint || !window) return false;
    if (watched == window) ++paints;
    if (watched == window->tvStatus) {
      ++paints;
      const std::string text = window->tvStatus->text().toStdString();
      if (texts.empty() || texts.back() != text) {
        texts.push_back(text);
        close_enabled.push_back(window->tvClose->isEnabled());
        if (text.size() > 2 && text.compare(text.size() - 2, 2, " %") == 0) {
          if (lines > 0 && lines <= kWatchedLines) ++shares[lines - 1];
        } else if (!text.empty()) {  // not the box as the window first showed it
          ++lines;
        }
      }
    }
    return false;
  }

 private:
  QtUserInterface& ui_;
};

class SlowJobWindowTest : public JobWindowTest {
 protected:
  SlowJobWindowTest() {
    testing::MakeDatabase(db_, "CREATE TABLE t(a);");
    slow_.paints = &watch_.paints;
    slow_.shares_painted = watch_.shares;
    services_.end_program = [this](int status) {
      ended_with_.push_back(status);
      ended_on_.push_back(std::this_thread::get_id());
    };
  }

  // The plain lines the status box showed, in order, and the shares ("... 42 %") that it showed
  // after each.
  void Split(std::vector<std::string>& lines, std::map<std::string, std::vector<int>>& shares) {
    const std::regex progress(".*  ([0-9]+) %");
    std::smatch m;
    for (const auto& text : watch_.texts) {
      if (text.empty()) continue;  // the box as the window first showed it
      if (!std::regex_match(text, m, progress)) {
        lines.push_back(text);
      } else if (!lines.empty()) {
        shares[lines.back()].push_back(std::stoi(m[1]));
      }
    }
  }

  const std::string db_ = folder_ / "app.db";
  SlowEngine slow_;
  JobServices slow_services_{ui_, slow_, folder_.path(), {}};
  WindowWatch watch_{ui_};
  std::vector<std::thread::id> ended_on_;
};

TEST_F(SlowJobWindowTest, TheWindowLivesThroughEveryStepAndShowsHowFarItHasGot) {
  slow_services_.end_program = services_.end_program;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Main(db_, slow_services_), 0);
  const auto took = std::chrono::steady_clock::now() - started;

  // Painted before the first step, and again while the steps ran, on a thread of their own.
  ASSERT_EQ(slow_.paints_at_start.size(), 3u);
  EXPECT_GT(slow_.paints_at_start[0], 0);
  EXPECT_GT(watch_.paints.load(), slow_.paints_at_start[0]);
  for (const auto& id : slow_.threads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(ended_with_, std::vector<int>{0});
  EXPECT_EQ(ended_on_, std::vector<std::thread::id>{std::this_thread::get_id()});

  // Every line was on screen in its order, with rising shares after the long steps' lines.
  std::vector<std::string> lines;
  std::map<std::string, std::vector<int>> shares;
  Split(lines, shares);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(watch_.texts);
  EXPECT_EQ(lines[0], MessageText(kMsgRepairing));
  EXPECT_EQ(lines[1].rfind(MessageText(kMsgCompactingTo), 0), 0u);
  EXPECT_EQ(lines[2], MessageText(kMsgCopyingBackTo) + db_);
  EXPECT_EQ(lines[3].rfind(MessageText(kMsgDeletingFile), 0), 0u);
  EXPECT_EQ(lines[4], MessageText(kMsgFinished));
  for (const std::string& line : {lines[0], lines[1], lines[2]}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(shares.count(line));
    const std::vector<int>& seen = shares.at(line);
    EXPECT_GE(seen.size(), 2u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_LT(seen.front(), seen.back());
  }
  for (const bool enabled : watch_.close_enabled) EXPECT_FALSE(enabled);

  // The success line stayed up about a second before the window went by itself.
  EXPECT_GE(took, std::chrono::milliseconds(3 * 600) + kReadingTime);
  EXPECT_FALSE(ui_.window()->isVisible());
}

TEST_F(SlowJobWindowTest, AfterAFailureCloseEndsTheProgramAndNotBefore) {
  slow_.replace_fails = true;
  slow_services_.end_program = services_.end_program;
  EXPECT_EQ(Main(db_ + " /C", slow_services_), 1);
  ASSERT_FALSE(watch_.texts.empty());
  EXPECT_EQ(watch_.texts.back(), MessageText(kMsgError) + ErrorText(kErrDiskFull));
  // Disabled at every text the job showed, up to its failure line.
  for (size_t i = 0; i + 1 < watch_.close_enabled.size(); ++i) {
    EXPECT_FALSE(watch_.close_enabled[i]) << watch_.texts[i];
  }
  EXPECT_TRUE(ended_with_.empty());
  ui_.WaitForClose();  // nobody can press Close offscreen: it returns at once
  EXPECT_TRUE(ui_.window()->isVisible());
  EXPECT_TRUE(ui_.window()->tvClose->isEnabled());
  ui_.window()->tvClose->click();
  EXPECT_EQ(ended_with_, std::vector<int>{1});
  EXPECT_EQ(ended_on_, std::vector<std::thread::id>{std::this_thread::get_id()});
  EXPECT_FALSE(ui_.window()->isVisible());
}

}  // namespace
}  // namespace tavrel
