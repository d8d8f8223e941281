// SQLite's files of a held database (files/held_file.h) opened under the hold's rules: the
// database itself only when it is the held file, its journal, WAL and -shm never through a link
// nor when they belong to a third user.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel::sqlite {

// Puts the rules in place for the process, once, and makes the VFS that keeps them (under the
// cipher's, where the library has one) the default of every connection opened after. Returns
// false when SQLite refuses it; raises nothing.
bool InstallHeldVfs();

// From now on, for the rest of the process, the database at `path` (a copy this engine makes and
// needs no durability for: a crash leaves it to be thrown away) has its rollback journal in
// memory: no connection makes, opens, looks for or removes a file at the journal's name, nor
// rolls back one that someone put there, while the copy is made or read back. Raises nothing.
void JournalInMemory(const std::string& path);

// From now on, for the rest of the process, the database at `path`, whenever a connection opens
// it empty (a copy being made), has room and cache pages made ahead of SQLite's writes, up to
// `limit` bytes (files/room_ahead.h); SQLite sees the length it wrote, and the file is cut back to
// it as SQLite closes it. Raises nothing.
void RoomAheadOf(const std::string& path, int64_t limit);

// The length SQLite has given the file at `path` that RoomAheadOf names: while it is open, or as
// it was last closed (-1 when the file could not be cut back to it, so that it is longer). For
// any other file, its length as stored (-1 when there is none). Raises nothing.
int64_t WrittenLength(const std::string& path);

}  // namespace tavrel::sqlite
