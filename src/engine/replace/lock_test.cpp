#include "engine/replace/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "engine/format/file_format.h"
#include "engine/replace/replace.h"
#include "engine/sqlite_engine.h"
#include "engine/waiting.h"
#include "files/file_io.h"
#include "platform/errors.h"
#include "platform/temp.h"
#include "platform/unique_fd.h"
#include "tests/power_cut_io.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::PathExists;
using testing::ReadFile;
using testing::Sqlite;
using testing::WriteFile;

class ReplaceLockTest : public ::testing::Test {
 protected:
  DatabaseCopy MakeAndCompact() {
    testing::MakeDatabase(db_, testing::kBulkySql);
    return SqliteEngine().CompactDatabase(db_, CreateTempFile(dir_.path(), "wz", ".tmp"), "");
  }

  testing::ScopedTempDir dir_;
  const std::string db_ = dir_ / "lock.db";
};

// What lies beside the database, or happened to it, when its replace begins: what SQLite would
// still play into the file, or a change since the compaction, refuses the replace with 3005 and
// leaves every file as it was; what SQLite would not play goes.
TEST_F(ReplaceLockTest, WhatSqliteWouldStillPlayIntoTheFileRefusesTheReplace) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> beside;
    const char* refusal;  // in the error's text, or nullptr when the replace goes
  } cases[] = {
      {"nothing", [](const std::string&) {}, nullptr},
      {"a hot journal",
       [](const std::string& db) {
         std::string journal(512, '\0');
         journal.replace(0, 8, reinterpret_cast<const char*>(format::kJournalMagic), 8);
         WriteFile(db + "-journal", journal);
       },
       "database is locked"},
      {"a journal whose header is zeros",
       [](const std::string& db) { WriteFile(db + "-journal", std::string(4096, '\0')); }, nullptr},
      {"an empty journal", [](const std::string& db) { WriteFile(db + "-journal", ""); }, nullptr},
      {"a WAL with frames",
       [](const std::string& db) { WriteFile(db + "-wal", std::string(32, 'w')); },
       "database is locked"},
      {"an empty WAL", [](const std::string& db) { WriteFile(db + "-wal", ""); }, nullptr},
      {"a commit since the compaction",
       [](const std::string& db) { Sqlite(db, "INSERT INTO t VALUES (100000, 'later');"); },
       "changed meanwhile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-journal", "-wal"}) ::unlink((db_ + suffix).c_str());
    const DatabaseCopy copy = MakeAndCompact();
    c.beside(db_);
    const std::string before = ReadFile(db_);
    const std::string journal = PathExists(db_ + "-journal") ? ReadFile(db_ + "-journal") : "";
    if (!c.refusal) {
      ReplaceDatabaseFile(db_, copy.before, copy.path, "copy back", Original::kWhole);
      EXPECT_LT(ReadFile(db_).size(), before.size());
      continue;
    }
    try {
      ReplaceDatabaseFile(db_, copy.before, copy.path, "copy back", Original::kWhole);
      ADD_FAILURE() << "replaced";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.number(), kErrEngineBase + 5);
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << std::string(e.what());
    }
    EXPECT_TRUE(ReadFile(db_) == before);
    if (!journal.empty()) {
      EXPECT_TRUE(ReadFile(db_ + "-journal") == journal);
    }
  }
}

// A journal prepared ahead holds the pages of the database as its fingerprint saw it. When the
// database changed since (a commit between the check and the copy back), or the copy is another,
// the journal is not used: one written now saves what the database holds now, so that a kill
// before the commit rolls back to it, the later commit included.
TEST_F(ReplaceLockTest, AJournalPreparedForAnotherFingerprintOrCopyIsNotUsed) {
  struct Case {
    const char* name;
    bool same_copy;  // the same copy file, compacted again after the commit
  } cases[] = {{"the database changed, the same copy file", true},
               {"the database changed, another copy file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-journal"}) ::unlink((db_ + suffix).c_str());
    const DatabaseCopy first = MakeAndCompact();
    UniqueFd fd(::open(db_.c_str(), O_RDONLY | O_CLOEXEC));
    std::optional<PreparedJournal> prepared =
        PrepareJournal(db_, fd.get(), first.before, first.path);
    ASSERT_TRUE(prepared.has_value());
    fd.reset();
    Sqlite(db_, "UPDATE t SET v = v || 'meanwhile' WHERE id % 3 = 0;");
    const std::string rows = Sqlite(db_, "SELECT count(*), sum(id), sum(length(v)) FROM t;");
    std::string path = first.path;
    if (c.same_copy) {
      WriteFile(path, "");
    } else {
      path = CreateTempFile(dir_.path(), "wz", ".tmp");
    }
    const DatabaseCopy second = SqliteEngine().CompactDatabase(db_, path, "");
    // Killed just before the commit: what the journal holds comes back.
    testing::PowerCutIo io({db_, db_ + "-journal"});
    io.Before([&](const testing::IoOp& op) {
      return op.kind == testing::IoOp::kWrite && op.path == db_ + "-journal" && op.at == 0 &&
                     op.size == format::kJournalHeaderFields
                 ? testing::PowerCutIo::kPowerCut
                 : 0;
    });
    {
      ScopedFileIo use(io);
      EXPECT_THROW(ReplaceDatabaseFile(db_, second.before, second.path, "copy back",
                                       Original::kWhole, std::move(prepared)),
                   RuntimeError);
    }
    ASSERT_TRUE(io.cut());
    EXPECT_EQ(testing::IntegrityCheck(db_), "ok\n");
    EXPECT_EQ(Sqlite(db_, "SELECT count(*), sum(id), sum(length(v)) FROM t;"), rows);
  }
}

// A WAL database that another process has open, idle, holds its -shm's lock byte: written raw
// under it, that connection would read pages it has cached as if nothing had changed.
TEST_F(ReplaceLockTest, AWalDatabaseAnotherProcessHasOpenIsNotWrittenUnderIt) {
  testing::MakeDatabase(db_, std::string("PRAGMA journal_mode=WAL;") + testing::kBulkySql);
  const DatabaseCopy copy =
      SqliteEngine().CompactDatabase(db_, CreateTempFile(dir_.path(), "wz", ".tmp"), "");
  testing::BackgroundScript reader(
      "(echo 'SELECT count(*) FROM t;'; while [ ! -e \"$STOP\" ]; do "
      "sleep 0.05; done) | sqlite3 '" +
      db_ + "'");
  for (int i = 0; i < 1000 && reader.Output().empty(); ++i) ::usleep(10000);
  ASSERT_EQ(reader.Output(), "2000\n");
  const std::string before = ReadFile(db_);
  ::setenv("TAVREL_BUSY_TIMEOUT", "0.2", 1);
  try {
    ReplaceDatabaseFile(db_, copy.before, copy.path, "copy back", Original::kWhole);
    ADD_FAILURE() << "written under another process's connection";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), kErrEngineBase + 5);
  }
  ::unsetenv("TAVREL_BUSY_TIMEOUT");
  EXPECT_TRUE(ReadFile(db_) == before);
  reader.Stop();
}

}  // namespace
}  // namespace tavrel
