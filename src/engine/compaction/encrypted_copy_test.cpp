// The copy back of an encrypted database, as stored, cut off by a power failure at its calls to
// the disk: after the restart the library native to the file's format (SQLCipher for its own
// format, SQLite3 Multiple Ciphers for its schemes) opens it whole with the password, rolling back
// whatever journal Tavrel left in that library's own convention.
#include "engine/compaction/encrypted_copy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/sqlite/page_cipher.h"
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

const char* kPassword = "it's a secret";
const char* kContent = "SELECT count(*), total(length(v)), total(id) FROM t";

// Read by the library native to the format: SQLCipher for its own, the engine's for the others.
std::string NativeRead(const CipherScheme& scheme, const std::string& db) {
  return testing::NativeRead(scheme, db, kPassword, kContent);
}

struct Format {
  const char* scheme;  // as CipherScheme::title
};
void PrintTo(const Format& f, std::ostream* out) { *out << f.scheme; }

class EncryptedCopyBackTest : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    scheme_ = SchemeNamed(GetParam().scheme);
    if (!scheme_) GTEST_SKIP() << "built against a library without ciphers";
    if (scheme_->legacy == 4 && testing::Sqlcipher4Driver().empty()) {
      GTEST_SKIP() << "the SQLCipher 4 test driver was not built";
    }
    {
      sqlite::Connection db(db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ApplyKey(db, *scheme_, kPassword);
      db.Exec(
          "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
          " INSERT INTO t SELECT i, printf('%0300d', i) FROM n;"
          "CREATE INDEX tv ON t(v); DELETE FROM t WHERE id % 3 <> 0;");
    }
    original_ = ReadFile(db_);
    expected_ = NativeRead(*scheme_, db_);
    ASSERT_EQ(expected_.substr(0, 3), "ok\n") << expected_;
    key_ = KeyFor(db_, std::string(";pwd=") + kPassword);
    ASSERT_TRUE(SettleScheme(key_));
    ASSERT_EQ(key_.scheme->title, std::string(scheme_->title));
    SqliteEngine engine;
    compacted_ =
        ReadFile(engine.CompactDatabase(db_, copy_, std::string(";pwd=") + kPassword).path);
    ASSERT_LT(compacted_.size(), original_.size());
  }

  DatabaseCopy Fresh() {
    ::unlink((db_ + "-journal").c_str());
    WriteFile(db_, original_);
    WriteFile(copy_, compacted_);
    return DatabaseCopy{db_, copy_, TakeFingerprint(db_)};
  }

  void Replace(const DatabaseCopy& copy) {
    const Encryption encryption = EncryptionOf(key_);
    ReplaceDatabaseFile(db_, copy.before, copy.path, "copy back", Original::kWhole, std::nullopt,
                        &encryption);
  }

  testing::ScopedTempDir dir_{testing::ScopedTempDir::InMemory()};
  const std::string db_ = dir_ / "secret.db";
  const std::string copy_ = CreateTempFile(dir_.path(), "wz", ".tmp");
  const CipherScheme* scheme_ = nullptr;
  DatabaseKey key_;
  std::string original_, compacted_, expected_;
};

// Copied back whole, the file is the compacted copy byte for byte: encrypted with the same salt,
// read by the native library, with a change counter past the original's inside its first page.
TEST_P(EncryptedCopyBackTest, TheCopyIsWrittenAsStoredAndReadByTheNativeLibrary) {
  Replace(Fresh());
  const std::string now = ReadFile(db_);
  EXPECT_EQ(now, compacted_);
  EXPECT_NE(now.compare(0, 16, "SQLite format 3"), 0);
  if (scheme_->salted) {
    EXPECT_EQ(now.substr(0, 16), original_.substr(0, 16));
  }
  EXPECT_EQ(NativeRead(*scheme_, db_), expected_);
  const auto counter = [&](std::string page) {
    page.resize(key_.page_size);
    EXPECT_TRUE(key_.cipher().Decrypt(1, reinterpret_cast<uint8_t*>(page.data()), key_.page_size));
    return static_cast<uint32_t>((uint8_t(page[24]) << 24) | (uint8_t(page[25]) << 16) |
                                 (uint8_t(page[26]) << 8) | uint8_t(page[27]));
  };
  EXPECT_EQ(counter(now), counter(original_) + 1);
}

// A connection that kept the database open and read it before reads the new content after: the
// change counter inside the encrypted first page tells it that its cache is stale.
TEST_P(EncryptedCopyBackTest, AConnectionHeldOpenAcrossTheCopyBackReadsTheNewContent) {
  const DatabaseCopy copy = Fresh();
  sqlite::Connection held(db_, SQLITE_OPEN_READWRITE);
  ApplyKey(held, *scheme_, kPassword);
  const std::string before = held.QueryText("SELECT group_concat(v) FROM t");
  Replace(copy);
  EXPECT_EQ(held.QueryText("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(held.QueryText("SELECT group_concat(v) FROM t"), before);
  EXPECT_EQ(held.QueryInt("PRAGMA page_count") * key_.page_size, compacted_.size());
}

// So does a connection of SQLCipher itself: it compares the stored bytes of the header's change
// counter, which the copy's first page, encrypted afresh, does not share with the original's.
class SqlcipherCopyBackTest : public EncryptedCopyBackTest {};

TEST_P(SqlcipherCopyBackTest, ASqlcipherConnectionHeldOpenAcrossTheCopyBackReadsTheNewContent) {
  const DatabaseCopy copy = Fresh();
  const std::string ready = dir_ / "ready", go = dir_ / "go";
  testing::ProcessResult held;
  std::thread holder([&] {
    held = testing::RunSqlcipher4(
        {"--compat", std::to_string(scheme_->legacy), "hold", db_,
         "SELECT group_concat(v) FROM t; PRAGMA integrity_check; PRAGMA page_count", ready, go},
        kPassword);
  });
  for (int waited = 0; !testing::PathExists(ready) && waited < 3000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Replace(copy);
  WriteFile(go, "");
  holder.join();
  ASSERT_EQ(held.exit_status, 0) << held.err;
  // Each round: the rows, the check, the page count.
  std::vector<std::string> lines;
  std::istringstream out(held.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << held.out;
  EXPECT_EQ(lines[3], lines[0]);
  EXPECT_EQ(lines[4], "ok");
  EXPECT_EQ(lines[5], std::to_string(compacted_.size() / key_.page_size));
  EXPECT_NE(lines[5], lines[2]);
}

TEST_P(EncryptedCopyBackTest, APowerCutAtAnyCallLeavesAFileTheNativeLibraryReadsWhole) {
  std::vector<IoOp> seen;
  {
    PowerCutIo io({db_, db_ + "-journal"});
    io.Before([&](const IoOp& op) {
      seen.push_back(op);
      return 0;
    });
    ScopedFileIo use(io);
    Replace(Fresh());
  }
  ASSERT_GT(seen.size(), 5u);
  // Every call, with a disk that keeps nothing unflushed, or some of it.
  for (uint64_t cut = 0; cut <= seen.size(); ++cut) {
    for (const uint32_t seed : {0u, 1u, 2u}) {
      SCOPED_TRACE("power cut before call " + std::to_string(cut) + " of " +
                   std::to_string(seen.size()) + ", seed " + std::to_string(seed));
      const DatabaseCopy copy = Fresh();
      PowerCutIo io({db_, db_ + "-journal"});
      io.CutBefore(cut);
      {
        ScopedFileIo use(io);
        try {
          Replace(copy);
        } catch (const RuntimeError&) {
          // Lost with the power.
        }
      }
      io.Restart(seed == 0 ? PowerCutIo::Keep::kNothing : PowerCutIo::Keep::kSome, seed);
      EXPECT_NE(ReadFile(db_).compare(0, 16, "SQLite format 3"), 0);
      ASSERT_EQ(NativeRead(*scheme_, db_), expected_);
    }
  }
}

std::string FormatName(const ::testing::TestParamInfo<Format>& info) {
  std::string name = info.param.scheme;
  std::erase(name, ' ');
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Formats, SqlcipherCopyBackTest,
                         ::testing::Values(Format{"SQLCipher 4"}, Format{"SQLCipher 3"}),
                         FormatName);

INSTANTIATE_TEST_SUITE_P(Formats, EncryptedCopyBackTest,
                         ::testing::Values(Format{"SQLCipher 4"}, Format{"SQLCipher 3"},
                                           Format{"ChaCha20"}, Format{"AES-256"}),
                         FormatName);

}  // namespace
}  // namespace tavrel
