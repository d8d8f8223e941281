/*
 * Saves the pages of a database into a rollback journal on a worker thread. Begin screens the
 * header, checks the open file against the caller's fingerprint and starts the worker; Finish
 * joins it, checks that the copy came from the same fingerprint and hands over the journal
 * narrowed to that copy. The two threads share State without a lock: the worker alone fills the
 * journal, which is read after the join. A failure in the worker shows up as an absent journal.
 */
#include "engine/replace/early_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/format/file_format.h"
#include "engine/replace/lock.h"
#include "engine/replace/overwrite.h"
#include "engine/replace/replace.h"
#include "files/file_helpers.h"
#include "files/held_file.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace tavrel {

struct EarlyJournal::State {
  std::string database;
  FileFingerprint before;
  UniqueFd owned;  // when no descriptor was lent
  int db = -1;
  std::vector<bool> contentless;
  std::optional<RollbackJournal> journal;
  std::thread worker;
};

EarlyJournal EarlyJournal::Begin(const std::string& database, const FileFingerprint& before,
                                 int db_fd) try {
  EarlyJournal early;
  const uint8_t* header = before.header.data();
  if (!format::IsPlainHeader(header) || format::IsWalHeader(header)) return early;
  const uint32_t page_size = format::PageSize(header);
  const uint32_t page_count = format::ReadBigEndian32(header + format::kPageCountOffset);
  const uint32_t free_pages = format::ReadBigEndian32(header + format::kFreelistCountOffset);
  // Of 1000 pages, 125 free ones pass (125 * 8 = 1000) and 124 do not (992). Refusing more free
  // pages than pages keeps the later subtraction from wrapping.
  if (!format::IsValidPageSize(page_size) || free_pages > page_count ||
      uint64_t{free_pages} * 8 < page_count) {
    return early;
  }
  auto s = std::make_unique<State>();
  s->database = Resolved(database);
  s->before = before;
  if (db_fd < 0) {
    s->owned = UniqueFd(OpenHeld(s->database, O_RDONLY | O_CLOEXEC));
    db_fd = s->owned.get();
  }
  s->db = db_fd;
  struct stat st {};
  // Taken again through the descriptor the worker will read, so a file changed or swapped since
  // `before` is noticed.
  if (s->db < 0 || ::fstat(s->db, &st) != 0 || FingerprintOf(s->db, database) != before) {
    return early;
  }
  s->contentless = FreeListLeaves(s->db);
  const uint64_t file_pages = static_cast<uint64_t>(st.st_size) / page_size;
  // The header may count more pages than the file holds, so the number to save is capped at the
  // whole pages present.
  const auto pages = static_cast<uint32_t>(std::min<uint64_t>(page_count - free_pages, file_pages));
  // Stays valid when the unique_ptr moves, since State itself does not; both Finish and the
  // destructor join before it is freed.
  State* state = s.get();
  s->worker = std::thread([state, page_size, pages] {
    try {
      state->journal = RollbackJournal::Prepare(FolderOf(state->database), state->db, -1, page_size,
                                                pages, state->contentless);
    } catch (...) {
      // No journal, then: the replace writes its own.
    }
  });
  early.state_ = std::move(s);
  return early;
} catch (const RuntimeError&) {
  return EarlyJournal();
} catch (const std::system_error&) {
  // No thread to spare: the replace writes its own journal.
  return EarlyJournal();
}

EarlyJournal::EarlyJournal() = default;
EarlyJournal::EarlyJournal(EarlyJournal&&) noexcept = default;

EarlyJournal::~EarlyJournal() {
  if (state_ && state_->worker.joinable()) state_->worker.join();
}

std::optional<PreparedJournal> EarlyJournal::Finish(const DatabaseCopy& copy) {
  if (!state_) return std::nullopt;
  // Taken out of the object, so a second call returns nothing.
  const std::unique_ptr<State> s = std::move(state_);
  if (s->worker.joinable()) s->worker.join();
  if (!s->journal || copy.before != s->before) return std::nullopt;
  try {
    const std::optional<CopyToJournal> opened =
        OpenCopyToJournal(s->database, s->db, s->before, copy.path);
    if (!opened || opened->overwrite.pages > s->journal->pages()) return std::nullopt;
    s->journal->Narrow(s->db, opened->fd.get(), opened->overwrite.pages, s->contentless);
    return PreparedJournal{copy.path, s->before, std::move(*s->journal)};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tavrel
