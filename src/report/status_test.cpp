/*
 * The status reporter is driven here with a fixed clock for the log records and a window that only
 * records what it is told. The tests compare what reaches the log with what reaches the window,
 * and check the progress figure on its own. Elapsed seconds still come from the real steady clock,
 * which the fixed one does not replace.
 */
#include "report/status.h"

#include <gtest/gtest.h>

#include "report/log.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

// Joins line and figure with two spaces, so one string shows which line a figure was given for.
class RecordingWindow : public StatusWindow {
 public:
  void SetStatusText(const std::string& text) override { lines.push_back(text); }
  void ShowProgress(const std::string& text, const std::string& figure) override {
    progress.push_back(text + "  " + figure);
  }
  std::vector<std::string> lines, progress;
};

const Clock kFixedClock = [] { return LocalTime{2026, 12, 22, 9, 5}; };

TEST(StatusReporterTest, ALongLineIsCutInTheLogAndWholeInTheWindow) {
  testing::ScopedTempDir dir;
  LogFile log = LogFile::Open(dir / "Tavrel.log");
  RecordingWindow window;
  StatusReporter status(kFixedClock);
  status.set_log(&log);
  status.set_window(&window);
  // 94 characters, well over the 60 that a record holds.
  const std::string line = "Compacting to: /tmp/" + std::string(70, 'w') + ".tmp";
  status.ShowStatus(line);
  log.Close();
  EXPECT_EQ(window.lines, std::vector<std::string>{line});
  const std::string content = testing::ReadFile(dir / "Tavrel.log");
  // 17 bytes of time stamp and separator, 60 of text and 2 more that end the record.
  ASSERT_EQ(content.size(), 79u);
  EXPECT_EQ(content.substr(0, 17), "2026-12-22-09-05|");
  EXPECT_EQ(content.substr(17, 60), line.substr(0, 60));
}

TEST(StatusReporterTest, AFailingLogDoesNotStopTheWindow) {
  // On Linux this device opens normally but refuses written data for lack of space, which makes
  // the log fail without a full disk.
  LogFile log = LogFile::Open("/dev/full");
  RecordingWindow window;
  StatusReporter status(kFixedClock);
  status.set_log(&log);
  status.set_window(&window);
  status.ShowStatus("one");
  log.Close();
  // The reporter still points at the log, now closed, so this covers a second kind of failure.
  status.ShowStatus("two");
  EXPECT_EQ(window.lines, (std::vector<std::string>{"one", "two"}));
}

TEST(ProgressFigureTest, AShareOfAKnownTotalOtherwiseTheSecondsTaken) {
  using std::chrono::milliseconds;
  // The time taken matters only in the rows without a total; the others leave it at zero.
  struct Case {
    const char* name;
    int64_t done, total;
    milliseconds taken;
    std::string figure;
  } cases[] = {
      {"a share, rounded down", 429, 1000, milliseconds(0), "42 %"},
      {"nothing done yet", 0, 1000, milliseconds(0), "0 %"},
      {"more than was expected", 1500, 1000, milliseconds(0), "100 %"},
      {"a total of 4 GB", 3'000'000'000, 4'000'000'000, milliseconds(0), "75 %"},
      {"no total, too early to say", 0, 0, milliseconds(999), ""},
      {"no total, whole seconds", 0, 0, milliseconds(7900), "7 s"},
  };
  // The 4 GB row needs 64-bit arithmetic, both for its operands and for the product by 100.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProgressFigure(c.done, c.total, c.taken), c.figure);
  }
}

TEST(StatusReporterTest, ProgressFollowsTheCurrentLineInTheWindowAndNeverEntersTheLog) {
  testing::ScopedTempDir dir;
  LogFile log = LogFile::Open(dir / "Tavrel.log");
  RecordingWindow window;
  StatusReporter status(kFixedClock);
  status.ShowProgress(1, 2);  // no window yet
  status.set_log(&log);
  status.set_window(&window);
  status.ShowProgress(1, 2);  // no line yet
  status.ShowStatus("Compacting to: /tmp/wzAb12Cd.tmp");
  status.ShowProgress(42, 100);
  // A report without a total would otherwise replace 42 % with seconds or nothing.
  status.ShowProgress(0, 0);       // only at work: the share stays
  // 429 of 1000 also rounds down to 42 %, so the window is not called again.
  status.ShowProgress(429, 1000);  // the same figure: nothing to redraw
  status.ShowProgress(97, 100);
  status.ShowStatus("Copying back to: /srv/app.db");
  // The new line has dropped the old share, so this report is considered, but less than a second
  // has passed and the figure is empty.
  status.ShowProgress(0, 0);  // too early for seconds
  log.Close();
  EXPECT_EQ(window.lines, (std::vector<std::string>{"Compacting to: /tmp/wzAb12Cd.tmp",
                                                    "Copying back to: /srv/app.db"}));
  EXPECT_EQ(window.progress, (std::vector<std::string>{"Compacting to: /tmp/wzAb12Cd.tmp  42 %",
                                                       "Compacting to: /tmp/wzAb12Cd.tmp  97 %"}));
  // Two status lines give two records. Both texts are shorter than 60 characters, yet each record
  // has the full 79 bytes, and the progress calls added none.
  EXPECT_EQ(testing::ReadFile(dir / "Tavrel.log").size(), 2u * 79u);
}

TEST(StatusReporterTest, WithNeitherLogNorWindowNothingHappens) {
  StatusReporter status(kFixedClock);
  // Both pointers are still null, as they are until the setters are called.
  EXPECT_NO_THROW(status.ShowStatus("nobody sees this"));
}

}  // namespace
}  // namespace tavrel
