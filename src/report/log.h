// The log file: fixed 79-byte records, appended, in Windows-1252.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace tavrel {

inline constexpr size_t kLogRecordSize = 79;
inline constexpr size_t kLogMessageWidth = 60;
using LogRecord = std::array<char, kLogRecordSize>;
// The file the build writes beside the program it builds, and no install copies: the program
// beside it runs from its build tree.
inline constexpr const char* kBuildTreeMarker = "tavrel.build-tree";

// Returns the record for `text` (UTF-8) at `time`: "yyyy-mm-dd-hh-nn", "|", the text cut to 60
// characters and padded with spaces, then CR LF. A character Windows-1252 cannot hold becomes "?".
LogRecord FormatLogRecord(const std::string& text, const LocalTime& time);

// Returns the records for `text`: one cut at 60 characters, or with `whole` as many as its text
// needs, each following record carrying the next 60 characters.
std::vector<LogRecord> FormatLogRecords(const std::string& text, const LocalTime& time, bool whole);

// The open log, private to its owner; a second writer is locked out while it is open.
class LogFile {
 public:
  // Opens (creating with mode 0600, content kept; a log that others could open is made 0600) and
  // locks the log. Raises a RuntimeError: 70 "Permission denied" when another process holds it or
  // another user owns it, 75 for a link at `path` (never followed).
  static LogFile Open(const std::string& path);

  // Opens the job's log: $TAVREL_LOG when it is set; otherwise `path` (the default path, see
  // DefaultLogFolder), whose missing folders are made 0700 and whose own folder is never reached
  // through a link. Raises a RuntimeError whose text names the path tried (75 for a link at the
  // folder's name, 76 for a path right in "/", where no home folder was found); a log another run
  // holds refuses as Open does.
  static LogFile OpenForJob(const std::string& path);

  // Appends the records for `text` (see FormatLogRecords) at once; a failing write is ignored.
  void WriteRecord(const std::string& text, const LocalTime& time, bool whole = false);
  void Close() { fd_.reset(); }
  bool is_open() const { return static_cast<bool>(fd_); }

 private:
  explicit LogFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Returns the folder the job's log goes to unless TAVREL_LOG names one: `program_folder` when the
// program runs from its build tree (kBuildTreeMarker beside it) and this user can write there;
// otherwise the user's state folder ($XDG_STATE_HOME/tavrel, ~/.local/state/tavrel); "" when there
// is no home folder to go by. An installed program's folder (bin/) is never the answer.
std::string DefaultLogFolder(const std::string& program_folder);

// Appends the records for `text` stamped by `clock` to `log` when there is one. A record that
// cannot be written is lost in silence; raises only what the clock or an allocation raises.
void WriteLogRecord(const std::string& text, LogFile* log, const Clock& clock, bool whole = false);

}  // namespace tavrel
