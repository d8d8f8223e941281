// SQLite's files of a held database (files/held_file.h) opened under the hold's rules: the
// database itself only when it is the held file, its journal, WAL and -shm never through a link
// nor when they belong to a third user.
#pragma once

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

}  // namespace tavrel::sqlite
