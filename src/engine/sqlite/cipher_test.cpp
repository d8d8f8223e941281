#include "engine/sqlite/cipher.h"

#include <gtest/gtest.h>

#include "engine/sqlite/sqlite.h"
#include "engine/sqlite_engine.h"
#include "platform/errors.h"
#include "platform/temp.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::kBulkySql;
using testing::ReadFile;

const char* kPassword = "correct horse";

// Makes a database at `path` encrypted with `scheme` and `kPassword`, through the library's API.
void MakeEncrypted(const std::string& path, const CipherScheme& scheme, const std::string& sql) {
  sqlite::Connection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ApplyKey(db, scheme, kPassword);
  db.Exec(sql);
  db.Close();
}

// Opens `path` with the password alone, as a user's application would.
std::string Query(const std::string& path, const std::string& sql) {
  DatabaseKey key = KeyFor(path, std::string(";pwd=") + kPassword);
  auto db = OpenWithKey(path, SQLITE_OPEN_READONLY, key, 0);
  return db->QueryText(sql);
}

bool LooksPlain(const std::string& path) {
  return ReadFile(path).compare(0, 16, std::string("SQLite format 3\0", 16)) == 0;
}

class CipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (CipherSchemes().empty()) GTEST_SKIP() << "built against a library without ciphers";
  }
  DatabaseCopy Compact(const std::string& db, const std::string& connect) {
    return engine_.CompactDatabase(db, CreateTempFile(dir_.path(), "wz", ".tmp"), connect);
  }
  testing::ScopedTempDir dir_;
  SqliteEngine engine_;
};

TEST_F(CipherTest, EverySchemeIsRepairedAndCompactedAndStaysEncryptedWithThePassword) {
  const std::string connect = std::string(";pwd=") + kPassword;
  for (const CipherScheme& scheme : CipherSchemes()) {
    for (const char* mode : {"DELETE", "WAL"}) {
      SCOPED_TRACE(std::string(scheme.title) + ", " + mode);
      const std::string db = dir_ / (std::string(scheme.title) + mode + ".db");
      MakeEncrypted(db, scheme, std::string("PRAGMA journal_mode=") + mode + ";" + kBulkySql);
      const long long size = testing::FileSize(db);
      ASSERT_FALSE(LooksPlain(db));

      EXPECT_EQ(engine_.RepairDatabase(db, connect).kept_original, "");
      const DatabaseCopy copy = Compact(db, connect);
      EXPECT_FALSE(LooksPlain(copy.path));
      EXPECT_GT(engine_.ReplaceDatabase(copy), 0);

      EXPECT_FALSE(LooksPlain(db));
      EXPECT_NE(testing::RunProcess({"sqlite3", db, "SELECT count(*) FROM t;"}).exit_status, 0);
      EXPECT_EQ(Query(db, "SELECT count(*) || '|' || sum(id) FROM t"), "2000|4000000");
      EXPECT_EQ(Query(db, "PRAGMA integrity_check"), "ok");
      EXPECT_EQ(Query(db, "PRAGMA journal_mode"), std::string(mode) == "WAL" ? "wal" : "delete");
      // The same scheme as before, not merely some scheme the password opens.
      DatabaseKey key = KeyFor(db, std::string(";pwd=") + kPassword);
      OpenWithKey(db, SQLITE_OPEN_READONLY, key, 0);
      ASSERT_TRUE(key.scheme);
      EXPECT_STREQ(key.scheme->title, scheme.title);
      EXPECT_LT(testing::FileSize(db), size * 3 / 4);
    }
  }
}

TEST_F(CipherTest, AWrongPasswordIsRefusedAndTheFileStaysAsItWas) {
  const std::string db = dir_ / "wrong.db";
  MakeEncrypted(db, CipherSchemes().front(), kBulkySql);
  const std::string before = ReadFile(db);
  for (const char* connect : {";pwd=wrong", ""}) {
    SCOPED_TRACE(connect);
    for (const bool compact : {false, true}) {
      try {
        if (compact) {
          Compact(db, connect);
        } else {
          engine_.RepairDatabase(db, connect);
        }
        ADD_FAILURE() << "opened without the password";
      } catch (const RuntimeError& e) {
        // Without any password the file is, to SQLite, not a database at all.
        EXPECT_EQ(e.number(), *connect ? 3200 : 3026);
        if (*connect) {
          EXPECT_STREQ(e.what(), "Not a valid password.");
        }
      }
    }
  }
  EXPECT_TRUE(ReadFile(db) == before);
}

TEST_F(CipherTest, APlainFileOpenedWithAPasswordIsHandledAsPlain) {
  const std::string db = dir_ / "plain.db";
  testing::MakeDatabase(db, kBulkySql);
  engine_.RepairDatabase(db, ";pwd=unused");
  engine_.ReplaceDatabase(Compact(db, ";pwd=unused"));
  EXPECT_TRUE(LooksPlain(db));
  EXPECT_EQ(testing::Sqlite(db, "SELECT count(*) FROM t;"), "2000\n");
}

// A file made anew under the same name, with another salt or scheme, is not read with the key an
// earlier job derived: its compaction, copied back as stored, is keyed afresh.
TEST_F(CipherTest, AFileMadeAnewUnderTheSameNameIsKeyedAfresh) {
  const std::string connect = std::string(";pwd=") + kPassword;
  for (const char* remade : {"SQLCipher 4", "ChaCha20"}) {
    SCOPED_TRACE(remade);
    const std::string db = dir_ / "remade.db";
    ::unlink(db.c_str());
    MakeEncrypted(db, CipherSchemes().front(), kBulkySql);
    engine_.RepairDatabase(db, connect);
    ::unlink(db.c_str());
    for (const CipherScheme& scheme : CipherSchemes()) {
      if (std::string(scheme.title) == remade) MakeEncrypted(db, scheme, kBulkySql);
    }
    EXPECT_EQ(engine_.RepairDatabase(db, connect).kept_original, "");
    EXPECT_GT(engine_.ReplaceDatabase(Compact(db, connect)), 0);
    EXPECT_EQ(Query(db, "SELECT count(*) || '|' || sum(id) FROM t"), "2000|4000000");
    DatabaseKey key = KeyFor(db, connect);
    OpenWithKey(db, SQLITE_OPEN_READONLY, key, 0);
    ASSERT_TRUE(key.scheme);
    EXPECT_STREQ(key.scheme->title, remade);
  }
}

TEST_F(CipherTest, ADamagedEncryptedFileThatNeedsARebuildIsLeftAsItWas) {
  const std::string db = dir_ / "damaged.db";
  MakeEncrypted(db, CipherSchemes().front(), kBulkySql);
  // A leaf in the middle of the table, its ciphertext scrambled.
  testing::ScramblePage(db, 20);
  const std::string before = ReadFile(db);
  // Whatever the library says of the damage, the job fails with it and keeps its hands off.
  EXPECT_THROW(engine_.RepairDatabase(db, std::string(";pwd=") + kPassword), RuntimeError);
  EXPECT_TRUE(ReadFile(db) == before);
  EXPECT_TRUE(testing::FilesIn(dir_.path()).size() == 1);
}

}  // namespace
}  // namespace tavrel
