#include "ui/qt_user_interface.h"

#include <gtest/gtest.h>

#include <QTimer>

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
  ui.ShowUsageBox(UsageText());
  ui.ShowParseErrorBox("Error parsing Commandline : Overflow");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            CrToLineEnds(UsageText()) + "\nError parsing Commandline : Overflow\n");
}

TEST(QtUserInterfaceTest, TheBusyCursorCoversTheRunOnceTheApplicationExists) {
  testing::TestApplication();
  QtUserInterface ui("tavrel");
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
  QTimer::singleShot(0, [&] { ran = true; });
  ProcessPendingEvents();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(ui.window()->isVisible());
}

}  // namespace
}  // namespace tavrel
