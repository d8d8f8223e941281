// The process's command line and location.
#pragma once

#include <string>

namespace tavrel {

// Returns argv[1..argc-1] joined with single spaces; an argument that is empty or contains a space
// or a tab is wrapped in double quotes first, so the parser sees a quoted path as one.
std::string JoinArguments(int argc, const char* const* argv);

// Overwrites, in the process's own argument strings (what `ps` and /proc/PID/cmdline show), the
// password that follows a /P switch after the database's path: the argument after a lone "/P",
// or what follows "/P" and one more character within the same argument. Call it once the command
// line has been joined. Returns whether it overwrote one.
bool HidePassword(int argc, char** argv);

// Keeps the process out of core dumps and out of reach of other processes of its user (ptrace,
// /proc/PID/mem): for a process that holds a password. Raises nothing; returns whether it took.
bool KeepOutOfDumps();

// Whether this process is kept out of core dumps.
bool KeptOutOfDumps();

// Returns the folder holding the program's executable, links resolved, without a trailing "/"
// (except for "/" itself); "" when it cannot be found.
std::string ExecutableFolder();

// Returns the folder for this program's state files: $XDG_STATE_HOME/tavrel when that is an
// absolute path, otherwise ~/.local/state/tavrel; "" when there is no home folder to go by.
std::string UserStateFolder();

}  // namespace tavrel
