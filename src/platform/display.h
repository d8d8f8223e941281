// Whether a window system can be reached at all.
#pragma once

namespace tavrel {

// True when DISPLAY or WAYLAND_DISPLAY is set, or a Qt platform is named (QT_QPA_PLATFORM).
bool WindowSystemReachable();

}  // namespace tavrel
