// The rebuild of a damaged database from what can still be read of its tables.
#pragma once

#include <cstdint>
#include <string>

#include "engine/sqlite/sqlite.h"

namespace tavrel {

struct RebuildOutcome {
  // Rows that the page-by-page census of the original saw (or cells that no longer decode) and
  // that the result does not hold.
  int64_t rows_lost = 0;
  // Tables, indexes, triggers and views of the schema that the result does not hold.
  int64_t objects_lost = 0;
  // A table's pages could not all be read as what its tree says: what they held is not known.
  bool damaged_pages = false;
  // Pages that the trees lead to and that could not be read at all.
  int64_t pages_unread = 0;

  // True when the result may hold less than the original: the original is then to be kept.
  bool lost() const { return rows_lost > 0 || objects_lost > 0 || damaged_pages; }
};

// Builds into `fresh` (an empty file) a database with `source`'s schema and settings and every row
// that can be read from its tables, accounted against a census of `source`'s pages; indexes,
// triggers and views are made after the rows. Raises 3011 without writing `source` when its schema
// cannot be read or shows fewer objects than its pages, when the result would hold fewer than half
// of the rows the census saw or none of a table whose rows it saw, or does not check clean.
// `torn_at` is where a page begins that the file was cut inside before a checkpoint made it look
// whole (-1 for none): nothing on that page is taken.
// Whether the pages of the database at `path` (whose schema `db` reads) hold leaves with cells
// that no tree reaches rightly and the free list does not hold: rows that only the raw pages still
// show, which a REINDEX dropping an index's tree may free for good. False when the file's pages
// are not the live content (a WAL beside it holds newer ones) or are encrypted.
bool HasOrphanLeaves(sqlite::Connection& db, const std::string& path, int64_t torn_at);

RebuildOutcome RebuildDatabase(const std::string& source, const std::string& fresh,
                               int64_t torn_at = -1);

}  // namespace tavrel
