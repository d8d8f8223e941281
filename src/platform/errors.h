// Run-time errors: a positive number from the classic BASIC table (or 3000 + an SQLite result code)
// with its description. Platform operations raise them; the job turns them into status lines. The
// engine's errors carry the engine's own text: this layer knows no SQLite.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavrel {

enum ErrorNumber : int {
  kErrInvalidCall = 5,
  kErrOverflow = 6,
  kErrOutOfMemory = 7,
  kErrFileNotFound = 53,
  kErrDeviceIO = 57,
  kErrFileExists = 58,
  kErrDiskFull = 61,
  kErrTooManyFiles = 67,
  kErrPermissionDenied = 70,
  kErrPathFileAccess = 75,
  kErrPathNotFound = 76,
  kErrEngineBase = 3000,
};

// Returns the descriptive text of run-time error `number`; "" for 0, a generic text for numbers the
// table does not know, engine numbers among them.
std::string ErrorText(int number);

// Maps an errno value onto a run-time error number. With `path`, ENOENT on a missing folder gives
// 76 "Path not found" instead of 53 "File not found".
int ErrorNumberFromErrno(int errno_value, const std::string& path = {});

class RuntimeError : public std::runtime_error {
 public:
  // `description` defaults to ErrorText(number).
  explicit RuntimeError(int number);
  RuntimeError(int number, const std::string& description);

  int number() const { return number_; }

 private:
  int number_;
};

// A folder without room for a file that must be written there: 61 "Disk full", with the folder
// and how many bytes are missing, so that the user can make room in the right place.
class NotEnoughRoomError : public RuntimeError {
 public:
  NotEnoughRoomError(std::string folder, uint64_t missing)
      : RuntimeError(kErrDiskFull), folder_(std::move(folder)), missing_(missing) {}
  const std::string& folder() const { return folder_; }
  uint64_t missing() const { return missing_; }

 private:
  std::string folder_;
  uint64_t missing_;
};

// No temporary file could be made in `folder` (none there, full, not writable): the error of the
// attempt, with the folder, so that the user is told where.
class NoTempFileError : public RuntimeError {
 public:
  NoTempFileError(std::string folder, int number)
      : RuntimeError(number), folder_(std::move(folder)) {}
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

// Raises the run-time error for the current errno (see ErrorNumberFromErrno).
[[noreturn]] void RaiseFromErrno(const std::string& path = {});

}  // namespace tavrel
