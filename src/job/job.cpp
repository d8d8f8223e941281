#include "job/job.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <optional>

#include "files/kept_file.h"
#include "platform/errors.h"
#include "platform/events.h"
#include "platform/termination.h"
#include "report/log.h"
#include "report/messages.h"
#include "report/status.h"

namespace tavrel {
namespace {

class Job {
 public:
  Job(const JobOptions& options, JobServices& services)
      : o_(options), s_(services), status_(services.clock) {}

  int Run() {
    try {
      if (!o_.NoGui) {
        // The window outlives the job (it waits for Close after a failure): the handler owns
        // what it needs.
        window_ = &s_.ui.ShowMainWindow(
            o_, [end = s_.end_program, status = exit_status_] { end(*status); });
        status_.set_window(window_);
      }
      if (o_.LogEnabled) OpenLog();
      if (!FileExists(o_.FileName)) {
        Status(MessageText(kMsgFileMissing), Line::kFailure);
        return Failed();
      }
      const std::string& db = o_.FileName;
      JobResult result = 0;
      if (o_.Repair) {
        Status(MessageText(kMsgRepairing));
        const RepairReport report = s_.engine.RepairDatabase(db);
        if (!report.kept_original.empty()) {
          Status(MessageText(kMsgDamagedOriginalKept) + report.kept_original, Line::kKept);
        }
        result = 1;
      }
      if (o_.Compact) result = CompactStep(db);
      if (result > 0) return Succeeded();
      Status(MessageText(kMsgError) + ErrorText(static_cast<int>(-result)), Line::kFailure);
      return Failed();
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
  bool StatusWanted() const { return !o_.NoGui || o_.LogEnabled; }

  // A step's line, a failure's, or one that names a file kept for the user. Without a window a
  // failure and a kept file must still reach someone: standard error; and a kept file's line is
  // logged whole, whatever the length of its path.
  enum class Line { kStep, kFailure, kKept };

  void Status(const std::string& text, Line line = Line::kStep) {
    if (StatusWanted()) status_.ShowStatus(text, line == Line::kKept);
    if (o_.NoGui && line != Line::kStep) std::fprintf(stderr, "%s\n", text.c_str());
  }

  static std::string Describe(const RuntimeError& e) {
    if (const auto* room = dynamic_cast<const NotEnoughRoomError*>(&e)) {
      return MessageText(kMsgNotEnoughRoom) + room->folder() + ", " +
             std::to_string(room->missing()) + " bytes missing";
    }
    return e.what();
  }

  // The compacted copy is the only whole one now: it goes beside the database, where a reboot
  // cannot take it; where it cannot go there it stays where it is. Returns where it is.
  std::string KeepCompactedCopy(const std::string& copy) {
    try {
      return KeepBeside(o_.FileName, copy, "", "compacted", s_.clock(), KeepHow::kMove);
    } catch (const RuntimeError&) {
      return copy;
    }
  }

  void OpenLog() {
    log_.emplace(LogFile::Open(o_.LogPath));
    status_.set_log(&*log_);
  }

  void CloseLog() {
    status_.set_log(nullptr);
    log_.reset();
  }

  JobResult CompactStep(const std::string& db) {
    const std::string temp = MakeTempFileName();
    Status(MessageText(kMsgCompactingTo) + temp);
    const std::string connect = o_.Password.empty() ? "" : ";pwd=" + o_.Password;
    CopyOutcome copy;
    try {
      {
        // A compaction cut off from outside leaves no partial copy behind either.
        std::optional<RemoveOnTermination> guard;
        if (!o_.KeepTemp) guard.emplace(temp);
        s_.engine.CompactDatabase(db, temp, connect);
      }
      Status(MessageText(kMsgCopyingBackTo) + db);
      const auto lock = s_.engine.LockForReplace(db, temp);
      copy = s_.copy_file(temp, db);
    } catch (const RuntimeError&) {
      // A failed compaction leaves no partial copy behind, unless it was asked to stay.
      if (!o_.KeepTemp && !temp.empty()) ::unlink(temp.c_str());
      throw;
    }
    if (copy.result <= 0 && copy.destination_changed) {
      // The database file is half-written: the compacted copy is now the only whole one.
      Status(MessageText(kMsgCompactedCopyKept) + KeepCompactedCopy(temp), Line::kKept);
      return copy.result;
    }
    JobResult result = copy.result;
    if (!o_.KeepTemp) {
      Status(MessageText(kMsgDeletingFile) + temp);
      const DeleteOutcome deleted = DeleteFileRetry(temp);
      if (deleted.status == DeleteStatus::kNotDeleted) result = 0;
      if (deleted.status == DeleteStatus::kFailed) result = -deleted.error;
    }
    return result;
  }

  int Succeeded() {
    Status(MessageText(kMsgFinished));
    CloseLog();
    // A pause in which the success line stays visible.
    for (int i = 0; i < kSuccessPausePasses; ++i) ProcessPendingEvents();
    *exit_status_ = kExitSuccess;
    if (StatusWanted()) {
      if (window_) {
        window_->tvClose_Click();
      } else {
        s_.end_program(kExitSuccess);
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

  const JobOptions& o_;
  JobServices& s_;
  StatusReporter status_;
  std::optional<LogFile> log_;
  MainWindow* window_ = nullptr;
  std::shared_ptr<int> exit_status_ = std::make_shared<int>(kExitFailure);
};

}  // namespace

int Main(const std::string& command_line, JobServices& services) {
  services.ui.ShowBusyCursor();
  const JobOptions options = ParseCommandLine(command_line, services.program_folder, services.ui);
  int status = kExitUsage;
  if (options.UsageError) {
    if (!options.NoGui) services.ui.ShowUsageBox(UsageText());
  } else {
    status = Job(options, services).Run();
  }
  services.ui.RestoreCursor();
  return status;
}

}  // namespace tavrel
