#include "report/status.h"

#include <gtest/gtest.h>

#include "report/log.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

class RecordingWindow : public StatusWindow {
 public:
  void SetStatusText(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

const Clock kFixedClock = [] { return LocalTime{2026, 12, 22, 9, 5}; };

TEST(StatusReporterTest, ALongLineIsCutInTheLogAndWholeInTheWindow) {
  testing::ScopedTempDir dir;
  LogFile log = LogFile::Open(dir / "Tavrel.log");
  RecordingWindow window;
  StatusReporter status(kFixedClock);
  status.set_log(&log);
  status.set_window(&window);
  const std::string line = "Compacting to: /tmp/" + std::string(70, 'w') + ".tmp";
  status.ShowStatus(line);
  log.Close();
  EXPECT_EQ(window.lines, std::vector<std::string>{line});
  const std::string content = testing::ReadFile(dir / "Tavrel.log");
  ASSERT_EQ(content.size(), 79u);
  EXPECT_EQ(content.substr(0, 17), "2026-12-22-09-05|");
  EXPECT_EQ(content.substr(17, 60), line.substr(0, 60));
}

TEST(StatusReporterTest, AFailingLogDoesNotStopTheWindow) {
  LogFile log = LogFile::Open("/dev/full");
  RecordingWindow window;
  StatusReporter status(kFixedClock);
  status.set_log(&log);
  status.set_window(&window);
  status.ShowStatus("one");
  log.Close();
  status.ShowStatus("two");
  EXPECT_EQ(window.lines, (std::vector<std::string>{"one", "two"}));
}

TEST(StatusReporterTest, WithNeitherLogNorWindowNothingHappens) {
  StatusReporter status(kFixedClock);
  EXPECT_NO_THROW(status.ShowStatus("nobody sees this"));
}

}  // namespace
}  // namespace tavrel
