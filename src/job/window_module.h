// Where the window comes from: a module beside the executable, loaded only when a window or box
// will be shown, so that a run without one never maps the window toolkit.
#pragma once

#include <memory>
#include <string>

#include "job/user_interface.h"

// The module's one entry point: returns a new user interface with windows and boxes.
extern "C" tavrel::UserInterface* tavrel_create_user_interface(const char* program_name);

namespace tavrel {

// Loads the window module (lib/tavrel/ beside the executable in the build tree, or the install's
// library folder for it) and returns its user interface; nullptr when it cannot, with the reason
// in `why`.
std::unique_ptr<UserInterface> LoadWindowInterface(const char* program_name, std::string* why);

}  // namespace tavrel
