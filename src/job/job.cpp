#include "job/job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "files/kept_file.h"
#include "platform/errors.h"
#include "platform/events.h"
#include "platform/secret.h"
#include "platform/temp.h"
#include "platform/termination.h"
#include "platform/unique_fd.h"
#include "report/log.h"
#include "report/messages.h"
#include "report/progress.h"
#include "report/status.h"

namespace tavrel {
namespace {

// The details that follow a message, so that it names the object and the next step.
constexpr const char* kNeedsDot = "a path needs a dot (an extension)";
constexpr const char* kGivePassword = "encrypted? give the password with /P or TAVREL_PASSWORD";
constexpr const char* kHeldByAnother =
    "held by another program; close it or set TAVREL_BUSY_TIMEOUT";

// What `path`, which is not a database file the job may take, is instead: the path, and what
// lies there when something does.
std::string WhatLiesAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return path;
    return path + " (" + ErrorText(ErrorNumberFromErrno(error)) + ")";
  }
  if (S_ISDIR(st.st_mode)) return path + " is a folder";
  if (S_ISFIFO(st.st_mode)) return path + " is a FIFO (a named pipe)";
  if (S_ISSOCK(st.st_mode)) return path + " is a socket";
  if (S_ISCHR(st.st_mode)) return path + " is a character device";
  if (S_ISBLK(st.st_mode)) return path + " is a block device";
  // A regular file that FileExists turned down: its name begins with a dot.
  return path + " (a name that begins with a dot is not taken)";
}

// Whether `path` is a 0-byte file with no -wal and no -journal with content beside it: nothing
// a repair or a compaction could work on, and nothing that SQLite would take for its content.
bool EmptyAndAlone(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size != 0 || HasWalContent(path)) return false;
  struct stat journal {};
  return ::stat((path + "-journal").c_str(), &journal) != 0 || journal.st_size == 0;
}

// Whether `path` may be an encrypted database: it begins as no text file does (with a byte that
// is neither text nor a line end), and not with the header of a plain one.
bool MayBeEncrypted(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  unsigned char head[1024];
  const ssize_t n = ::read(fd.get(), head, sizeof head);
  static constexpr char kPlainHeader[] = "SQLite format 3";  // and its NUL: 16 bytes
  if (n >= 16 && std::memcmp(head, kPlainHeader, 16) == 0) return false;
  for (ssize_t i = 0; i < n; ++i) {
    const unsigned char c = head[i];
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F) return true;
  }
  return false;
}

// The first of the database, its folder and the temporary folder that this user may not write,
// named; "" when each of them may be written.
std::string NotWritable(const std::string& db) {
  if (::access(db.c_str(), R_OK | W_OK) != 0 && errno != ENOENT) {
    return "the database " + db + " is not writable";
  }
  const std::string folder = FolderOf(db);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "its folder " + folder + " is not writable (the journal of the copy back goes there)";
  }
  try {
    const std::string temp = TempFolder();
    if (::access(temp.c_str(), W_OK | X_OK) != 0) {
      return "the temporary folder " + temp + " is not writable";
    }
  } catch (const RuntimeError&) {
    return "the temporary folder " + TempFolderPath() + " is not usable";
  }
  return "";
}

// The least gain, in percent of the file, for which the default job compacts; 0 compacts always.
constexpr double kDefaultMinGain = 2;

// TAVREL_MIN_GAIN read: the percentage, and whether the variable held one (unset or empty is the
// default, as is a value that is no number from 0 to 100).
struct MinGain {
  double percent = kDefaultMinGain;
  bool usable = true;
  std::string given;
};

MinGain MinGainFromEnvironment() {
  MinGain min;
  const char* value = std::getenv("TAVREL_MIN_GAIN");
  if (!value || !*value) return min;
  char* end = nullptr;
  const double percent = std::strtod(value, &end);
  if (*end != '\0' || !std::isfinite(percent) || percent < 0 || percent > 100) {
    min.usable = false;
    min.given = value;
    return min;
  }
  min.percent = percent;
  return min;
}

// "0.41", "2", "12.5": a percentage as people write it.
std::string Percent(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

class Job {
  // A step's line, a failure's, one that names a file kept for the user, one logged whole, or a
  // notice the user must hear of. Without a window a failure, a kept file and a notice must
  // still reach someone: standard error; and all but a step's line are logged whole, whatever
  // the length of its path.
  enum class Line { kStep, kFailure, kKept, kWhole, kNotice };

 public:
  Job(const JobOptions& options, JobServices& services)
      : options_(options), services_(services), status_(services.clock) {}

  int Run() {
    // A copy's file made before the repair and never named by a status line goes with the job.
    struct DropUnannounced {
      Job& job;
      ~DropUnannounced() {
        if (!job.temp_.empty() && !job.temp_announced_) RemoveTemporary(job.temp_);
      }
    } drop{*this};
    // How far the engine has got goes to the window, never to the log; without a window the
    // engine's loops do not even look at the clock.
    ProgressScope progress(options_.NoGui ? nullptr : &status_);
    try {
      if (!options_.NoGui) {
        // The window outlives the job (it waits for Close after a failure): the handler owns
        // what it needs.
        window_ = &services_.ui.ShowMainWindow(
            options_, [end = services_.end_program, status = exit_status_] { end(*status); });
        status_.set_window(window_);
      }
      if (options_.LogEnabled) OpenLog();
      if (!FileExists(options_.FileName)) {
        const std::string detail =
            options_.FileName.empty() ? "" : " " + WhatLiesAt(options_.FileName);
        Status(MessageText(kMsgFileMissing) + detail, Line::kFailure);
        return Failed();
      }
      const std::string& db = options_.FileName;
      // SQLite would make a new database of it, and a job's "success" would hide that it held
      // nothing; beside a WAL or a journal with content, it is the engine's to judge.
      if (EmptyAndAlone(db)) return Succeeded(MessageText(kMsgNothingToDo) + db, Line::kKept);
      JobResult result = 0;
      // The job a timer runs compacts only where that gains enough; a compaction asked for alone
      // (/C) is done whatever it gains.
      const bool may_skip = options_.Repair && options_.Compact && GainSeemsSmall(db);
      if (options_.Repair && options_.Compact && !may_skip) {
        // The copy's file is made now, so that the engine may compact while it checks; the
        // status lines still name it only once the repair is over.
        try {
          temp_ = MakeTempFileName();
          if (!options_.KeepTemp) temp_guard_.emplace(temp_);
          services_.engine.BeginCompaction(db, temp_, ConnectString());
        } catch (const NoTempFileError&) {
          // Said by the compaction step, which needs the file, after the repair has done its work.
        }
      }
      if (options_.Repair) {
        Status(MessageText(kMsgRepairing));
        const RepairReport report = services_.engine.RepairDatabase(db, ConnectString());
        if (!report.kept_original.empty()) {
          // Right after the repair's own line, before anything compaction says: what was kept,
          // then how much the repaired database lacks.
          Status(MessageText(kMsgDamagedOriginalKept) + report.kept_original, Line::kKept);
        }
        if (!report.kept_original.empty() && report.incomplete) {
          std::string left = MessageText(kMsgLeftBehind) + Counted(report.rows_lost, "row") + ", " +
                             Counted(report.objects_lost, "object");
          if (report.pages_unread > 0) {
            left += ", and what " + Counted(report.pages_unread, "unreadable page") + " held";
          }
          Status(left, Line::kKept);
        }
        result = 1;
      }
      if (options_.Compact) {
        // Measured again: the repair may have rolled back a journal or rewritten the file.
        if (may_skip && GainSeemsSmall(db)) {
          Status(skipped_, Line::kWhole);
          result = 1;
        } else {
          result = CompactStep(db);
        }
      }
      if (result > 0) return Succeeded();
      Status(MessageText(kMsgError) + Describe(RuntimeError(static_cast<int>(-result))),
             Line::kFailure);
      return Failed();
    } catch (const InterruptedError& e) {
      // The user or a scheduler asked the program to end: it says how the database was left and
      // does so, after its own files are gone.
      Status(
          MessageText(e.database_changed() ? kMsgInterruptedCompacted : kMsgInterruptedUnchanged),
          Line::kFailure);
      CloseLog();
      const int status = 128 + e.signal();
      *exit_status_ = status;
      services_.end_program(status);
      return status;
    } catch (const RuntimeError& e) {
      if (const auto* kept = dynamic_cast<const CopyKeptError*>(&e)) {
        Status(MessageText(kMsgCompactedCopyKept) + KeepCompactedCopy(kept->kept_copy()),
               Line::kKept);
      }
      Status(MessageText(kMsgError) + Describe(e), Line::kFailure);
      return Failed();
    } catch (const std::bad_alloc&) {
      Status(MessageText(kMsgError) + ErrorText(kErrOutOfMemory), Line::kFailure);
      return Failed();
    } catch (const std::exception& e) {
      // Not one of ours, but still a failure the user must hear of.
      Status(MessageText(kMsgError) + e.what(), Line::kFailure);
      return Failed();
    }
  }

 private:
  bool StatusWanted() const { return !options_.NoGui || options_.LogEnabled; }

  // What the engine opens the database with: "" or ";pwd=" and the password, wiped once used.
  Secret ConnectString() const {
    return options_.Password.empty() ? Secret() : Secret::Joined(";pwd=", options_.Password);
  }

  void Status(const std::string& text, Line line = Line::kStep) {
    if (StatusWanted()) status_.ShowStatus(text, line != Line::kStep && line != Line::kFailure);
    if (options_.NoGui && line != Line::kStep && line != Line::kWhole) {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
  }

  // Whether compacting `db` would gain less than TAVREL_MIN_GAIN asks for; false when that
  // cannot be told. Keeps the line that says so in skipped_, and says once when the variable
  // holds no usable value.
  bool GainSeemsSmall(const std::string& db) {
    const MinGain min = MinGainFromEnvironment();
    if (!min.usable && !min_gain_told_) {
      min_gain_told_ = true;
      Status(MessageText(kMsgMinGainUnusable) + min.given, Line::kNotice);
    }
    if (min.percent <= 0) return false;
    const std::optional<CompactionGain> gain = services_.engine.MeasureGain(db, ConnectString());
    if (!gain || gain->percent() >= min.percent) return false;
    skipped_ = MessageText(kMsgCompactionSkipped) + Percent(gain->percent()) +
               " % of the file: " + std::to_string(gain->free_bytes + gain->slack_bytes) +
               " bytes free or unused, " + Counted(gain->pages_out_of_order, "page") +
               " out of order; below TAVREL_MIN_GAIN " + Percent(min.percent) + " %: " + db;
    return true;
  }

  // "1 row", "3 rows".
  static std::string Counted(int64_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
  }

  std::string Describe(const RuntimeError& e) const {
    const std::string text = e.what();
    if (e.number() == kErrEngineBase + 26 && options_.Password.empty() &&
        MayBeEncrypted(options_.FileName)) {
      return text + ": " + kGivePassword;
    }
    if (e.number() == kErrEngineBase + 5 && text.rfind("database is locked", 0) == 0) {
      return text + ": " + kHeldByAnother;
    }
    if (e.number() == kErrPermissionDenied && text == ErrorText(kErrPermissionDenied)) {
      const std::string what = NotWritable(options_.FileName);
      if (!what.empty()) return text + ": " + what;
    }
    if (const auto* temp = dynamic_cast<const NoTempFileError*>(&e)) {
      return MessageText(kMsgNoTempFile) + temp->folder();
    }
    if (const auto* room = dynamic_cast<const NotEnoughRoomError*>(&e)) {
      return MessageText(kMsgNotEnoughRoom) + room->folder() + ", " +
             std::to_string(room->missing()) + " bytes missing";
    }
    return text;
  }

  // The compacted copy is the only whole one now: it goes beside the database, where a reboot
  // cannot take it; where it cannot go there it stays where it is. Returns where it is.
  std::string KeepCompactedCopy(const std::string& copy) {
    try {
      return KeepBeside(options_.FileName, copy, "", "compacted", services_.clock(),
                        KeepHow::kMove);
    } catch (const RuntimeError&) {
      return copy;
    }
  }

  void OpenLog() {
    log_.emplace(LogFile::OpenForJob(options_.LogPath));
    status_.set_log(&*log_);
  }

  void CloseLog() {
    status_.set_log(nullptr);
    log_.reset();
  }

  JobResult CompactStep(const std::string& db) {
    const std::string temp = temp_.empty() ? MakeTempFileName() : temp_;
    temp_announced_ = true;
    Status(MessageText(kMsgCompactingTo) + temp);
    const Secret connect = ConnectString();
    JobResult result = 0;
    // A copy back that failed and left the database as it was: reported once the copy is gone.
    std::exception_ptr copy_failed;
    try {
      // Cut off from outside before the database is written, the job leaves no copy behind; while
      // it is written, the engine lets the write finish first.
      std::optional<RemoveOnTermination> guard;
      if (!options_.KeepTemp && !temp_guard_) guard.emplace(temp);
      DatabaseCopy copy = services_.engine.CompactDatabase(db, temp, connect);
      copy.deleted_after = !options_.KeepTemp;
      Status(MessageText(kMsgCopyingBackTo) + db);
      try {
        result = services_.engine.ReplaceDatabase(copy);
      } catch (const CopyKeptError&) {
        throw;
      } catch (const InterruptedError&) {
        throw;
      } catch (const RuntimeError&) {
        copy_failed = std::current_exception();
      }
    } catch (const CopyKeptError&) {
      // The copy is the only whole database now: it stays, and the report says where.
      throw;
    } catch (...) {
      // A failed compaction leaves no copy behind, unless it was asked to stay.
      if (!options_.KeepTemp) RemoveTemporary(temp);
      throw;
    }
    if (!options_.KeepTemp) {
      Status(MessageText(kMsgDeletingFile) + temp);
      const DeleteOutcome deleted = DeleteFileRetry(temp);
      if (deleted.status == DeleteStatus::kNotDeleted) result = 0;
      if (deleted.status == DeleteStatus::kFailed) result = -deleted.error;
    }
    temp_guard_.reset();
    if (copy_failed) std::rethrow_exception(copy_failed);
    return result;
  }

  // The copy has its journal in memory: nothing but the copy is removed from that folder.
  static void RemoveTemporary(const std::string& temp) {
    if (!temp.empty()) ::unlink(temp.c_str());
  }

  // Ends the job as a success whose last line is `last`.
  int Succeeded(const std::string& last = MessageText(kMsgFinished), Line line = Line::kStep) {
    Status(last, line);
    CloseLog();
    if (window_) {
      // A pause in which the success line stays visible, long enough to be read on a screen;
      // without a window there is no line to read, and the passes would only cost time.
      for (int i = 0; i < kSuccessPausePasses; ++i) ProcessPendingEvents();
      window_->HoldForReading();
    }
    *exit_status_ = kExitSuccess;
    if (StatusWanted()) {
      if (window_) {
        window_->CloseAndEnd();
      } else {
        services_.end_program(kExitSuccess);
      }
    }
    return kExitSuccess;
  }

  int Failed() {
    *exit_status_ = kExitFailure;
    if (window_) window_->EnableClose();
    CloseLog();
    return kExitFailure;
  }

  const JobOptions& options_;
  JobServices& services_;
  StatusReporter status_;
  std::optional<LogFile> log_;
  MainWindow* window_ = nullptr;
  // The compacted copy's file when it was made before the repair, and whether a status line has
  // named it; one never named goes whatever happens.
  std::string temp_;
  // Armed, instead of CompactStep's own guard, when the copy's file was made before the repair.
  std::optional<RemoveOnTermination> temp_guard_;
  // Whether a status line has named temp_: from then on the compaction step owns its removal.
  bool temp_announced_ = false;
  // The line of a compaction skipped for its small gain, and whether an unusable TAVREL_MIN_GAIN
  // was told of.
  std::string skipped_;
  bool min_gain_told_ = false;
  // What the window's Close ends the program with; shared, because the window outlives the job.
  std::shared_ptr<int> exit_status_ = std::make_shared<int>(kExitFailure);
};

// The status line of the question before the job: what Start does to the file, and that Close
// does nothing to it.
std::string WhatStartDoes(const JobOptions& options) {
  const char* steps = options.Repair && options.Compact ? "repairs and compacts"
                      : options.Repair                  ? "repairs"
                                                        : "compacts";
  return std::string("Start ") + steps + " the file; Close leaves it.";
}

// Where --ask is given: asks in the window whether the job may start, before it does anything
// (no log, no copy, no lock). Returns nullopt for Start, else the status the program ends with:
// 1 for Close, as a dialog's Cancel gives and as a job not done should to a caller that waits
// for its result; 2 where no window can ask, which is the command line's fault (--ask with /N or
// without a display), said on standard error.
std::optional<int> StartRefused(const JobOptions& options, UserInterface& ui) {
  if (!options.Ask) return std::nullopt;
  StartAnswer answer = StartAnswer::kNoWindow;
  if (!options.NoGui) {
    // The question waits for the user: no busy cursor over its buttons.
    ui.RestoreCursor();
    answer = ui.AskToStart(options, WhatStartDoes(options));
    ui.ShowBusyCursor();
  }
  switch (answer) {
    case StartAnswer::kStart:
      return std::nullopt;
    case StartAnswer::kClose:
      return kExitFailure;
    case StartAnswer::kNoWindow:
      break;
  }
  std::fputs("tavrel: --ask needs a window (a display, and no /N); without one, leave it out\n",
             stderr);
  return kExitUsage;
}

}  // namespace

std::optional<std::string> InformationRequested(const GnuArguments& arguments,
                                                const std::string& libraries) {
  switch (arguments.information) {
    case GnuArguments::Information::kHelp:
      return GnuHelpText();
    case GnuArguments::Information::kVersion:
      return VersionText(libraries);
    case GnuArguments::Information::kNone:
      break;
  }
  return std::nullopt;
}

int Main(const std::string& command_line, JobServices& services) {
  GnuArguments arguments;
  arguments.line = command_line;
  return Main(arguments, services);
}

int Main(const GnuArguments& arguments, JobServices& services) {
  services.ui.ShowBusyCursor();
  JobOptions parsed = ParseArguments(arguments, services.program_folder, services.ui);
  // Shared with the end of the program, which a window that outlives this call may bring: the
  // password in them is wiped when the job ends the program, or when the last holder lets go.
  const std::shared_ptr<JobOptions> options(new JobOptions(parsed), [](JobOptions* held) {
    Wipe(held->Password);
    delete held;
  });
  Wipe(parsed.Password);
  int status = kExitUsage;
  if (options->UsageError) {
    // The old rules take the first dot for the path's: a line without one has no path at all.
    const std::string& line = arguments.line;
    const bool no_dot =
        line.find('.') == std::string::npos && line.find_first_not_of(' ') != std::string::npos;
    if (!options->NoGui) {
      services.ui.ShowUsageBox(no_dot ? UsageText() + "\r\r" + kNeedsDot : UsageText());
    }
  } else if (const std::optional<int> refused = StartRefused(*options, services.ui)) {
    status = *refused;
  } else {
    status = services.ui.RunJob(
        !options->NoGui, services.end_program, [&](std::function<void(int)> end_program) {
          JobServices steps = services;
          steps.end_program = [options, end = std::move(end_program)](int exit_status) {
            Wipe(options->Password);
            end(exit_status);
          };
          return Job(*options, steps).Run();
        });
  }
  services.ui.RestoreCursor();
  return status;
}

}  // namespace tavrel
