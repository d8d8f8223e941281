#include "engine/waiting.h"

#include <cmath>
#include <cstdlib>

#include "files/held_file.h"

namespace tavrel {

std::chrono::milliseconds BusyTimeout() {
  constexpr std::chrono::milliseconds kDefault{5000};
  const char* value = std::getenv("TAVREL_BUSY_TIMEOUT");
  if (!value || !*value) return kDefault;
  char* end = nullptr;
  const double seconds = std::strtod(value, &end);
  // A day is more than any scheduler waits; beyond it the number is surely a mistake.
  if (*end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 86400) return kDefault;
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

void RaiseLocked(const std::string& step) {
  throw RuntimeError(kErrEngineBase + 5, "database is locked (" + step + "), unchanged");
}

ChangedMeanwhileError::ChangedMeanwhileError(const std::string& step)
    : RuntimeError(kErrEngineBase + 5, ChangedMeanwhileText(step)) {}

void RaiseChanged(const std::string& step) { throw ChangedMeanwhileError(step); }

}  // namespace tavrel
