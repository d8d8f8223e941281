/*
 * Bounds the time spent sleeping between attempts to get a lock. PauseWithin takes the smallest of
 * the caller's limit, the configured timeout and what a living budget has left, sleeps, then
 * charges the time slept to that budget. The budget is one process-wide record behind a mutex,
 * which is not held during the sleep, so threads can pause side by side.
 */
#include "engine/waiting.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "files/held_file.h"

namespace tavrel {
namespace {

using Clock = std::chrono::steady_clock;

// What the living budget has spent, over all threads.
struct Budget {
  std::mutex mutex;
  int alive = 0;
  Clock::duration spent{};
  // The end of the latest pause counted: a pause that overlaps it counts only past it.
  Clock::time_point counted_until{};
};

Budget& TheBudget() {
  static Budget budget;
  return budget;
}

// What the budget still allows now; nullopt when none lives.
std::optional<Clock::duration> BudgetLeft(std::chrono::milliseconds timeout) {
  Budget& b = TheBudget();
  const std::lock_guard<std::mutex> lock(b.mutex);
  if (b.alive == 0) return std::nullopt;
  // Can be zero or negative once the budget is used up; PauseWithin treats both as the end of the
  // wait.
  return timeout - b.spent;
}

void CountPause(Clock::time_point from, Clock::time_point to) {
  Budget& b = TheBudget();
  const std::lock_guard<std::mutex> lock(b.mutex);
  if (b.alive == 0) return;
  // Pauses of 0-10 ms and 4-14 ms, counted in that order, add 10 and then 4, so 14 ms rather than
  // 20.
  from = std::max(from, b.counted_until);
  if (to > from) b.spent += to - from;
  b.counted_until = std::max(b.counted_until, to);
}

}  // namespace

std::chrono::milliseconds BusyTimeout() {
  constexpr std::chrono::milliseconds kDefault{5000};
  const char* value = std::getenv("TAVREL_BUSY_TIMEOUT");
  if (!value || !*value) return kDefault;
  char* end = nullptr;
  const double seconds = std::strtod(value, &end);
  // A day is more than any scheduler waits; beyond it the number is surely a mistake.
  if (*end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 86400) return kDefault;
  // Rounds to the nearest millisecond: "0.25" gives 250, while "0.0004" gives 0, which means no
  // wait.
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

LockWaitBudget::LockWaitBudget() {
  Budget& b = TheBudget();
  const std::lock_guard<std::mutex> lock(b.mutex);
  // Only the step from none to one clears the record; a nested budget carries on with what is
  // already spent.
  if (b.alive++ == 0) {
    b.spent = {};
    b.counted_until = {};
  }
}

LockWaitBudget::~LockWaitBudget() {
  Budget& b = TheBudget();
  const std::lock_guard<std::mutex> lock(b.mutex);
  --b.alive;
}

bool PauseWithin(std::chrono::milliseconds waited, std::chrono::milliseconds at_most,
                 std::chrono::milliseconds pause) {
  const std::chrono::milliseconds timeout = BusyTimeout();
  // With a 300 ms timeout and 295 ms waited, 5 ms are left, so a 10 ms pause is cut to 5.
  Clock::duration left = std::min<Clock::duration>(at_most, timeout) - waited;
  if (const auto budget = BudgetLeft(timeout)) left = std::min(left, *budget);
  if (left <= Clock::duration::zero()) return false;
  const auto from = Clock::now();
  std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
  // Charges the measured time, since a sleep can last longer than asked.
  CountPause(from, Clock::now());
  return true;
}

bool LockWait::Pause(std::chrono::milliseconds pause) {
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
  return PauseWithin(waited, BusyTimeout(), pause);
}

void RaiseLocked(const std::string& step) {
  throw RuntimeError(kErrEngineBase + 5, "database is locked (" + step + "), unchanged");
}

// Shares its number with RaiseLocked, so callers tell the two apart by type.
ChangedMeanwhileError::ChangedMeanwhileError(const std::string& step)
    : RuntimeError(kErrEngineBase + 5, ChangedMeanwhileText(step)) {}

void RaiseChanged(const std::string& step) { throw ChangedMeanwhileError(step); }

}  // namespace tavrel
