// The process's command line and location.
#pragma once

#include <string>

namespace tavrel {

// Returns argv[1..argc-1] joined with single spaces; an argument that is empty or contains a space
// or a tab is wrapped in double quotes first, so the parser sees a quoted path as one.
std::string JoinArguments(int argc, const char* const* argv);

// Returns the folder holding the program's executable, links resolved, without a trailing "/"
// (except for "/" itself); "" when it cannot be found.
std::string ExecutableFolder();

}  // namespace tavrel
