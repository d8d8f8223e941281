#include "report/status.h"

#include "report/log.h"

namespace tavrel {

void StatusReporter::ShowStatus(const std::string& text, bool whole) {
  try {
    WriteLogRecord(text, log_, clock_, whole);
  } catch (...) {
    // A line that cannot be logged is lost; the job goes on.
  }
  if (window_) {
    try {
      window_->SetStatusText(text);
    } catch (...) {
    }
  }
}

}  // namespace tavrel
