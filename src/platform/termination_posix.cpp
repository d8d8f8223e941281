#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

#include "platform/termination.h"

namespace tavrel {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Filled before the handlers are installed, read only by them: no allocation in a handler.
char guarded_path[PATH_MAX];
struct sigaction previous[std::size(kSignals)];

void RemoveAndEnd(int sig) {
  ::unlink(guarded_path);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

RemoveOnTermination::RemoveOnTermination(const std::string& path) {
  if (path.empty() || path.size() >= sizeof guarded_path) return;
  std::memcpy(guarded_path, path.c_str(), path.size() + 1);
  struct sigaction remove {};
  remove.sa_handler = RemoveAndEnd;
  sigemptyset(&remove.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &remove, &previous[i]);
}

RemoveOnTermination::~RemoveOnTermination() {
  if (!guarded_path[0]) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous[i], nullptr);
  guarded_path[0] = '\0';
}

}  // namespace tavrel
