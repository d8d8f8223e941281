// How long the engine waits for locks that other processes hold, and how a refusal after that
// wait reads.
#pragma once

#include <chrono>
#include <string>

#include "platform/errors.h"

namespace tavrel {

// Returns the bounded wait for a lock held by another process: TAVREL_BUSY_TIMEOUT seconds
// (fractions allowed) when it holds a number of zero or more, otherwise 5 s.
std::chrono::milliseconds BusyTimeout();

// While one lives, all waits for other processes' locks together last at most BusyTimeout(), on
// whatever thread (waits that overlap count once): a job that meets the same lock in each step
// is refused after that long, not after it in every step. Without one, each wait may last that
// long on its own. Nested ones share the outermost's budget.
class LockWaitBudget {
 public:
  LockWaitBudget();
  ~LockWaitBudget();
  LockWaitBudget(const LockWaitBudget&) = delete;
  LockWaitBudget& operator=(const LockWaitBudget&) = delete;
};

// One wait for a lock, from its construction on: its pauses end once BusyTimeout() is over, or
// the budget (if one lives) is spent.
class LockWait {
 public:
  LockWait() : started_(std::chrono::steady_clock::now()) {}
  // Sleeps `pause` (less where less is left) and returns true; false, at once, when the wait is
  // over.
  bool Pause(std::chrono::milliseconds pause = std::chrono::milliseconds(10));

 private:
  std::chrono::steady_clock::time_point started_;
};

// A pause in a wait that has slept `waited` so far and may last `at_most` (and BusyTimeout()) in
// all: sleeps `pause` (less where less is left) and returns true; false, at once, when the wait is
// over or the budget, if one lives, is spent. For a wait that does not see its own start (SQLite's
// busy handler counts its calls).
bool PauseWithin(std::chrono::milliseconds waited, std::chrono::milliseconds at_most,
                 std::chrono::milliseconds pause);

// Raises 3005 saying that `step` ("repair", "compaction", "copy back") found the database locked
// and left it unchanged.
[[noreturn]] void RaiseLocked(const std::string& step);

// The database changed while `step` was under way and was left as the other process wrote it:
// 3005, a copy made before that change is out of date.
class ChangedMeanwhileError : public RuntimeError {
 public:
  explicit ChangedMeanwhileError(const std::string& step);
};

// Raises ChangedMeanwhileError for `step`.
[[noreturn]] void RaiseChanged(const std::string& step);

}  // namespace tavrel
