// An encrypted WAL database after a power cut: Tavrel's next run opens it as its library does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/sqlite/cipher.h"
#include "engine/sqlite/sqlite.h"
#include "engine/sqlite_engine.h"
#include "files/file_io.h"
#include "platform/errors.h"
#include "platform/temp.h"
#include "tests/cipher_test_support.h"
#include "tests/power_cut_io.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::IoOp;
using testing::PowerCutIo;
using testing::ReadFile;
using testing::SchemeNamed;
using testing::WriteFile;

const char* kPassword = "wal-cut-pw";
const char* kContent = "SELECT count(*), total(length(v)), total(id) FROM t";
const char* kPlainHeader = "SQLite format 3";

bool IsPlain(const std::string& file) { return file.compare(0, 16, kPlainHeader, 16) == 0; }

// A checkpoint that a power cut stopped before the file's flush may leave the file's first page
// torn while the WAL holds it whole: the next run finds the password's scheme on the WAL's copy,
// the page SQLite reads, instead of refusing the password.
TEST(WalFirstPageTest, TheNextRunFindsTheSchemeOnTheWalsFirstPageWhenTheFilesIsTorn) {
  for (const char* title : {"SQLCipher 4", "ChaCha20", "AES-256"}) {
    SCOPED_TRACE(title);
    const CipherScheme* scheme = SchemeNamed(title);
    if (!scheme) GTEST_SKIP() << "built against a library without ciphers";
    if (scheme->legacy == 4 && testing::Sqlcipher4Driver().empty()) continue;
    testing::ScopedTempDir dir(testing::ScopedTempDir::InMemory());
    const std::string db = dir / "torn.db";
    const std::string twin = dir / "twin.db";
    {
      sqlite::Connection c(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ApplyKey(c, *scheme, kPassword);
      c.Exec(
          "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300)"
          " INSERT INTO t SELECT i, printf('%0300d', i) FROM n;");
    }
    {
      // The first page changes in the WAL only.
      sqlite::Connection c(db, SQLITE_OPEN_READWRITE);
      ApplyKey(c, *scheme, kPassword);
      sqlite3_db_config(c.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      c.Exec("PRAGMA wal_autocheckpoint=0; CREATE INDEX tv ON t(v); DELETE FROM t WHERE id > 250;");
    }
    ASSERT_GT(testing::FileSize(db + "-wal"), 0);
    WriteFile(twin, ReadFile(db));
    WriteFile(twin + "-wal", ReadFile(db + "-wal"));
    const std::string expected = testing::NativeRead(*scheme, twin, kPassword, kContent);
    ASSERT_EQ(expected.substr(0, 3), "ok\n") << expected;
    testing::PatchFile(db, 512, testing::PatternBytes(512));
    try {
      SqliteEngine().RepairDatabase(db, std::string(";pwd=") + kPassword);
    } catch (const RuntimeError& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_FALSE(IsPlain(ReadFile(db)));
    EXPECT_EQ(testing::NativeRead(*scheme, db, kPassword, kContent), expected);
  }
}

}  // namespace
}  // namespace tavrel
