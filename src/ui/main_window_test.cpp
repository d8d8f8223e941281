#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QKeyEvent>
#include <QTest>

#include "report/messages.h"
#include "tests/qt_test_support.h"

namespace tavrel {
namespace {

class MainWindowTest : public ::testing::Test {
 protected:
  void Show(const JobOptions& options) {
    window_.ShowFor(options, [this] { ++ended_; });
  }

  JobOptions Defaults() {
    JobOptions o;
    o.FileName = "/srv/data/app.db";
    o.Repair = o.Compact = true;
    return o;
  }

  void PressEscape() {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&window_, &press);
  }

  QApplication& app_ = testing::TestApplication();
  frmTavrel window_;
  int ended_ = 0;
};

TEST_F(MainWindowTest, EveryControlSitsWhereItWasDesigned) {
  Show(Defaults());
  EXPECT_EQ(window_.size(), QSize(432, 94));
  EXPECT_EQ(window_.minimumSize(), window_.maximumSize());
  EXPECT_EQ(window_.windowTitle().toStdString(), WindowTitle());
  EXPECT_FALSE(window_.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(window_.windowFlags() & Qt::WindowMaximizeButtonHint);

  struct Case {
    const char* name;
    const char* kind;
    QRect geometry;
    std::string caption;
    bool enabled;
  } cases[] = {
      {"Label1", "QLabel", {12, 9, 94, 16}, "Access-File :", true},
      {"tvAccessFile", "QLineEdit", {115, 6, 310, 19}, "/srv/data/app.db", true},
      {"Label2", "QLabel", {12, 30, 94, 16}, "Status :", true},
      {"tvStatus", "QLineEdit", {114, 27, 310, 19}, "", true},
      {"Check1", "QCheckBox", {115, 50, 13, 17}, "", false},
      {"lcheck1", "QLabel", {128, 52, 84, 16}, ": /Compact only", true},
      {"Check2", "QCheckBox", {215, 50, 13, 17}, "", false},
      {"lcheck2", "QLabel", {230, 52, 94, 16}, ": /Repair only", true},
      {"Check3", "QCheckBox", {321, 50, 13, 17}, "", false},
      {"lcheck3", "QLabel", {335, 52, 107, 16}, ": /Log Tavrel.Log", true},
      {"Check4", "QCheckBox", {115, 70, 13, 17}, "", false},
      {"lcheck4", "QLabel", {130, 72, 79, 16}, ": /Password provided", true},
      {"Check5", "QCheckBox", {215, 70, 13, 17}, "", false},
      {"lcheck5", "QLabel", {230, 72, 79, 16}, ": /Tempfile kept", true},
      {"tvClose", "QPushButton", {320, 70, 107, 22}, "&Close", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* widget = window_.findChild<QWidget*>(c.name);
    ASSERT_NE(widget, nullptr);
    EXPECT_STREQ(widget->metaObject()->className(), c.kind);
    EXPECT_EQ(widget->geometry(), c.geometry);
    EXPECT_EQ(widget->isEnabled(), c.enabled);
    QString caption;
    if (auto* label = qobject_cast<QLabel*>(widget)) caption = label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) caption = edit->text();
    if (auto* button = qobject_cast<QPushButton*>(widget)) caption = button->text();
    EXPECT_EQ(caption.toStdString(), c.caption);
    if (qobject_cast<QLabel*>(widget)) {
      EXPECT_EQ(widget->focusPolicy(), Qt::NoFocus);
    }
  }
  EXPECT_EQ(window_.tvAccessFile->palette().color(QPalette::Disabled, QPalette::Base),
            window_.palette().color(QPalette::Disabled, QPalette::Button));

  auto* background = window_.findChild<QLabel*>("background");
  ASSERT_NE(background, nullptr);
  EXPECT_EQ(background->geometry(), QRect(0, 0, 382, 382));
  const QImage picture = background->pixmap().toImage();
  EXPECT_EQ(picture.size(), QSize(382, 382));
  EXPECT_EQ(window_.windowIcon().availableSizes().value(0), QSize(32, 32));

  // Tab order among the focusable controls follows the designed tab indexes.
  const std::vector<QWidget*> designed = {window_.tvAccessFile, window_.tvStatus, window_.Check1,
                                          window_.Check2,       window_.Check3,   window_.Check4,
                                          window_.Check5,       window_.tvClose};
  std::vector<QWidget*> chain;
  QWidget* w = window_.tvAccessFile;
  do {
    if (std::find(designed.begin(), designed.end(), w) != designed.end()) chain.push_back(w);
    w = w->nextInFocusChain();
  } while (w != window_.tvAccessFile && chain.size() < designed.size() + 1);
  EXPECT_EQ(chain, designed);
}

TEST_F(MainWindowTest, TheBoxesReadInTheNormalColourAndCannotBeTypedIntoOrTabbedTo) {
  auto o = Defaults();
  o.FileName = "data/app.db";
  Show(o);
  window_.SetStatusText("ERROR: database disk image is malformed");
  window_.EnableClose();
  for (QLineEdit* box : {window_.tvAccessFile, window_.tvStatus}) {
    SCOPED_TRACE(box->objectName().toStdString());
    EXPECT_TRUE(box->isEnabled());
    EXPECT_TRUE(box->isReadOnly());
    EXPECT_FALSE(box->focusPolicy() & Qt::TabFocus);
    EXPECT_EQ(box->palette().color(QPalette::Active, QPalette::Text),
              window_.palette().color(QPalette::Active, QPalette::Text));
    EXPECT_NE(box->palette().color(QPalette::Active, QPalette::Text),
              window_.palette().color(QPalette::Disabled, QPalette::Text));
  }
  EXPECT_EQ(window_.tvAccessFile->toolTip(), QDir::current().absoluteFilePath("data/app.db"));

  // Tab from the first control goes straight to Close, the one control left to press.
  window_.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
  window_.tvClose->setFocus();
  QTest::keyClick(&window_, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), window_.tvClose);

  // The error line can be selected and copied.
  QTest::mouseClick(window_.tvStatus, Qt::LeftButton);
  QTest::keyClick(window_.tvStatus, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(window_.tvStatus, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(window_.tvStatus->selectedText().toStdString(),
            "ERROR: database disk image is malformed");
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
            "ERROR: database disk image is malformed");
  QTest::keyClick(window_.tvStatus, Qt::Key_X);
  EXPECT_EQ(window_.tvStatus->text().toStdString(), "ERROR: database disk image is malformed");
}

TEST_F(MainWindowTest, ProgressFollowsTheLineAndStaysInView) {
  Show(Defaults());
  struct Case {
    const char* name;
    std::string text;
    bool cut;
  } cases[] = {
      {"a short line whole", "Compacting to: /tmp/wzAb12Cd.tmp", false},
      {"a long line cut in its middle",
       "Copying back to: /srv/" + std::string(100, 'd') + "/app.db", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_.ShowProgress(c.text, "42 %");
    const QString shown = window_.tvStatus->text();
    EXPECT_TRUE(shown.endsWith("  42 %")) << shown.toStdString();
    EXPECT_LE(window_.tvStatus->fontMetrics().horizontalAdvance(shown), window_.tvStatus->width());
    if (c.cut) {
      EXPECT_TRUE(shown.startsWith("Copying back to: /")) << shown.toStdString();
      EXPECT_TRUE(shown.endsWith("/app.db  42 %")) << shown.toStdString();
      EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    } else {
      EXPECT_EQ(shown.toStdString(), c.text + "  42 %");
    }
    EXPECT_EQ(window_.tvStatus->cursorPosition(), 0);
  }
}

TEST_F(MainWindowTest, CheckBoxesMirrorTheOptions) {
  struct Case {
    const char* name;
    JobOptions options;
    bool compact, repair, log, password, keep;
  } cases[] = {
      {"default switches", Defaults(), true, true, false, false, false},
      {"/R",
       [&] {
         auto o = Defaults();
         o.Compact = false;
         return o;
       }(),
       false, true, false, false, false},
      {"/P secret /T /L",
       [&] {
         auto o = Defaults();
         o.Password = "secret";
         o.KeepTemp = o.LogEnabled = true;
         o.LogPath = "/opt/tavrel/Tavrel.log";
         return o;
       }(),
       true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Show(c.options);
    EXPECT_EQ(window_.Check1->isChecked(), c.compact);
    EXPECT_EQ(window_.Check2->isChecked(), c.repair);
    EXPECT_EQ(window_.Check3->isChecked(), c.log);
    EXPECT_EQ(window_.Check4->isChecked(), c.password);
    EXPECT_EQ(window_.Check5->isChecked(), c.keep);
  }
}

TEST_F(MainWindowTest, TheStatusBoxShowsTheWholeLineFromItsBeginning) {
  Show(Defaults());
  const std::string line = "Compacting to: /tmp/" + std::string(120, 'w') + ".tmp";
  window_.SetStatusText(line);
  EXPECT_EQ(window_.tvStatus->text().toStdString(), line);
  EXPECT_EQ(window_.tvStatus->cursorPosition(), 0);
}

TEST_F(MainWindowTest, CloseWorksOnlyOnceEnabled) {
  Show(Defaults());
  EXPECT_FALSE(window_.tvClose->isEnabled());
  PressEscape();
  window_.close();
  QTest::mouseClick(window_.tvClose, Qt::LeftButton);
  EXPECT_EQ(ended_, 0);
  EXPECT_TRUE(window_.isVisible());

  window_.EnableClose();
  EXPECT_TRUE(window_.tvClose->isEnabled());
  PressEscape();
  EXPECT_EQ(ended_, 1);
  EXPECT_FALSE(window_.isVisible());
}

TEST_F(MainWindowTest, TheTitleBarCloseActsAsCloseOnceEnabled) {
  Show(Defaults());
  window_.EnableClose();
  window_.close();
  EXPECT_EQ(ended_, 1);
  EXPECT_FALSE(window_.isVisible());
}

TEST_F(MainWindowTest, APictureOfTheWindowForPeopleToLookAt) {
  auto o = Defaults();
  o.LogEnabled = true;
  Show(o);
  window_.SetStatusText("Compacting to: /tmp/wzA1b2C3.tmp");
  const QPixmap shot = window_.grab();
  EXPECT_EQ(shot.size(), QSize(432, 94));
  EXPECT_TRUE(shot.save(TAVREL_SCREENSHOT_DIR "/main_window.png"));
}

}  // namespace
}  // namespace tavrel
