/*
 * Loops report through free functions, which find their sink in a per-thread record instead of a
 * parameter. Scopes and parts save the fields they overwrite and put them back when destroyed, so
 * they must end in reverse order of their creation, on the thread that made them.
 */
#include "report/progress.h"

namespace tavrel {
namespace {

struct ThreadProgress {
  ProgressSink* sink = nullptr;
  std::chrono::steady_clock::duration interval = kProgressInterval;
  std::chrono::steady_clock::time_point last{};
  // The part of a larger step that reports stand for; whole 0 for none.
  int64_t before = 0;
  int64_t whole = 0;
};

thread_local ThreadProgress current;

}  // namespace

ProgressScope::ProgressScope(ProgressSink* sink, std::chrono::steady_clock::duration interval)
    : previous_(current.sink), previous_interval_(current.interval) {
  current.sink = sink;
  current.interval = interval;
  // Forgets the last report, so the new sink need not wait out an interval begun under the
  // previous one.
  current.last = {};
}

ProgressScope::~ProgressScope() {
  current.sink = previous_;
  current.interval = previous_interval_;
  current.last = {};
}

ProgressPart::ProgressPart(int64_t before, int64_t whole)
    : previous_before_(current.before), previous_whole_(current.whole) {
  current.before = before;
  current.whole = whole;
}

ProgressPart::~ProgressPart() {
  current.before = previous_before_;
  current.whole = previous_whole_;
}

bool ProgressWanted() {
  return current.sink && std::chrono::steady_clock::now() - current.last >= current.interval;
}

namespace {

// Callers have checked that there is a sink. With a part of 100 in 300, a report of 50 of 200
// becomes 150 of 300; one without a total passes unchanged.
void Tell(int64_t done, int64_t total, std::chrono::steady_clock::time_point now) {
  current.last = now;
  if (current.whole > 0 && total > 0) {
    done = current.before + done;
    total = current.whole;
  }
  current.sink->ShowProgress(done, total);
}

}  // namespace

void ReportProgress(int64_t done, int64_t total) {
  if (!current.sink) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - current.last < current.interval) return;
  Tell(done, total, now);
}

void ReportProgressDone(int64_t total) {
  if (!current.sink || total <= 0) return;
  Tell(total, total, std::chrono::steady_clock::now());
}

}  // namespace tavrel
