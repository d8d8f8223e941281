// The command line, parsed: which steps run and how.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tavrel
