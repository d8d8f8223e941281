// One pass of the window system's pending events. The window toolkit installs the real pass; until
// it does (and always without a window) a pass does nothing.
#pragma once

#include <functional>

namespace tavrel {

void SetPendingEventsHook(std::function<void()> hook);

// Runs the installed hook once, if any.
void ProcessPendingEvents();

}  // namespace tavrel
