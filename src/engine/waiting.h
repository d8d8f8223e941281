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
