// What a replace of a database by its copy overwrites, measured before the first byte changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "job/engine.h"
#include "platform/unique_fd.h"

namespace tavrel {

// What a replace of a database by a copy overwrites.
struct Overwrite {
  uint32_t page_size = 0;
  uint64_t new_size = 0, old_size = 0;
  // Pages past the original's end need no saving: the rollback cuts the file back to its length.
  uint32_t pages = 0;
};

// Measures the replace of the database open at `db_fd` by the copy open at `copy_fd`; the paths
// name them in errors. The page size is the copy header's, or `page_size` when given (an encrypted
// copy's header is ciphertext). Raises a RuntimeError when either cannot be looked at.
Overwrite Measure(int db_fd, const std::string& database, int copy_fd,
                  const std::string& replacement, uint32_t page_size = 0);

// A copy that a journal is written for ahead of its replace: open, and measured against the
// database.
struct CopyToJournal {
  UniqueFd fd;
  Overwrite overwrite;
};

// Gives `replacement` the change counter the replace would and opens it; returns nothing when it
// already holds what the database at `db_fd` holds, so that no journal is wanted. Raises a
// RuntimeError when a file cannot be read or written.
std::optional<CopyToJournal> OpenCopyToJournal(const std::string& database, int db_fd,
                                               const FileFingerprint& before,
                                               const std::string& replacement);

}  // namespace tavrel
