// The damaged database's schema as the rebuild reads it and replays in the fresh one, and what a
// failure of a statement on the damaged file means.
#pragma once

#include <cstdint>
#include <set>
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
  int64_t rowid = 0;  // the entry's place in the schema table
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

// The module of a virtual table (the word after USING, in lower case); empty for other entries.
std::string ModuleOf(const SchemaEntry& e);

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

// Raises 3011 saying that the schema cannot be trusted, and that the file is best kept and
// repaired with /R on a copy of it.
[[noreturn]] void RaiseUntrustedSchema();

// Whether the entry's SQL is the one CREATE statement its type says (none for an automatic index).
bool SqlFitsType(const SchemaEntry& entry);

// Runs one schema statement of the damaged database in the fresh one. It must be the one CREATE
// statement its entry says it is: the schema table is data, and nothing else in it is run.
void RunSchemaSql(sqlite::Connection& db, const SchemaEntry& entry);

// The schema as `src` reads it (writable_schema on), in rowid order; raises 3011 as
// RaiseUntrustedSchema when it cannot be read.
std::vector<SchemaEntry> ReadSchema(sqlite::Connection& src);

// The schema entries among the census's cells of the schema's own leaves and of leaves that no
// tree reaches and the free list does not hold (when it can be walked to its end): cells of five
// values shaped as the schema's rows (the texts converted from the file's encoding), kinds of
// object known, their SQL fitting their kind. Orphan cells are taken only within a rowid range
// that the schema's tree could not read; nothing says yet whether their roots are theirs. The
// orphan leaves that gave entries are added to `orphan_pages`.
std::vector<SchemaEntry> SchemaCells(const PageCensus& pages, std::set<uint32_t>& orphan_pages);

// Copies the database file `source` to `copy` with the schema table replaced by `schema` and the
// free list forgotten, so that SQL reads every table the schema names where it is; other pages
// stay as they were. Raises an errno error when a file cannot be read or written, 3011 when
// SQLite cannot write the schema into the copy.
void WriteWithSchema(const std::string& source, const std::string& copy,
                     const std::vector<SchemaEntry>& schema);

// `names` separated by ", ".
std::string Join(const std::vector<std::string>& names);

// The b-trees of the file, the schema's own first; with `db` (the file's connection), each key
// b-tree with the order of its records as the schema declares it (unknown where it cannot be read).
std::vector<TreeRoot> RootsOf(const std::vector<SchemaEntry>& schema,
                              sqlite::Connection* db = nullptr);

// Whether `db` has an ordinary table named `name`.
bool TableExists(sqlite::Connection& db, const std::string& name);

// The columns of table `name` as `db` declares them: names, types, key positions, hidden flags.
std::string ColumnLayout(sqlite::Connection& db, const std::string& name);

}  // namespace tavrel
