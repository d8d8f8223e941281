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
          EXPECT_STREQ(e.what(), "Not a valid password. (Or the file's first page is damaged.)");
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

// When no scheme reads the first page, the later pages tell a damaged first page from a wrong
// password: under the right key they decrypt (their MAC holds, or where a scheme has none, they
// read as b-tree pages), and the scheme and page size they decrypt with are settled.
TEST_F(CipherTest, LaterPagesTellADamagedFirstPageFromAWrongPassword) {
  struct Case {
    const char* name;
    const char* scheme;
    const char* settings;  // run before the rows are made
    int damaged_at;        // bytes of the stored first page overwritten: from here ...
    int damaged_bytes;     // ... this many
    const char* password;
    const char* settled;  // the scheme settled, or "" for none
    uint32_t page_size;
    bool first_page_damaged;
  } cases[] = {
      {"SQLCipher 4, undamaged", "SQLCipher 4", "", 0, 0, kPassword, "SQLCipher 4", 4096, false},
      {"SQLCipher 4, past its salt", "SQLCipher 4", "", 200, 200, kPassword, "SQLCipher 4", 4096,
       true},
      {"SQLCipher 3, past its salt", "SQLCipher 3", "", 200, 200, kPassword, "SQLCipher 3", 1024,
       true},
      {"ChaCha20, past its salt", "ChaCha20", "", 200, 200, kPassword, "ChaCha20", 4096, true},
      {"ChaCha20 in 1024-byte pages", "ChaCha20", "PRAGMA page_size=1024;", 200, 200, kPassword,
       "ChaCha20", 1024, true},
      {"Ascon, past its salt", "Ascon", "", 200, 200, kPassword, "Ascon", 4096, true},
      {"AES-256 (no MAC), its header overwritten", "AES-256", "", 0, 100, kPassword, "AES-256",
       4096, true},
      {"SQLCipher 4 damaged, a wrong password", "SQLCipher 4", "", 200, 200, "wrong", "", 0, false},
      {"AES-256 damaged, a wrong password", "AES-256", "", 0, 100, "wrong", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CipherScheme* scheme = nullptr;
    for (const CipherScheme& s : CipherSchemes()) {
      if (std::string(s.title) == c.scheme) scheme = &s;
    }
    ASSERT_NE(scheme, nullptr);
    const std::string db = dir_ / (std::string(c.name) + ".db");
    MakeEncrypted(db, *scheme, std::string(c.settings) + kBulkySql);
    if (c.damaged_bytes > 0)
      testing::PatchFile(db, c.damaged_at, std::string(c.damaged_bytes, 'Z'));
    DatabaseKey key = KeyFor(db, std::string(";pwd=") + c.password);
    EXPECT_EQ(SettleScheme(key), *c.settled != 0);
    EXPECT_EQ(key.scheme ? key.scheme->title : std::string(), c.settled);
    EXPECT_EQ(key.page_size, c.page_size);
    EXPECT_EQ(key.first_page_damaged, c.first_page_damaged);
  }
}

}  // namespace
}  // namespace tavrel
