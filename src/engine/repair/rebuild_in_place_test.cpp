#include "engine/repair/rebuild_in_place.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/sqlite/cipher.h"
#include "engine/sqlite/page_cipher.h"
#include "engine/sqlite/sqlite.h"
#include "engine/sqlite_engine.h"
#include "platform/errors.h"
#include "platform/temp.h"
#include "report/messages.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::ReadFile;

const char* kPassword = "correct horse";
const std::string kConnect = std::string(";pwd=") + kPassword;
const std::string kMagic("SQLite format 3\0", 16);

// Dense leaves (no deleted rows, no free blocks), so that damage anywhere on one hits its cells;
// the index names every row, so that the account can count those of an unreadable leaf.
const char* kRows =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
    "CREATE INDEX t_v ON t(v);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)"
    " INSERT INTO t SELECT i, printf('%0200d', i) FROM n;";

const CipherScheme* SchemeTitled(const std::string& title) {
  for (const CipherScheme& s : CipherSchemes()) {
    if (title == s.title) return &s;
  }
  return nullptr;
}

uint64_t Varint(const uint8_t*& p) {
  uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    const uint8_t b = *p++;
    if (i == 8) return (v << 8) | b;
    v = (v << 7) | (b & 0x7f);
    if (!(b & 0x80)) break;
  }
  return v;
}

// An encrypted database made through the engine's library with the password, and what its
// pages held, read through that library, before anything damaged them.
class EncryptedRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (CipherSchemes().empty()) GTEST_SKIP() << "built against a library without ciphers";
  }

  void Make(const CipherScheme& scheme, const std::string& mode,
            const std::string& password = kPassword, const std::string& sql = kRows) {
    sqlite::Connection db(db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ApplyKey(db, scheme, password);
    db.Exec("PRAGMA journal_mode=" + mode + ";" + sql);
    db.Close();
  }

  // Decrypts stored page `pgno`, lets `change` alter its plain bytes, and stores it encrypted
  // again: damage inside a page that the cipher still opens.
  void ChangePlainPage(int pgno, const std::function<void(uint8_t*)>& change) {
    DatabaseKey key = KeyFor(db_, kConnect);
    ASSERT_TRUE(SettleScheme(key));
    std::string page =
        ReadFile(db_).substr(static_cast<size_t>(pgno - 1) * key.page_size, key.page_size);
    auto* bytes = reinterpret_cast<uint8_t*>(page.data());
    ASSERT_TRUE(key.cipher().Decrypt(pgno, bytes, key.page_size));
    change(bytes);
    ASSERT_TRUE(key.cipher().Encrypt(pgno, bytes, key.page_size));
    testing::PatchFile(db_, static_cast<long long>(pgno - 1) * key.page_size, page);
  }

  // Opens the database with the password alone, as its application would; its last close takes a
  // WAL away.
  std::unique_ptr<sqlite::Connection> Open(const std::string& password = kPassword) {
    DatabaseKey key = KeyFor(db_, ";pwd=" + password);
    auto db = OpenWithKey(db_, SQLITE_OPEN_READWRITE, key, 0);
    scheme_ = key.scheme ? key.scheme->title : "";
    return db;
  }

  int PageSize() { return static_cast<int>(Open()->QueryInt("PRAGMA page_size")); }

  // The table's leaves, by page number, each with the rowids it holds.
  std::vector<std::pair<int, std::set<int64_t>>> TableLeaves(
      const std::string& password = kPassword) {
    auto db = Open(password);
    std::vector<std::pair<int, std::set<int64_t>>> leaves;
    sqlite::Statement pages(*db, "SELECT pgno, data FROM sqlite_dbpage WHERE pgno > 1");
    while (pages.Step()) {
      const auto* page = static_cast<const uint8_t*>(sqlite3_column_blob(pages.get(), 1));
      if (page[0] != 13) continue;
      std::set<int64_t> rowids;
      const int cells = page[3] << 8 | page[4];
      for (int i = 0; i < cells; ++i) {
        const uint8_t* cell = page + (page[8 + 2 * i] << 8 | page[9 + 2 * i]);
        Varint(cell);  // the payload's size
        rowids.insert(static_cast<int64_t>(Varint(cell)));
      }
      leaves.emplace_back(static_cast<int>(pages.Int(0)), rowids);
    }
    return leaves;
  }

  std::set<int64_t> Ids(const std::string& password = kPassword) {
    auto db = Open(password);
    std::set<int64_t> ids;
    sqlite::Statement s(*db, "SELECT id FROM t");
    while (s.Step()) ids.insert(s.Int(0));
    return ids;
  }

  // Repairs each shape of database encrypted with the scheme `title`, after each damage.
  void RepairShapes(const char* title);

  testing::ScopedTempDir dir_;
  const std::string db_ = dir_ / "app.db";
  std::string scheme_;  // the title of the scheme the last Open settled
  SqliteEngine engine_;
};

// A leaf of the table damaged beyond what REINDEX mends: the database is rebuilt from the pages
// read through the cipher and copied back as stored, still encrypted with the same salt; the
// damaged original is kept beside it as it was, and the account names the rows of that leaf.
TEST_F(EncryptedRepairTest, ADamagedTableLeafIsRebuiltEncryptedWithTheOriginalKept) {
  struct Case {
    const char* name;
    const char* scheme;
    const char* mode;
    // Where on the stored page the damage goes, as a fraction of the page: a scheme without a MAC
    // reads damaged ciphertext as changed bytes, so there it must reach the page header.
    double at;
  } cases[] = {
      {"SQLCipher 4", "SQLCipher 4", "DELETE", 0.5},
      {"SQLCipher 4 in WAL mode", "SQLCipher 4", "WAL", 0.5},
      {"ChaCha20", "ChaCha20", "DELETE", 0.5},
      {"ChaCha20 in WAL mode", "ChaCha20", "WAL", 0.5},
      {"AES-256, whose pages carry no MAC", "AES-256", "DELETE", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : testing::FilesIn(dir_.path())) ::unlink(f.c_str());
    const CipherScheme* scheme = SchemeTitled(c.scheme);
    ASSERT_NE(scheme, nullptr);
    Make(*scheme, c.mode);
    const int size = PageSize();
    const auto leaves = TableLeaves();
    ASSERT_GT(leaves.size(), 20u);
    const auto& [leaf, lost] = leaves[leaves.size() / 2];
    const std::set<int64_t> before = Ids();
    ASSERT_EQ(before.size(), 2000u);
    testing::PatchFile(db_, static_cast<long long>(leaf - 1) * size + static_cast<int>(size * c.at),
                       std::string(48, 'Z'));
    const std::string damaged = ReadFile(db_);

    const RepairReport report = engine_.RepairDatabase(db_, kConnect);

    EXPECT_EQ(report.rows_lost, static_cast<int64_t>(lost.size()));
    EXPECT_EQ(report.objects_lost, 0);
    ASSERT_NE(report.kept_original, "");
    EXPECT_TRUE(ReadFile(report.kept_original) == damaged);
    EXPECT_NE(ReadFile(report.kept_original).substr(0, 16), kMagic);
    // Nothing else is left beside it: no copy, no journal, no WAL with content (the read-only
    // rebuild's connection leaves an empty one with its index, as on a plain database).
    for (const auto& f : testing::FilesIn(dir_.path())) {
      if (f == db_ || f == report.kept_original || f == db_ + "-shm") continue;
      EXPECT_EQ(f, db_ + "-wal");
      EXPECT_EQ(testing::FileSize(f), 0) << f;
    }

    const std::string repaired = ReadFile(db_);
    EXPECT_NE(repaired.substr(0, 16), kMagic);
    // Copied back as stored: connections that keep the database open keep their derived key.
    if (scheme->salted) {
      EXPECT_EQ(repaired.substr(0, 16), damaged.substr(0, 16));
    }
    EXPECT_EQ(Open()->QueryText("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scheme_, c.scheme);
    EXPECT_EQ(Open()->QueryText("PRAGMA journal_mode"),
              std::string(c.mode) == "WAL" ? "wal" : "delete");
    EXPECT_EQ(PageSize(), size);
    std::set<int64_t> want;
    for (int64_t id : before) {
      if (!lost.count(id)) want.insert(id);
    }
    EXPECT_TRUE(Ids() == want);
  }
}

// A damaged page of the index only: every row is still in the table, so nothing is lost; the
// rebuild keeps the original all the same.
TEST_F(EncryptedRepairTest, ADamagedIndexPageLosesNothing) {
  for (const char* title : {"SQLCipher 4", "ChaCha20"}) {
    SCOPED_TRACE(title);
    for (const auto& f : testing::FilesIn(dir_.path())) ::unlink(f.c_str());
    Make(*SchemeTitled(title), "DELETE");
    int index_leaf = 0;
    {
      auto db = Open();
      index_leaf = static_cast<int>(db->QueryInt(
          "SELECT max(pgno) FROM sqlite_dbpage WHERE substr(data, 1, 1) = x'0a' AND pgno > 1"));
    }
    ASSERT_GT(index_leaf, 1);
    const int size = PageSize();
    testing::PatchFile(db_, static_cast<long long>(index_leaf - 1) * size + size / 2,
                       std::string(48, 'Z'));
    const std::string damaged = ReadFile(db_);

    const RepairReport report = engine_.RepairDatabase(db_, kConnect);

    ASSERT_NE(report.kept_original, "");
    EXPECT_TRUE(ReadFile(report.kept_original) == damaged);
    EXPECT_FALSE(report.incomplete);
    EXPECT_EQ(report.rows_lost, 0);
    EXPECT_EQ(Open()->QueryText("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Ids().size(), 2000u);
    EXPECT_NE(ReadFile(db_).substr(0, 16), kMagic);
  }
}

// Page 1 damaged past the salt: the password is right, later pages decrypt with it, and it is the
// damage that is named, the file left as it was; a wrong password is still told as such.
TEST_F(EncryptedRepairTest, ADamagedFirstPageIsToldApartFromAWrongPassword) {
  for (const CipherScheme& scheme : CipherSchemes()) {
    if (!scheme.mac) continue;
    SCOPED_TRACE(scheme.title);
    for (const auto& f : testing::FilesIn(dir_.path())) ::unlink(f.c_str());
    Make(scheme, "DELETE");
    testing::PatchFile(db_, 200, std::string(200, 'Z'));
    const std::string damaged = ReadFile(db_);
    struct Case {
      const char* name;
      std::string connect;
      bool compact;  // the compaction alone (/C), else the repair
      int error;
      const char* message;
    } cases[] = {
        {"the right password, repair", kConnect, false, 3011,
         "database disk image is malformed; its first page is damaged"},
        {"the right password, compaction", kConnect, true, 3011,
         "database disk image is malformed; its first page is damaged"},
        {"a wrong password, repair", ";pwd=wrong", false, 3200,
         "Not a valid password. (Or the file's first page is damaged.)"},
        {"a wrong password, compaction", ";pwd=wrong", true, 3200,
         "Not a valid password. (Or the file's first page is damaged.)"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      testing::ScopedTempDir temp;
      try {
        if (c.compact) {
          SqliteEngine().CompactDatabase(db_, CreateTempFile(temp.path(), "wz", ".tmp"), c.connect);
        } else {
          SqliteEngine().RepairDatabase(db_, c.connect);
        }
        ADD_FAILURE() << "done";
      } catch (const RuntimeError& e) {
        EXPECT_EQ(e.number(), c.error);
        EXPECT_STREQ(e.what(), c.message);
      }
      EXPECT_TRUE(ReadFile(db_) == damaged);
      EXPECT_EQ(testing::FilesIn(dir_.path()), std::vector<std::string>{db_});
    }
  }
}

// The real executable on a damaged SQLCipher 4 file, the password given on its command line: the
// job ends well, its first line names the kept original, and the account names the lost rows.
TEST_F(EncryptedRepairTest, TheExecutableRepairsADamagedSqlcipher4File) {
  const std::string password = "s3cret";
  Make(*SchemeTitled("SQLCipher 4"), "DELETE", password);
  const auto leaves = TableLeaves(password);
  const auto& [leaf, lost] = leaves[leaves.size() / 2];
  testing::PatchFile(db_, static_cast<long long>(leaf - 1) * 4096 + 2048, std::string(48, 'Z'));
  const std::string damaged = ReadFile(db_);

  const auto r = testing::RunProcess({TAVREL_EXE, db_, "/N", "/P", password},
                                     {{"DISPLAY", ""}, {"TMPDIR", dir_.path()}});

  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string prefix = MessageText(130) + db_ + ".damaged-";
  ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  const size_t end = r.err.find('\n');
  const std::string kept = r.err.substr(MessageText(130).size(), end - MessageText(130).size());
  EXPECT_TRUE(ReadFile(kept) == damaged);
  EXPECT_EQ(r.err.substr(end + 1), "Left behind: " + std::to_string(lost.size()) +
                                       " rows, 0 objects, and what 1 unreadable page held\n");
  EXPECT_EQ(Open(password)->QueryText("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Ids(password).size(), 2000u - lost.size());
}

// The shapes of database that applications make, encrypted, repaired as their plain selves are:
// a leaf that no longer decrypts costs its own rows alone, and a leaf whose cell count was lowered
// inside a page that still decrypts gives back its hidden rows, equal to what they were.
void EncryptedRepairTest::RepairShapes(const char* title) {
  // Each fills t(id, v) with v = printf('%0200d', id), in its own way.
  struct Shape {
    const char* name;
    std::string sql;
  } shapes[] = {
      {"UTF-16le", std::string("PRAGMA encoding = 'UTF-16le';") + kRows},
      {"UTF-16be", std::string("PRAGMA encoding = 'UTF-16be';") + kRows},
      {"auto_vacuum FULL", std::string("PRAGMA auto_vacuum = FULL;") + kRows},
      {"auto_vacuum INCREMENTAL, pages freed",
       std::string("PRAGMA auto_vacuum = INCREMENTAL;") + kRows +
           "CREATE TABLE gone(x); INSERT INTO gone SELECT v FROM t; DROP TABLE gone;"},
      {"STRICT",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT) STRICT;"
       "CREATE INDEX t_v ON t(v);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)"
       " INSERT INTO t SELECT i, printf('%0200d', i) FROM n;"},
  };
  enum class Damage { kNoise, kCellCountLowered };
  for (const auto& shape : shapes) {
    for (const Damage damage : {Damage::kNoise, Damage::kCellCountLowered}) {
      SCOPED_TRACE(std::string(title) + ", " + shape.name +
                   (damage == Damage::kNoise ? ", leaf noise" : ", cell count lowered"));
      for (const auto& f : testing::FilesIn(dir_.path())) ::unlink(f.c_str());
      Make(*SchemeTitled(title), "DELETE", kPassword, shape.sql);
      const int size = PageSize();
      const auto leaves = TableLeaves();
      ASSERT_GT(leaves.size(), 20u);
      const auto& [leaf, on_leaf] = leaves[leaves.size() / 2];
      std::set<int64_t> before;
      for (const auto& [page, ids] : leaves) before.insert(ids.begin(), ids.end());
      ASSERT_EQ(before.size(), 2000u);
      std::set<int64_t> lost;
      if (damage == Damage::kNoise) {
        testing::PatchFile(db_, static_cast<long long>(leaf - 1) * size + size / 2,
                           std::string(48, 'Z'));
        lost = on_leaf;
      } else {
        ChangePlainPage(leaf, [](uint8_t* page) { page[4] = static_cast<uint8_t>(page[4] - 3); });
      }
      const std::string damaged = ReadFile(db_);

      const RepairReport report = engine_.RepairDatabase(db_, kConnect);

      EXPECT_EQ(report.rows_lost, static_cast<int64_t>(lost.size()));
      ASSERT_NE(report.kept_original, "");
      EXPECT_TRUE(ReadFile(report.kept_original) == damaged);
      auto db = Open();
      EXPECT_EQ(db->QueryText("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(db->QueryInt("SELECT count(*) FROM t WHERE v IS NOT printf('%0200d', id)"), 0);
      std::set<int64_t> want;
      for (int64_t id : before) {
        if (!lost.count(id)) want.insert(id);
      }
      std::set<int64_t> ids;
      for (sqlite::Statement t(*db, "SELECT id FROM t"); t.Step();) ids.insert(t.Int(0));
      EXPECT_TRUE(ids == want);
    }
  }
}

TEST_F(EncryptedRepairTest, Sqlcipher4ShapesLoseOnlyTheRowsOfAnUnreadableLeaf) {
  RepairShapes("SQLCipher 4");
}

TEST_F(EncryptedRepairTest, ChaCha20ShapesLoseOnlyTheRowsOfAnUnreadableLeaf) {
  RepairShapes("ChaCha20");
}

}  // namespace
}  // namespace tavrel
