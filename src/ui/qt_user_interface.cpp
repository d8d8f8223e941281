#include "ui/qt_user_interface.h"

#include <QEventLoop>
#include <QThread>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/events.h"
#include "report/messages.h"

namespace tavrel {

// The window as the worker's steps see it: each call is posted to the window's thread, in order,
// and none waits there, so the GUI thread can wait for the worker whenever it must.
class PostingWindow : public MainWindow {
 public:
  explicit PostingWindow(frmTavrel& window) : window_(window) {}

  void SetStatusText(const std::string& text) override {
    line_posted_ = std::chrono::steady_clock::now();
    Post([&w = window_, text] { w.SetStatusText(text); });
  }
  void ShowProgress(const std::string& text, const std::string& figure) override {
    Post([&w = window_, text, figure] { w.ShowProgress(text, figure); });
  }
  void EnableClose() override {
    Post([&w = window_] { w.EnableClose(); });
  }
  void CloseAndEnd() override {
    Post([&w = window_] { w.CloseAndEnd(); });
  }
  void HoldForReading() override { std::this_thread::sleep_until(line_posted_ + kReadingTime); }

 private:
  void Post(std::function<void()> call) {
    QMetaObject::invokeMethod(&window_, std::move(call), Qt::QueuedConnection);
  }

  frmTavrel& window_;
  std::chrono::steady_clock::time_point line_posted_{};
};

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
  JoinWorker();
  posting_.reset();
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
  // Events belong to the GUI thread; on the worker a pass has nothing to do, as that thread
  // processes them all the time.
  SetPendingEventsHook([this] {
    if (OnGuiThread()) QCoreApplication::processEvents();
  });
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

bool QtUserInterface::OnGuiThread() const {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void QtUserInterface::ShowWindow(const JobOptions& options, std::function<void()> end_program) {
  // The window that asked to start is the job's window.
  if (!window_ || !window_->isVisible()) window_ = std::make_unique<frmTavrel>();
  window_->ShowFor(options, std::move(end_program));
}

StartAnswer QtUserInterface::AskToStart(const JobOptions& options, const std::string& what) {
  EnsureApplication();
  if (headless_ || (NobodyCanAnswer() && !ask_without_screen_)) return StartAnswer::kNoWindow;
  window_ = std::make_unique<frmTavrel>();
  return window_->AskToStart(options, what) ? StartAnswer::kStart : StartAnswer::kClose;
}

MainWindow& QtUserInterface::ShowMainWindow(const JobOptions& options,
                                            std::function<void()> end_program) {
  if (app_ready_ && !OnGuiThread() && !headless_) {
    // Made on its own thread; the worker waits for that (the GUI thread never waits for the
    // worker while it runs), then for the first paint, so that the window is seen before the
    // first step starts.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { ShowWindow(options, std::move(end_program)); },
        Qt::BlockingQueuedConnection);
    window_->WaitForFirstPaint(kFirstPaintWait);
    posting_ = std::make_unique<PostingWindow>(*window_);
    return *posting_;
  }
  EnsureApplication();
  if (headless_) return fallback_.ShowMainWindow(options, std::move(end_program));
  ShowWindow(options, std::move(end_program));
  return *window_;
}

void QtUserInterface::JoinWorker() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

int QtUserInterface::RunJob(bool window_wanted, const std::function<void(int)>& end_program,
                            const JobSteps& steps) {
  if (!window_wanted) return steps(end_program);
  EnsureApplication();
  if (headless_) return steps(end_program);
  const std::thread::id gui_thread = std::this_thread::get_id();
  held_end_.reset();
  // The end that the steps (and the window's Close, which outlives them) call.
  const auto end = [this, gui_thread, end_program](int status) {
    if (std::this_thread::get_id() != gui_thread) {
      held_end_ = status;
      return;
    }
    JoinWorker();
    end_program(status);
  };
  int status = 1;
  std::exception_ptr failure;
  QEventLoop loop;
  try {
    worker_ = std::thread([&] {
      try {
        status = steps(end);
      } catch (...) {
        failure = std::current_exception();
      }
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
  } catch (const std::system_error&) {
    // No thread to spare (a limit on threads): the job runs here, the window served between its
    // steps as without a window system.
    return steps(end_program);
  }
  loop.exec();
  JoinWorker();
  if (failure) std::rethrow_exception(failure);
  if (const std::optional<int> held = std::exchange(held_end_, std::nullopt)) end_program(*held);
  return status;
}

void QtUserInterface::WaitForClose() {
  if (!window_ || !window_->isVisible() || NobodyCanAnswer()) return;
  // Close ends the program from inside the loop; the loop ending otherwise also ends the wait.
  QObject::connect(window_.get(), &QDialog::finished, QCoreApplication::instance(),
                   &QCoreApplication::quit);
  QApplication::exec();
}

}  // namespace tavrel
