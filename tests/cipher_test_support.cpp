/*
 * Reads an encrypted database by one of three routes and returns what was read, or the error, as
 * text a test can compare. NativeRead picks the route from the scheme's name and legacy number:
 * the sqlcipher shell for 3, the SQLCipher 4 driver for its other formats, EngineRead for the
 * rest.
 */
#include "tests/cipher_test_support.h"

#include "engine/sqlite/sqlite.h"
#include "platform/errors.h"
#include "tests/test_support.h"

namespace tavrel::testing {

const CipherScheme* SchemeNamed(const std::string& title) {
  for (const CipherScheme& scheme : CipherSchemes()) {
    if (title == scheme.title) return &scheme;
  }
  return nullptr;
}

std::string NativeRead(const CipherScheme& scheme, const std::string& db,
                       const std::string& password, const std::string& sql) {
  // SQLCipher 3 itself: Debian's sqlcipher shell, the key on its standard input.
  if (std::string(scheme.name) == "sqlcipher" && scheme.legacy == 3) {
    ScopedTempDir dir;
    const std::string script = dir / "read.sql";
    std::string quoted = password;
    // Doubles each quote for the SQL literal: a'b becomes a''b, and the search resumes two on,
    // past both quotes, or it would find the same one forever.
    for (size_t at = quoted.find('\''); at != std::string::npos; at = quoted.find('\'', at + 2)) {
      quoted.insert(at, 1, '\'');
    }
    WriteFile(script, "PRAGMA key='" + quoted + "';\nPRAGMA integrity_check;\n" + sql + ";\n");
    const auto r = RunProcess({"sh", "-c", "sqlcipher \"$0\" < \"$1\"", db, script});
    // Some versions answer the key pragma with "ok".
    std::string out = r.out + r.err;
    // Only a doubled ok loses its first line; a single one is the integrity check's answer and
    // stays.
    if (out.compare(0, 6, "ok\nok\n") == 0) out.erase(0, 3);
    return out;
  }
  if (std::string(scheme.name) == "sqlcipher") {
    const auto r = RunSqlcipher4(
        {"--compat", std::to_string(scheme.legacy), "exec", db, "PRAGMA integrity_check; " + sql},
        password);
    return r.out + r.err;
  }
  return EngineRead(db, &scheme, password, sql);
}

std::string EngineRead(const std::string& db, const CipherScheme* scheme,
                       const std::string& password, const std::string& sql) {
  try {
    sqlite::Connection c(db, SQLITE_OPEN_READWRITE);
    // The key must be in place before the integrity check reads the first page.
    if (scheme) ApplyKey(c, *scheme, password);
    std::string out = c.QueryText("PRAGMA integrity_check") + "\n";
    sqlite::Statement rows(c, sql);
    while (rows.Step()) {
      for (int i = 0; i < rows.ColumnCount(); ++i) out += (i ? "|" : "") + rows.Text(i);
      out += "\n";
    }
    return out;
  } catch (const RuntimeError& e) {
    // Rows gathered before the failure are dropped; the caller gets the error text alone.
    return e.what();
  }
}

}  // namespace tavrel::testing
