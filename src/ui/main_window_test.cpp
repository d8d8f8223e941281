/*
 * Drives the status dialog through its public widgets and simulated key, mouse and close events,
 * then checks geometry, text and which presses end it. A test moves the window through the states
 * of a real run: ShowFor starts with Close disabled, SetStatusText and ShowProgress change the
 * line, and EnableClose opens the way out. AskToStart blocks in an event loop of its own, so
 * whatever has to look at or press a question is queued on a timer before the call. Three tests
 * also write or depend on state outside the window: the clipboard, which window is active, and the
 * picture directory.
 */
#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include "report/messages.h"
#include "tests/qt_test_support.h"

namespace tavrel {
namespace {

// GoogleTest builds a new fixture for every test, so a test starts with a window that was never
// shown and a count of zero.
class MainWindowTest : public ::testing::Test {
 protected:
  // The callback stands in for the end of the program. It captures the fixture, which outlives the
  // window it owns.
  void Show(const JobOptions& options) {
    window_.ShowFor(options, [this] { ++ended_; });
  }

  // Repair and Compact are both on, so a case can switch one off and see that box alone change.
  JobOptions Defaults() {
    JobOptions o;
    o.FileName = "/srv/data/app.db";
    o.Repair = o.Compact = true;
    return o;
  }

  // The event goes straight to the dialog and is handled before sendEvent returns, so no focus,
  // active window or event loop is needed and the result can be checked on the next line.
  void PressEscape() {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&window_, &press);
  }

  // Must stay declared before window_: Qt needs an application object before a widget can be
  // constructed, and members are initialised in the order they are declared.
  QApplication& app_ = testing::TestApplication();
  frmTavrel window_;
  // A count instead of a flag, so that a Close that ran the callback twice would show as 2.
  int ended_ = 0;
};

TEST_F(MainWindowTest, EveryControlSitsWhereItWasDesigned) {
  Show(Defaults());
  EXPECT_EQ(window_.size(), QSize(432, 94));
  // Equal minimum and maximum sizes are what keep the user from resizing the dialog.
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
    // Lookup is by object name, so the names in the table have to match those set on the widgets,
    // not just the member names.
    auto* widget = window_.findChild<QWidget*>(c.name);
    ASSERT_NE(widget, nullptr);
    // An exact class comparison; a qobject_cast would also accept a subclass.
    EXPECT_STREQ(widget->metaObject()->className(), c.kind);
    EXPECT_EQ(widget->geometry(), c.geometry);
    EXPECT_EQ(widget->isEnabled(), c.enabled);
    // Stays empty for the check boxes, because QCheckBox is not a QPushButton. Their visible texts
    // are the separate labels beside them.
    QString caption;
    if (auto* label = qobject_cast<QLabel*>(widget)) caption = label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) caption = edit->text();
    if (auto* button = qobject_cast<QPushButton*>(widget)) caption = button->text();
    EXPECT_EQ(caption.toStdString(), c.caption);
    if (qobject_cast<QLabel*>(widget)) {
      EXPECT_EQ(widget->focusPolicy(), Qt::NoFocus);
    }
  }
  // This reads the colour stored for the disabled state. The box itself is enabled, so it is not
  // the colour being painted here.
  EXPECT_EQ(window_.tvAccessFile->palette().color(QPalette::Disabled, QPalette::Base),
            window_.palette().color(QPalette::Disabled, QPalette::Button));

  // The picture is larger than the window in height and smaller in width: of its 382 rows 94 can
  // show, and the rightmost 432 - 382 = 50 columns of the window are not covered.
  auto* background = window_.findChild<QLabel*>("background");
  ASSERT_NE(background, nullptr);
  EXPECT_EQ(background->geometry(), QRect(0, 0, 382, 382));
  const QImage picture = background->pixmap().toImage();
  EXPECT_EQ(picture.size(), QSize(382, 382));
  // value(0) gives an invalid QSize when the icon has no sizes, so a missing icon fails the
  // comparison instead of reading past the list.
  EXPECT_EQ(window_.windowIcon().availableSizes().value(0), QSize(32, 32));

  // Tab order among the focusable controls follows the designed tab indexes.
  const std::vector<QWidget*> designed = {window_.tvAccessFile, window_.tvStatus, window_.Check1,
                                          window_.Check2,       window_.Check3,   window_.Check4,
                                          window_.Check5,       window_.tvClose};
  // The focus chain is a ring through all the widgets of the window, labels included, so the walk
  // keeps just the eight listed above. It stops on returning to tvAccessFile; the bound of nine
  // entries ends it if the ring never comes back there.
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
  // A relative path, so that the tooltip has something to resolve: started in /srv, data/app.db
  // must read /srv/data/app.db there.
  o.FileName = "data/app.db";
  Show(o);
  window_.SetStatusText("ERROR: database disk image is malformed");
  window_.EnableClose();
  for (QLineEdit* box : {window_.tvAccessFile, window_.tvStatus}) {
    SCOPED_TRACE(box->objectName().toStdString());
    EXPECT_TRUE(box->isEnabled());
    EXPECT_TRUE(box->isReadOnly());
    // Only the Tab bit is excluded. Focus by mouse click has to remain possible, or the line could
    // not be selected for copying.
    EXPECT_FALSE(box->focusPolicy() & Qt::TabFocus);
    EXPECT_EQ(box->palette().color(QPalette::Active, QPalette::Text),
              window_.palette().color(QPalette::Active, QPalette::Text));
    EXPECT_NE(box->palette().color(QPalette::Active, QPalette::Text),
              window_.palette().color(QPalette::Disabled, QPalette::Text));
  }
  EXPECT_EQ(window_.tvAccessFile->toolTip(), QDir::current().absoluteFilePath("data/app.db"));

  // Tab from the first control goes straight to Close, the one control left to press.
  window_.activateWindow();
  // focusWidget() is null while no window of the program is active, so the rest of the test means
  // nothing without this.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
  // Focus starts on Close and one Tab must bring it back there; any other tab stop in the window
  // would take it instead.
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
  // The whole text is still selected, so in an editable box this one key would replace all of it
  // with a single letter.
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
    // Measured in pixels with the box's own font, since a count of characters says nothing about
    // what fits. The long line has 22 + 100 + 7 = 129 characters for a box 310 pixels wide.
    EXPECT_LE(window_.tvStatus->fontMetrics().horizontalAdvance(shown), window_.tvStatus->width());
    if (c.cut) {
      EXPECT_TRUE(shown.startsWith("Copying back to: /")) << shown.toStdString();
      EXPECT_TRUE(shown.endsWith("/app.db  42 %")) << shown.toStdString();
      // U+2026 is the ellipsis that marks the cut; the two checks before it prove that both ends
      // of the line survived.
      EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    } else {
      EXPECT_EQ(shown.toStdString(), c.text + "  42 %");
    }
    // A line edit scrolls to its cursor, so position 0 keeps the beginning of the line in view.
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
    // The same window is filled again for each case, so this also checks that old ticks are
    // cleared: /R must untick the Check1 that the first case ticked.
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
  // Unlike ShowProgress, SetStatusText keeps all 20 + 120 + 4 = 144 characters in the box,
  // although they do not fit, so the user can scroll through them and copy them.
  EXPECT_EQ(window_.tvStatus->text().toStdString(), line);
  EXPECT_EQ(window_.tvStatus->cursorPosition(), 0);
}

TEST_F(MainWindowTest, CloseWorksOnlyOnceEnabled) {
  Show(Defaults());
  EXPECT_FALSE(window_.tvClose->isEnabled());
  // Esc, the title bar and the button reach the window by different routes (reject, closeEvent and
  // a click), so each is tried before the count is checked.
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
  // A grabbed pixmap is measured in device pixels, so this holds at a scale factor of 1.
  EXPECT_EQ(shot.size(), QSize(432, 94));
  // save() returns false when the directory does not exist or cannot be written, so it has to be
  // there before the tests run.
  EXPECT_TRUE(shot.save(TAVREL_SCREENSHOT_DIR "/main_window.png"));
}

// Whether `inner` lies wholly inside the window's client area.
bool Inside(const QWidget& window, const QWidget& inner) {
  // geometry() is relative to the parent, so the answer is right only for direct children of the
  // window.
  return window.rect().contains(inner.geometry());
}

TEST_F(MainWindowTest, AQuestionShowsStartBesideCloseAndWaitsForOneOfThem) {
  const std::string what = "Start repairs and compacts the file; Close leaves it.";
  struct Case {
    const char* name;
    std::function<void(frmTavrel&)> press;
    bool start;
  } cases[] = {
      {"Start", [](frmTavrel& w) { QTest::mouseClick(w.tvStart, Qt::LeftButton); }, true},
      {"Start by its key", [](frmTavrel& w) { QTest::keyClick(&w, Qt::Key_S, Qt::AltModifier); },
       true},
      {"Close", [](frmTavrel& w) { QTest::mouseClick(w.tvClose, Qt::LeftButton); }, false},
      {"Enter presses Close, never Start",
       [](frmTavrel& w) { QTest::keyClick(&w, Qt::Key_Return); }, false},
      {"Esc", [](frmTavrel& w) { QTest::keyClick(&w, Qt::Key_Escape); }, false},
      {"the title bar's close box", [](frmTavrel& w) { w.close(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case, because an answer leaves it either visible or hidden.
    frmTavrel window;
    std::vector<std::string> seen;
    bool still_waiting = false;
    // Queued before AskToStart is called and run by the loop inside it. Failures in here are
    // recorded as usual, but the loop still has to be ended by a press.
    QTimer::singleShot(0, [&] {
      // What the question looks like: the file, what Start does, the two buttons in a row of
      // their own under the rest, Close the one that has the focus.
      seen.push_back(window.tvAccessFile->text().toStdString());
      seen.push_back(window.tvStatus->text().toStdString());
      EXPECT_TRUE(window.isVisible());
      EXPECT_TRUE(window.tvStart->isVisible() && window.tvStart->isEnabled());
      EXPECT_TRUE(window.tvClose->isVisible() && window.tvClose->isEnabled());
      EXPECT_EQ(window.tvStart->text().toStdString(), "&Start");
      EXPECT_EQ(window.tvStart->y(), window.tvClose->y());
      EXPECT_LT(window.tvStart->geometry().right(), window.tvClose->x());
      EXPECT_GT(window.tvClose->y(), window.Check5->geometry().bottom());
      EXPECT_TRUE(Inside(window, *window.tvStart));
      EXPECT_TRUE(Inside(window, *window.tvClose));
      // Enter sent to a dialog clicks its default button, so this is what makes Enter decline the
      // question.
      EXPECT_TRUE(window.tvClose->isDefault());
      EXPECT_FALSE(window.tvStart->isDefault());
      // A press of the window that is neither button answers nothing.
      QTest::mouseClick(window.tvStatus, Qt::LeftButton);
      QTest::keyClick(window.tvStatus, Qt::Key_Space);
      // Kept for checking after the call, before the real press below changes it.
      still_waiting = window.isVisible();
      window.activateWindow();
      // The Alt+S case needs this: a shortcut fires only in the active window.
      EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
      c.press(window);
    });
    // A press that does not reach the window fails the case instead of hanging the test.
    bool timed_out = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
      // The forced click below returns false, just like a real Close, so without this flag the
      // cases that expect false would pass on a timeout.
      timed_out = true;
      window.hide();
      window.tvClose->click();
    });
    // Started before the call because its timeout, like the queued checks, is delivered by the
    // loop inside AskToStart.
    watchdog.start(5000);
    JobOptions o = Defaults();
    EXPECT_EQ(window.AskToStart(o, what), c.start);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(seen, (std::vector<std::string>{"/srv/data/app.db", what}));
    EXPECT_TRUE(still_waiting);
    // Start leaves the window up for the job, every other answer hides it.
    EXPECT_EQ(window.isVisible(), c.start);
    EXPECT_FALSE(window.tvStart->isVisible());
    if (!c.start) continue;
    // The same window goes on as designed for the job, Close disabled until it is over.
    int ended = 0;
    window.ShowFor(o, [&] { ++ended; });
    EXPECT_EQ(window.size(), QSize(432, 94));
    EXPECT_EQ(window.tvClose->geometry(), QRect(320, 70, 107, 22));
    EXPECT_FALSE(window.tvClose->isEnabled());
    // Close was enabled during the question; ShowFor must have taken that back, so the title bar
    // is ignored again.
    window.close();
    EXPECT_TRUE(window.isVisible());
    window.EnableClose();
    window.tvClose->click();
    EXPECT_EQ(ended, 1);
  }
}

TEST_F(MainWindowTest, TheLineTheWindowWaitsOnIsShownWholeAndCanBeCopied) {
  // Builds a line of exactly n characters by adding a phrase of 46 to a prefix of 7 and cutting
  // the excess. For 300 it stops at 7 + 7 * 46 = 329 and cuts 29, so the last word may be
  // incomplete.
  const auto words = [](size_t n) {
    std::string s = "ERROR: ";
    while (s.size() < n) s += "database disk image is malformed at page 4711 ";
    return s.substr(0, n);
  };
  struct Case {
    const char* name;
    std::string line;
    bool whole_below;  // shown again, wrapped, under the status box
    bool scrolls;      // longer than the window may grow: it scrolls instead
  } cases[] = {
      {"a short line: the window as designed", "ERROR: database disk image is malformed", false,
       false},
      {"300 characters of words", words(300), true, false},
      {"a path of 300 characters without a space",
       "ERROR: unable to open /srv/" + std::string(250, 'd') + "/app.db, 4711 bytes missing", true,
       false},
      {"letters of several bytes",
       "ERROR: " +
           [] {
             std::string s;
             // Each round adds 4 letters that take 8 bytes in UTF-8, so text cut or counted by
             // bytes would not come back equal.
             for (int i = 0; i < 60; ++i) s += "\u00e9t\u00e9\u6f22";
             return s;
           }(),
       true, false},
      {"5,000 characters", words(5000), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frmTavrel window;
    window.ShowFor(Defaults(), [] {});
    window.SetStatusText(c.line);
    // The long line is already set at this point: the window may grow only once it waits for
    // Close, so enabling Close is what brings up the wrapped copy.
    window.EnableClose();
    QApplication::processEvents();
    EXPECT_EQ(window.tvStatus->text().toStdString(), c.line);
    QTextEdit* whole = window.tvStatusWhole;
    EXPECT_EQ(whole->isVisible(), c.whole_below);
    if (!c.whole_below) {
      EXPECT_EQ(window.size(), QSize(432, 94));
      continue;
    }
    EXPECT_EQ(whole->toPlainText().toStdString(), c.line);
    EXPECT_TRUE(whole->isReadOnly());
    EXPECT_TRUE(Inside(window, *whole));
    EXPECT_EQ(whole->x(), window.tvStatus->x());
    EXPECT_GT(whole->y(), window.tvClose->geometry().bottom());
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    EXPECT_EQ(window.width(), 432);
    // No line wider than the box; every line in view unless it is too long for any window.
    EXPECT_LE(whole->document()->idealWidth(), whole->viewport()->width());
    // With nothing to scroll sideways, even the path without a space must have been broken inside
    // the word.
    EXPECT_EQ(whole->horizontalScrollBar()->maximum(), 0);
    if (c.scrolls) {
      EXPECT_GT(whole->verticalScrollBar()->maximum(), 0);
      // Growth is capped at 210 pixels below the designed 94, so the window is at most 304 high
      // and the rest of the text scrolls.
      EXPECT_LE(window.height(), 94 + 210);
    } else {
      EXPECT_EQ(whole->verticalScrollBar()->maximum(), 0);
      EXPECT_LE(whole->document()->size().height(), whole->viewport()->height());
    }
    // Selected and copied whole.
    whole->setFocus();
    QTest::keyClick(whole->viewport(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(whole->viewport(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), c.line);
    // Everything is selected here too, so a single accepted key would wipe the text.
    QTest::keyClick(whole->viewport(), Qt::Key_X);
    EXPECT_EQ(whole->toPlainText().toStdString(), c.line);
  }
}

// The counterpart of the waiting case: 229 characters do not fit the status box either, but Close
// is not enabled, so nothing grows.
TEST_F(MainWindowTest, WhileTheJobRunsALongLineLeavesTheWindowAsDesigned) {
  Show(Defaults());
  window_.SetStatusText("Copying back to: /srv/" + std::string(200, 'd') + "/app.db");
  EXPECT_FALSE(window_.tvStatusWhole->isVisible());
  EXPECT_EQ(window_.size(), QSize(432, 94));
}

TEST_F(MainWindowTest, PicturesOfAQuestionAndOfALongFailureForPeopleToLookAt) {
  frmTavrel asking;
  QTimer::singleShot(0, [&] {
    EXPECT_TRUE(asking.grab().save(TAVREL_SCREENSHOT_DIR "/main_window_ask.png"));
    // Needed to end the question; without a press AskToStart below would not return.
    asking.tvClose->click();
  });
  asking.AskToStart(Defaults(), "Start repairs and compacts the file; Close leaves it.");
  Show(Defaults());
  window_.SetStatusText("ERROR: Not enough room in /srv/data for the compacted copy, " +
                        std::string("4711 bytes missing; free some space and run Tavrel again"));
  window_.EnableClose();
  EXPECT_TRUE(window_.grab().save(TAVREL_SCREENSHOT_DIR "/main_window_long_failure.png"));
}

}  // namespace
}  // namespace tavrel
