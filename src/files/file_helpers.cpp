#include "files/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "files/file_io.h"
#include "platform/errors.h"
#include "platform/events.h"
#include "platform/temp.h"
#include "platform/unique_fd.h"
#include "report/progress.h"

namespace tavrel {
namespace {

constexpr size_t kBlock = 32768;

bool PreadFully(int fd, char* data, size_t size, uint64_t at) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A source that ends early has changed under us; that is an I/O failure, not a short copy.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

uint64_t FreeSpaceOf(int fd) { return Io().FreeSpace(fd); }

bool HasWalContent(const std::string& database) {
  struct stat st {};
  return ::stat((database + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

std::string FolderOf(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name[0] == '.') return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string MakeTempFileName() {
  std::string folder;
  try {
    folder = TempFolder();
    return CreateTempFile(folder, "wz", ".tmp");
  } catch (const RuntimeError& e) {
    // The folder the system would have used: what the user set, or the default.
    if (folder.empty()) folder = TempFolderPath();
    throw NoTempFileError(folder, e.number());
  }
}

CopyOutcome CopyFileData(const std::string& source, const std::string& destination) {
  // The source first: a source that cannot be read leaves the destination untouched.
  UniqueFd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return {-ErrorNumberFromErrno(errno, source), false};
  UniqueFd dst(::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!dst) return {-ErrorNumberFromErrno(errno, destination), false};
  CopyOutcome out = CopyFileContent(src.get(), dst.get(), source, destination, true);
  if (out.result >= 0 && dst.reset() != 0) {
    out.result = -ErrorNumberFromErrno(errno, destination);
    return out;
  }
  if (out.result >= 0) ProcessPendingEvents();
  return out;
}

CopyOutcome CopyFileContent(int src, int dst, const std::string& source,
                            const std::string& destination, bool cut,
                            const AlreadyThere& already_there) {
  CopyOutcome out;
  const auto fail = [&](const std::string& path) {
    out.result = -ErrorNumberFromErrno(errno, path);
    return out;
  };

  struct stat src_st {};
  if (::fstat(src, &src_st) != 0) return fail(source);
  if (!S_ISREG(src_st.st_mode)) {
    errno = S_ISDIR(src_st.st_mode) ? EISDIR : EINVAL;
    return fail(source);
  }
  const auto size = static_cast<uint64_t>(src_st.st_size);
  ::posix_fadvise(src, 0, 0, POSIX_FADV_SEQUENTIAL);

  struct stat dst_st {};
  if (::fstat(dst, &dst_st) != 0) return fail(destination);
  const auto old_size = static_cast<uint64_t>(dst_st.st_size);
  if (size > old_size && FreeSpaceOf(dst) < size - old_size) {
    errno = ENOSPC;
    return fail(destination);
  }

  // The content is written over the old one and the file cut at the end, rather than emptied first:
  // the old blocks are reused, so a copy that fits needs no new room.
  std::vector<char> buffer(kBlock);
  uint64_t at = 0;
  EarlyWriteback writeback(dst);
  const auto copy_block = [&](size_t n) {
    if (!already_there || !already_there(at, n)) {
      if (!PreadFully(src, buffer.data(), n, at)) return false;
      out.destination_changed = true;
      if (!PwriteAll(dst, buffer.data(), n, static_cast<off_t>(at))) return false;
      writeback.Wrote(at + n);
    }
    at += n;
    ReportProgress(static_cast<int64_t>(at), static_cast<int64_t>(size));
    return true;
  };
  const size_t remainder = static_cast<size_t>(size % kBlock);
  if (remainder > 0 && !copy_block(remainder)) {
    return fail(out.destination_changed ? destination : source);
  }
  for (uint64_t blocks = size / kBlock; blocks > 0; --blocks) {
    if (!copy_block(kBlock)) return fail(out.destination_changed ? destination : source);
  }
  if (cut && old_size != size) {
    out.destination_changed = true;
    if (Io().Ftruncate(dst, static_cast<off_t>(size)) != 0) return fail(destination);
  }
  if (Io().Fsync(dst) != 0) return fail(destination);
  out.result = static_cast<JobResult>(size);
  return out;
}

void EarlyWriteback::Wrote(uint64_t end) {
  constexpr uint64_t kWindow = 8 << 20;
  if (end < started_ + kWindow) return;
  // Only a hint: where the kernel cannot, the flush at the end writes it all.
  ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(end - started_),
                    SYNC_FILE_RANGE_WRITE);
  started_ = end;
}

DeleteOutcome DeleteFileRetry(const std::string& path) {
  for (int attempts = 1;; ++attempts) {
    if (::unlink(path.c_str()) != 0) {
      return {DeleteStatus::kFailed, ErrorNumberFromErrno(errno, path)};
    }
    ProcessPendingEvents();
    // A file that is gone counts as deleted, also on the last attempt.
    if (!FileExists(path)) return {DeleteStatus::kDeleted, 0};
    if (attempts == kDeleteAttempts) return {DeleteStatus::kNotDeleted, 0};
  }
}

}  // namespace tavrel
