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
  // Closes the window, then ends the program at once: what the Close button does.
  virtual void CloseAndEnd() = 0;
  // Returns once the last status line has been on screen long enough for a person to read it;
  // at once where no screen shows it.
  virtual void HoldForReading() {}
};

// How a question before the job was answered: Start, Close (or Esc, or the title bar's close
// box), or not at all, because no window could show it.
enum class StartAnswer { kStart, kClose, kNoWindow };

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
  // Shows the main window set up from `options`, with `what` (what Start will do) as its status
  // line and Start beside Close, and returns the user's answer once given; nothing else happens
  // meanwhile. After Start the window stays up for the job's ShowMainWindow; after Close it is
  // gone. kNoWindow at once where nobody could answer: no window system, or none with a screen.
  virtual StartAnswer AskToStart(const JobOptions& options, const std::string& what) {
    (void)options;
    (void)what;
    return StartAnswer::kNoWindow;
  }

  using JobSteps = std::function<int(std::function<void(int)> end_program)>;
  // Runs the job's `steps`, handing them the program's end, and returns their exit status. Where a
  // window will be shown, an interface may run them on a worker thread while this thread keeps the
  // window alive; an end they ask for there is then made on this thread once they are done.
  virtual int RunJob(bool window_wanted, const std::function<void(int)>& end_program,
                     const JobSteps& steps) {
    (void)window_wanted;
    return steps(end_program);
  }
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
  // The status lines, one per line. On a terminal a step's progress rewrites its line, which
  // the next line first puts back as it was; elsewhere (a pipe, a file) only the lines go out.
  class Window : public MainWindow {
   public:
    Window();
    void SetStatusText(const std::string& text) override;
    void ShowProgress(const std::string& text, const std::string& figure) override;
    void EnableClose() override {}
    void CloseAndEnd() override {
      if (end_program) end_program();
    }
    std::function<void()> end_program;

   private:
    // Writes `text` over the last `rows_` rows, which then hold it.
    void Rewrite(const std::string& text);

    bool terminal_ = false;
    std::string line_;
    int rows_ = 0;
    bool progress_shown_ = false;
  };

  StderrMessageBoxes boxes_;
  Window window_;
};

}  // namespace tavrel
