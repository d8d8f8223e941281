// SQLite's files of a held database (files/held_file.h) opened under the hold's rules: the
// database itself only when it is the held file, its journal, WAL and -shm never through a link
// nor when they belong to a third user.
#pragma once

namespace tavrel::sqlite {

// Puts the rules in place for the process, once, and makes the VFS that keeps them (under the
// cipher's, where the library has one) the default of every connection opened after. Returns
// false when SQLite refuses it; raises nothing.
bool InstallHeldVfs();

}  // namespace tavrel::sqlite
