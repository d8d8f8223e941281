// The user interface on Qt Widgets. The application object is made only when a box or the window
// is first wanted, so runs without a window never touch the display.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "job/user_interface.h"
#include "ui/main_window.h"

namespace tavrel {

// Returns a box with `text` (CRs shown as line ends), `icon`, one OK button and the window title.
std::unique_ptr<QMessageBox> MakeMessageBox(const std::string& text, QMessageBox::Icon icon);

// How long the window waits to be painted for the first time before the job's first step starts.
inline constexpr std::chrono::milliseconds kFirstPaintWait{1000};
// How long the last line of a successful job stays on screen at least.
inline constexpr std::chrono::milliseconds kReadingTime{1000};

class PostingWindow;

// The window lives on the thread that made the application object (the GUI thread); while a job
// runs, its steps run on a worker thread, and what they ask of the window is posted to it.
class QtUserInterface : public UserInterface {
 public:
  explicit QtUserInterface(const char* program_name);
  ~QtUserInterface() override;

  void ShowUsageBox(const std::string& text) override;
  void ShowParseErrorBox(const std::string& text) override;
  void ShowBusyCursor() override;
  void RestoreCursor() override;
  MainWindow& ShowMainWindow(const JobOptions& options, std::function<void()> end_program) override;
  void WaitForClose() override;
  // In the window, on this (the GUI) thread; kNoWindow where the display cannot be reached or
  // the platform has no screen (unless AskWithoutAScreen was called).
  StartAnswer AskToStart(const JobOptions& options, const std::string& what) override;
  // With a window on a screen: the steps run on a worker thread while this thread processes the
  // window's events; the program's end, asked for by either thread, is made on this one after the
  // worker has finished.
  int RunJob(bool window_wanted, const std::function<void(int)>& end_program,
             const JobSteps& steps) override;

  // The window, once shown; null before.
  frmTavrel* window() const { return window_.get(); }
  // For tests on a platform without a screen, which press the window's buttons themselves: the
  // question is asked there too.
  void AskWithoutAScreen() { ask_without_screen_ = true; }

 private:
  void EnsureApplication();
  void ApplyCursor();
  bool OnGuiThread() const;
  void ShowWindow(const JobOptions& options, std::function<void()> end_program);
  void JoinWorker();

  int argc_ = 1;
  char* argv_[2];
  std::unique_ptr<QApplication> own_app_;
  bool app_ready_ = false;
  bool busy_wanted_ = false;
  bool busy_shown_ = false;
  // Set when the display could not be reached: then everything goes where it goes without one.
  bool headless_ = false;
  bool ask_without_screen_ = false;
  HeadlessUserInterface fallback_;
  std::unique_ptr<frmTavrel> window_;
  // What the worker's steps hold as their window.
  std::unique_ptr<PostingWindow> posting_;
  std::thread worker_;
  std::optional<int> held_end_;
};

}  // namespace tavrel
