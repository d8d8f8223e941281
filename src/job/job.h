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
};

// Runs the program for `arguments` (argv with the GNU forms taken out) and returns its exit
// status. After a success that had status lines to show it ends through `end_program` instead.
int Main(const GnuArguments& arguments, JobServices& services);

// Main for `command_line`, the words joined as one line and read by the old rules alone.
int Main(const std::string& command_line, JobServices& services);

// Returns the text that --help or -h (the help), --version or -V (the versions, with `libraries`
// after the program's) asks for, wherever it stands; nullopt when neither was given.
std::optional<std::string> InformationRequested(const GnuArguments& arguments,
                                                const std::string& libraries);

}  // namespace tavrel
