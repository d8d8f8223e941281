// A database compacted through SQLite, which others may hold open (a WAL database) or whose pages
// only a keyed connection can write (an encrypted one): the copy is made on a connection that
// stays open until the replace, which writes the copy back through SQLite's pager as one
// transaction that SQLite's other users understand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/sqlite/cipher.h"
#include "job/engine.h"
#include "platform/unique_fd.h"

namespace tavrel {

namespace sqlite {
class Connection;
}

// The connection the copy was made on and the replace writes through, and what tells whether
// anyone committed meanwhile.
struct LiveCompaction {
  std::string database;
  std::string copy;
  // Opened before the connections and closed after them: closing a descriptor of the file
  // while they hold locks would drop those locks.
  UniqueFd file;
  bool wal = false;
  std::unique_ptr<sqlite::Connection> db;
  std::unique_ptr<sqlite::Connection> watcher;
  // What tells a commit by someone else since the copy's snapshot: the watcher's data_version
  // for a WAL database, the file's header (its change counter) otherwise.
  int64_t data_version = 0;
  FileFingerprint before;
};

// Notes what tells a commit by someone else, then writes the compacted copy afresh through
// `live`'s connection; under a `key` with a password the copy is checked to be encrypted and
// readable with it. Raises SQLite's error, or 3002 for a copy that is not encrypted (then emptied).
void CopyLive(LiveCompaction& live, const DatabaseKey& key);

// Writes the copy over the database through SQLite as one transaction, once nobody committed since
// the copy's snapshot; when someone did, makes the copy again once, then raises
// ChangedMeanwhileError. Returns the copy's size. Raises InterruptedError for a termination signal
// that arrived meanwhile, SQLite's error otherwise (the database then as it was).
int64_t ReplaceLive(LiveCompaction& live, const DatabaseKey& key);

}  // namespace tavrel
