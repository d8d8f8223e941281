#include "report/log.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace tavrel {
namespace {

// One character of Windows-1252 for the code point, or '?' when it has none.
char ToWindows1252(iconv_t cd, char32_t cp) {
  // A line end or other control character from a file name must not start a record of its own.
  if (cp < 0x20 || cp == 0x7F) return '?';
  if (cp < 0x80) return static_cast<char>(cp);
  if (cd == reinterpret_cast<iconv_t>(-1) || IsEscapedByte(cp)) return '?';
  wchar_t wide = static_cast<wchar_t>(cp);
  char out = '?';
  char* in_ptr = reinterpret_cast<char*>(&wide);
  size_t in_left = sizeof wide;
  char* out_ptr = &out;
  size_t out_left = 1;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1)) return '?';
  return out;
}

}  // namespace

namespace {

LogRecord FormatRecord(iconv_t cd, const std::u32string& chars, size_t from,
                       const LocalTime& time) {
  LogRecord record;
  record.fill(' ');
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d-%02d-%02d", time.year, time.month, time.day,
                time.hour, time.minute);
  std::copy_n(stamp, 16, record.begin());
  record[16] = '|';
  // The cut is made on characters, so the record stays 79 bytes whatever the text holds.
  for (size_t i = 0; from + i < chars.size() && i < kLogMessageWidth; ++i) {
    record[17 + i] = ToWindows1252(cd, chars[from + i]);
  }
  record[77] = '\r';
  record[78] = '\n';
  return record;
}

}  // namespace

std::vector<LogRecord> FormatLogRecords(const std::string& text, const LocalTime& time,
                                        bool whole) {
  static_assert(sizeof(wchar_t) == 4, "iconv's WCHAR_T is UTF-32 here");
  iconv_t cd = iconv_open("WINDOWS-1252", "WCHAR_T");
  const std::u32string chars = DecodeUtf8(text);
  std::vector<LogRecord> records;
  size_t from = 0;
  do {
    records.push_back(FormatRecord(cd, chars, from, time));
    from += kLogMessageWidth;
  } while (whole && from < chars.size());
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  return records;
}

LogRecord FormatLogRecord(const std::string& text, const LocalTime& time) {
  return FormatLogRecords(text, time, false).front();
}

namespace {

// Opens `name` in the folder `dir` (AT_FDCWD: the current one) as the log; `path` is what errors
// name when their number depends on it. Raises as LogFile::Open says.
UniqueFd OpenLogAt(int dir, const char* name, const std::string& path) {
  // Never through a link someone planted at the name; nor blocked by a pipe put there.
  UniqueFd fd(::openat(dir, name,
                       O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) RaiseFromErrno(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) RaiseFromErrno(path);
  // Advisory, like every lock on Linux, and anyone who can open the file can take it: so nobody
  // else may open the log. Another user's log could be locked by its owner, and read.
  if (S_ISREG(st.st_mode)) {
    if (st.st_uid != ::geteuid()) {
      errno = EACCES;
      RaiseFromErrno(path);
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) {
      RaiseFromErrno(path);
    }
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) RaiseFromErrno(path);
  return fd;
}

}  // namespace

LogFile LogFile::Open(const std::string& path) {
  return LogFile(OpenLogAt(AT_FDCWD, path.c_str(), path));
}

namespace {

// Makes `folder` and any missing parent, each readable by this user alone.
void MakePrivateFolders(const std::string& folder) {
  const std::filesystem::path path(folder);
  std::filesystem::path at;
  for (const auto& part : path) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) RaiseFromErrno(at.string());
  }
}

LogFile OpenNaming(const std::string& path) {
  try {
    return LogFile::Open(path);
  } catch (const RuntimeError& e) {
    throw RuntimeError(e.number(), std::string(e.what()) + ": " + path);
  }
}

}  // namespace

LogFile LogFile::OpenForJob(const std::string& path) {
  if (const char* chosen = std::getenv("TAVREL_LOG"); chosen && *chosen) return OpenNaming(chosen);
  const std::filesystem::path at(path);
  const std::string folder = at.parent_path().string();
  // What ParseCommandLine makes of a default folder of "": no home folder was found.
  if (folder.empty() || folder == "/") {
    throw RuntimeError(kErrPathNotFound, ErrorText(kErrPathNotFound) +
                                             " (no home folder: set HOME or TAVREL_LOG): " + path);
  }
  try {
    MakePrivateFolders(folder);
    // The last folder itself is never a link: a link there (which someone who could write the
    // folder above it may have planted) would take the log elsewhere.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) RaiseFromErrno(folder);
    return LogFile(OpenLogAt(dir.get(), at.filename().c_str(), path));
  } catch (const RuntimeError& e) {
    throw RuntimeError(e.number(), std::string(e.what()) + ": " + path);
  }
}

std::string DefaultLogFolder(const std::string& program_folder) {
  if (!program_folder.empty()) {
    struct stat st {};
    const std::string marker = program_folder + "/" + kBuildTreeMarker;
    // Beside a build this user cannot write (root's, run by another user) the log goes home.
    if (::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(program_folder.c_str(), W_OK | X_OK) == 0) {
      return program_folder;
    }
  }
  return UserStateFolder();
}

void LogFile::WriteRecord(const std::string& text, const LocalTime& time, bool whole) {
  if (!fd_) return;
  const std::vector<LogRecord> records = FormatLogRecords(text, time, whole);
  // One write: a reader never sees a line that names a kept file only in part.
  const auto* data = reinterpret_cast<const char*>(records.data());
  const size_t size = records.size() * kLogRecordSize;
  static_assert(sizeof(LogRecord) == kLogRecordSize);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_.get(), data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void WriteLogRecord(const std::string& text, LogFile* log, const Clock& clock, bool whole) {
  if (log) log->WriteRecord(text, clock ? clock() : SystemLocalTime(), whole);
}

}  // namespace tavrel
