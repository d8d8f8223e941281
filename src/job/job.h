// The whole program: parse the command line, then repair and/or compact the database, reporting
// every step, and end as the outcome says.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "files/file_helpers.h"
#include "job/engine.h"
#include "job/user_interface.h"
#include "platform/clock.h"

namespace tavrel {

enum ExitStatus : int { kExitSuccess = 0, kExitFailure = 1, kExitUsage = 2 };

inline constexpr int kSuccessPausePasses = 100001;

struct JobServices {
  UserInterface& ui;
  DatabaseEngine& engine;
  std::string program_folder;
  // Ends the program at once with the exit status; in production it does not return.
  std::function<void(int)> end_program;
  Clock clock = SystemLocalTime;
  // Whether the argument vector held --ask, which the command line then no longer holds.
  bool ask = false;
};

// Runs the program for `command_line` (the arguments joined as one line) and returns its exit
// status. After a success that had status lines to show it ends through `end_program` instead.
int Main(const std::string& command_line, JobServices& services);

// Returns the text a command line of exactly --help or -h (the usage), --version or -V (the
// versions, with `libraries` after the program's) asks for; nullopt for any other command line,
// which is a job's.
std::optional<std::string> InformationRequested(const std::string& command_line,
                                                const std::string& libraries);

}  // namespace tavrel
