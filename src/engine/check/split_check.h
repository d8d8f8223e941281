// The integrity check of a database spread over several read connections, one table (with its
// indexes) at a time, and a walk of the file's pages that does what a check of single tables leaves
// out: every page used exactly once, by one tree or by the free list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/sqlite/sqlite.h"

namespace tavrel::check {

// Opens one more connection to the database, under its key; called on the thread that will use it.
// May raise: a reader that cannot open is simply not used.
using OpenReader = std::function<std::unique_ptr<sqlite::Connection>()>;

// What the split check found, before any confirmation.
enum class SplitVerdict {
  kClean,    // every part checked clean
  kDamaged,  // some part found damage, or could not finish for damage
  kNotSplit  // not split (too small, too few threads, a kind of file it does not cover)
};

// Below this many bytes the check takes a few milliseconds: threads and connections would cost
// more than they save.
inline constexpr int64_t kSmallestSplitBytes = int64_t{16} << 20;

// Checks the database of `db`, which must be in a read transaction that has read (the lock that
// keeps writers out for as long as the check runs), on at most `threads` threads, `db` one of
// them. Returns the split's own verdict; raises nothing for damage. A file it does not cover
// (auto-vacuum, WAL without snapshots, fewer than two threads, fewer than `smallest_bytes`) is
// kNotSplit.
SplitVerdict CheckSplit(sqlite::Connection& db, const OpenReader& open_reader, int threads,
                        const std::function<void(uint64_t bytes)>& reached,
                        int64_t smallest_bytes = kSmallestSplitBytes);

// Returns what sqlite::ChecksClean(db) returns, sooner on a machine with several cores: the split
// check where it covers the file, the single statement where not, and the single statement again
// wherever the split finds damage, so that damaged files get exactly the verdict they always had.
// `reached` (called from any thread) is told how many bytes of the file the check has read so far.
// Raises what sqlite::ChecksClean raises.
bool ChecksCleanOnCores(sqlite::Connection& db, const OpenReader& open_reader, int threads,
                        const std::function<void(uint64_t bytes)>& reached);

// Returns the number of cores this process may run on (at least 1).
int UsableCores();

}  // namespace tavrel::check
