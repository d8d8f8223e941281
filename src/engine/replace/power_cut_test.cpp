// The copy back cut off by a power failure at every one of its calls to the disk, with the disk
// keeping none, all, or any part of what no flush had made durable yet: after the restart, the
// next SQLite to open the database finds the original or the compacted copy, whole, and nothing
// else. Each flush and each step of the order decides some row of these tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/format/file_format.h"
#include "engine/replace/early_journal.h"
#include "engine/replace/journal.h"
#include "engine/replace/replace.h"
#include "engine/sqlite_engine.h"
#include "files/file_io.h"
#include "platform/errors.h"
#include "platform/temp.h"
#include "platform/unique_fd.h"
#include "tests/power_cut_io.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::CutPoints;
using testing::IoOp;
using testing::PowerCutIo;
using testing::ReadFile;
using testing::WithoutFreeListLeaves;
using testing::WriteFile;

// How the replace came by its journal.
enum class Journal { kAtTheCopyBack, kBesideTheCheck, kWhileTheCopyIsMade };

struct Way {
  const char* name;
  Journal journal;
};
void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

// What a restart may show: a disk that kept nothing unflushed, everything, or parts of it.
struct Restart {
  const char* name;
  PowerCutIo::Keep keep;
  uint32_t seed;
};
constexpr Restart kRestarts[] = {
    {"nothing unflushed kept", PowerCutIo::Keep::kNothing, 0},
    {"everything written kept", PowerCutIo::Keep::kEverything, 0},
    {"some kept (1)", PowerCutIo::Keep::kSome, 1},
    {"some kept (2)", PowerCutIo::Keep::kSome, 2},
    {"some kept (3)", PowerCutIo::Keep::kSome, 3},
};

class PowerCutTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    // Megabytes of free pages at the front: the copy moves nearly every page, and a journal may be
    // begun while it is made.
    testing::MakeDatabase(
        db_,
        "CREATE TABLE a(x);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1500)"
        " INSERT INTO a SELECT printf('%0500d', i) FROM n;" +
            std::string(testing::kBulkySql) + "DROP TABLE a;");
    original_ = ReadFile(db_);
    compacted_ = ReadFile(SqliteEngine().CompactDatabase(db_, copy_path_, "").path);
  }

  // Lays the database and its compacted copy down afresh, as the compaction left them.
  DatabaseCopy Fresh() {
    ::unlink((db_ + "-journal").c_str());
    WriteFile(db_, original_);
    WriteFile(copy_path_, compacted_);
    return DatabaseCopy{db_, copy_path_, TakeFingerprint(db_)};
  }

  // The replace the way `journal` says; raises what it raises. A journal prepared ahead is
  // `expected` unless the disk fails meanwhile.
  void Replace(const DatabaseCopy& copy, Journal journal, bool expected = true) {
    std::optional<PreparedJournal> prepared;
    UniqueFd fd(::open(db_.c_str(), O_RDONLY | O_CLOEXEC));
    if (journal == Journal::kBesideTheCheck) {
      prepared = PrepareJournal(db_, fd.get(), copy.before, copy.path);
      EXPECT_TRUE(prepared.has_value() || !expected);
    } else if (journal == Journal::kWhileTheCopyIsMade) {
      EarlyJournal early = EarlyJournal::Begin(db_, copy.before, fd.get());
      prepared = early.Finish(copy);
      EXPECT_TRUE(prepared.has_value() || !expected);
    }
    ReplaceDatabaseFile(db_, copy.before, copy.path, "copy back", Original::kWhole,
                        std::move(prepared));
  }

  // What a restarted machine's first SQLite finds is the original or the compacted copy.
  void ExpectOriginalOrCompacted() {
    ASSERT_EQ(testing::IntegrityCheck(db_), "ok\n");
    const std::string now = ReadFile(db_);
    const bool original = WithoutFreeListLeaves(now) == WithoutFreeListLeaves(original_);
    // Cut after the commit, the file may still have its old tail: SQLite reads only as many
    // pages as the header counts.
    const bool compacted = now.size() >= compacted_.size() &&
                           now.compare(100, compacted_.size() - 100, compacted_, 100) == 0;
    EXPECT_TRUE(original || compacted) << "neither the original nor the compacted copy";
  }

  // What lasts is the double's to say, so the test spares the disk: in memory where it can.
  testing::ScopedTempDir dir_{testing::ScopedTempDir::InMemory()};
  const std::string db_ = dir_ / "power.db";
  const std::string copy_path_ = CreateTempFile(dir_.path(), "wz", ".tmp");
  std::string original_, compacted_;
};

TEST_P(PowerCutTest, AtEveryCallTheDatabaseComesBackAsTheOriginalOrTheCopy) {
  const Journal journal = GetParam().journal;
  std::vector<IoOp> seen;
  {
    PowerCutIo io({db_, db_ + "-journal"});
    io.Before([&](const IoOp& op) {
      seen.push_back(op);
      return 0;
    });
    ScopedFileIo use(io);
    Replace(Fresh(), journal);
  }
  const uint64_t calls = seen.size();
  ASSERT_GT(calls, 10u);
  for (const uint64_t cut : CutPoints(seen, 0)) {
    for (const Restart& restart : kRestarts) {
      SCOPED_TRACE("power cut before call " + std::to_string(cut) + " of " + std::to_string(calls) +
                   ", " + restart.name);
      const DatabaseCopy copy = Fresh();
      PowerCutIo io({db_, db_ + "-journal"});
      io.CutBefore(cut);
      {
        ScopedFileIo use(io);
        try {
          Replace(copy, journal, false);
        } catch (const RuntimeError&) {
          // The disk went away under it: what it says then is lost with the power.
        }
      }
      io.Restart(restart.keep, restart.seed);
      ExpectOriginalOrCompacted();
      if (HasFailure()) return;
    }
  }
}

// Opens `db` with SQLite in this process, as the next program to use it would (rolling back a hot
// journal), and returns what its integrity check says.
std::string OpenedBySqlite(const std::string& db) {
  sqlite3* handle = nullptr;
  std::string result;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        handle, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += std::string(values[0] ? values[0] : "") + "\n";
          return 0;
        },
        &result, nullptr);
  }
  if (result.empty()) result = sqlite3_errmsg(handle);
  sqlite3_close(handle);
  return result;
}

// Before the database is touched, a journal is only ever played back whole: a power cut before
// its flushes, on a disk that keeps any of its sectors and not others, leaves the database byte
// for byte as it was. SQLite's record checksum samples every 200th byte only, so a record torn
// where it does not look would be played back over a sound page.
TEST_P(PowerCutTest, AJournalCutOffBeforeItsFlushIsNeverPlayedBackTorn) {
  const Journal journal = GetParam().journal;
  std::vector<uint64_t> flushes;
  {
    bool database_written = false;
    PowerCutIo io({db_, db_ + "-journal"});
    io.Before([&](const IoOp& op) {
      database_written = database_written || (op.kind == IoOp::kWrite && op.path == db_);
      if (!database_written && op.kind == IoOp::kSync) flushes.push_back(op.number);
      return 0;
    });
    ScopedFileIo use(io);
    Replace(Fresh(), journal);
  }
  ASSERT_FALSE(flushes.empty());
  for (const uint64_t cut : flushes) {
    for (uint32_t seed = 1; seed <= 128; ++seed) {
      SCOPED_TRACE("power cut before flush " + std::to_string(cut) + ", disk seed " +
                   std::to_string(seed));
      const DatabaseCopy copy = Fresh();
      PowerCutIo io({db_, db_ + "-journal"});
      io.CutBefore(cut);
      {
        ScopedFileIo use(io);
        EXPECT_THROW(Replace(copy, journal, false), RuntimeError);
      }
      io.Restart(PowerCutIo::Keep::kSome, seed);
      ASSERT_EQ(OpenedBySqlite(db_), "ok\n");
      ASSERT_TRUE(ReadFile(db_) == original_) << "a journal was played back over the database";
    }
  }
}

// A copy back that fails half way rolls itself back; a power cut during that rollback, or after
// it, still leaves the original: the journal stays hot until the pages it put back are flushed.
TEST_P(PowerCutTest, ARollbackCutOffAtAnyCallLeavesTheOriginal) {
  const Journal journal = GetParam().journal;
  // Fails the copy back's write of the middle block of the database.
  const auto failing = [this](uint64_t& seen) {
    return [this, &seen](const IoOp& op) {
      return op.kind == IoOp::kWrite && op.path == db_ && seen++ == 10 ? EIO : 0;
    };
  };
  uint64_t failed_at = 0;
  std::vector<IoOp> calls_seen;
  {
    uint64_t seen = 0;
    PowerCutIo io({db_, db_ + "-journal"});
    io.Before([&, fail = failing(seen)](const IoOp& op) {
      calls_seen.push_back(op);
      const int verdict = fail(op);
      if (verdict) failed_at = op.number;
      return verdict;
    });
    ScopedFileIo use(io);
    EXPECT_THROW(Replace(Fresh(), journal), RuntimeError);
  }
  const uint64_t calls = calls_seen.size();
  ASSERT_GT(failed_at, 0u) << "the copy back wrote fewer blocks than the test fails";
  EXPECT_TRUE(WithoutFreeListLeaves(ReadFile(db_)) == WithoutFreeListLeaves(original_));
  for (const uint64_t cut : CutPoints(calls_seen, failed_at + 1)) {
    for (const Restart& restart : kRestarts) {
      SCOPED_TRACE("power cut before call " + std::to_string(cut) + " of " + std::to_string(calls) +
                   ", " + restart.name);
      const DatabaseCopy copy = Fresh();
      uint64_t seen = 0;
      PowerCutIo io({db_, db_ + "-journal"});
      io.Before([&, fail = failing(seen)](const IoOp& op) {
        return op.number == cut ? PowerCutIo::kPowerCut : fail(op);
      });
      {
        ScopedFileIo use(io);
        EXPECT_THROW(Replace(copy, journal, false), RuntimeError);
      }
      io.Restart(restart.keep, restart.seed);
      ASSERT_EQ(testing::IntegrityCheck(db_), "ok\n");
      EXPECT_TRUE(WithoutFreeListLeaves(ReadFile(db_)) == WithoutFreeListLeaves(original_));
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PowerCutTest,
    ::testing::Values(Way{"JournalWrittenAtTheCopyBack", Journal::kAtTheCopyBack},
                      Way{"JournalWrittenBesideTheCheck", Journal::kBesideTheCheck},
                      Way{"JournalBegunWhileTheCopyIsMade", Journal::kWhileTheCopyIsMade}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel
