#include "engine/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <vector>

#include "engine/file_format.h"
#include "files/file_helpers.h"
#include "platform/errors.h"
#include "report/progress.h"

namespace tavrel {
namespace {

// The header fills one sector; SQLite reads the sector size back from the header itself.
constexpr uint32_t kSectorSize = 512;
// SQLite never uses the page that holds its lock bytes, and its rollback stops at a record for
// it: such a record would cut short the rollback of every page after it.
constexpr uint64_t kPendingByte = 0x40000000;

CrashPoint crash_point = CrashPoint::kNone;
uint64_t crash_after_blocks = 0;

// SQLite's record checksum: the nonce plus every 200th byte of the page, counted from the end.
uint32_t Checksum(uint32_t nonce, const uint8_t* page, uint32_t page_size) {
  uint32_t sum = nonce;
  for (int i = static_cast<int>(page_size) - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

bool PwriteFully(int fd, const uint8_t* data, size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

// Reads up to `size` bytes at `at`; the rest (past the end of the file) stays zero.
bool PreadPage(int fd, uint8_t* data, size_t size, off_t at) {
  std::fill(data, data + size, 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, data + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

void SyncFolderOf(const std::string& path) {
  const std::string folder = FolderOf(path);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) RaiseFromErrno(folder);
}

bool IsLockPage(uint32_t page, uint32_t page_size) { return page == kPendingByte / page_size + 1; }

}  // namespace

void SimulateCrashForTesting(CrashPoint point, uint64_t after_blocks) {
  crash_point = point;
  crash_after_blocks = after_blocks;
  BlockHook hook = nullptr;
  if (point == CrashPoint::kAfterBlocks) {
    hook = [](uint64_t written) {
      CrashHereForTesting(CrashPoint::kAfterBlocks, written);
      return 0;
    };
  }
  SetBlockHookForTesting(hook);
}

void CrashHereForTesting(CrashPoint point, uint64_t blocks) {
  if (point != crash_point) return;
  if (point == CrashPoint::kAfterBlocks && blocks < crash_after_blocks) return;
  throw SimulatedCrash{};
}

RollbackJournal RollbackJournal::Write(const std::string& journal_path, int db_fd,
                                       uint32_t page_size, uint32_t pages, unsigned mode) {
  struct stat st {};
  if (::fstat(db_fd, &st) != 0) RaiseFromErrno(journal_path);
  const auto original_size = static_cast<uint64_t>(st.st_size);
  const auto original_pages = static_cast<uint32_t>((original_size + page_size - 1) / page_size);

  // Whatever lies at the name is no hot journal (the replace lock saw to that): a leftover of a
  // connection in PERSIST or TRUNCATE mode, rewritten here.
  UniqueFd fd(::open(journal_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                     mode & 0666));
  if (!fd) RaiseFromErrno(journal_path);
  try {
    std::random_device random;
    const uint32_t nonce = random();
    std::vector<uint32_t> saved;
    for (uint32_t page = 1; page <= pages; ++page) {
      if (!IsLockPage(page, page_size)) saved.push_back(page);
    }

    std::vector<uint8_t> header(kSectorSize, 0);
    std::copy(std::begin(format::kJournalMagic), std::end(format::kJournalMagic), header.begin());
    format::WriteBigEndian32(&header[format::kJournalRecordCountOffset],
                             static_cast<uint32_t>(saved.size()));
    format::WriteBigEndian32(&header[format::kJournalNonceOffset], nonce);
    format::WriteBigEndian32(&header[format::kJournalInitialPagesOffset], original_pages);
    format::WriteBigEndian32(&header[format::kJournalSectorSizeOffset], kSectorSize);
    format::WriteBigEndian32(&header[format::kJournalPageSizeOffset], page_size);
    if (!PwriteFully(fd.get(), header.data(), header.size(), 0)) RaiseFromErrno(journal_path);

    // Records go out in batches: one write per megabyte or so, not one per page.
    const size_t record_size = 4 + size_t{page_size} + 4;
    const size_t batch = std::max<size_t>(1, (size_t{1} << 20) / record_size);
    std::vector<uint8_t> buffer(batch * record_size);
    off_t at = kSectorSize;
    for (size_t first = 0; first < saved.size(); first += batch) {
      const size_t count = std::min(batch, saved.size() - first);
      for (size_t i = 0; i < count; ++i) {
        const uint32_t page = saved[first + i];
        uint8_t* record = buffer.data() + i * record_size;
        format::WriteBigEndian32(record, page);
        if (!PreadPage(db_fd, record + 4, page_size, static_cast<off_t>(page - 1) * page_size)) {
          RaiseFromErrno(journal_path);
        }
        format::WriteBigEndian32(record + 4 + page_size, Checksum(nonce, record + 4, page_size));
      }
      if (!PwriteFully(fd.get(), buffer.data(), count * record_size, at)) {
        RaiseFromErrno(journal_path);
      }
      at += static_cast<off_t>(count * record_size);
      ReportProgress(static_cast<int64_t>((first + count) * record_size),
                     static_cast<int64_t>(saved.size() * record_size));
    }
    CrashHereForTesting(CrashPoint::kJournalWrittenNotFlushed);
    if (::fsync(fd.get()) != 0) RaiseFromErrno(journal_path);
    SyncFolderOf(journal_path);
  } catch (const SimulatedCrash&) {
    throw;
  } catch (...) {
    ::unlink(journal_path.c_str());
    throw;
  }
  return RollbackJournal(journal_path, std::move(fd), page_size, original_size);
}

bool RollbackJournal::Commit() {
  if (::unlink(path_.c_str()) != 0) RaiseFromErrno(path_);
  fd_.reset();
  try {
    SyncFolderOf(path_);
  } catch (const RuntimeError&) {
    return false;
  }
  return true;
}

void RollbackJournal::Discard() {
  fd_.reset();
  ::unlink(path_.c_str());
}

void RollbackJournal::RollBack(int db_fd) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) RaiseFromErrno(path_);
  const size_t record_size = 4 + size_t{page_size_} + 4;
  std::vector<uint8_t> record(record_size);
  for (off_t at = kSectorSize; at + static_cast<off_t>(record_size) <= st.st_size;
       at += static_cast<off_t>(record_size)) {
    if (::pread(fd_.get(), record.data(), record_size, at) != static_cast<ssize_t>(record_size)) {
      RaiseFromErrno(path_);
    }
    const uint32_t page = format::ReadBigEndian32(record.data());
    if (!PwriteFully(db_fd, record.data() + 4, page_size_,
                     static_cast<off_t>(page - 1) * page_size_)) {
      RaiseFromErrno(path_);
    }
  }
  // Byte for byte as it was: also a last page that was shorter than the others.
  if (::ftruncate(db_fd, static_cast<off_t>(original_size_)) != 0 || ::fsync(db_fd) != 0) {
    RaiseFromErrno(path_);
  }
  // A journal that comes back after a power loss only rolls back what is already rolled back.
  Commit();
}

}  // namespace tavrel
