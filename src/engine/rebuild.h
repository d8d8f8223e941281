// The rebuild of a damaged database from what can still be read of its tables.
#pragma once

#include <string>

namespace tavrel {

struct RebuildOutcome {
  bool rows_lost = false;  // a row or a run of rows could not be read and was left behind
};

// Builds into `fresh` (an empty file) a database with `source`'s schema and settings and every row
// that can be read straight from its tables; indexes, triggers and views are made after the rows.
// Raises 3011 when the schema cannot be read or the result does not check clean.
RebuildOutcome RebuildDatabase(const std::string& source, const std::string& fresh);

}  // namespace tavrel
