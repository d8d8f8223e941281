// The damaged database's schema as the rebuild reads it and replays in the fresh one, and what a
// failure of a statement on the damaged file means.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/salvage/page_census.h"
#include "engine/sqlite/sqlite.h"
#include "platform/errors.h"

namespace tavrel {

// One row of the damaged database's schema table.
struct SchemaEntry {
  std::string type, name, table, sql;
  int64_t root = 0;
};

// Case-insensitive: the schema keeps the keywords' case as they were typed.
bool StartsWith(const std::string& s, const char* prefix);

// SQLite's rule for a declared type: "INT" anywhere makes it integer; otherwise "CHAR", "CLOB" or
// "TEXT" makes it text.
bool HasTextAffinity(const std::string& declared);

// The type a STRICT table's column of type `declared` holds: SQLITE_INTEGER for INT and INTEGER,
// SQLITE_FLOAT, SQLITE_TEXT or SQLITE_BLOB; 0 for ANY (or a type STRICT does not know).
int StrictType(const std::string& declared);

// SQLite's rule for a declared type: INTEGER, REAL or NUMERIC affinity (neither text nor BLOB).
bool HasNumericAffinity(const std::string& declared);

// Whether the entry is a virtual table (CREATE VIRTUAL TABLE).
bool IsVirtual(const SchemaEntry& e);

// A table keyed by its primary key says so after its column list.
bool IsWithoutRowid(const SchemaEntry& e);

// `name` as an SQL identifier.
std::string Quoted(const std::string& name);

// Whether `e` says the file is damaged (or no database at all).
bool IsCorruption(const RuntimeError& e);

// Whether result code `rc` says the file is damaged, or a statement on it was stopped.
bool IsCorrupt(int rc);

// Errors that say the statement itself is at fault (damaged SQL text, a constraint the rows break),
// not the machine: the object is left out and the rebuild goes on.
bool IsStatementFault(const RuntimeError& e);

// Raises 3011, "database disk image is malformed".
[[noreturn]] void RaiseMalformed();

// Runs one schema statement of the damaged database in the fresh one. It must be the one CREATE
// statement its entry says it is: the schema table is data, and nothing else in it is run.
void RunSchemaSql(sqlite::Connection& db, const SchemaEntry& entry);

// The schema as `src` reads it (writable_schema on), in rowid order; raises 3011 when it cannot
// be read.
std::vector<SchemaEntry> ReadSchema(sqlite::Connection& src);

// `names` separated by ", ".
std::string Join(const std::vector<std::string>& names);

// The b-trees of the file, the schema's own first.
std::vector<TreeRoot> RootsOf(const std::vector<SchemaEntry>& schema);

// Whether `db` has an ordinary table named `name`.
bool TableExists(sqlite::Connection& db, const std::string& name);

// The columns of table `name` as `db` declares them: names, types, key positions, hidden flags.
std::string ColumnLayout(sqlite::Connection& db, const std::string& name);

}  // namespace tavrel
