// Status lines: each job step announces itself to the log and to the window's status box.
#pragma once

#include <string>

#include "platform/clock.h"

namespace tavrel {

class LogFile;

// The window side of a status line: the main window, or standard error without a window system.
class StatusWindow {
 public:
  virtual ~StatusWindow() = default;
  // Shows `text` whole and repaints at once.
  virtual void SetStatusText(const std::string& text) = 0;
};

class StatusReporter {
 public:
  explicit StatusReporter(Clock clock = SystemLocalTime) : clock_(std::move(clock)) {}

  // Where the lines go from now on; null for none.
  void set_log(LogFile* log) { log_ = log; }
  void set_window(StatusWindow* window) { window_ = window; }

  // Writes a record to the log, if any, then shows the text in the window, if any. A failing
  // write is skipped silently and the window still gets the line. With `whole` (a line that names
  // a kept file) the log gets as many records as the text needs instead of one cut at 60.
  void ShowStatus(const std::string& text, bool whole = false);

 private:
  Clock clock_;
  LogFile* log_ = nullptr;
  StatusWindow* window_ = nullptr;
};

}  // namespace tavrel
