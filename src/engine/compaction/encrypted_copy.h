// A compacted or rebuilt copy of an encrypted database, written over it as stored: the copy is
// encrypted with the same scheme, key and salt already, so no page is encrypted a second time.
#pragma once

#include <string>

#include "engine/replace/replace.h"
#include "engine/sqlite/cipher.h"

namespace tavrel {

// Checks a compacted copy of an encrypted database before anything relies on it: encrypted from
// its first page on, and readable with `key`. Raises 3002 for a copy that is not encrypted (then
// emptied), 3200 for one the key does not open.
void CheckEncryptedCopy(const std::string& path, DatabaseKey key);

// Returns what the replace needs to know of the encrypted database `key` opened: its page size,
// and how its format's library sums a journal record.
Encryption EncryptionOf(const DatabaseKey& key);

// Returns the database's first page as stored, read at `path` once its fingerprint `before` was
// taken (call it before any connection opens, as TakeFingerprint). Raises 3005 "changed
// meanwhile" naming `step` when the file no longer begins as `before` says, an errno error when it
// cannot be read.
std::string FirstPageAsStored(const std::string& path, const FileFingerprint& before,
                              const DatabaseKey& key, const std::string& step);

// Readies `copy`, made by this engine under `key` from the database whose first page was
// `first_page` (as stored), to be copied over it as stored: checks that it is encrypted with the
// same salt and page geometry, and gives it a change counter one past the database's inside its
// encrypted first page, so that every connection that cached the old content reads afresh.
// Raises 3002 when the copy does not fit the database, an errno error when it cannot be written.
void ReadyEncryptedCopy(const std::string& copy, const std::string& first_page,
                        const DatabaseKey& key);

}  // namespace tavrel
