/*
 * Judges by the environment alone, without connecting to a display; a variable set to nothing
 * counts as unset.
 */
#include <cstdlib>
#include <initializer_list>

#include "platform/display.h"

namespace tavrel {

bool WindowSystemReachable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace tavrel
