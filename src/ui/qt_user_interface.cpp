#include "ui/qt_user_interface.h"

#include <cstdlib>

#include "platform/events.h"
#include "report/messages.h"

namespace tavrel {

std::unique_ptr<QMessageBox> MakeMessageBox(const std::string& text, QMessageBox::Icon icon) {
  auto box =
      std::make_unique<QMessageBox>(icon, QString::fromStdString(WindowTitle()),
                                    QString::fromStdString(CrToLineEnds(text)), QMessageBox::Ok);
  box->setWindowIcon(QIcon(QPixmap(":/tavrel/icon.bmp")));
  return box;
}

QtUserInterface::QtUserInterface(const char* program_name) {
  argv_[0] = const_cast<char*>(program_name);
  argv_[1] = nullptr;
}

QtUserInterface::~QtUserInterface() {
  window_.reset();
  SetPendingEventsHook({});
}

void QtUserInterface::EnsureApplication() {
  if (app_ready_) return;
  const char* named = std::getenv("QT_QPA_PLATFORM");
  const bool platform_named = named && *named;
  if (!platform_named) {
    // A display that is set but cannot be reached would abort inside Qt. With a fallback that
    // draws nowhere, the program goes on as it does without a window system.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    setenv("QT_QPA_PLATFORM", wayland && *wayland ? "wayland;xcb;offscreen" : "xcb;offscreen", 1);
  }
  // Qt's complaints about a display it could not reach are not the user's business: the fallback
  // that follows says what matters.
  const QtMessageHandler previous =
      platform_named
          ? nullptr
          : qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  // Only the program's name goes to Qt: the user's arguments are ours, not Qt's options.
  if (!QApplication::instance()) own_app_ = std::make_unique<QApplication>(argc_, argv_);
  if (!platform_named) {
    unsetenv("QT_QPA_PLATFORM");
    qInstallMessageHandler(previous);
  }
  headless_ = !platform_named && QGuiApplication::platformName() == "offscreen";
  QApplication::setQuitOnLastWindowClosed(false);
  SetPendingEventsHook([] { QCoreApplication::processEvents(); });
  app_ready_ = true;
  ApplyCursor();
}

void QtUserInterface::ApplyCursor() {
  if (!app_ready_ || busy_wanted_ == busy_shown_) return;
  if (busy_wanted_) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
  busy_shown_ = busy_wanted_;
}

namespace {

// On a platform without a screen nobody can press a button; waiting for one would never end.
bool NobodyCanAnswer() {
  const QString platform = QGuiApplication::platformName();
  return platform == "offscreen" || platform == "minimal";
}

}  // namespace

void QtUserInterface::ShowUsageBox(const std::string& text) {
  EnsureApplication();
  if (headless_ || NobodyCanAnswer()) return fallback_.ShowUsageBox(text);
  MakeMessageBox(text, QMessageBox::Information)->exec();
}

void QtUserInterface::ShowParseErrorBox(const std::string& text) {
  EnsureApplication();
  if (headless_ || NobodyCanAnswer()) return fallback_.ShowParseErrorBox(text);
  MakeMessageBox(text, QMessageBox::Critical)->exec();
}

void QtUserInterface::ShowBusyCursor() {
  busy_wanted_ = true;
  ApplyCursor();
}

void QtUserInterface::RestoreCursor() {
  busy_wanted_ = false;
  ApplyCursor();
}

MainWindow& QtUserInterface::ShowMainWindow(const JobOptions& options,
                                            std::function<void()> end_program) {
  EnsureApplication();
  if (headless_) return fallback_.ShowMainWindow(options, std::move(end_program));
  window_ = std::make_unique<frmTavrel>();
  window_->ShowFor(options, std::move(end_program));
  return *window_;
}

void QtUserInterface::WaitForClose() {
  if (!window_ || !window_->isVisible() || NobodyCanAnswer()) return;
  // Close ends the program from inside the loop; the loop ending otherwise also ends the wait.
  QObject::connect(window_.get(), &QDialog::finished, QCoreApplication::instance(),
                   &QCoreApplication::quit);
  QApplication::exec();
}

}  // namespace tavrel
