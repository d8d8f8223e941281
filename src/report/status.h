// Status lines: each job step announces itself to the log and to the window's status box.
#pragma once

#include <chrono>
#include <string>

#include "platform/clock.h"
#include "report/progress.h"

namespace tavrel {

class LogFile;

// The window side of a status line: the main window, or standard error without a window system.
class StatusWindow {
 public:
  virtual ~StatusWindow() = default;
  // Shows `text` whole and repaints at once.
  virtual void SetStatusText(const std::string& text) = 0;
  // Shows the current line `text` followed by `figure`, how far its step has got ("42 %", "7 s");
  // nothing where progress cannot be shown.
  virtual void ShowProgress(const std::string& text, const std::string& figure) {
    (void)text;
    (void)figure;
  }
};

// Returns how far a step has got, as a person reads it: "42 %" of a known total, otherwise the
// whole seconds it has taken ("7 s"); "" while it is too early to say anything.
std::string ProgressFigure(int64_t done, int64_t total, std::chrono::steady_clock::duration taken);

// The lines go to the log and the window; how far a step has got goes to the window only.
class StatusReporter : public ProgressSink {
 public:
  explicit StatusReporter(Clock clock = SystemLocalTime) : clock_(std::move(clock)) {}

  // Where the lines go from now on; null for none.
  void set_log(LogFile* log) { log_ = log; }
  void set_window(StatusWindow* window) { window_ = window; }

  // Writes a record to the log, if any, then shows the text in the window, if any. A failing
  // write is skipped silently and the window still gets the line. With `whole` (a line that names
  // a kept file) the log gets as many records as the text needs instead of one cut at 60.
  void ShowStatus(const std::string& text, bool whole = false);

  // Shows the current line with how far its step has got, in the window only. Once a step has
  // shown a share of a known total, reports that only say it is at work leave that share standing.
  void ShowProgress(int64_t done, int64_t total) override;

 private:
  Clock clock_;
  std::string line_;
  std::chrono::steady_clock::time_point line_shown_{};
  bool line_has_share_ = false;
  std::string figure_;  // the last one shown for the line
  LogFile* log_ = nullptr;
  StatusWindow* window_ = nullptr;
};

}  // namespace tavrel
