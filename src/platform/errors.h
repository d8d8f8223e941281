// Run-time errors: a positive number from the classic BASIC table (or 3000 + an SQLite result code)
// with its description. Platform operations raise them; the job turns them into status lines.
#pragma once

#include <stdexcept>
#include <string>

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
// table does not know.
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

// Raises the run-time error for the current errno (see ErrorNumberFromErrno).
[[noreturn]] void RaiseFromErrno(const std::string& path = {});

}  // namespace tavrel
