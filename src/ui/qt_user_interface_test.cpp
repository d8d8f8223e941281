/*
 * Drives QtUserInterface and MakeMessageBox where no screen is present and checks what can be seen
 * from outside: box contents, standard error, the override cursor, the window and the threads
 * used. Each test calls TestApplication before it makes a box or an interface. Each interface is a
 * local of its test or loop pass, so wishes and windows held in one do not reach the next.
 */
#include "ui/qt_user_interface.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <thread>
#include <vector>

#include "platform/events.h"
#include "report/messages.h"
#include "tests/qt_test_support.h"

namespace tavrel {
namespace {

TEST(MessageBoxTest, BoxesCarryTextIconTitleAndOneOkButton) {
  testing::TestApplication();
  struct Case {
    const char* name;
    std::string text;
    QMessageBox::Icon icon;
    std::string shown;
  } cases[] = {
      {"usage box", UsageText(), QMessageBox::Information, CrToLineEnds(UsageText())},
      {"parse-error box", "Error parsing Commandline : Overflow", QMessageBox::Critical,
       "Error parsing Commandline : Overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto box = MakeMessageBox(c.text, c.icon);
    EXPECT_EQ(box->text().toStdString(), c.shown);
    EXPECT_EQ(box->icon(), c.icon);
    EXPECT_EQ(box->windowTitle().toStdString(), WindowTitle());
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
  }
}

TEST(QtUserInterfaceTest, WithoutAScreenTheBoxesGoToStandardErrorInsteadOfWaiting) {
  testing::TestApplication();
  QtUserInterface ui("tavrel");
  ::testing::internal::CaptureStderr();
  // A modal box here would block the test for good, since nobody presses OK.
  ui.ShowUsageBox(UsageText());
  ui.ShowParseErrorBox("Error parsing Commandline : Overflow");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            CrToLineEnds(UsageText()) + "\nError parsing Commandline : Overflow\n");
}

TEST(QtUserInterfaceTest, TheBusyCursorCoversTheRunOnceTheApplicationExists) {
  testing::TestApplication();
  QtUserInterface ui("tavrel");
  // The cursor is asked for before there is a window and looked at only after ShowMainWindow, so
  // the wish must outlast that gap.
  ui.ShowBusyCursor();
  JobOptions o;
  o.FileName = "a.db";
  ui.ShowMainWindow(o, [] {});
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  ui.RestoreCursor();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(QtUserInterfaceTest, PendingEventsArePassedToQtOnceTheWindowIsUp) {
  testing::TestApplication();
  QtUserInterface ui("tavrel");
  JobOptions o;
  o.FileName = "a.db";
  ui.ShowMainWindow(o, [] {});
  bool ran = false;
  // A zero timer still needs event processing to fire, so ran stays false until
  // ProcessPendingEvents hands control to Qt.
  QTimer::singleShot(0, [&] { ran = true; });
  ProcessPendingEvents();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(ui.window()->isVisible());
}

TEST(QtUserInterfaceTest, StepsRunOffThisThreadOnlyWhereAWindowIsWanted) {
  testing::TestApplication();
  struct Case {
    const char* name;
    bool window_wanted;
    bool on_this_thread;
  } cases[] = {
      {"no window (/N): on this thread, as ever", false, true},
      {"a window: on a worker, this thread free for the window", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QtUserInterface ui("tavrel");
    std::thread::id steps_thread, end_thread;
    std::vector<int> ended;
    const int status = ui.RunJob(
        c.window_wanted,
        [&](int s) {
          ended.push_back(s);
          end_thread = std::this_thread::get_id();
        },
        [&](std::function<void(int)> end) {
          steps_thread = std::this_thread::get_id();
          // The steps both ask for the end with 7 and return 7: status checks the returned value,
          // ended that the callback ran exactly once.
          end(7);
          return 7;
        });
    EXPECT_EQ(status, 7);
    // With a window the ids must differ, so the comparison gives false and matches on_this_thread;
    // without one both are true.
    EXPECT_EQ(steps_thread == std::this_thread::get_id(), c.on_this_thread);
    // The end, asked for by the steps, is made here, after them.
    EXPECT_EQ(ended, std::vector<int>{7});
    EXPECT_EQ(end_thread, std::this_thread::get_id());
  }
}

TEST(QtUserInterfaceTest, WithoutAScreenNobodyIsAskedAndNoWindowIsMade) {
  testing::TestApplication();
  QtUserInterface ui("tavrel");
  JobOptions o;
  o.FileName = "a.db";
  // AskWithoutAScreen was not called, so the question must come back unanswered.
  EXPECT_EQ(ui.AskToStart(o, "Start repairs the file; Close leaves it."), StartAnswer::kNoWindow);
  EXPECT_EQ(ui.window(), nullptr);
}

}  // namespace
}  // namespace tavrel
