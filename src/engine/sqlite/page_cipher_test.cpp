#include "engine/sqlite/page_cipher.h"

#include <gtest/gtest.h>

#include "engine/sqlite/sqlite.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::ReadFile;

const char* kPassword = "correct horse";

std::string PlainPage(const std::string& path, const DatabaseKey& key, int pgno) {
  DatabaseKey k = key;
  auto db = OpenWithKey(path, SQLITE_OPEN_READONLY, k, 0);
  sqlite::Statement st(*db, "SELECT data FROM sqlite_dbpage WHERE pgno=?1");
  st.Bind(1, int64_t{pgno});
  EXPECT_TRUE(st.Step());
  return std::string(static_cast<const char*>(sqlite3_column_blob(st.get(), 0)),
                     static_cast<size_t>(sqlite3_column_bytes(st.get(), 0)));
}

class PageCipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (CipherSchemes().empty()) GTEST_SKIP() << "built against a library without ciphers";
  }
  // Makes a database of some megabytes encrypted with `scheme`; returns its path.
  std::string MakeBulky(const CipherScheme& scheme) {
    const std::string path = dir_ / (std::string(scheme.name) + std::to_string(scheme.legacy));
    sqlite::Connection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ApplyKey(db, scheme, kPassword);
    db.Exec(testing::kBulkySql);
    return path;
  }
  testing::ScopedTempDir dir_;
};

// Every scheme's stored pages, decrypted outside the pager, are what SQLite reads; encrypted
// again, they decrypt to the same.
TEST_F(PageCipherTest, StoredPagesDecryptToWhatSqliteReadsAndBack) {
  for (const CipherScheme& scheme : CipherSchemes()) {
    SCOPED_TRACE(scheme.title);
    const std::string path = MakeBulky(scheme);
    DatabaseKey key = KeyFor(path, std::string(";pwd=") + kPassword);
    OpenWithKey(path, SQLITE_OPEN_READONLY, key, 0)->Close();
    ASSERT_TRUE(key.scheme);
    const std::string plain1 = PlainPage(path, key, 1);
    const auto size = static_cast<uint32_t>(plain1.size());
    const std::string file = ReadFile(path);
    PageCipher cipher(key);
    for (uint32_t pgno : {1u, 2u, 3u}) {
      std::string page = file.substr((pgno - 1) * size, size);
      ASSERT_TRUE(cipher.Decrypt(pgno, reinterpret_cast<uint8_t*>(page.data()), size));
      const std::string want = PlainPage(path, key, static_cast<int>(pgno));
      // The cipher's reserved bytes are its own.
      EXPECT_EQ(page.substr(0, size - cipher.reserved()), want.substr(0, size - cipher.reserved()));
      ASSERT_TRUE(cipher.Encrypt(pgno, reinterpret_cast<uint8_t*>(page.data()), size));
      ASSERT_TRUE(cipher.Decrypt(pgno, reinterpret_cast<uint8_t*>(page.data()), size));
      EXPECT_EQ(page.substr(0, size - cipher.reserved()), want.substr(0, size - cipher.reserved()));
    }
  }
}

// A compacted copy is copied back as stored: other connections keep the key they derived from the
// salt, so the copy must carry the original's. Where the first bytes are no salt (the AES schemes
// derive their key from the password alone), nothing is asked of them.
TEST_F(PageCipherTest, VacuumIntoKeepsTheSaltOfEverySaltedScheme) {
  for (const CipherScheme& scheme : CipherSchemes()) {
    SCOPED_TRACE(scheme.title);
    const std::string path = dir_ / (std::string(scheme.name) + std::to_string(scheme.legacy));
    const std::string copy = path + ".copy";
    {
      sqlite::Connection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ApplyKey(db, scheme, kPassword);
      db.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(5000)); DELETE FROM t;");
      sqlite::Statement vacuum(db, "VACUUM INTO ?1");
      vacuum.Bind(1, copy);
      vacuum.Step();
    }
    if (scheme.salted) {
      EXPECT_EQ(ReadFile(copy).substr(0, 16), ReadFile(path).substr(0, 16));
    }
    DatabaseKey key = KeyFor(copy, std::string(";pwd=") + kPassword);
    EXPECT_EQ(OpenWithKey(copy, SQLITE_OPEN_READONLY, key, 0)->QueryInt("SELECT count(*) FROM t"),
              0);
  }
}

TEST_F(PageCipherTest, ADamagedPageFailsToDecryptWhereTheSchemeHasAMac) {
  for (const CipherScheme& scheme : CipherSchemes()) {
    SCOPED_TRACE(scheme.title);
    const std::string path = MakeBulky(scheme);
    DatabaseKey key = KeyFor(path, std::string(";pwd=") + kPassword);
    const auto size = static_cast<uint32_t>(
        OpenWithKey(path, SQLITE_OPEN_READONLY, key, 0)->QueryInt("PRAGMA page_size"));
    const PageCipher cipher(key);
    const std::string file = ReadFile(path);
    std::string page = file.substr(size, size);
    page[100] = static_cast<char>(page[100] ^ 1);
    EXPECT_EQ(cipher.Decrypt(2, reinterpret_cast<uint8_t*>(page.data()), size), !scheme.mac);
  }
}

}  // namespace
}  // namespace tavrel
