// A rollback journal in SQLite's own format, written before a database file's content is replaced
// behind SQLite's back: if the process dies before the commit, SQLite itself (any program that
// opens the database, Tavrel's next run among them) finds a hot journal and rolls the file back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/folder.h"
#include "platform/unique_fd.h"

namespace tavrel {

// For an encrypted database whose library sums a journal record over the plain page: turns page
// `page` as stored into its plain bytes, in place. False when it does not decrypt; the record is
// then summed over zeros, which is what that library reads back for such a page.
using PlainPage = std::function<bool(uint32_t page, uint8_t* bytes)>;

class RollbackJournal {
 public:
  // Saves those of pages 1..`pages` of the database open at `db_fd` (`page_size` bytes each; a
  // short last page is padded with zeros) that differ from the same page of the replacement open
  // at `copy_fd` into `journal_path`, and flushes the journal and its folder. The journal is a new
  // file, never a link, with the database's permissions (and, made by root, its owner and group);
  // a stale journal at the name goes first (ClearStaleJournal).
  // Pages marked in `contentless` (indexed by page number less one) are neither read nor saved,
  // and always written: the original does not need what they hold. The header gives the database's
  // length before the replace, so a rollback cuts it back. Raises a RuntimeError when the journal
  // cannot be written; none is left then. Records are summed over the pages as stored, or over
  // what `plain` makes of them when given.
  static RollbackJournal Write(const std::string& journal_path, int db_fd, int copy_fd,
                               uint32_t page_size, uint32_t pages,
                               const std::vector<bool>& contentless = {},
                               const PlainPage& plain = {});

  // As Write, but into an unnamed file in `folder`: no journal to anyone, and
  // gone with the process, until Publish names it. With `copy_fd` -1 there is no copy yet: every
  // page but those in `contentless` is saved, and Narrow fits the journal to the copy later.
  // Returns nothing when the folder's filesystem makes no unnamed files; raises a RuntimeError when
  // the journal cannot be written.
  static std::optional<RollbackJournal> Prepare(const std::string& folder, int db_fd, int copy_fd,
                                                uint32_t page_size, uint32_t pages,
                                                const std::vector<bool>& contentless,
                                                const PlainPage& plain = {});

  // For a journal prepared before its copy was made (`copy_fd` -1 to Prepare: every page saved):
  // fits it to the copy open at `copy_fd`, of `pages` pages at most as many as it holds, so that
  // only the pages that differ from the copy's are written. Pages marked in `contentless` stay
  // written. Raises a RuntimeError when a file cannot be read.
  void Narrow(int db_fd, int copy_fd, uint32_t pages, const std::vector<bool>& contentless);

  // Names a prepared journal `journal_path` (in the folder it was prepared in, by the descriptor
  // it was prepared through) and flushes the folder: from then on it is hot. A stale journal at
  // the name goes first (ClearStaleJournal). Raises a RuntimeError when it cannot, also for a path
  // in another folder; the journal is then unnamed again.
  void Publish(const std::string& journal_path);

  RollbackJournal(RollbackJournal&&) = default;
  RollbackJournal& operator=(RollbackJournal&&) = default;
  // A journal neither committed nor rolled back stays where it is: hot, for SQLite to roll back.
  ~RollbackJournal() = default;

  // The commit point, as SQLite's own in its PERSIST mode: zeroes the journal's header and
  // flushes it, and the new content stands; a journal with a zeroed header is no hot journal.
  // Raises a RuntimeError when the header cannot be written or flushed (RollBack still works
  // then).
  void Commit();

  // Deletes a committed journal and flushes its folder; a journal left behind is harmless, so
  // nothing is raised.
  void Remove();

  // Deletes the journal of a replace that never wrote to the database, as Remove.
  void Discard();

  // Writes the saved pages back over the database at `db_fd`, cuts it to its former length, flushes
  // it, then commits and deletes the journal. Raises a RuntimeError when it cannot; the journal
  // then stays.
  void RollBack(int db_fd);

  const std::string& path() const { return path_; }
  // How many pages were compared or saved: 1..pages().
  uint32_t pages() const { return static_cast<uint32_t>(differs_.size()); }

  // Whether bytes [`offset`, `offset` + `size`) of the database may be left as they are: they lie
  // within the pages compared, and every page they touch equals the replacement's. Such pages were
  // not saved, so they must not be written either.
  bool Unchanged(uint64_t offset, uint64_t size) const;

 private:
  // Writes the records and the header into `fd` and flushes it; `name` names it in errors.
  static RollbackJournal Fill(UniqueFd fd, const std::string& name, int db_fd, int copy_fd,
                              uint32_t page_size, uint32_t pages,
                              const std::vector<bool>& contentless, const PlainPage& plain);

  RollbackJournal(std::string path, UniqueFd fd, uint32_t page_size, uint64_t original_size,
                  std::vector<bool> differs)
      : path_(std::move(path)),
        fd_(std::move(fd)),
        page_size_(page_size),
        original_size_(original_size),
        differs_(std::move(differs)) {}

  std::string path_;
  // The folder it lies in (files beside a held database: the one its hold opened) and its name
  // there, "" while unnamed: it is named, removed and flushed through that descriptor.
  std::shared_ptr<const Folder> folder_;
  std::string name_;
  UniqueFd fd_;
  uint32_t page_size_;
  uint64_t original_size_;
  // Indexed by page number less one, for the pages compared: the ones the copy back must write
  // (all saved here but the page of SQLite's lock bytes, which SQLite never reads).
  std::vector<bool> differs_;
};

// Makes way for a new journal at `journal_path`, under the replace's exclusive lock (no other
// process then holds a lock on the database): a file there that SQLite never plays back (empty,
// or its header zeroed as SQLite's PERSIST mode and this engine's commit leave it) is deleted and
// the folder flushed; nothing there is fine. Raises a RuntimeError (75) naming the path for
// anything else, a link, another kind of file or a journal not zeroed, which stays as it is.
void ClearStaleJournal(const std::string& journal_path);

// The free-list leaves of the database open at `db_fd`, indexed by page number less one: pages
// whose content SQLite never reads, and never saves in its own journal when it reuses one. Nothing
// is marked unless the free list is whole: every trunk and leaf within the file and listed once,
// as many pages as the header counts. Marks nothing when the file cannot be read.
std::vector<bool> FreeListLeaves(int db_fd);

// Whether the file open at `db_fd` already holds what the one open at `copy_fd` holds: both
// `size` bytes long, and the same bytes everywhere but the header fields that SQLite itself bumps
// on a write (change counter, schema cookie, version-valid-for, library version). Reads both
// files until the first difference; raises a RuntimeError when one cannot be read.
bool HoldsSameContent(int db_fd, int copy_fd, uint64_t size);

}  // namespace tavrel
