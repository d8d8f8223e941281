// What the job asks of a user interface: the Qt window and boxes, or standard error when no window
// system can be reached.
#pragma once

#include <functional>
#include <string>

#include "job/options.h"
#include "report/message_boxes.h"
#include "report/status.h"

namespace tavrel {

class MainWindow : public StatusWindow {
 public:
  // Lets the user press Close (and Esc, and the title bar's close box).
  virtual void EnableClose() = 0;
  // The Close button's handler: closes the window, then ends the program at once.
  virtual void tvClose_Click() = 0;
};

class UserInterface : public MessageBoxes {
 public:
  // Shows the application-wide busy cursor from now on (once the window system is in use).
  virtual void ShowBusyCursor() = 0;
  virtual void RestoreCursor() = 0;
  // Shows the main window set up from `options`; `end_program` is what its Close handler calls
  // after closing it.
  virtual MainWindow& ShowMainWindow(const JobOptions& options,
                                     std::function<void()> end_program) = 0;
  // Returns once the window left open by a failed job has been closed by the user (at once where
  // nobody could close it).
  virtual void WaitForClose() = 0;
};

// Writes boxes and status lines to standard error; nothing waits for a Close nobody can press.
class HeadlessUserInterface : public UserInterface {
 public:
  void ShowUsageBox(const std::string& text) override { boxes_.ShowUsageBox(text); }
  void ShowParseErrorBox(const std::string& text) override { boxes_.ShowParseErrorBox(text); }
  void ShowBusyCursor() override {}
  void RestoreCursor() override {}
  MainWindow& ShowMainWindow(const JobOptions& options, std::function<void()> end_program) override;
  void WaitForClose() override {}

 private:
  class Window : public MainWindow {
   public:
    void SetStatusText(const std::string& text) override;
    void EnableClose() override {}
    void tvClose_Click() override {
      if (end_program) end_program();
    }
    std::function<void()> end_program;
  };

  StderrMessageBoxes boxes_;
  Window window_;
};

}  // namespace tavrel
