// The user interface on Qt Widgets. The application object is made only when a box or the window
// is first wanted, so runs without a window never touch the display.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <memory>

#include "job/user_interface.h"
#include "ui/main_window.h"

namespace tavrel {

// Returns a box with `text` (CRs shown as line ends), `icon`, one OK button and the window title.
std::unique_ptr<QMessageBox> MakeMessageBox(const std::string& text, QMessageBox::Icon icon);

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

  // The window, once shown; null before.
  frmTavrel* window() const { return window_.get(); }

 private:
  void EnsureApplication();
  void ApplyCursor();

  int argc_ = 1;
  char* argv_[2];
  std::unique_ptr<QApplication> own_app_;
  bool app_ready_ = false;
  bool busy_wanted_ = false;
  bool busy_shown_ = false;
  // Set when the display could not be reached: then everything goes where it goes without one.
  bool headless_ = false;
  HeadlessUserInterface fallback_;
  std::unique_ptr<frmTavrel> window_;
};

}  // namespace tavrel
