// What happens while a file is half-made when the program is ended from outside: by SIGINT,
// SIGTERM, SIGHUP or SIGQUIT.
#pragma once

#include <signal.h>

#include <string>

namespace tavrel {

inline constexpr int kTerminationSignalCount = 4;

// While it lives, a termination signal first removes `path` (and the "-journal" SQLite may have
// left beside it), then ends the program as it would have. Guards nest: the newest one's file is
// removed, and the one before is guarded again once it goes.
class RemoveOnTermination {
 public:
  explicit RemoveOnTermination(const std::string& path);
  ~RemoveOnTermination();
  RemoveOnTermination(const RemoveOnTermination&) = delete;
  RemoveOnTermination& operator=(const RemoveOnTermination&) = delete;

 private:
  bool armed_ = false;
  struct sigaction previous_[kTerminationSignalCount] = {};
  std::string previous_path_;
};

// While it lives, a termination signal is only noted; it is raised again once the object goes,
// so that what runs meanwhile is not cut off half-way. Handlers rather than a blocked mask: a
// signal for the process may reach any of its threads, the window toolkit's among them.
class DeferTermination {
 public:
  DeferTermination();
  ~DeferTermination();
  DeferTermination(const DeferTermination&) = delete;
  DeferTermination& operator=(const DeferTermination&) = delete;

  // Stops deferring without raising: returns the signal that arrived meanwhile (0 for none), which
  // is then the caller's to act on.
  int Release();

 private:
  bool released_ = false;
  struct sigaction previous_[kTerminationSignalCount] = {};
};

}  // namespace tavrel
