#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "platform/termination.h"

namespace tavrel {
namespace {

constexpr int kSignals[kTerminationSignalCount] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Filled before the handlers are installed, read only by them: no allocation in a handler.
char guarded_path[PATH_MAX];
char guarded_journal[PATH_MAX + 8];
volatile sig_atomic_t deferred_signal = 0;

void RemoveAndEnd(int sig) {
  ::unlink(guarded_path);
  ::unlink(guarded_journal);
  signal(sig, SIG_DFL);
  raise(sig);
}

void NoteSignal(int sig) { deferred_signal = sig; }

void Install(void (*handler)(int), int flags, struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kTerminationSignalCount; ++i) sigaction(kSignals[i], &action, &previous[i]);
}

void Restore(const struct sigaction* previous) {
  for (int i = 0; i < kTerminationSignalCount; ++i) sigaction(kSignals[i], &previous[i], nullptr);
}

// Points the handler at `path` ("" for nothing); the buffers are read only by the handler.
void Guard(const std::string& path) {
  guarded_path[0] = '\0';
  guarded_journal[0] = '\0';
  if (path.empty() || path.size() >= sizeof guarded_path) return;
  std::memcpy(guarded_path, path.c_str(), path.size() + 1);
  std::memcpy(guarded_journal, path.c_str(), path.size());
  std::memcpy(guarded_journal + path.size(), "-journal", sizeof "-journal");
}

}  // namespace

RemoveOnTermination::RemoveOnTermination(const std::string& path) {
  if (path.empty() || path.size() >= sizeof guarded_path) return;
  previous_path_ = guarded_path;
  Guard(path);
  Install(RemoveAndEnd, 0, previous_);
  armed_ = true;
}

RemoveOnTermination::~RemoveOnTermination() {
  if (!armed_) return;
  Restore(previous_);
  Guard(previous_path_);
}

DeferTermination::DeferTermination() {
  deferred_signal = 0;
  // Interrupted reads and writes go on by themselves.
  Install(NoteSignal, SA_RESTART, previous_);
}

DeferTermination::~DeferTermination() {
  if (const int sig = Release()) raise(sig);
}

int DeferTermination::Release() {
  if (released_) return 0;
  released_ = true;
  Restore(previous_);
  const int sig = deferred_signal;
  deferred_signal = 0;
  return sig;
}

}  // namespace tavrel
