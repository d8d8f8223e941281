// Hot journals left by SQLite itself (a child process that dies mid-transaction), played back by
// Tavrel on one copy and by SQLite on another: the two databases must come out byte for byte the
// same, whatever the journal's segments, sync mode, page size, length or damage.
#include "engine/replace/hot_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/format/file_format.h"
#include "files/file_io.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"
#include "tests/power_cut_io.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using Outcome = HotJournalPlayback::Outcome;
using testing::CutPoints;
using testing::IoOp;
using testing::PowerCutIo;
using testing::ReadFile;
using testing::WriteFile;

// SQLite's own Unix VFS: the reference, with no layer of the linked library's between.
constexpr const char* kUnixVfs = "unix";

// A VFS that is SQLite's Unix VFS but for one thing: the process dies at the first delete of a
// file whose name contains `g_die_at`, so a commit is cut off after the database is written and
// before its journal (or a super-journal) goes.
const char* g_die_at = nullptr;
sqlite3_vfs* g_unix = nullptr;
sqlite3_vfs g_dying_vfs;

int DeleteOrDie(sqlite3_vfs*, const char* name, int sync_folder) {
  if (g_die_at && std::strstr(name, g_die_at)) _exit(0);
  return g_unix->xDelete(g_unix, name, sync_folder);
}

const char* DyingVfs(const char* die_at) {
  g_die_at = die_at;
  if (!g_unix) {
    g_unix = sqlite3_vfs_find(kUnixVfs);
    g_dying_vfs = *g_unix;
    g_dying_vfs.zName = "dying";
    g_dying_vfs.xDelete = DeleteOrDie;
    sqlite3_vfs_register(&g_dying_vfs, 0);
  }
  return "dying";
}

void Exec(const std::string& db, const std::string& sql, const char* vfs = kUnixVfs) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs),
            SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(handle);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Runs `sql` on `db` through `vfs` in a child process that then dies without a word: no commit,
// no rollback, no unlock but the kernel's. Returns the child's exit status (2: `sql` failed).
int InDyingChild(const std::string& db, const std::string& sql, const char* vfs = kUnixVfs) {
  const pid_t pid = fork();
  if (pid == 0) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, vfs) != SQLITE_OK) _exit(2);
    _exit(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Has SQLite open `db` and read it, which rolls a hot journal beside it back.
void RolledBackBySqlite(const std::string& db) { Exec(db, "SELECT count(*) FROM sqlite_schema;"); }

// One journal header and the records it counts, as SQLite reads them.
struct Segment {
  int64_t at;
  uint32_t records;
};
std::vector<Segment> SegmentsOf(const std::string& journal) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(journal.data());
  const auto size = static_cast<int64_t>(journal.size());
  std::vector<Segment> segments;
  if (size < 512) return segments;
  const uint32_t sector = format::ReadBigEndian32(bytes + format::kJournalSectorSizeOffset);
  const uint32_t page = format::ReadBigEndian32(bytes + format::kJournalPageSizeOffset);
  for (int64_t at = 0; at + sector <= size;) {
    if (std::memcmp(bytes + at, format::kJournalMagic, 8) != 0) break;
    uint32_t records = format::ReadBigEndian32(bytes + at + format::kJournalRecordCountOffset);
    if (records == 0xffffffff) records = static_cast<uint32_t>((size - sector) / (page + 8));
    segments.push_back({at, records});
    const int64_t end = at + sector + int64_t{records} * (page + 8);
    at = (end + sector - 1) / sector * sector;
  }
  return segments;
}

uint32_t PageSizeOf(const std::string& journal) {
  return format::ReadBigEndian32(reinterpret_cast<const uint8_t*>(journal.data()) +
                                 format::kJournalPageSizeOffset);
}

// What is done to a journal SQLite left before it is played back.
enum class Damage {
  kNone,
  kTornLastRecord,      // the file ends half way through its last counted record
  kBadMiddleChecksum,   // the first segment's middle record has a wrong checksum
  kGarbageMagic,        // the first header's magic overwritten (first byte not zero)
  kBadPageSize,         // the first header's page size not a power of two
  kEmptyDatabase,       // the database file cut to nothing
  kRecordPastTheEnd,    // the first segment's middle record names a page past the original end,
                        // with a checksum that does not hold
  kDatabaseCutShort,    // the database file cut to a third of its pages
  kBadSectorSize,       // the first header's sector size past SQLite's largest
  kShorterThanASector,  // the journal cut to less than one header's sector
  kCutInFirstRecord,    // the journal cut a little way into its first record
  kHugeRecordCount,     // the first header counts far more records than the file holds
  kRecordForPageZero,   // the first segment's middle record names page 0
  kRecordForLockPage,   // ... or the page of SQLite's lock bytes, which no journal holds
};

void Inflict(Damage damage, const std::string& db, std::string& journal) {
  const std::vector<Segment> segments = SegmentsOf(journal);
  const uint32_t page = PageSizeOf(journal);
  const uint32_t sector =
      format::ReadBigEndian32(reinterpret_cast<const uint8_t*>(journal.data()) + 20);
  switch (damage) {
    case Damage::kNone:
      break;
    case Damage::kTornLastRecord: {
      int64_t last = -1;
      for (const Segment& s : segments) {
        if (s.records > 0) last = s.at + sector + int64_t{s.records - 1} * (page + 8);
      }
      ASSERT_GE(last, 0) << "no record to tear";
      journal.resize(static_cast<size_t>(last + 4 + page / 2));
      break;
    }
    case Damage::kBadMiddleChecksum: {
      ASSERT_FALSE(segments.empty());
      ASSERT_GE(segments[0].records, 3u);
      const int64_t record =
          segments[0].at + sector + int64_t{segments[0].records / 2} * (page + 8);
      journal[static_cast<size_t>(record + 4 + page + 3)] ^= 1;
      break;
    }
    case Damage::kGarbageMagic:
      journal.replace(0, 8, "garbage!");
      break;
    case Damage::kBadPageSize:
      journal[format::kJournalPageSizeOffset + 2] ^= 0x01;
      break;
    case Damage::kEmptyDatabase:
      WriteFile(db, "");
      break;
    case Damage::kRecordPastTheEnd: {
      ASSERT_FALSE(segments.empty());
      ASSERT_GE(segments[0].records, 3u);
      const auto* bytes = reinterpret_cast<const uint8_t*>(journal.data());
      const uint32_t original_pages =
          format::ReadBigEndian32(bytes + format::kJournalInitialPagesOffset);
      const int64_t record =
          segments[0].at + sector + int64_t{segments[0].records / 2} * (page + 8);
      format::WriteBigEndian32(reinterpret_cast<uint8_t*>(&journal[static_cast<size_t>(record)]),
                               original_pages + 5);
      journal[static_cast<size_t>(record + 4 + page + 3)] ^= 1;
      break;
    }
    case Damage::kBadSectorSize:
      format::WriteBigEndian32(
          reinterpret_cast<uint8_t*>(&journal[format::kJournalSectorSizeOffset]), 0x20000);
      break;
    case Damage::kShorterThanASector:
      journal.resize(300);
      break;
    case Damage::kCutInFirstRecord:
      journal.resize(1000);
      break;
    case Damage::kHugeRecordCount:
      format::WriteBigEndian32(
          reinterpret_cast<uint8_t*>(&journal[format::kJournalRecordCountOffset]), 0xfffffffe);
      break;
    case Damage::kRecordForPageZero:
    case Damage::kRecordForLockPage: {
      ASSERT_FALSE(segments.empty());
      ASSERT_GE(segments[0].records, 3u);
      const int64_t record =
          segments[0].at + sector + int64_t{segments[0].records / 2} * (page + 8);
      format::WriteBigEndian32(reinterpret_cast<uint8_t*>(&journal[static_cast<size_t>(record)]),
                               damage == Damage::kRecordForPageZero ? 0 : format::LockPage(page));
      break;
    }
    case Damage::kDatabaseCutShort: {
      const std::string bytes = ReadFile(db);
      WriteFile(db, bytes.substr(0, bytes.size() / page / 3 * page));
      break;
    }
  }
}

HotJournalPlayback PlayBack(const std::string& db) {
  UniqueFd fd(::open(db.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_TRUE(fd);
  return PlayBackHotJournal(db, fd.get(), "rollback");
}

std::string Rows(int count, int bytes) {
  return "CREATE TABLE t(id INTEGER PRIMARY KEY, x);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
         std::to_string(count) + ") INSERT INTO t SELECT i, randomblob(" + std::to_string(bytes) +
         ") FROM n;";
}

class HotJournalTest : public ::testing::Test {
 protected:
  // Makes `db_` with `setup`, then has a child do `work` in one transaction after `pragmas` and
  // die; `die_at` makes it die at that delete instead (a commit cut off). Keeps the database as
  // it was before in original_.
  void LeaveHotJournal(const std::string& setup, const std::string& pragmas,
                       const std::string& work, const char* die_at = nullptr) {
    Exec(db_, setup);
    original_ = ReadFile(db_);
    ASSERT_EQ(InDyingChild(db_, pragmas + "BEGIN;" + work, die_at ? DyingVfs(die_at) : kUnixVfs),
              0);
  }

  // Copies the database and its journal to `to` (its journal beside it).
  void CopyTo(const std::string& to, const std::string& db_bytes, const std::string& journal) {
    WriteFile(to, db_bytes);
    WriteFile(to + "-journal", journal);
  }

  testing::ScopedTempDir dir_{testing::ScopedTempDir::InMemory()};
  const std::string db_ = dir_ / "left.db";
  const std::string ours_ = dir_ / "ours.db";
  const std::string sqlites_ = dir_ / "sqlites.db";
  std::string original_;
};

constexpr const char* kSpill = "PRAGMA cache_size=10;";

TEST_F(HotJournalTest, PlaysBackAJournalAsSqliteRollsItBack) {
  const std::string rows = Rows(2000, 400);
  const std::string update = "UPDATE t SET x = randomblob(400);";
  struct Case {
    const char* name;
    std::string setup;
    std::string pragmas;
    std::string work;
    const char* die_at;
    Damage damage;
    Outcome outcome;
    bool restores_original;  // the database comes back as it was before the transaction
    size_t min_segments;     // the journal's headers, so the row tests what it says
    bool no_sync_count;      // the first header counts "to the end of the file"
  } cases[] = {
      {"full sync, several segments", rows, std::string(kSpill) + "PRAGMA synchronous=FULL;",
       update, nullptr, Damage::kNone, Outcome::kPlayedBack, true, 3, false},
      {"no sync, records to the end of the file", rows,
       std::string(kSpill) + "PRAGMA synchronous=OFF;", update, nullptr, Damage::kNone,
       Outcome::kPlayedBack, true, 1, true},
      {"a transaction that grew the file", rows, kSpill,
       "INSERT INTO t SELECT id + 100000, randomblob(400) FROM t;", nullptr, Damage::kNone,
       Outcome::kPlayedBack, true, 1, false},
      {"a commit that shrank the file, cut off before the journal went",
       "PRAGMA auto_vacuum=FULL;" + rows, kSpill, "DELETE FROM t WHERE id > 100; COMMIT;",
       "-journal", Damage::kNone, Outcome::kPlayedBack, true, 1, false},
      {"a whole commit cut off before the journal went", rows, "PRAGMA synchronous=FULL;",
       update + "COMMIT;", "-journal", Damage::kNone, Outcome::kPlayedBack, true, 1, false},
      {"page size 512", "PRAGMA page_size=512;" + rows, kSpill, update, nullptr, Damage::kNone,
       Outcome::kPlayedBack, true, 3, false},
      {"page size 65536", "PRAGMA page_size=65536;" + Rows(6000, 400), kSpill, update, nullptr,
       Damage::kNone, Outcome::kPlayedBack, true, 2, false},
      {"torn in its last record, full sync", rows, kSpill, update, nullptr, Damage::kTornLastRecord,
       Outcome::kPlayedBack, false, 3, false},
      {"torn in its last record, no sync", rows, std::string(kSpill) + "PRAGMA synchronous=OFF;",
       update, nullptr, Damage::kTornLastRecord, Outcome::kPlayedBack, false, 1, true},
      {"a bad checksum in the middle record", rows, kSpill, update, nullptr,
       Damage::kBadMiddleChecksum, Outcome::kPlayedBack, false, 3, false},
      {"a header whose magic is garbage", rows, kSpill, update, nullptr, Damage::kGarbageMagic,
       Outcome::kPlayedBack, false, 0, false},
      {"a header whose page size is no power of two", rows, kSpill, update, nullptr,
       Damage::kBadPageSize, Outcome::kPlayedBack, false, 0, false},
      {"a record past the original end, with a checksum that does not hold", rows, kSpill, update,
       nullptr, Damage::kRecordPastTheEnd, Outcome::kPlayedBack, false, 3, false},
      {"a header whose sector size is past the largest", rows, kSpill, update, nullptr,
       Damage::kBadSectorSize, Outcome::kPlayedBack, false, 0, false},
      {"a journal shorter than a sector", rows, kSpill, update, nullptr,
       Damage::kShorterThanASector, Outcome::kPlayedBack, false, 0, false},
      {"cut in its first record, from a transaction that grew the file", rows, kSpill,
       "INSERT INTO t SELECT id + 100000, randomblob(400) FROM t;", nullptr,
       Damage::kCutInFirstRecord, Outcome::kPlayedBack, false, 1, false},
      {"a header that counts more records than the file holds", rows, kSpill, update, nullptr,
       Damage::kHugeRecordCount, Outcome::kPlayedBack, false, 3, false},
      {"a record for page 0", rows, kSpill, update, nullptr, Damage::kRecordForPageZero,
       Outcome::kPlayedBack, false, 3, false},
      {"a record for the page of the lock bytes", rows, kSpill, update, nullptr,
       Damage::kRecordForLockPage, Outcome::kPlayedBack, false, 3, false},
      {"a database cut short of pages its journal does not hold", rows, kSpill,
       "UPDATE t SET x = randomblob(400) WHERE id <= 300;", nullptr, Damage::kDatabaseCutShort,
       Outcome::kPlayedBack, false, 1, false},
      {"an empty database beside a journal", rows, kSpill, update, nullptr, Damage::kEmptyDatabase,
       Outcome::kStaleDeleted, false, 0, false},
      {"persist mode, committed: a zeroed header", rows, "PRAGMA journal_mode=PERSIST;",
       update + "COMMIT;", nullptr, Damage::kNone, Outcome::kNotHot, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db_.c_str());
    ::unlink((db_ + "-journal").c_str());
    LeaveHotJournal(c.setup, c.pragmas, c.work, c.die_at);
    if (HasFatalFailure()) return;
    std::string journal = ReadFile(db_ + "-journal");
    const std::vector<Segment> segments = SegmentsOf(journal);
    ASSERT_GE(segments.size(), c.min_segments);
    if (c.no_sync_count) {
      ASSERT_EQ(format::ReadBigEndian32(reinterpret_cast<const uint8_t*>(journal.data()) + 8),
                0xffffffffu);
    }
    Inflict(c.damage, db_, journal);
    if (HasFatalFailure()) return;
    const std::string left = ReadFile(db_);
    if (c.restores_original) {
      ASSERT_NE(left, original_) << "the child changed nothing in the database file";
    }
    CopyTo(ours_, left, journal);
    CopyTo(sqlites_, left, journal);

    RolledBackBySqlite(sqlites_);
    const HotJournalPlayback played = PlayBack(ours_);

    EXPECT_EQ(played.outcome, c.outcome);
    EXPECT_TRUE(ReadFile(ours_) == ReadFile(sqlites_)) << "not what SQLite's rollback made";
    EXPECT_EQ(testing::PathExists(ours_ + "-journal"), testing::PathExists(sqlites_ + "-journal"));
    if (c.outcome == Outcome::kNotHot) {
      EXPECT_TRUE(ReadFile(ours_) == left);
      EXPECT_TRUE(ReadFile(ours_ + "-journal") == journal);
    }
    if (c.restores_original) {
      EXPECT_GT(played.pages, 0u);
      EXPECT_TRUE(ReadFile(ours_) == original_) << "not the database before the transaction";
      EXPECT_EQ(testing::IntegrityCheck(ours_), "ok\n");
    }
  }
}

// Another process's transaction under way holds the RESERVED lock: its journal is live, and
// SQLite leaves it alone; so does the playback.
TEST_F(HotJournalTest, LeavesTheJournalOfATransactionUnderWay) {
  Exec(db_, Rows(2000, 400));
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    sqlite3* handle = nullptr;
    sqlite3_open_v2(db_.c_str(), &handle, SQLITE_OPEN_READWRITE, kUnixVfs);
    const int rc = sqlite3_exec(handle,
                                "PRAGMA cache_size=10; BEGIN IMMEDIATE;"
                                "UPDATE t SET x = randomblob(400);",
                                nullptr, nullptr, nullptr);
    const char byte = rc == SQLITE_OK ? 'y' : 'n';
    if (::write(ready[1], &byte, 1) != 1) _exit(1);
    ::close(done[1]);
    char wait;
    if (::read(done[0], &wait, 1) < 0) _exit(1);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 0;
  const ssize_t got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  if (got != 1 || byte != 'y') {
    ::close(done[1]);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_EQ(got, 1);
  ASSERT_EQ(byte, 'y');
  const std::string db_before = ReadFile(db_);
  const std::string journal_before = ReadFile(db_ + "-journal");
  ASSERT_FALSE(journal_before.empty());

  const HotJournalPlayback played = PlayBack(db_);

  EXPECT_EQ(played.outcome, Outcome::kNotHot);
  EXPECT_TRUE(ReadFile(db_) == db_before);
  EXPECT_TRUE(ReadFile(db_ + "-journal") == journal_before);
  ::close(done[1]);
  ::waitpid(pid, nullptr, 0);
}

// A reader's lock (SQLite's SHARED lock, held here on a descriptor of its own) keeps the playback
// from its exclusive lock: 3005 after the busy timeout, with nothing changed.
TEST_F(HotJournalTest, ALockHeldElsewhereRaisesLockedAndChangesNothing) {
  LeaveHotJournal(Rows(2000, 400), kSpill, "UPDATE t SET x = randomblob(400);");
  const std::string db_before = ReadFile(db_);
  const std::string journal_before = ReadFile(db_ + "-journal");
  UniqueFd reader(::open(db_.c_str(), O_RDONLY | O_CLOEXEC));
  struct flock shared {};
  shared.l_type = F_RDLCK;
  shared.l_whence = SEEK_SET;
  shared.l_start = format::kPendingByte + 2;
  shared.l_len = 510;
  ASSERT_EQ(::fcntl(reader.get(), F_OFD_SETLK, &shared), 0);
  testing::ScopedEnv timeout("TAVREL_BUSY_TIMEOUT", "0.1");

  EXPECT_EQ(testing::ErrorOf([&] { PlayBack(db_); }), kErrEngineBase + 5);

  EXPECT_TRUE(ReadFile(db_) == db_before);
  EXPECT_TRUE(ReadFile(db_ + "-journal") == journal_before);
}

// A journal SQLite would leave alone is left at once, whatever locks others hold: no wait for the
// exclusive lock, no 3005.
TEST_F(HotJournalTest, AZeroedJournalIsLeftWhileAReaderHoldsTheFile) {
  LeaveHotJournal(Rows(200, 400), "PRAGMA journal_mode=PERSIST;",
                  "UPDATE t SET x = randomblob(400); COMMIT;");
  const std::string journal_before = ReadFile(db_ + "-journal");
  ASSERT_FALSE(journal_before.empty());
  UniqueFd reader(::open(db_.c_str(), O_RDONLY | O_CLOEXEC));
  struct flock shared {};
  shared.l_type = F_RDLCK;
  shared.l_whence = SEEK_SET;
  shared.l_start = format::kPendingByte + 2;
  shared.l_len = 510;
  ASSERT_EQ(::fcntl(reader.get(), F_OFD_SETLK, &shared), 0);
  testing::ScopedEnv timeout("TAVREL_BUSY_TIMEOUT", "0.1");

  EXPECT_EQ(PlayBack(db_).outcome, Outcome::kNotHot);
  EXPECT_TRUE(ReadFile(db_ + "-journal") == journal_before);
}

// A transaction over two databases, cut off as its super-journal is deleted: each journal names
// it. Whether this database commits is the other's to say, so nothing is played back.
TEST_F(HotJournalTest, RefusesAJournalThatNamesASuperJournal) {
  const std::string other = dir_ / "other.db";
  Exec(db_, Rows(200, 400));
  Exec(other, Rows(200, 400));
  ASSERT_EQ(InDyingChild(db_,
                         "ATTACH '" + other +
                             "' AS other; BEGIN; UPDATE main.t SET x = randomblob(400);"
                             "UPDATE other.t SET x = randomblob(400); COMMIT;",
                         DyingVfs("-mj")),
            0);
  const std::string db_before = ReadFile(db_);
  const std::string journal_before = ReadFile(db_ + "-journal");
  ASSERT_FALSE(journal_before.empty());

  UniqueFd fd(::open(db_.c_str(), O_RDWR | O_CLOEXEC));
  try {
    PlayBackHotJournal(db_, fd.get(), "rollback");
    ADD_FAILURE() << "played back";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("super-journal"), std::string::npos) << e.what();
  }

  EXPECT_TRUE(ReadFile(db_) == db_before);
  EXPECT_TRUE(ReadFile(db_ + "-journal") == journal_before);
  // Its lock let go, with the descriptor still open: SQLite may take over.
  UniqueFd prober(::open(db_.c_str(), O_RDWR | O_CLOEXEC));
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = format::kPendingByte;
  probe.l_len = 512;
  ASSERT_EQ(::fcntl(prober.get(), F_OFD_GETLK, &probe), 0);
  EXPECT_EQ(probe.l_type, F_UNLCK);
}

// A journal from SQLite before 3.5.8 gives no page size and takes the database's: not guessed at.
TEST_F(HotJournalTest, AJournalWithoutAPageSizeIsLeftAsItIs) {
  LeaveHotJournal(Rows(200, 400), kSpill, "UPDATE t SET x = randomblob(400);");
  std::string journal = ReadFile(db_ + "-journal");
  format::WriteBigEndian32(reinterpret_cast<uint8_t*>(&journal[format::kJournalPageSizeOffset]), 0);
  WriteFile(db_ + "-journal", journal);
  const std::string db_before = ReadFile(db_);

  EXPECT_EQ(testing::ErrorOf([&] { PlayBack(db_); }), kErrPathFileAccess);

  EXPECT_TRUE(ReadFile(db_) == db_before);
  EXPECT_TRUE(ReadFile(db_ + "-journal") == journal);
}

// The power cut at each step of the playback, the disk keeping none, all or part of what was not
// flushed: played again after the restart, the database is what SQLite's rollback makes of it.
TEST_F(HotJournalTest, APlaybackCutOffAtAnyCallFinishesWhenPlayedAgain) {
  LeaveHotJournal(Rows(2000, 400), std::string(kSpill) + "PRAGMA synchronous=FULL;",
                  "UPDATE t SET x = randomblob(400); INSERT INTO t SELECT id + 5000, x FROM t;");
  const std::string left = ReadFile(db_);
  const std::string journal = ReadFile(db_ + "-journal");
  CopyTo(sqlites_, left, journal);
  RolledBackBySqlite(sqlites_);
  const std::string rolled_back = ReadFile(sqlites_);
  ASSERT_TRUE(rolled_back == original_);

  std::vector<IoOp> seen;
  {
    CopyTo(ours_, left, journal);
    PowerCutIo io({ours_, ours_ + "-journal"});
    io.Before([&](const IoOp& op) {
      seen.push_back(op);
      return 0;
    });
    ScopedFileIo use(io);
    EXPECT_EQ(PlayBack(ours_).outcome, Outcome::kPlayedBack);
  }
  ASSERT_GT(seen.size(), 10u);
  const struct {
    const char* name;
    PowerCutIo::Keep keep;
    uint32_t seed;
  } restarts[] = {
      {"nothing unflushed kept", PowerCutIo::Keep::kNothing, 0},
      {"everything written kept", PowerCutIo::Keep::kEverything, 0},
      {"some kept (1)", PowerCutIo::Keep::kSome, 1},
      {"some kept (2)", PowerCutIo::Keep::kSome, 2},
  };
  for (const uint64_t cut : CutPoints(seen)) {
    for (const auto& restart : restarts) {
      SCOPED_TRACE("power cut before call " + std::to_string(cut) + " of " +
                   std::to_string(seen.size()) + ", " + restart.name);
      CopyTo(ours_, left, journal);
      PowerCutIo io({ours_, ours_ + "-journal"});
      io.CutBefore(cut);
      {
        ScopedFileIo use(io);
        try {
          PlayBack(ours_);
        } catch (const RuntimeError&) {
          // The disk went away under it.
        }
      }
      io.Restart(restart.keep, restart.seed);
      const HotJournalPlayback again = PlayBack(ours_);
      EXPECT_NE(again.outcome, Outcome::kNotHot);
      ASSERT_TRUE(ReadFile(ours_) == rolled_back) << "not what SQLite's rollback made";
      ASSERT_FALSE(testing::PathExists(ours_ + "-journal"));
    }
  }
}

// A writer that never flushed (synchronous=OFF) leaves a journal that a power cut may still take
// away, name and all. Once the playback has written a page, the journal must outlast any power
// cut until the database is whole: after the restart the database is as the writer left it with
// its journal (and plays back to SQLite's rollback), or rolled back.
TEST_F(HotJournalTest, AJournalItsWriterNeverFlushedIsMadeDurableBeforeThePlayback) {
  LeaveHotJournal(Rows(2000, 400), std::string(kSpill) + "PRAGMA synchronous=OFF;",
                  "UPDATE t SET x = randomblob(400);");
  const std::string left = ReadFile(db_);
  const std::string journal = ReadFile(db_ + "-journal");
  CopyTo(sqlites_, left, journal);
  RolledBackBySqlite(sqlites_);
  const std::string rolled_back = ReadFile(sqlites_);
  ASSERT_TRUE(rolled_back == original_);

  // Lays the journal down unflushed under `io`.
  const auto unflushed_journal = [&] {
    ::unlink((ours_ + "-journal").c_str());
    WriteFile(ours_, left);
  };
  const auto write_journal = [&] {
    UniqueFd fd(Io().Open((ours_ + "-journal").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(PwriteAll(fd.get(), journal.data(), journal.size(), 0));
  };
  std::vector<IoOp> seen;
  {
    unflushed_journal();
    PowerCutIo io({ours_, ours_ + "-journal"});
    ScopedFileIo use(io);
    write_journal();
    const uint64_t laid = io.calls();
    io.Before([&](const IoOp& op) {
      if (op.number >= laid) seen.push_back(op);
      return 0;
    });
    EXPECT_EQ(PlayBack(ours_).outcome, Outcome::kPlayedBack);
  }
  ASSERT_GT(seen.size(), 10u);
  for (const uint64_t point : CutPoints(seen)) {
    const uint64_t cut = point < seen.size() ? seen[point].number : seen.back().number + 1;
    for (const uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE("power cut before call " + std::to_string(point) +
                   " of the playback, disk seed " + std::to_string(seed));
      unflushed_journal();
      PowerCutIo io({ours_, ours_ + "-journal"});
      {
        ScopedFileIo use(io);
        write_journal();
        io.CutBefore(cut);
        try {
          PlayBack(ours_);
        } catch (const RuntimeError&) {
          // The disk went away under it.
        }
      }
      io.Restart(PowerCutIo::Keep::kSome, seed);
      if (testing::PathExists(ours_ + "-journal") && ReadFile(ours_ + "-journal") == journal) {
        PlayBack(ours_);
        ASSERT_TRUE(ReadFile(ours_) == rolled_back) << "not what SQLite's rollback made";
      } else {
        const std::string now = ReadFile(ours_);
        ASSERT_TRUE(now == left || now == rolled_back)
            << "the journal lost, the database half played";
      }
    }
  }
}

}  // namespace
}  // namespace tavrel
