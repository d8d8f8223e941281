// The copy back of a WAL database goes through SQLite itself (the backup into the live connection
// writes WAL frames, a checkpoint moves them into the file): its writes, cut off by a power failure
// at each of SQLite's calls to the disk, leave a file that the library native to its format reads
// whole with the rows it had, still encrypted, and that Tavrel's next run takes as it is.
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
#include "tests/power_cut_vfs.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::CutPoints;
using testing::IoOp;
using testing::PowerCutIo;
using testing::ReadFile;
using testing::SchemeNamed;
using testing::ScopedPowerCutVfs;
using testing::WriteFile;

const char* kPassword = "wal-cut-pw";
const char* kContent = "SELECT count(*), total(length(v)), total(id) FROM t";
const char* kPlainHeader = "SQLite format 3";

bool IsPlain(const std::string& file) { return file.compare(0, 16, kPlainHeader, 16) == 0; }

// What `db` reads, as the library native to its format (or, plain, SQLite) reads it: the integrity
// check, then the rows of kContent. The WAL beside it is taken in.
std::string ReadAsNative(const CipherScheme* scheme, const std::string& db) {
  return scheme ? testing::NativeRead(*scheme, db, kPassword, kContent)
                : testing::EngineRead(db, nullptr, "", kContent);
}

// `op` for a person: "write secret.db-wal at 4128".
std::string Describe(const IoOp& op) {
  static const char* const kKinds[] = {"open",     "write", "copy",  "sync",
                                       "truncate", "link",  "unlink"};
  std::string text = kKinds[op.kind];
  text += " " +
          (op.path.empty() ? std::string("another file") : op.path.substr(op.path.rfind('/') + 1));
  if (op.kind == IoOp::kWrite || op.kind == IoOp::kTruncate) text += " at " + std::to_string(op.at);
  return text;
}

struct Format {
  const char* name;
  const char* scheme;  // as CipherScheme::title, or nullptr for a plain database
};
const Format kFormats[] = {{"SQLCipher4", "SQLCipher 4"},
                           {"SQLCipher3", "SQLCipher 3"},
                           {"ChaCha20", "ChaCha20"},
                           {"Plain", nullptr}};

// What the disk keeps, at the restart, of what was not flushed.
struct Restart {
  const char* name;
  PowerCutIo::Keep keep;
  uint32_t seed;
};
const Restart kRestarts[] = {{"KeepsNothing", PowerCutIo::Keep::kNothing, 0},
                             {"KeepsEverything", PowerCutIo::Keep::kEverything, 0},
                             {"KeepsSome1", PowerCutIo::Keep::kSome, 1},
                             {"KeepsSome2", PowerCutIo::Keep::kSome, 2}};

void PrintTo(const Format& f, std::ostream* out) { *out << f.name; }
void PrintTo(const Restart& r, std::ostream* out) { *out << r.name; }

// One test for each format and restart, so that they run side by side: each copy back costs a few
// key derivations.
using Case = std::tuple<Format, Restart>;

class WalPowerCutTest : public ::testing::TestWithParam<Case> {
 protected:
  const Format& format() const { return std::get<0>(GetParam()); }
  const Restart& restart() const { return std::get<1>(GetParam()); }

  void SetUp() override {
    if (format().scheme) {
      scheme_ = SchemeNamed(format().scheme);
      if (!scheme_) GTEST_SKIP() << "built against a library without ciphers";
      if (scheme_->legacy == 4 && testing::Sqlcipher4Driver().empty()) {
        GTEST_SKIP() << "the SQLCipher 4 test driver was not built";
      }
    }
    {
      sqlite::Connection db(db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      if (scheme_) ApplyKey(db, *scheme_, kPassword);
      // Two thirds of the rows gone: the compacted copy is much smaller, and nearly every page of
      // it differs from the file's.
      db.Exec(
          "PRAGMA journal_mode=WAL;"
          "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)"
          " INSERT INTO t SELECT i, printf('%0300d', i) FROM n;"
          "CREATE INDEX tv ON t(v); DELETE FROM t WHERE id % 3 <> 0;");
    }
    ASSERT_FALSE(testing::PathExists(db_ + "-wal"));
    original_ = ReadFile(db_);
    ASSERT_EQ(IsPlain(original_), scheme_ == nullptr);
    expected_ = ReadAsNative(scheme_, db_);
    ASSERT_EQ(expected_.substr(0, 3), "ok\n") << expected_;
    ASSERT_EQ(ReadFile(db_), original_);
  }

  std::string Connect() const { return scheme_ ? std::string(";pwd=") + kPassword : ""; }

  // Lays the database down as it was, compacts it and copies it back on one engine whose
  // connections write through the shim, with a PowerCutIo deciding each call from the copy back's
  // first on, through the close of the engine's connections. Returns the double, for its Restart.
  std::unique_ptr<PowerCutIo> Run(const PowerCutIo::Decide& decide) {
    for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((db_ + suffix).c_str());
    WriteFile(copy_, "");
    WriteFile(db_, original_);
    ScopedPowerCutVfs vfs;
    auto engine = std::make_unique<SqliteEngine>();
    const DatabaseCopy copy = engine->CompactDatabase(db_, copy_, Connect());
    auto io =
        std::make_unique<PowerCutIo>(std::vector<std::string>{db_, db_ + "-wal", db_ + "-journal"});
    io->Before(decide);
    ScopedFileIo use(*io);
    try {
      engine->ReplaceDatabase(copy);
    } catch (const RuntimeError&) {
      // The disk went away under it: what it says then is lost with the power.
    }
    // Its connections close while the power is still off: a connection whose disk failed writes
    // nothing after the restart.
    engine.reset();
    return io;
  }

  // What a restarted machine must find: a file the native library reads whole with the rows of
  // before, still encrypted; and Tavrel's next run, on the same files, leaves the same.
  void ExpectWholeAfterRestart() {
    const std::string db = ReadFile(db_);
    const bool wal = testing::PathExists(db_ + "-wal");
    const std::string frames = wal ? ReadFile(db_ + "-wal") : "";
    EXPECT_EQ(IsPlain(db), scheme_ == nullptr);
    EXPECT_EQ(ReadAsNative(scheme_, db_), expected_);

    // The same files again, for Tavrel first.
    WriteFile(db_, db);
    ::unlink((db_ + "-shm").c_str());
    ::unlink((db_ + "-wal").c_str());
    if (wal) WriteFile(db_ + "-wal", frames);
    try {
      SqliteEngine().RepairDatabase(db_, Connect());
    } catch (const RuntimeError& e) {
      ADD_FAILURE() << "the next run fails: " << e.what();
    }
    EXPECT_EQ(IsPlain(ReadFile(db_)), scheme_ == nullptr);
    EXPECT_EQ(ReadAsNative(scheme_, db_), expected_);
  }

  testing::ScopedTempDir dir_{testing::ScopedTempDir::InMemory()};
  const std::string db_ = dir_ / "secret.db";
  const std::string copy_ = dir_ / "secret.db.compact";
  const CipherScheme* scheme_ = nullptr;
  std::string original_, expected_;
};

TEST_P(WalPowerCutTest, APowerCutAtAnyCallOfSqlitesCopyBackLeavesTheFileWholeAndItsRows) {
  std::vector<IoOp> seen;
  Run([&](const IoOp& op) {
    seen.push_back(op);
    return 0;
  });
  // Uninterrupted, the copy back went through SQLite's WAL and its checkpoint into the file, which
  // shrank, and the file reads as before.
  const auto touches = [&](IoOp::Kind kind, const std::string& path) {
    return std::any_of(seen.begin(), seen.end(),
                       [&](const IoOp& op) { return op.kind == kind && op.path == path; });
  };
  ASSERT_TRUE(touches(IoOp::kWrite, db_ + "-wal"));
  ASSERT_TRUE(touches(IoOp::kSync, db_ + "-wal"));
  ASSERT_TRUE(touches(IoOp::kWrite, db_));
  ASSERT_TRUE(touches(IoOp::kSync, db_));
  EXPECT_LT(ReadFile(db_).size(), original_.size());
  EXPECT_EQ(ReadAsNative(scheme_, db_), expected_);

  for (const uint64_t cut : CutPoints(seen)) {
    SCOPED_TRACE("power cut before call " + std::to_string(cut) + " of " +
                 std::to_string(seen.size()) + " (" +
                 (cut < seen.size() ? Describe(seen[cut]) : std::string("after the last")) + ")");
    std::unique_ptr<PowerCutIo> io =
        Run([cut](const IoOp& op) { return op.number == cut ? PowerCutIo::kPowerCut : 0; });
    EXPECT_EQ(io->cut(), cut < seen.size()) << "the copy back made other calls this time";
    io->Restart(restart().keep, restart().seed);
    ExpectWholeAfterRestart();
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(FormatsAndRestarts, WalPowerCutTest,
                         ::testing::Combine(::testing::ValuesIn(kFormats),
                                            ::testing::ValuesIn(kRestarts)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// The shim puts the writes of SQLite's connections through the seam, beneath the cipher: the double
// sees them, they are encrypted, and a power cut takes what SQLite did not flush, its new names
// too.
TEST(PowerCutVfsTest, SqlitesWritesGoThroughTheSeamEncryptedAndWhatItDidNotFlushIsLost) {
  const CipherScheme* scheme = SchemeNamed("ChaCha20");
  if (!scheme) GTEST_SKIP() << "built against a library without ciphers";
  for (const PowerCutIo::Keep keep : {PowerCutIo::Keep::kNothing, PowerCutIo::Keep::kEverything}) {
    SCOPED_TRACE(keep == PowerCutIo::Keep::kNothing ? "keeps nothing" : "keeps everything");
    testing::ScopedTempDir dir(testing::ScopedTempDir::InMemory());
    const std::string db = dir / "new.db";
    PowerCutIo io({db, db + "-wal", db + "-journal"});
    std::vector<IoOp> seen;
    io.Before([&](const IoOp& op) {
      seen.push_back(op);
      return 0;
    });
    sqlite3_vfs* const before = sqlite3_vfs_find(nullptr);
    {
      ScopedPowerCutVfs vfs;
      EXPECT_EQ(sqlite3_vfs_find(nullptr), vfs.vfs());
      ScopedFileIo use(io);
      sqlite::Connection c(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ApplyKey(c, *scheme, kPassword);
      // Never flushed: what lasts is the disk's to say.
      c.Exec(
          "PRAGMA synchronous=OFF; PRAGMA journal_mode=WAL;"
          "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200)"
          " INSERT INTO t SELECT i, printf('%0300d', i) FROM n;");
    }
    EXPECT_EQ(sqlite3_vfs_find(nullptr), before);
    const auto saw = [&](IoOp::Kind kind, const std::string& path) {
      return std::any_of(seen.begin(), seen.end(),
                         [&](const IoOp& op) { return op.kind == kind && op.path == path; });
    };
    EXPECT_TRUE(saw(IoOp::kOpen, db));
    EXPECT_TRUE(saw(IoOp::kWrite, db + "-wal"));
    EXPECT_TRUE(saw(IoOp::kWrite, db));
    EXPECT_TRUE(saw(IoOp::kUnlink, db + "-wal"));
    EXPECT_FALSE(saw(IoOp::kSync, db));
    io.Restart(keep);
    if (keep == PowerCutIo::Keep::kNothing) {
      EXPECT_FALSE(testing::PathExists(db));
      continue;
    }
    EXPECT_FALSE(testing::PathExists(db + "-wal"));
    EXPECT_FALSE(IsPlain(ReadFile(db)));
    EXPECT_EQ(testing::NativeRead(*scheme, db, kPassword, "SELECT count(*) FROM t"), "ok\n200\n");
  }
}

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
