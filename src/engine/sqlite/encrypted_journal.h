// A hot journal beside an encrypted database, rolled back by Tavrel before its library reads the
// file. SQLCipher sums each journal record over the page as stored; SQLite3 Multiple Ciphers, the
// engine's library, over the plain page, and it reads a journal summed the other way as ending at
// its first record: it would cut the file back and consume the journal, leaving pages half
// written. Tavrel plays such a journal back in the convention it was written in.
#pragma once

#include <string>

#include "engine/sqlite/cipher.h"

namespace tavrel {

// For an encrypted database at `path` (absolute; `key` from KeyFor, with a password): when a hot
// journal lies beside it, settles the scheme from the original first page (the journal's record
// of it, or the file's), then plays the journal back summed as stored or over the plain page,
// whichever its first record shows, and reads the file's first bytes into `key` afresh. Does
// nothing for a plain file or without a hot journal. Raises 3200 when the password opens no scheme
// and 3005 naming `step` when another process keeps the file locked (file and journal untouched
// either way), and what the playback raises.
void RollBackEncryptedJournal(const std::string& path, DatabaseKey& key, const std::string& step);

}  // namespace tavrel
