#include "engine/replace/journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "engine/format/file_format.h"
#include "engine/format/free_list.h"
#include "files/file_helpers.h"
#include "files/file_io.h"
#include "files/held_file.h"
#include "platform/errors.h"
#include "report/progress.h"

namespace tavrel {
namespace {

// The header fills one sector; SQLite reads the sector size back from the header itself.
constexpr uint32_t kSectorSize = 512;

// SQLite's record checksum: the nonce plus every 200th byte of the page, counted from the end.
uint32_t Checksum(uint32_t nonce, const uint8_t* page, uint32_t page_size) {
  uint32_t sum = nonce;
  for (int i = static_cast<int>(page_size) - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

// Reads up to `size` bytes at `at`; the rest (past the end of the file) stays zero.
bool PreadPadded(int fd, uint8_t* data, size_t size, off_t at) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, data + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  std::fill(data + done, data + size, 0);
  return true;
}

void SyncFolder(const Folder& folder) {
  if (!folder.Sync()) RaiseFromErrno(folder.path());
}

// Gives the journal open at `fd` the owner, group and permissions of the database `db` describes,
// as SQLite does for its own journal: the owner of a database that root worked on can open it
// and roll it back. Only root gives another owner; anyone else's journal stays theirs.
void GiveOwnerOf(int fd, const struct stat& db, const std::string& path) {
  if (::geteuid() == 0 && ::fchown(fd, db.st_uid, db.st_gid) != 0) RaiseFromErrno(path);
  if (::fchmod(fd, db.st_mode & 0777) != 0) RaiseFromErrno(path);
}

// SQLite's length of a header that it zeroes as it commits in its PERSIST mode, as Commit does.
constexpr size_t kZeroedHeaderSize = 28;

// SQLite never uses the page that holds its lock bytes, and its rollback stops at a record for
// it: such a record would cut short the rollback of every page after it.
bool IsLockPage(uint32_t page, uint32_t page_size) { return page == format::LockPage(page_size); }

// The copy, one batch of pages at a time. It is this engine's own file: mapped, it is compared
// where it lies instead of first being read out of the page cache, and never held whole; it is
// read into a buffer only where it cannot be mapped.
class CopyBatches {
 public:
  // Raises a RuntimeError when the copy open at `fd` cannot be looked at.
  explicit CopyBatches(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw RuntimeError(kErrDeviceIO);
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~CopyBatches() { Unmap(); }
  CopyBatches(const CopyBatches&) = delete;
  CopyBatches& operator=(const CopyBatches&) = delete;

  // Returns bytes [`offset`, `offset` + `bytes`) of the copy (zeros past its end) until the next
  // call; `offset` is a multiple of the system's page size. Raises a RuntimeError when they cannot
  // be read.
  const uint8_t* At(uint64_t offset, size_t bytes) {
    Unmap();
    if (bytes > 0 && offset + bytes <= size_) {
      void* at = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(offset));
      if (at != MAP_FAILED) {
        mapped_ = static_cast<const uint8_t*>(at);
        mapped_size_ = bytes;
        return mapped_;
      }
    }
    buffer_.resize(bytes);
    if (!PreadPadded(fd_, buffer_.data(), bytes, static_cast<off_t>(offset))) {
      throw RuntimeError(kErrDeviceIO);
    }
    return buffer_.data();
  }

 private:
  void Unmap() {
    if (mapped_) ::munmap(const_cast<uint8_t*>(mapped_), mapped_size_);
    mapped_ = nullptr;
  }

  int fd_;
  uint64_t size_ = 0;
  const uint8_t* mapped_ = nullptr;
  size_t mapped_size_ = 0;
  std::vector<uint8_t> buffer_;
};

// Whether page `page` of the original (of `original_size` bytes), at `was`, holds what the copy's
// holds at `now`. A page the original has only in part is written whole, whatever its first bytes
// say.
bool SamePage(const uint8_t* was, const uint8_t* now, uint32_t page, uint32_t page_size,
              uint64_t original_size) {
  return uint64_t{page} * page_size <= original_size && std::memcmp(was, now, page_size) == 0;
}

bool Contentless(const std::vector<bool>& contentless, uint32_t page) {
  return page <= contentless.size() && contentless[page - 1];
}

// Reads pages `first`..`first` + `count` - 1 of the database into `data`, in runs, but those
// marked in `contentless`: their content is never saved, and a free-list leaf, that nothing else
// reads, would come from the disk. Returns false when the file cannot be read.
bool ReadSavedPages(int db_fd, uint8_t* data, uint32_t first, uint32_t count, uint32_t page_size,
                    const std::vector<bool>& contentless) {
  for (uint32_t i = 0, end = 0; i < count; i = end) {
    const bool unsaved = Contentless(contentless, first + i);
    for (end = i; end < count && Contentless(contentless, first + end) == unsaved;) ++end;
    if (unsaved) continue;
    if (!PreadPadded(db_fd, data + size_t{i} * page_size, size_t{end - i} * page_size,
                     static_cast<off_t>(first - 1 + i) * page_size)) {
      return false;
    }
  }
  return true;
}

}  // namespace

RollbackJournal RollbackJournal::Write(const std::string& journal_path, int db_fd, int copy_fd,
                                       uint32_t page_size, uint32_t pages,
                                       const std::vector<bool>& contentless,
                                       const PlainPage& plain) {
  // A file someone else made at the name, or a link, is never written into: only a new file is.
  ClearStaleJournal(journal_path);
  const Beside at = FolderBeside(journal_path);
  UniqueFd fd(at.folder->Open(at.name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) RaiseFromErrno(journal_path);
  try {
    RollbackJournal journal =
        Fill(std::move(fd), journal_path, db_fd, copy_fd, page_size, pages, contentless, plain);
    SyncFolder(*at.folder);
    journal.path_ = journal_path;
    journal.folder_ = at.folder;
    journal.name_ = at.name;
    return journal;
  } catch (...) {
    at.folder->Unlink(at.name);
    throw;
  }
}

std::optional<RollbackJournal> RollbackJournal::Prepare(const std::string& folder, int db_fd,
                                                        int copy_fd, uint32_t page_size,
                                                        uint32_t pages,
                                                        const std::vector<bool>& contentless,
                                                        const PlainPage& plain) {
  const std::shared_ptr<const Folder> in = HeldFolder(folder);
  UniqueFd fd(in->OpenUnnamed(O_RDWR | O_CLOEXEC, 0600));
  if (!fd) return std::nullopt;
  RollbackJournal journal =
      Fill(std::move(fd), folder, db_fd, copy_fd, page_size, pages, contentless, plain);
  journal.folder_ = in;
  return journal;
}

void RollbackJournal::Publish(const std::string& journal_path) {
  // As with Write, only a stale journal at the name goes; a name cannot be given twice.
  ClearStaleJournal(journal_path);
  // Named only in the folder it was prepared in, whatever the path leads to now.
  if (FolderOf(journal_path) != folder_->path()) throw RuntimeError(kErrInvalidCall);
  const std::string name = NameOf(journal_path);
  if (folder_->LinkOpenFile(fd_.get(), name) != 0) RaiseFromErrno(journal_path);
  path_ = journal_path;
  name_ = name;
  try {
    SyncFolder(*folder_);
  } catch (...) {
    folder_->Unlink(name_);
    path_.clear();
    name_.clear();
    throw;
  }
}

RollbackJournal RollbackJournal::Fill(UniqueFd fd, const std::string& name, int db_fd, int copy_fd,
                                      uint32_t page_size, uint32_t pages,
                                      const std::vector<bool>& contentless,
                                      const PlainPage& plain) {
  const std::string& journal_path = name;
  struct stat st {};
  if (::fstat(db_fd, &st) != 0) RaiseFromErrno(journal_path);
  GiveOwnerOf(fd.get(), st, journal_path);
  const auto original_size = static_cast<uint64_t>(st.st_size);
  const auto original_pages = static_cast<uint32_t>((original_size + page_size - 1) / page_size);
  std::vector<bool> differs(pages, false);
  {
    std::random_device random;
    const uint32_t nonce = random();
    const auto write_header = [&](uint32_t records) {
      std::vector<uint8_t> header(kSectorSize, 0);
      std::copy(std::begin(format::kJournalMagic), std::end(format::kJournalMagic), header.begin());
      format::WriteBigEndian32(&header[format::kJournalRecordCountOffset], records);
      format::WriteBigEndian32(&header[format::kJournalNonceOffset], nonce);
      format::WriteBigEndian32(&header[format::kJournalInitialPagesOffset], original_pages);
      format::WriteBigEndian32(&header[format::kJournalSectorSizeOffset], kSectorSize);
      format::WriteBigEndian32(&header[format::kJournalPageSizeOffset], page_size);
      if (!PwriteAll(fd.get(), header.data(), header.size(), 0)) RaiseFromErrno(journal_path);
    };
    write_header(0);
    // Both files are read, and the journal written, a megabyte or so at a time, not a page.
    const size_t record_size = 4 + size_t{page_size} + 4;
    // No more pages than the file has: a buffer never touched costs a page fault per page.
    const uint32_t batch = std::max<uint32_t>(1, std::min(pages, (uint32_t{1} << 20) / page_size));
    std::vector<uint8_t> original(size_t{batch} * page_size);
    std::optional<CopyBatches> copy;
    if (copy_fd >= 0) copy.emplace(copy_fd);
    std::vector<uint8_t> records(size_t{batch} * record_size);
    std::vector<uint8_t> summed(plain ? page_size : 0);
    uint32_t saved = 0;
    off_t at = kSectorSize;
    EarlyWriteback writeback(fd.get());
    for (uint32_t first = 1; first <= pages; first += batch) {
      const uint32_t count = std::min(batch, pages - first + 1);
      const size_t bytes = size_t{count} * page_size;
      const off_t offset = static_cast<off_t>(first - 1) * page_size;
      if (!ReadSavedPages(db_fd, original.data(), first, count, page_size, contentless)) {
        RaiseFromErrno(journal_path);
      }
      const uint8_t* now = copy ? copy->At(static_cast<uint64_t>(offset), bytes) : nullptr;
      size_t filled = 0;
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t page = first + i;
        // Written whatever it holds, as if it differed.
        if (Contentless(contentless, page)) {
          differs[page - 1] = true;
          continue;
        }
        const uint8_t* was = original.data() + size_t{i} * page_size;
        if (now && SamePage(was, now + size_t{i} * page_size, page, page_size, original_size)) {
          continue;
        }
        differs[page - 1] = true;
        if (IsLockPage(page, page_size)) continue;
        uint8_t* record = records.data() + filled;
        format::WriteBigEndian32(record, page);
        std::memcpy(record + 4, was, page_size);
        const uint8_t* sum_over = was;
        if (plain) {
          std::memcpy(summed.data(), was, page_size);
          if (!plain(page, summed.data())) std::fill(summed.begin(), summed.end(), 0);
          sum_over = summed.data();
        }
        format::WriteBigEndian32(record + 4 + page_size, Checksum(nonce, sum_over, page_size));
        filled += record_size;
        ++saved;
      }
      if (!PwriteAll(fd.get(), records.data(), filled, at)) RaiseFromErrno(journal_path);
      at += static_cast<off_t>(filled);
      writeback.Wrote(static_cast<uint64_t>(at));
      ReportProgress(int64_t{first - 1 + count} * page_size, int64_t{pages} * page_size);
    }

    // The records reach the disk before the header that counts them (replace.h, note 2): a power
    // cut may keep a later write and lose an earlier one, and a count over records that never
    // arrived would have SQLite play back whatever the disk held there. Until the count is
    // written, the first header says "no records", and SQLite deletes the journal unplayed.
    if (Io().Fsync(fd.get()) != 0) RaiseFromErrno(journal_path);
    write_header(saved);
    if (Io().Fsync(fd.get()) != 0) RaiseFromErrno(journal_path);
  }
  return RollbackJournal("", std::move(fd), page_size, original_size, std::move(differs));
}

void ClearStaleJournal(const std::string& journal_path) {
  const Beside at = FolderBeside(journal_path);
  struct stat named {};
  if (at.folder->Lstat(at.name, &named) != 0) {
    if (errno == ENOENT) return;
    RaiseFromErrno(journal_path);
  }
  const auto refuse = [&](const char* what) {
    throw RuntimeError(kErrPathFileAccess, journal_path + " is " + what +
                                               ", not a journal that can go; it and the database"
                                               " are left as they are");
  };
  if (S_ISLNK(named.st_mode)) refuse("a link");
  if (!S_ISREG(named.st_mode)) refuse("no plain file");
  UniqueFd fd(
      ::openat(at.folder->fd(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) RaiseFromErrno(journal_path);
  uint8_t head[kZeroedHeaderSize] = {};
  const ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
  if (n < 0) RaiseFromErrno(journal_path);
  // Empty (SQLite's TRUNCATE mode, or a journal killed before its header), or its header zeroed
  // (SQLite's PERSIST mode, or this engine's own commit): nothing in it is ever played back.
  if (std::any_of(head, head + n, [](uint8_t b) { return b != 0; })) refuse("not zeroed");
  fd.reset();
  if (at.folder->Unlink(at.name) != 0 && errno != ENOENT) RaiseFromErrno(journal_path);
  SyncFolder(*at.folder);
}

std::vector<bool> FreeListLeaves(int db_fd) {
  uint8_t header[format::kHeaderSize];
  struct stat st {};
  if (::pread(db_fd, header, sizeof header, 0) != sizeof header || ::fstat(db_fd, &st) != 0 ||
      !format::IsValidGeometry(header)) {
    return {};
  }
  const uint32_t page_size = format::PageSize(header);
  const uint64_t file_pages = static_cast<uint64_t>(st.st_size) / page_size;
  const auto pages = static_cast<uint32_t>(std::min<uint64_t>(file_pages, UINT32_MAX - 1));
  const format::FreeList list = format::WalkFreeList(
      header, pages, page_size - header[format::kReservedBytesOffset],
      [&](uint32_t n, uint8_t* into) {
        return ::pread(db_fd, into, page_size, static_cast<off_t>(n - 1) * page_size) ==
               static_cast<ssize_t>(page_size);
      });
  if (!list.whole) return {};
  std::vector<bool> leaves(pages, false);
  for (uint32_t n = 1; n <= pages; ++n) leaves[n - 1] = list.IsLeaf(n);
  return leaves;
}

bool HoldsSameContent(int db_fd, int copy_fd, uint64_t size) {
  struct stat db_st {
  }, copy_st{};
  if (::fstat(db_fd, &db_st) != 0 || ::fstat(copy_fd, &copy_st) != 0) {
    throw RuntimeError(kErrDeviceIO);
  }
  if (static_cast<uint64_t>(db_st.st_size) != size ||
      static_cast<uint64_t>(copy_st.st_size) != size || size < format::kHeaderSize) {
    return false;
  }
  // A megabyte at a time, or the whole file when it is smaller: a buffer never touched costs a
  // page fault per page on a small file.
  std::vector<uint8_t> original(static_cast<size_t>(std::min<uint64_t>(size, uint64_t{1} << 20)));
  std::vector<uint8_t> replacement(original.size());
  for (uint64_t at = 0; at < size; at += original.size()) {
    const size_t bytes = static_cast<size_t>(std::min<uint64_t>(original.size(), size - at));
    if (!PreadPadded(db_fd, original.data(), bytes, static_cast<off_t>(at)) ||
        !PreadPadded(copy_fd, replacement.data(), bytes, static_cast<off_t>(at))) {
      throw RuntimeError(kErrDeviceIO);
    }
    if (at == 0) {
      for (const size_t field : {format::kChangeCounterOffset, format::kSchemaCookieOffset,
                                 format::kVersionValidForOffset, format::kLibraryVersionOffset}) {
        std::copy_n(original.begin() + static_cast<std::ptrdiff_t>(field), 4,
                    replacement.begin() + static_cast<std::ptrdiff_t>(field));
      }
    }
    if (std::memcmp(original.data(), replacement.data(), bytes) != 0) return false;
  }
  return true;
}

void RollbackJournal::Narrow(int db_fd, int copy_fd, uint32_t pages,
                             const std::vector<bool>& contentless) {
  if (pages > differs_.size()) throw RuntimeError(kErrInvalidCall);
  differs_.resize(pages);
  CopyBatches copy(copy_fd);
  const uint32_t batch = std::max<uint32_t>(1, std::min(pages, (uint32_t{1} << 20) / page_size_));
  std::vector<uint8_t> original(size_t{batch} * page_size_);
  for (uint32_t first = 1; first <= pages; first += batch) {
    const uint32_t count = std::min(batch, pages - first + 1);
    const size_t bytes = size_t{count} * page_size_;
    const off_t offset = static_cast<off_t>(first - 1) * page_size_;
    if (!ReadSavedPages(db_fd, original.data(), first, count, page_size_, contentless)) {
      throw RuntimeError(kErrDeviceIO);
    }
    const uint8_t* now = copy.At(static_cast<uint64_t>(offset), bytes);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t page = first + i;
      // A page whose content was not saved is written whatever it holds.
      if (Contentless(contentless, page)) continue;
      if (SamePage(original.data() + size_t{i} * page_size_, now + size_t{i} * page_size_, page,
                   page_size_, original_size_)) {
        differs_[page - 1] = false;
      }
    }
  }
}

bool RollbackJournal::Unchanged(uint64_t offset, uint64_t size) const {
  if (size == 0) return true;
  const uint64_t last = (offset + size - 1) / page_size_;
  if (last >= differs_.size()) return false;
  for (uint64_t page = offset / page_size_; page <= last; ++page) {
    if (differs_[page]) return false;
  }
  return true;
}

void RollbackJournal::Commit() {
  // The length SQLite itself zeroes: magic, record count, nonce, page count and sector size.
  const uint8_t zeros[28] = {};
  if (!PwriteAll(fd_.get(), zeros, sizeof zeros, 0) || Io().Fdatasync(fd_.get()) != 0) {
    RaiseFromErrno(path_);
  }
}

void RollbackJournal::Remove() {
  if (!name_.empty() && folder_->Unlink(name_) == 0) folder_->Sync();
  fd_.reset();
}

void RollbackJournal::Discard() {
  fd_.reset();
  if (!name_.empty() && folder_->Unlink(name_) == 0) folder_->Sync();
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
    if (!PwriteAll(db_fd, record.data() + 4, page_size_,
                   static_cast<off_t>(page - 1) * page_size_)) {
      RaiseFromErrno(path_);
    }
  }
  // As long as it was: also a last page that was shorter than the others.
  if (Io().Ftruncate(db_fd, static_cast<off_t>(original_size_)) != 0 || Io().Fsync(db_fd) != 0) {
    RaiseFromErrno(path_);
  }
  // A journal that comes back after a power loss only rolls back what is already rolled back.
  Commit();
  Remove();
}

}  // namespace tavrel
