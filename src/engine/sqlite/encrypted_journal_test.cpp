// An application that dies mid-transaction on its encrypted database leaves a hot journal in its
// library's convention; Tavrel's run on the file rolls it back in that convention before its own
// library reads the file, and the application's library then reads every row of before.
#include "engine/sqlite/encrypted_journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine/sqlite/sqlite.h"
#include "platform/errors.h"
#include "tests/cipher_test_support.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

const char* kKey = "app-secret";
const char* kContent =
    "SELECT count(*) || '|' || total(length(v)) || '|' || total(id) || '|' || total(length(b))"
    " FROM t";

const CipherScheme& SchemeNamed(const std::string& title) {
  const CipherScheme* scheme = testing::SchemeNamed(title);
  if (!scheme) throw std::logic_error("no scheme " + title);
  return *scheme;
}

// Who writes the database and dies: SQLCipher itself (the tests' driver) or an application on the
// engine's library.
enum class Writer { kSqlcipher, kEnginesLibrary };

struct Case {
  const char* name;
  const char* scheme;  // as CipherScheme::title
  Writer writer;
};

// Integrity check and content as the library that writes the database reads it.
std::string Read(const Case& c, const std::string& db) {
  const CipherScheme& scheme = SchemeNamed(c.scheme);
  if (c.writer == Writer::kSqlcipher) return testing::NativeRead(scheme, db, kKey, kContent);
  try {
    sqlite::Connection db_(db, SQLITE_OPEN_READWRITE);
    ApplyKey(db_, scheme, kKey);
    return db_.QueryText("PRAGMA integrity_check") + "\n" + db_.QueryText(kContent) + "\n";
  } catch (const RuntimeError& e) {
    return e.what();
  }
}

// Makes the database with the writer's library, then has it die in the middle of changing every
// row, its ten-page cache spilling changed pages into the file.
void MakeAndDie(const Case& c, const std::string& db) {
  const CipherScheme& scheme = SchemeNamed(c.scheme);
  if (c.writer == Writer::kSqlcipher) {
    const std::string compat = std::to_string(scheme.legacy);
    ASSERT_EQ(testing::RunSqlcipher4({"--compat", compat, "create", db, "3000"}, kKey).exit_status,
              0);
    EXPECT_EQ(testing::RunSqlcipher4({"--compat", compat, "die", db}, kKey).exit_status, 9);
    return;
  }
  {
    sqlite::Connection make(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ApplyKey(make, scheme, kKey);
    make.Exec(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, b BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
        " INSERT INTO t SELECT i, 'row ' || i, randomblob(300) FROM n;"
        "CREATE INDEX t_v ON t(v); DELETE FROM t WHERE id % 3 = 0;");
  }
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      sqlite::Connection app(db, SQLITE_OPEN_READWRITE);
      ApplyKey(app, scheme, kKey);
      app.Exec(
          "PRAGMA cache_size=10; BEGIN;"
          "UPDATE t SET v = 'changed ' || v, b = zeroblob(length(b));");
      _exit(9);
    } catch (...) {
      _exit(1);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
}

TEST(EncryptedJournalTest, AnApplicationsHotJournalIsRolledBackInItsOwnConventionByTavrel) {
  if (CipherSchemes().empty()) GTEST_SKIP() << "built against a library without ciphers";
  if (testing::Sqlcipher4Driver().empty()) GTEST_SKIP() << "no SQLCipher 4 test driver";
  const Case cases[] = {
      {"SQLCipher 4 dies", "SQLCipher 4", Writer::kSqlcipher},
      {"SQLCipher 3 dies", "SQLCipher 3", Writer::kSqlcipher},
      {"a ChaCha20 application dies", "ChaCha20", Writer::kEnginesLibrary},
      // The engine's library writes a SQLCipher-format file too, summing its journal its own way.
      {"a SQLCipher 4 application on the engine's library dies", "SQLCipher 4",
       Writer::kEnginesLibrary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string db = dir / "app.db";
    const std::string before = dir / "before.db";
    MakeAndDie(c, db);
    ASSERT_TRUE(testing::PathExists(db + "-journal")) << "the writer left no journal";
    // What its own library reads once it rolled the journal back, on a copy.
    for (const char* suffix : {"", "-journal"}) {
      testing::WriteFile(before + suffix, testing::ReadFile(db + suffix));
    }
    const std::string expected = Read(c, before);
    ASSERT_EQ(expected.substr(0, 3), "ok\n") << expected;

    const auto run = testing::RunProcess({TAVREL_EXE, db, "/N", "/P", kKey},
                                         {{"DISPLAY", ""}, {"TMPDIR", dir.path()}});
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_FALSE(testing::PathExists(db + "-journal"));
    EXPECT_NE(testing::ReadFile(db).compare(0, 16, "SQLite format 3"), 0);
    EXPECT_EQ(Read(c, db), expected);
  }
}

// A wrong password finds no scheme: the file and the hot journal stay exactly as they were, for
// the application to roll back.
TEST(EncryptedJournalTest, AWrongPasswordLeavesFileAndJournalAsTheyWere) {
  if (CipherSchemes().empty()) GTEST_SKIP() << "built against a library without ciphers";
  if (testing::Sqlcipher4Driver().empty()) GTEST_SKIP() << "no SQLCipher 4 test driver";
  const Case c{"SQLCipher 4 dies", "SQLCipher 4", Writer::kSqlcipher};
  testing::ScopedTempDir dir;
  const std::string db = dir / "app.db";
  MakeAndDie(c, db);
  const std::string file = testing::ReadFile(db), journal = testing::ReadFile(db + "-journal");
  DatabaseKey key = KeyFor(db, ";pwd=not the key");
  EXPECT_EQ(testing::ErrorOf([&] { RollBackEncryptedJournal(db, key, "repair"); }), 3200);
  EXPECT_EQ(testing::ReadFile(db), file);
  EXPECT_EQ(testing::ReadFile(db + "-journal"), journal);
}

}  // namespace
}  // namespace tavrel
