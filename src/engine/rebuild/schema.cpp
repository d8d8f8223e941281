/*
 * Gets the schema entries of a damaged SQLite database and makes them usable again. ReadSchema
 * fetches them through SQL, while SchemaCells picks them out of raw census cells. Either list can
 * go to RootsOf, which turns it into b-tree roots with their key orders, to RunSchemaSql one entry
 * at a time, or to WriteWithSchema, which writes a copy of the file whose schema table holds just
 * the given entries. Text tests on an entry's type and SQL, above all SqlFitsType, decide what is
 * run or salvaged. Failures travel as RuntimeError numbers offset by kErrEngineBase, and the
 * predicates here sort them.
 */
#include "engine/rebuild/schema.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/format/file_format.h"
#include "engine/rebuild/table_copier.h"
#include "platform/unique_fd.h"

namespace tavrel {

using sqlite::Connection;
using sqlite::Statement;

bool StartsWith(const std::string& s, const char* prefix) {
  const size_t n = std::char_traits<char>::length(prefix);
  return s.size() >= n && sqlite3_strnicmp(s.c_str(), prefix, static_cast<int>(n)) == 0;
}

bool HasTextAffinity(const std::string& declared) {
  std::string t;
  for (char c : declared) t += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  // INT is tested first because it wins over the text words: "CHARINT" is an integer type,
  // "VARCHAR(20)" a text one.
  if (t.find("INT") != std::string::npos) return false;
  return t.find("CHAR") != std::string::npos || t.find("CLOB") != std::string::npos ||
         t.find("TEXT") != std::string::npos;
}

bool HasNumericAffinity(const std::string& declared) {
  std::string t;
  for (char c : declared) t += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (t.find("INT") != std::string::npos) return true;
  // Text is ruled out before the catch-all below, so "DECIMAL(10,5)" ends as numeric while "TEXT"
  // and an empty type do not.
  if (HasTextAffinity(declared)) return false;
  // BLOB, or no type at all: BLOB affinity.
  return !t.empty() && t.find("BLOB") == std::string::npos;
}

int StrictType(const std::string& declared) {
  static const struct {
    const char* name;
    int type;
  } kTypes[] = {{"INT", SQLITE_INTEGER},
                {"INTEGER", SQLITE_INTEGER},
                {"REAL", SQLITE_FLOAT},
                {"TEXT", SQLITE_TEXT},
                {"BLOB", SQLITE_BLOB}};
  for (const auto& t : kTypes) {
    // The whole name must match, unlike the substring rule for affinity: "BIGINT" gives 0 here.
    if (sqlite3_stricmp(declared.c_str(), t.name) == 0) return t.type;
  }
  return 0;
}

bool IsVirtual(const SchemaEntry& e) {
  return e.type == "table" && StartsWith(e.sql, "CREATE VIRTUAL TABLE ");
}

std::string ModuleOf(const SchemaEntry& e) {
  if (!IsVirtual(e)) return "";
  std::string lower;
  for (char c : e.sql) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  const size_t using_at = lower.find(" using ");
  if (using_at == std::string::npos) return "";
  // Skips the seven characters of " using "; for "CREATE VIRTUAL TABLE t USING fts5(x)" the word
  // read next stops at the parenthesis and gives "fts5".
  size_t at = using_at + 7;
  while (at < lower.size() && (lower[at] == ' ' || lower[at] == '\t' || lower[at] == '\n')) ++at;
  std::string module;
  while (at < lower.size() &&
         (std::isalnum(static_cast<unsigned char>(lower[at])) || lower[at] == '_')) {
    module += lower[at++];
  }
  return module;
}

bool IsWithoutRowid(const SchemaEntry& e) {
  // Table options follow the last closing parenthesis, so a column that merely mentions the words
  // inside the list does not count.
  const size_t close = e.sql.rfind(')');
  if (e.type != "table" || close == std::string::npos) return false;
  std::string tail;
  for (size_t i = close + 1; i < e.sql.size(); ++i) {
    const char c = e.sql[i];
    // Dropping white space and setting bit 0x20 turns "WITHOUT  ROWID" into "withoutrowid",
    // however it was spaced or cased; a comma before or after it is unchanged.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') tail += static_cast<char>(c | 0x20);
  }
  return tail.find("withoutrowid") != std::string::npos;
}

std::string Quoted(const std::string& name) { return sqlite::QuotedName(name); }

bool IsCorruption(const RuntimeError& e) {
  // With 3011 standing for SQLITE_CORRUPT (11), SQLITE_NOTADB (26) arrives as 3026.
  return e.number() == kErrEngineBase + SQLITE_CORRUPT ||
         e.number() == kErrEngineBase + SQLITE_NOTADB;
}

bool IsCorrupt(int rc) {
  // The low byte of an extended result code is its primary code: SQLITE_CORRUPT_VTAB is 267, and
  // 267 & 0xFF is 11.
  return (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB ||
         (rc & 0xFF) == SQLITE_INTERRUPT;
}

bool IsStatementFault(const RuntimeError& e) {
  // Takes the number back to an SQLite code, so 3019 becomes 19, SQLITE_CONSTRAINT. Codes such as
  // SQLITE_FULL or SQLITE_IOERR are not listed and so count as the machine's trouble.
  const int rc = e.number() - kErrEngineBase;
  return rc == SQLITE_ERROR || rc == SQLITE_CORRUPT || rc == SQLITE_CONSTRAINT ||
         rc == SQLITE_MISMATCH || rc == SQLITE_RANGE || rc == SQLITE_TOOBIG ||
         rc == SQLITE_NOTADB || rc == SQLITE_AUTH;
}

[[noreturn]] void RaiseMalformed() { sqlite::Raise(SQLITE_CORRUPT); }

[[noreturn]] void RaiseUntrustedSchema() {
  // Carries the same number as RaiseMalformed, so IsCorruption holds for both and only the text
  // tells them apart.
  throw RuntimeError(kErrEngineBase + SQLITE_CORRUPT,
                     "database disk image is malformed; its schema cannot be trusted: keep the "
                     "file as it is and run /R on a copy of it");
}

bool SqlFitsType(const SchemaEntry& entry) {
  static const struct {
    const char* type;
    const char* prefixes[3];
  } kAllowed[] = {
      {"table", {"CREATE TABLE ", "CREATE VIRTUAL TABLE ", nullptr}},
      {"index", {"CREATE INDEX ", "CREATE UNIQUE INDEX ", nullptr}},
      {"view", {"CREATE VIEW ", nullptr, nullptr}},
      {"trigger", {"CREATE TRIGGER ", nullptr, nullptr}},
  };
  bool allowed = false;
  for (const auto& a : kAllowed) {
    if (entry.type != a.type) continue;
    // The null test skips the unused slots of the shorter prefix lists. An unknown type never gets
    // here and leaves the answer false.
    for (const char* p : a.prefixes) allowed = allowed || (p && StartsWith(entry.sql, p));
  }
  return allowed;
}

void RunSchemaSql(Connection& db, const SchemaEntry& entry) {
  // Must come before the statement is prepared, since the text comes from the damaged file. An
  // automatic index has no SQL and would be refused here too, so callers must leave it out.
  if (!SqlFitsType(entry)) RaiseMalformed();
  Statement statement(db, entry.sql, true);
  statement.Step();
}

std::vector<SchemaEntry> ReadSchema(Connection& src) {
  std::vector<SchemaEntry> schema;
  try {
    Statement s(src,
                "SELECT type, name, tbl_name, sql, rootpage, rowid FROM sqlite_schema "
                "ORDER BY rowid");
    while (s.Step()) {
      // The select list follows the order of SchemaEntry's fields; change both together.
      schema.push_back({s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Int(4), s.Int(5)});
    }
  } catch (const RuntimeError& e) {
    if (IsCorruption(e)) RaiseUntrustedSchema();
    throw;
  }
  return schema;
}

std::vector<SchemaEntry> SchemaCells(const PageCensus& pages, std::set<uint32_t>& orphan_pages) {
  std::vector<SchemaEntry> found;
  // An empty in-memory database serves only to let SQLite convert text from the file's encoding.
  Connection convert(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
  Statement text(convert, "SELECT ?1");
  const auto as_text = [&](const RawValue& v) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    text.Reset();
    BindRaw(text, 1, v, pages.text_encoding());
    return text.Step() ? text.Text(0) : std::string();
  };
  const auto& gaps = pages.Tree(1).gaps;
  const auto take = [&](const PageRows& leaf, bool orphan) {
    if (!leaf.table) return;
    for (const RawRow& row : leaf.rows) {
      const auto& v = row.values;
      // A schema row is type, name, tbl_name, rootpage, sql. Only the SQL may be null, as it is
      // for automatic indexes.
      if (v.size() != 5 || v[0].type != SQLITE_TEXT || v[1].type != SQLITE_TEXT ||
          v[2].type != SQLITE_TEXT || v[3].type != SQLITE_INTEGER ||
          (v[4].type != SQLITE_TEXT && v[4].type != SQLITE_NULL)) {
        continue;
      }
      // A leaf that no tree reaches may be old: only where the schema's tree has a hole can it
      // still be one of its leaves.
      if (orphan && std::none_of(gaps.begin(), gaps.end(), [&](const auto& g) {
            // Both ends of a gap belong to it: with a gap of 12 to 20, an orphan row 15 is kept
            // and row 25 skipped.
            return g.first <= row.rowid && row.rowid <= g.second;
          })) {
        continue;
      }
      // The record holds the root before the SQL, SchemaEntry the other way round, hence v[4]
      // ahead of v[3].
      SchemaEntry e{as_text(v[0]), as_text(v[1]),
                    as_text(v[2]), v[4].type == SQLITE_TEXT ? as_text(v[4]) : std::string(),
                    v[3].integer,  row.rowid};
      if (e.name.empty() || e.name.find('\0') != std::string::npos) continue;
      const bool automatic =
          e.type == "index" && e.sql.empty() && StartsWith(e.name, "sqlite_autoindex_");
      if (!automatic && !SqlFitsType(e)) continue;
      found.push_back(std::move(e));
      // Reached only once a row has passed every test, so a leaf with no accepted entry is not
      // reported.
      if (orphan) orphan_pages.insert(leaf.page);
    }
  };
  // Page 1 is the root of the schema's tree. Its own leaves come first, so their entries precede
  // the orphans' in the result; entries that occur twice are not merged.
  pages.ForEachOwnedLeaf(1, [&](const PageRows& leaf) { take(leaf, false); });
  pages.ForEachOrphanLeaf([&](const PageRows& leaf) { take(leaf, true); }, true);
  return found;
}

// The two paths must name different files, because opening the copy truncates it. The inner block
// ends before SQLite opens the copy: closing another descriptor of the file later would drop the
// process's POSIX locks on it.
void WriteWithSchema(const std::string& source, const std::string& copy,
                     const std::vector<SchemaEntry>& schema) {
  {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) RaiseFromErrno(source);
    UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) RaiseFromErrno(copy);
    std::vector<uint8_t> buffer(1 << 20);
    std::vector<uint8_t> first;
    off_t size = 0;  // bytes copied
    for (;;) {
      const ssize_t n = ::pread(in.get(), buffer.data(), buffer.size(), size);
      if (n < 0) RaiseFromErrno(source);
      if (n == 0) break;
      // Kept from the first read alone, as the page rebuilt below needs the file's original
      // header.
      if (size == 0) first.assign(buffer.begin(), buffer.begin() + n);
      if (::pwrite(out.get(), buffer.data(), n, size) != n) RaiseFromErrno(copy);
      size += n;
    }
    if (first.size() < 100 || !format::IsValidGeometry(first.data())) RaiseUntrustedSchema();
    const uint32_t page_size = format::PageSize(first.data());
    if (first.size() < page_size) RaiseUntrustedSchema();
    // The first page becomes an empty schema leaf under the file's own header. Without a free
    // list SQLite puts the schema it is given on new pages past the end, never on a table's.
    std::vector<uint8_t> page(first.begin(), first.begin() + page_size);
    const uint32_t usable = page_size - page[format::kReservedBytesOffset];
    // Bytes 32 to 39 hold the free list's first page and its length; both become zero.
    std::fill(page.begin() + 32, page.begin() + 40, 0);
    // The header counts every page of the file, and says that count is current: new pages go
    // past the last one, never over a page that a header counting too few would not see.
    const uint64_t pages = (static_cast<uint64_t>(size) + page_size - 1) / page_size;
    for (int i = 0; i < 4; ++i) {
      // Header numbers are big-endian, so 3 pages are stored as 00 00 00 03.
      page[28 + i] = static_cast<uint8_t>(pages >> (24 - 8 * i));
      page[92 + i] = page[24 + i];
    }
    // Stops at `usable` to leave the reserved bytes at the page's end as they were. The zeros also
    // set the leaf's cell count to none.
    std::fill(page.begin() + 100, page.begin() + usable, 0);
    page[100] = 0x0D;
    // An empty leaf's cell content starts at the end of the usable space: 4096 is stored as 10 00.
    // For 65536 both bytes are 0, which SQLite reads as 65536.
    page[105] = static_cast<uint8_t>((usable >> 8) & 0xFF);
    page[106] = static_cast<uint8_t>(usable & 0xFF);
    if (::pwrite(out.get(), page.data(), page.size(), 0) != static_cast<ssize_t>(page.size())) {
      RaiseFromErrno(copy);
    }
  }
  Connection db(copy, SQLITE_OPEN_READWRITE);
  // Without a journal a failure can leave the copy half written, so it must then be discarded; the
  // source was opened for reading only.
  db.Exec("PRAGMA journal_mode = OFF");
  db.Exec("PRAGMA synchronous = OFF");
  // SQLite refuses an INSERT into sqlite_schema without this.
  db.Exec("PRAGMA writable_schema = ON");
  db.Exec("BEGIN");
  {
    Statement insert(db,
                     "INSERT INTO sqlite_schema(rowid, type, name, tbl_name, rootpage, sql) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, nullif(?6, ''))");
    for (const auto& e : schema) {
      insert.Reset();
      // The rowid is the table's key, so `schema` must not hold two entries with the same one.
      insert.Bind(1, e.rowid);
      insert.Bind(2, e.type);
      insert.Bind(3, e.name);
      insert.Bind(4, e.table);
      insert.Bind(5, e.root);
      insert.Bind(6, e.sql);
      insert.Step();
    }
  }
  db.Exec("COMMIT");
  db.Close();
}

std::string Join(const std::vector<std::string>& names) {
  std::string joined;
  // The separator goes before a name once something has been joined: "a" and "b" give "a, b", and
  // an empty list gives an empty string.
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return joined;
}

namespace {

// The order of the key b-tree of `e` (an index, or a table keyed by its primary key): an index's
// records compare in every field (the rowid or primary key after its columns), a keyed table's in
// its key's alone.
KeyOrder KeyOrderOf(Connection& db, const SchemaEntry& e) {
  KeyOrder order;
  try {
    std::string index = e.name;
    if (e.type == "table") {
      Statement pk(db, "SELECT name FROM pragma_index_list(?1) WHERE origin = 'pk'");
      pk.Bind(1, e.name);
      // Without a primary key index the order stays unknown.
      if (!pk.Step()) return order;
      index = pk.Text(0);
    }
    Statement fields(db, "SELECT \"desc\", coll, key FROM pragma_index_xinfo(?1) ORDER BY seqno");
    fields.Bind(1, index);
    while (fields.Step()) {
      if (e.type == "table" && fields.Int(2) == 0) continue;
      const std::string coll = fields.Text(1);
      KeyField f;
      f.descending = fields.Int(0) != 0;
      f.collation = sqlite3_stricmp(coll.c_str(), "BINARY") == 0   ? Collation::kBinary
                    : sqlite3_stricmp(coll.c_str(), "NOCASE") == 0 ? Collation::kNoCase
                    : sqlite3_stricmp(coll.c_str(), "RTRIM") == 0  ? Collation::kRTrim
                                                                   : Collation::kUnknown;
      order.fields.push_back(f);
    }
  } catch (const RuntimeError&) {
    // Returns a fresh value, so fields gathered before the failure are not taken for a whole key.
    return {};  // a schema SQLite cannot read tells no order
  }
  order.known = !order.fields.empty();
  return order;
}

}  // namespace

std::vector<TreeRoot> RootsOf(const std::vector<SchemaEntry>& schema, Connection* db) {
  std::vector<TreeRoot> roots = {{1, true}};
  for (const auto& e : schema) {
    // Views, triggers and virtual tables have root 0 and own no b-tree. The upper bound keeps the
    // cast below from cutting a damaged root down to some other page's number.
    if (e.root <= 0 || e.root > UINT32_MAX || (e.type != "table" && e.type != "index")) continue;
    const bool table = e.type == "table" && !IsWithoutRowid(e);
    // Only key b-trees are given an order; rowid tables, and everything when `db` is null, get the
    // default KeyOrder.
    roots.push_back(
        {static_cast<uint32_t>(e.root), table, db && !table ? KeyOrderOf(*db, e) : KeyOrder{}});
  }
  return roots;
}

bool TableExists(Connection& db, const std::string& name) {
  // Names compare byte for byte here, so "Items" does not match "items".
  Statement s(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
  s.Bind(1, name);
  return s.Step();
}

std::string ColumnLayout(Connection& db, const std::string& name) {
  Statement s(db,
              "SELECT group_concat(name || ' ' || type || ' ' || pk || ' ' || hidden, ', ') "
              "FROM pragma_table_xinfo(?1)");
  s.Bind(1, name);
  return s.Step() ? s.Text(0) : std::string();
}

}  // namespace tavrel
