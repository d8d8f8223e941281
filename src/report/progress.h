// How far a long step has got, for the person watching it. Progress never enters the log.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavrel {

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // The current step has done `done` of `total` units (bytes, pages); `total` is 0 when nobody
  // can tell, and the call only says that the step is still at work.
  virtual void ShowProgress(int64_t done, int64_t total) = 0;
};

// Reports are passed on at most this often: a few times a second is what a person can follow.
inline constexpr std::chrono::milliseconds kProgressInterval{200};

// While it lives, ReportProgress on this thread goes to `sink`, at most once per `interval`; the
// previous sink comes back after it. The job sets it around its steps, so the engine's loops need
// no sink of their own.
class ProgressScope {
 public:
  explicit ProgressScope(ProgressSink* sink,
                         std::chrono::steady_clock::duration interval = kProgressInterval);
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  ProgressSink* previous_;
  std::chrono::steady_clock::duration previous_interval_;
};

// While it lives, reports on this thread count as the part of a larger step that starts `before`
// units into its `whole`: a step made of parts (a journal, then the copy) rises once, not twice.
class ProgressPart {
 public:
  ProgressPart(int64_t before, int64_t whole);
  ~ProgressPart();
  ProgressPart(const ProgressPart&) = delete;
  ProgressPart& operator=(const ProgressPart&) = delete;

 private:
  int64_t previous_before_;
  int64_t previous_whole_;
};

// True when a report now would reach a sink: for a loop whose measure costs more than the report.
bool ProgressWanted();

// Tells this thread's sink, if any, unless it heard from this thread less than its interval ago.
// Cheap enough for a loop's every turn.
void ReportProgress(int64_t done, int64_t total);

// Tells this thread's sink, if any, that the current step (or the part of it, ProgressPart) has
// done all `total` of its units, however recently the sink last heard: a step's last report, so
// that what it shows ends full whatever the estimate of the total was. Nothing for a total of 0.
void ReportProgressDone(int64_t total);

// Only says that the current step is still at work, for a loop that cannot tell how far it is.
inline void ReportStillWorking() { ReportProgress(0, 0); }

}  // namespace tavrel
