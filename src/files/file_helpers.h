// Whole-file operations around the database engine. They report failures through their results and
// never raise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tavrel {

// A step's outcome: greater than 0 is success, 0 or less failure; a negative value is a run-time
// error number negated. The copy yields the number of bytes it copied.
using JobResult = int64_t;

// Returns true only for a regular file (links followed) whose own name does not start with "."; the
// path is literal. Every error, and an empty path, gives false.
bool FileExists(const std::string& path);

// Whether a WAL with content lies beside `database` (its "-wal", links followed): SQLite reads its
// frames as the newest pages of the file. Raises nothing; an unreadable one counts as none.
bool HasWalContent(const std::string& database);

// Returns the folder that holds `path`: its parent, or "." for a bare name.
std::string FolderOf(const std::string& path);

// Creates a new empty file "wzXXXXXX.tmp" in the temporary folder (exclusively, mode 0600) and
// returns its path, leaving the file in place for the engine. Raises a NoTempFileError naming the
// folder when none can be made there.
std::string MakeTempFileName();

struct CopyOutcome {
  JobResult result = 0;              // bytes copied, or the negated error number
  bool destination_changed = false;  // whether a failed copy had begun to change the destination
};

// Replaces the whole content of `destination` with that of `source`: the source is opened first,
// the remainder block (size mod 32768) is copied first, then whole 32768-byte blocks; the
// destination is cut to the source's length and flushed to disk. Fails with 61 "Disk full" before
// writing when the destination's filesystem lacks room for the growth. Processes pending events
// once.
CopyOutcome CopyFileData(const std::string& source, const std::string& destination);

// Whether the destination already holds bytes [offset, offset + size) of the source, so that a
// copy may leave them as they are.
using AlreadyThere = std::function<bool(uint64_t offset, uint64_t size)>;

// CopyFileData on open files, for a caller that holds the destination (locked, say): copies the
// whole of `source` over the start of `destination` in the same blocks and flushes it; with `cut`
// the destination is cut to the source's length, otherwise bytes past it stay. A block that
// `already_there` (when given) names is neither read nor written. The paths name the files in
// errors only. Fails with 61 before writing when there is no room for the growth.
CopyOutcome CopyFileContent(int source, int destination, const std::string& source_path,
                            const std::string& destination_path, bool cut,
                            const AlreadyThere& already_there = nullptr);

// Has the disk start writing a file's new content every few megabytes while more is written, so
// that the flush at the end finds little left to do. Durability still comes from that flush only.
class EarlyWriteback {
 public:
  explicit EarlyWriteback(int fd) : fd_(fd) {}
  // Everything before `end` has been written.
  void Wrote(uint64_t end);

 private:
  int fd_;
  uint64_t started_ = 0;
};

// The bytes an ordinary writer may still use on the filesystem of open file `fd` (Io().FreeSpace);
// raises nothing, returns UINT64_MAX when it cannot tell.
uint64_t FreeSpaceOf(int fd);

enum class DeleteStatus { kDeleted, kNotDeleted, kFailed };

struct DeleteOutcome {
  DeleteStatus status = DeleteStatus::kFailed;
  int error = 0;  // the run-time error number when status is kFailed
};

inline constexpr int kDeleteAttempts = 32767;

// Deletes `path`, trying again (up to kDeleteAttempts times, with one pass of pending events after
// each) while the file is still there. A missing file fails with 53 "File not found".
DeleteOutcome DeleteFileRetry(const std::string& path);

}  // namespace tavrel
