/*
 * Translates in two steps: errno to a table number, then number to text. RaiseFromErrno runs both,
 * since the one-argument RuntimeError constructor looks its text up in ErrorText.
 */
#include "platform/errors.h"

#include <cerrno>
#include <filesystem>

namespace tavrel {

std::string ErrorText(int number) {
  switch (number) {
    case 0:
      return "";
    case kErrInvalidCall:
      return "Invalid procedure call or argument";
    case kErrOverflow:
      return "Overflow";
    case kErrOutOfMemory:
      return "Out of memory";
    case kErrFileNotFound:
      return "File not found";
    case kErrDeviceIO:
      return "Device I/O error";
    case kErrFileExists:
      return "File already exists";
    case kErrDiskFull:
      return "Disk full";
    case kErrTooManyFiles:
      return "Too many files";
    case kErrPermissionDenied:
      return "Permission denied";
    case kErrPathFileAccess:
      return "Path/File access error";
    case kErrPathNotFound:
      return "Path not found";
    default:
      break;
  }
  // Engine numbers end here too, so whoever raises one has to pass its text to the two-argument
  // constructor.
  return "Application-defined or object-defined error";
}

int ErrorNumberFromErrno(int errno_value, const std::string& path) {
  switch (errno_value) {
    case ENOENT: {
      if (!path.empty()) {
        std::error_code ec;
        const auto parent = std::filesystem::path(path).parent_path();
        // The path is looked at now, after the failure. A bare "a.db" has an empty parent and
        // stays 53, while "gone/a.db" without the folder "gone" gives 76. With `ec`, a folder that
        // cannot be examined counts as missing instead of throwing from inside the error handling.
        if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) return kErrPathNotFound;
      }
      return kErrFileNotFound;
    }
    case EIO:
      return kErrDeviceIO;
    case EEXIST:
      return kErrFileExists;
    case ENOSPC:
    case EDQUOT:
      return kErrDiskFull;
    case EMFILE:
    case ENFILE:
      return kErrTooManyFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EWOULDBLOCK:
    case ETXTBSY:
      return kErrPermissionDenied;
    case ENOMEM:
      return kErrOutOfMemory;
    default:
      return kErrPathFileAccess;
  }
}

RuntimeError::RuntimeError(int number) : RuntimeError(number, ErrorText(number)) {}

RuntimeError::RuntimeError(int number, const std::string& description)
    : std::runtime_error(description), number_(number) {}

void RaiseFromErrno(const std::string& path) {
  // Reads errno at this point, so the caller must make no other call that could change it after
  // the one that failed.
  throw RuntimeError(ErrorNumberFromErrno(errno, path));
}

}  // namespace tavrel
