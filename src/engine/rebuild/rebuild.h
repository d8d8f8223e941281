// The rebuild of a damaged database from what can still be read of its tables.
#pragma once

#include <cstdint>
#include <string>

#include "engine/rebuild/account.h"
#include "engine/sqlite/cipher.h"
#include "engine/sqlite/sqlite.h"

namespace tavrel {

// Whether the pages of the database at `path` (whose schema `db` reads, under `key`) hold leaves
// with cells that no tree reaches rightly and the free list does not hold: rows that only the raw
// pages still show, which a REINDEX dropping an index's tree may free for good. False when the
// file's pages are not the live content (a WAL beside it holds newer ones); true when they cannot
// be read at all.
bool HasOrphanLeaves(sqlite::Connection& db, const std::string& path, int64_t torn_at,
                     const DatabaseKey& key = DatabaseKey());

// Whether the first page of the encrypted database at `path` decrypts under `key` (settled) into a
// database header of its page size. Raises an errno error when the file cannot be read.
bool FirstPageDecrypts(const std::string& path, const DatabaseKey& key);

// Builds into `fresh` (an empty file) a database with `source`'s schema and settings and every row
// that can be read from its tables, accounted against a census of `source`'s pages; indexes,
// triggers and views are made after the rows. A schema spread over several pages that SQL cannot
// read whole is read from the census's cells of it, and what its lost pages defined is counted as
// left behind; an R*Tree whose storage is damaged is remade from the entries its nodes still hold.
// Raises 3011 without writing `source` when its schema cannot be read or shows fewer objects than
// its pages (saying the schema cannot be trusted), when the result would hold fewer than half of
// the rows the census saw or none of a table whose rows it saw, or does not check clean.
// `torn_at` is where a page begins that the file was cut inside before a checkpoint made it look
// whole (-1 for none): nothing on that page is taken. An encrypted `source` (`key` settled) is read
// through its cipher, a page that does not decrypt counting as unreadable, and `fresh` is made
// encrypted with the same scheme, password and salt; its first page not decrypting raises as
// RaiseFirstPageDamaged.
RebuildOutcome RebuildDatabase(const std::string& source, const std::string& fresh,
                               int64_t torn_at = -1, const DatabaseKey& key = DatabaseKey());

}  // namespace tavrel
