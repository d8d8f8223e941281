#include "engine/rebuild/schema.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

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
  if (t.find("INT") != std::string::npos) return false;
  return t.find("CHAR") != std::string::npos || t.find("CLOB") != std::string::npos ||
         t.find("TEXT") != std::string::npos;
}

bool HasNumericAffinity(const std::string& declared) {
  std::string t;
  for (char c : declared) t += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (t.find("INT") != std::string::npos) return true;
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
    if (sqlite3_stricmp(declared.c_str(), t.name) == 0) return t.type;
  }
  return 0;
}

bool IsVirtual(const SchemaEntry& e) {
  return e.type == "table" && StartsWith(e.sql, "CREATE VIRTUAL TABLE ");
}

bool IsWithoutRowid(const SchemaEntry& e) {
  const size_t close = e.sql.rfind(')');
  if (e.type != "table" || close == std::string::npos) return false;
  std::string tail;
  for (size_t i = close + 1; i < e.sql.size(); ++i) {
    const char c = e.sql[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') tail += static_cast<char>(c | 0x20);
  }
  return tail.find("withoutrowid") != std::string::npos;
}

std::string Quoted(const std::string& name) { return sqlite::QuotedName(name); }

bool IsCorruption(const RuntimeError& e) {
  return e.number() == kErrEngineBase + SQLITE_CORRUPT ||
         e.number() == kErrEngineBase + SQLITE_NOTADB;
}

bool IsCorrupt(int rc) {
  return (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB ||
         (rc & 0xFF) == SQLITE_INTERRUPT;
}

bool IsStatementFault(const RuntimeError& e) {
  const int rc = e.number() - kErrEngineBase;
  return rc == SQLITE_ERROR || rc == SQLITE_CORRUPT || rc == SQLITE_CONSTRAINT ||
         rc == SQLITE_MISMATCH || rc == SQLITE_RANGE || rc == SQLITE_TOOBIG ||
         rc == SQLITE_NOTADB || rc == SQLITE_AUTH;
}

[[noreturn]] void RaiseMalformed() { sqlite::Raise(SQLITE_CORRUPT); }

void RunSchemaSql(Connection& db, const SchemaEntry& entry) {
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
    for (const char* p : a.prefixes) allowed = allowed || (p && StartsWith(entry.sql, p));
  }
  if (!allowed) RaiseMalformed();
  Statement statement(db, entry.sql, true);
  statement.Step();
}

std::vector<SchemaEntry> ReadSchema(Connection& src) {
  std::vector<SchemaEntry> schema;
  try {
    Statement s(src,
                "SELECT type, name, tbl_name, sql, rootpage FROM sqlite_schema ORDER BY rowid");
    while (s.Step()) schema.push_back({s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Int(4)});
  } catch (const RuntimeError& e) {
    if (IsCorruption(e)) RaiseMalformed();
    throw;
  }
  return schema;
}

std::string Join(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return joined;
}

std::vector<TreeRoot> RootsOf(const std::vector<SchemaEntry>& schema) {
  std::vector<TreeRoot> roots = {{1, true}};
  for (const auto& e : schema) {
    if (e.root <= 0 || e.root > UINT32_MAX || (e.type != "table" && e.type != "index")) continue;
    roots.push_back({static_cast<uint32_t>(e.root), e.type == "table" && !IsWithoutRowid(e)});
  }
  return roots;
}

bool TableExists(Connection& db, const std::string& name) {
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
