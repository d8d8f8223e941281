// A replace's journal begun while its compacted copy is still being made.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/replace/replace.h"
#include "job/engine.h"

namespace tavrel {

// A replace's journal begun while its copy is still being made, for a database that the copy will
// leave much smaller: nearly every page it keeps moves, so nearly every page is saved anyway.
class EarlyJournal {
 public:
  // Begins, on a thread of its own, to save the pages of `database` (a rollback-mode file that
  // looked like `before`) that its compacted copy will overwrite, when its free list holds an
  // eighth of its pages or more; does nothing otherwise, and raises nothing. It reads through
  // `db_fd`, a descriptor that outlives every connection of this process to the database; with
  // -1 it opens its own, so it must be called before any such connection opens, and Finish or
  // the destructor closes it.
  static EarlyJournal Begin(const std::string& database, const FileFingerprint& before,
                            int db_fd = -1);
  EarlyJournal();
  EarlyJournal(EarlyJournal&&) noexcept;
  EarlyJournal& operator=(EarlyJournal&&) = delete;
  // Waits for the thread.
  ~EarlyJournal();

  // Waits for the journal and fits it to `copy`, made of the database as `before` saw it; closes
  // the descriptor. Returns nothing when none was begun, it failed, or it does not cover the
  // copy (the replace then writes its own); raises nothing. Call it once no connection of this
  // process has the database open.
  std::optional<PreparedJournal> Finish(const DatabaseCopy& copy);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrel
