/*
 * Holds one hook for the whole process, built on first use; setting another replaces it.
 */
#include "platform/events.h"

#include <utility>

namespace tavrel {
namespace {
std::function<void()>& Hook() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

void SetPendingEventsHook(std::function<void()> hook) { Hook() = std::move(hook); }

void ProcessPendingEvents() {
  if (auto& hook = Hook()) hook();
}

}  // namespace tavrel
