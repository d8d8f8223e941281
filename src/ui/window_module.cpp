// The window toolkit's part of the program, built as a module that the executable loads only when
// a window or box will really be shown. It holds no state of the core: the executable's options,
// log and signal handlers are the ones it uses.
#include "job/window_module.h"

#include "ui/qt_user_interface.h"

extern "C" __attribute__((visibility("default"))) tavrel::UserInterface*
tavrel_create_user_interface(const char* program_name) {
  return new tavrel::QtUserInterface(program_name);
}
