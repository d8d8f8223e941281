/*
 * A status line goes to the log first and then to the window, and becomes the line that later
 * progress reports are shown with. Failures on either side are swallowed, so reporting never stops
 * the job.
 */
#include "report/status.h"

#include <algorithm>

#include "report/log.h"

namespace tavrel {

std::string ProgressFigure(int64_t done, int64_t total, std::chrono::steady_clock::duration taken) {
  if (total > 0) {
    // Clamped before dividing, so 1500 of 1000 gives 100, and 429 of 1000 rounds down to 42.
    const int64_t share = std::clamp<int64_t>(done, 0, total) * 100 / total;
    return std::to_string(share) + " %";
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(taken).count();
  return seconds >= 1 ? std::to_string(seconds) + " s" : "";
}

void StatusReporter::ShowStatus(const std::string& text, bool whole) {
  try {
    WriteLogRecord(text, log_, clock_, whole);
  } catch (...) {
    // A line that cannot be logged is lost; the job goes on.
  }
  line_ = text;
  line_shown_ = std::chrono::steady_clock::now();
  // A new line starts without a share or figure, so seconds can show again.
  line_has_share_ = false;
  figure_.clear();
  if (window_) {
    try {
      window_->SetStatusText(text);
    } catch (...) {
    }
  }
}

void StatusReporter::ShowProgress(int64_t done, int64_t total) {
  if (!window_ || line_.empty() || (total <= 0 && line_has_share_)) return;
  const std::string figure =
      ProgressFigure(done, total, std::chrono::steady_clock::now() - line_shown_);
  // The same figure again would only redraw what is there.
  if (figure.empty() || figure == figure_) return;
  // Remembered before the window is called, so a figure whose display throws is not retried.
  figure_ = figure;
  line_has_share_ = total > 0;
  try {
    window_->ShowProgress(line_, figure);
  } catch (...) {
  }
}

}  // namespace tavrel
