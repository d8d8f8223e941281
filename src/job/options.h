// The command line, parsed: which steps run and how.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "report/message_boxes.h"

namespace tavrel {

struct JobOptions {
  std::string FileName;
  bool Repair = false;
  bool Compact = false;
  bool NoGui = false;
  bool UsageError = false;
  bool LogEnabled = false;
  std::string LogPath;
  std::string Password;
  bool KeepTemp = false;
  bool Ask = false;

  bool operator==(const JobOptions&) const = default;
};

// Parses the argument part of the command line (UTF-8; positions count characters). Never raises:
// a run-time error inside (a position beyond the signed 16-bit range) shows the parse-error box and
// returns with UsageError set and the fields set so far kept. `program_folder` is where the log
// goes.
JobOptions ParseCommandLine(std::string_view command_line, const std::string& program_folder,
                            MessageBoxes& boxes);

// The argument vector with its GNU forms taken out: what they ask for, and the words left over for
// the old rules, joined as one line.
struct GnuArguments {
  enum class Information { kNone, kHelp, kVersion };
  // Where in argv a password's characters begin: argument `index`, from byte `offset` on.
  struct At {
    int index;
    size_t offset;
    bool operator==(const At&) const = default;
  };

  std::string line;
  // The argv index of each left-over word, in order.
  std::vector<int> left_over;
  bool compact = false;
  bool repair = false;
  bool no_gui = false;
  bool log = false;
  bool keep_temp = false;
  bool ask = false;
  std::string password;
  // Where each password given in a GNU form stands in argv.
  std::vector<At> passwords;
  Information information = Information::kNone;
  // Why the command line cannot be used ("unknown switch: -x"); "" when it can.
  std::string error;
};

// Reads argv[1..argc-1] word by word: the GNU forms (-c --compact, -r --repair, -n --no-window,
// -l --log, -t --keep-temp, -p PASSWORD --password=PASSWORD --password PASSWORD, --ask, -h --help,
// -V --version; the six letters in either case) anywhere until "--". Every other word is left
// over; one that begins with "-" before "--" is an error, unless it is the value of a lone /P.
// The first --help or --version wins over any error. Never raises.
GnuArguments SplitGnuArguments(int argc, const char* const* argv);

// Parses the left-over line by the old rules (ParseCommandLine) and adds what the GNU forms ask
// for; -c or /C together with -r or /R is a usage error, as is a usage error of the line itself.
JobOptions ParseArguments(const GnuArguments& arguments, const std::string& program_folder,
                          MessageBoxes& boxes);

// Overwrites in argv, as `ps` shows it, every password: those of the GNU forms and those that
// follow a /P among the left-over words. Returns whether it overwrote one.
bool HidePasswords(char** argv, const GnuArguments& arguments);

// The text --help prints: the usage in GNU form, the exit statuses, the environment, the log.
std::string GnuHelpText();

}  // namespace tavrel
