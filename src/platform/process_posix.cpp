/*
 * Answers questions about the running process from its arguments, /proc, prctl, the environment
 * and the user database. HidePassword alone changes what it is given, writing into the argument
 * strings in place.
 */
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/process.h"

namespace tavrel {

std::string JoinArguments(int argc, const char* const* argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i > 1) line += ' ';
    // Quotes inside an argument are not escaped: a"b.db goes through as typed.
    if (arg.empty() || arg.find_first_of(" \t") != std::string::npos) {
      line += '"' + arg + '"';
    } else {
      line += arg;
    }
  }
  return line;
}

std::string ExecutableFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

bool HidePassword(int argc, char** argv) {
  bool hidden = false;
  // The first argument is the database's path, which may well begin with "/p".
  for (int i = 2; i < argc; ++i) {
    char* arg = argv[i];
    // Each character is read only once the one before it is known not to be the terminator, so a
    // short argument such as "/" is never read past its end.
    if ((arg[0] != '/') || (arg[1] != 'p' && arg[1] != 'P')) continue;
    if (arg[2] == '\0') {
      if (i + 1 < argc && argv[i + 1][0] != '\0') {
        // Only the characters before the terminator change, so the length stays. The next round
        // meets asterisks here, so a password that itself starts with "/P" is not taken for
        // another switch.
        std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
        hidden = true;
      }
    } else if (arg[3] != '\0') {
      // In "/P:s3cret" the stars start at index 3, after the separator; "/P:" alone has nothing to
      // hide.
      std::memset(arg + 3, '*', std::strlen(arg + 3));
      hidden = true;
    }
  }
  return hidden;
}

bool KeepOutOfDumps() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

bool KeptOutOfDumps() { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0; }

std::string UserStateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/tavrel";
  const char* home = std::getenv("HOME");
  // An unset or relative HOME gives way to the user database's entry, which must be absolute as
  // well.
  if (!home || home[0] != '/') {
    const passwd* user = ::getpwuid(::getuid());
    home = user ? user->pw_dir : nullptr;
  }
  if (!home || home[0] != '/') return {};
  return std::string(home) + "/.local/state/tavrel";
}

}  // namespace tavrel
