// The engine's connections to the database it works on: opened under its key and the busy
// timeout, and what they do with its WAL as they work and close.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/sqlite/cipher.h"
#include "engine/sqlite/sqlite.h"

namespace tavrel {

// Opens an existing database for writing under `key` (whose scheme it settles), never creating
// one, and reads its schema: a file that is not a database fails here with 3026, a wrong password
// with 3200. With `keep_wal`, for connections opened before the check has found the database
// sound: SQLite's own close checkpoints the WAL and deletes it, and a WAL it cannot read (a damaged
// header, say) is deleted with all it held, which the kept original must still have.
std::unique_ptr<sqlite::Connection> OpenExisting(const std::string& path, DatabaseKey& key,
                                                 bool keep_wal = false);

// Has `db` wait for other processes' locks at most `at_most` each time (0: never), as SQLite's
// busy timeout would, but drawing on the lock-wait budget where one lives (LockWaitBudget).
void WaitForLocksOf(sqlite3* db, std::chrono::milliseconds at_most);

// Returns whether `db` reads its database through a WAL.
bool IsWal(sqlite::Connection& db);

// Lets a connection opened with keep_wal close as SQLite's do, once the database is found sound.
void CloseAsUsual(sqlite::Connection& db);

// Moves the WAL's frames into the database file and, in TRUNCATE `mode`, empties the WAL; returns
// false when readers on an older snapshot kept it from finishing (within the busy timeout).
// Raises SQLite's error.
bool CheckpointWal(sqlite::Connection& db, const std::string& mode = "TRUNCATE");

// Once the WAL is kept, lets it go the way SQLite's own last close takes it: its committed frames
// into the file, then deleted; a WAL that cannot be read is just deleted. What the file then holds
// is what SQLite reads of the database, and no WAL is left to lie over a rebuilt file. Raises
// nothing.
void SettleWal(const std::string& path);

}  // namespace tavrel
