/*
 * Runs jobs of SqliteEngine on real database files in a temporary directory and judges them by
 * rows, bytes, error numbers and the files left behind. The DatabaseCopy that CompactDatabase
 * returns goes to ReplaceDatabase on the same engine, which may still hold the connections or the
 * journal made for it. Contention comes from helper processes, since fcntl locks belong to a
 * process and do not conflict within one. Events in the middle of a copy back are brought about by
 * AtSecondBlock, which hooks the file writes.
 */
#include "engine/sqlite_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "files/file_helpers.h"
#include "files/file_io.h"
#include "platform/errors.h"
#include "platform/temp.h"
#include "platform/unique_fd.h"
#include "tests/power_cut_io.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::Dump;
using testing::ErrorOf;
using testing::ErrorTextOf;
using testing::FileSize;
using testing::HeldSqlite;
using testing::IntegrityCheck;
using testing::kBulkySql;
using testing::MakeDatabase;
using testing::ReadFile;
using testing::Sqlite;
using testing::WriteFile;

// Gathers the settings into one row of scalar subqueries, so that a single string compares them
// together: "8192|UTF-16le|7|42|2|delete\n" is page size, encoding, user version, application id,
// auto_vacuum (2 is INCREMENTAL) and journal mode.
std::string Pragmas(const std::string& db) {
  return Sqlite(db,
                "SELECT (SELECT page_size FROM pragma_page_size), (SELECT encoding FROM "
                "pragma_encoding), (SELECT user_version FROM pragma_user_version), (SELECT "
                "application_id FROM pragma_application_id), (SELECT auto_vacuum FROM "
                "pragma_auto_vacuum), (SELECT journal_mode FROM pragma_journal_mode);");
}

class EngineTest : public ::testing::Test {
 protected:
  // The file exists and is empty from the start, so a size of 0 later shows that a refused
  // compaction wrote nothing to it.
  std::string NewTemp() { return CreateTempFile(dir_.path(), "wz", ".tmp"); }

  // Compacts `db` into a new empty file.
  DatabaseCopy Compact(const std::string& db) { return engine_.CompactDatabase(db, NewTemp(), ""); }

  testing::ScopedTempDir dir_;
  // Declared after dir_ so that it is destroyed first: the connections that a WAL compaction
  // leaves open until its replace close before the directory object goes.
  SqliteEngine engine_;
};

// The two cases take different ways through ReplaceDatabase: the rollback database is copied over
// under a journal, while the WAL one is written through the connections the compaction kept open.
// Both must end with the same rows and settings.
TEST_F(EngineTest, CompactionShrinksAndKeepsContentAndSettings) {
  struct Case {
    const char* name;
    const char* settings;
    bool leave_wal_frames;
    const char* pragmas;
  } cases[] = {
      {"rollback journal",
       "PRAGMA page_size=8192; PRAGMA encoding='UTF-16le'; PRAGMA auto_vacuum=INCREMENTAL;"
       "PRAGMA user_version=7; PRAGMA application_id=42;",
       false, "8192|UTF-16le|7|42|2|delete\n"},
      {"WAL with frames not checkpointed",
       "PRAGMA page_size=2048; PRAGMA user_version=3; PRAGMA journal_mode=WAL;", true,
       "2048|UTF-8|3|0|0|wal\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = dir_ / (std::string(c.name) + ".db");
    MakeDatabase(db, std::string(c.settings) + kBulkySql);
    if (c.leave_wal_frames) {
      // A writer that dies leaves its frames in the WAL.
      HeldSqlite writer(db, "PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES(100001, 'late');");
      // Killed, the process never closes its connection. Closing the last one would checkpoint the
      // WAL into the file and delete it, and the assertion below would find no frames.
      writer.Kill();
      ASSERT_GT(FileSize(db + "-wal"), 0);
    }
    const std::string expected_dump = Dump(db);
    const long long size_before = FileSize(db);

    const DatabaseCopy copy = Compact(db);
    EXPECT_LT(FileSize(copy.path), size_before * 3 / 4);
    EXPECT_EQ(Dump(copy.path), expected_dump);
    EXPECT_EQ(IntegrityCheck(copy.path), "ok\n");
    engine_.ReplaceDatabase(copy);
    EXPECT_EQ(Pragmas(db), c.pragmas);
    EXPECT_EQ(Dump(db), expected_dump);
    EXPECT_LT(FileSize(db), size_before * 3 / 4);
    EXPECT_FALSE(testing::PathExists(db + "-journal"));
    if (c.leave_wal_frames) {
      // The dumps above would also agree if each of them lacked the WAL's row; this shows that the
      // row was in the expected content to begin with.
      EXPECT_NE(expected_dump.find("late"), std::string::npos);
    }
  }
}

TEST_F(EngineTest, CompactionKeepsViewsTriggersFtsAndWithoutRowidTables) {
  const std::string db = dir_ / "objects.db";
  MakeDatabase(
      db,
      "CREATE TABLE note(id INTEGER PRIMARY KEY, body TEXT);"
      "CREATE TABLE kv(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
      "CREATE VIEW long_notes AS SELECT id FROM note WHERE length(body) > 5;"
      "CREATE TABLE audit(n);"
      "CREATE TRIGGER note_ins AFTER INSERT ON note BEGIN INSERT INTO audit VALUES(new.id); END;"
      "CREATE VIRTUAL TABLE fts USING fts5(body);"
      "INSERT INTO note(body) VALUES ('short'), ('a longer note'), ('healthy files');"
      "INSERT INTO kv VALUES ('b', 2), ('a', 1);"
      "INSERT INTO fts SELECT body FROM note;"
      "DELETE FROM note WHERE id = 1;");
  const std::string copy = Compact(db).path;
  // VACUUM may renumber root pages, which reorders the dump's schema lines.
  EXPECT_EQ(testing::SortedDump(copy), testing::SortedDump(db));
  // Expected by hand: 'short' has 5 characters, not more, and is deleted anyway, so long_notes
  // counts 2. The table kv is stored by its primary key, so 'a' comes before 'b'. The audit table
  // got 3 rows from the first insert and lost none to the DELETE; the insert here adds a fourth,
  // which shows that the trigger still fires in the copy.
  EXPECT_EQ(Sqlite(copy,
                   "SELECT count(*) FROM long_notes; SELECT k FROM kv; "
                   "SELECT body FROM fts WHERE fts MATCH 'healthy'; "
                   "INSERT INTO note(body) VALUES ('x'); SELECT count(*) FROM audit;"),
            "2\na\nb\nhealthy files\n4\n");
}

// The same bytes give two errors, depending on whether a password came with the call: without one
// the file is simply no database, with one a wrong password cannot be ruled out. Compaction and
// repair must agree on both.
TEST_F(EngineTest, FilesThatAreNotDatabasesGive3026Or3200WithAPasswordAndStayAsTheyWere) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"random bytes", testing::PatternBytes(8192)},
      {"text file", std::string("just some notes\n") + std::string(600, 'n')},
      {"encrypted-looking file", std::string(4096, '\x5a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / "not.db";
    WriteFile(path, c.bytes);
    const std::string copy = NewTemp();
    EXPECT_EQ(ErrorOf([&] { engine_.CompactDatabase(path, copy, ""); }), 3026);
    EXPECT_EQ(ErrorOf([&] { engine_.RepairDatabase(path, ""); }), 3026);
    // With a password, such a file may as well be encrypted with another one.
    EXPECT_EQ(ErrorOf([&] { engine_.CompactDatabase(path, copy, ";pwd=secret"); }), 3200);
    EXPECT_EQ(ErrorOf([&] { engine_.RepairDatabase(path, ";pwd=secret"); }), 3200);
    // Compared after four refused calls, two of them with a password, so a write by one of them
    // would show here.
    EXPECT_EQ(ReadFile(path), c.bytes);
    EXPECT_EQ(FileSize(copy), 0);
    EXPECT_FALSE(testing::PathExists(path + "-journal"));
  }
}

TEST_F(EngineTest, AnEmptyDestinationPathIsRefused) {
  const std::string db = dir_ / "a.db";
  MakeDatabase(db, kBulkySql);
  // The path is refused by AbsoluteDatabasePath while the arguments are resolved, before
  // CompactDatabase takes its hold on the source or opens a connection.
  EXPECT_EQ(ErrorOf([&] { engine_.CompactDatabase(db, "", ""); }), kErrInvalidCall);
}

// SQLite reads a name as a URI only when it begins with "file:". Taken that way, this one would
// mean a database in memory, and the job would work on nothing. The engine makes the path absolute
// first, so that it begins with a slash.
TEST_F(EngineTest, APathThatLooksLikeAUriIsJustAFileName) {
  MakeDatabase(dir_ / "file:data.db?mode=memory", kBulkySql);
  const std::string dump = Dump(dir_ / "file:data.db?mode=memory");
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  // Only the relative name begins with "file:"; joined to the directory, as in the lines above, it
  // would not put the rule to the test.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  const std::string copy = NewTemp();
  engine_.CompactDatabase("file:data.db?mode=memory", copy, "");
  EXPECT_NO_THROW(engine_.RepairDatabase("file:data.db?mode=memory", ""));
  // The working directory belongs to the whole process, so it is put back for the tests that run
  // after this one.
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_EQ(Dump(copy), dump);
  EXPECT_FALSE(testing::PathExists(dir_ / "data.db"));
}

TEST_F(EngineTest, RepairLeavesACleanDatabaseByteForByte) {
  const std::string db = dir_ / "clean.db";
  MakeDatabase(db, kBulkySql);
  const std::string before = ReadFile(db);
  // A check that finds nothing to mend returns a default report, whose kept_original is empty.
  EXPECT_EQ(engine_.RepairDatabase(db, "").kept_original, "");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files' contents on a failure.
  EXPECT_TRUE(ReadFile(db) == before);
  EXPECT_FALSE(testing::PathExists(db + "-journal"));
}

TEST_F(EngineTest, RepairRollsBackAHotJournal) {
  const std::string db = dir_ / "crashed.db";
  MakeDatabase(db, kBulkySql);
  // Taken before the writer starts; this is the state that the rollback has to bring back.
  const std::string committed = Dump(db);
  {
    // A tiny cache forces the writer to spill changed pages into the file before it commits.
    HeldSqlite writer(db, "PRAGMA cache_size=2; BEGIN; UPDATE t SET v = 'half-written';");
    // The killed writer leaves its journal behind with no process holding a lock, which is what
    // makes the journal hot: the next connection has to roll it back before it reads.
    writer.Kill();
  }
  // Makes sure that the crash is real. Had the update stayed in the writer's cache, the file would
  // be whole and the repair would have nothing to undo.
  ASSERT_GT(FileSize(db + "-journal"), 0);
  engine_.RepairDatabase(db, "");
  EXPECT_EQ(Dump(db), committed);
  EXPECT_EQ(IntegrityCheck(db), "ok\n");
}

TEST_F(EngineTest, RepairMendsAMisorderedIndexWithReindex) {
  const std::string db = dir_ / "index.db";
  // The index is built in descending order, then its stored SQL is rewritten to say ascending. Its
  // pages stay well formed, but the entries now run against the order that the schema declares,
  // which is damage that REINDEX can mend from the table.
  MakeDatabase(db, std::string(kBulkySql) +
                       "CREATE INDEX t_desc ON t(v DESC);"
                       "PRAGMA writable_schema=ON;"
                       "UPDATE sqlite_schema SET sql='CREATE INDEX t_desc ON t(v ASC)' "
                       "WHERE name='t_desc';");
  ASSERT_NE(IntegrityCheck(db), "ok\n");
  // NOT INDEXED reads the table's own b-tree, so the misordered index cannot influence the rows
  // that serve as the reference.
  const std::string rows = Sqlite(db, "SELECT * FROM t NOT INDEXED ORDER BY id;");
  engine_.RepairDatabase(db, "");
  EXPECT_EQ(IntegrityCheck(db), "ok\n");
  EXPECT_EQ(Sqlite(db, "SELECT * FROM t NOT INDEXED ORDER BY id;"), rows);
}

// The first two cases may take over a compaction made during the check. In the third the repair
// writes, drops that compaction, and CompactDatabase has to start afresh from the mended file.
TEST_F(EngineTest, ACompactionBegunBeforeTheRepairIsKeptOnlyWhenTheRepairWroteNothing) {
  struct Case {
    const char* name;
    std::string setup;
  } cases[] = {
      {"clean, rollback", ""},
      {"clean, WAL", "PRAGMA journal_mode=WAL;"},
      // REINDEX mends it: a copy made before that would bring the misordered index back.
      {"mended by REINDEX",
       "CREATE INDEX t_desc ON t(v DESC); PRAGMA writable_schema=ON;"
       "UPDATE sqlite_schema SET sql='CREATE INDEX t_desc ON t(v ASC)' "
       "WHERE name='t_desc';"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = dir_ / "begun.db";
    // The cases share one path. A WAL or journal left from the case before would be taken for the
    // new database's own and replayed into it.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((db + suffix).c_str());
    MakeDatabase(db, std::string(kBulkySql) + c.setup);
    const std::string rows = Sqlite(db, "SELECT * FROM t NOT INDEXED ORDER BY id;");
    const long long size = FileSize(db);
    const std::string temp = NewTemp();
    // CompactDatabase must be given the same source, destination and connect string as here: the
    // engine takes over the early result only when they match.
    engine_.BeginCompaction(db, temp, "");
    engine_.RepairDatabase(db, "");
    engine_.ReplaceDatabase(engine_.CompactDatabase(db, temp, ""));
    // In the REINDEX case this fails if the copy from before the mending is used, since the
    // damaged index would return with it.
    EXPECT_EQ(IntegrityCheck(db), "ok\n");
    EXPECT_EQ(Sqlite(db, "SELECT * FROM t NOT INDEXED ORDER BY id;"), rows);
    EXPECT_LT(FileSize(db), size * 3 / 4);
  }
}

TEST_F(EngineTest, ACompactionBegunIsMadeAlongsideTheCheckOnlyForADatabaseOfSomeSize) {
  // A WAL that holds the content counts with the file.
  const std::string in_wal =
      "PRAGMA journal_mode=WAL; CREATE TABLE t(a);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<400)"
      " INSERT INTO t SELECT printf('%01000d', i) FROM n;";
  struct Case {
    const char* name;
    std::string sql;
    bool kept_wal;  // an application holds the WAL open, so that it stays beside the file
    bool alongside;
  } cases[] = {
      {"a few pages",
       "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2), (3); DELETE FROM t WHERE a=2;", false,
       false},
      {"a few pages in WAL mode", "PRAGMA journal_mode=WAL; CREATE TABLE t(a);", false, false},
      {"a few pages and a WAL of some size", in_wal, true, true},
      {"a megabyte", kBulkySql, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = dir_ / "sized.db";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((db + suffix).c_str());
    std::optional<HeldSqlite> app;
    if (c.kept_wal) {
      MakeDatabase(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(a);");
      // Runs only the part from "WITH" on, because MakeDatabase has already made the table. With
      // checkpoints off, the rows stay in the WAL and the database file itself stays a few pages
      // long.
      app.emplace(db, "PRAGMA wal_autocheckpoint=0;" + c.sql.substr(c.sql.find("WITH")));
      app->Kill();
      // The limit in WorthCompactingAlongside is 262144 bytes. The 400 rows of 1000 characters
      // come to about 400000, so the WAL alone passes it while the file is far below.
      ASSERT_GT(FileSize(db + "-wal"), int64_t{256} << 10);
    } else {
      MakeDatabase(db, c.sql);
    }
    {
      // The block closes this descriptor before the engine opens the file: closing a descriptor
      // drops the fcntl locks that the process holds on that file, whichever descriptor took them.
      UniqueFd fd(::open(db.c_str(), O_RDONLY | O_CLOEXEC));
      EXPECT_EQ(WorthCompactingAlongside(fd.get(), db), c.alongside);
    }
    // Either way the job's result is the same.
    const std::string rows = Sqlite(db, "SELECT * FROM t ORDER BY 1;");
    const std::string temp = NewTemp();
    engine_.BeginCompaction(db, temp, "");
    EXPECT_EQ(engine_.RepairDatabase(db, "").kept_original, "");
    engine_.ReplaceDatabase(engine_.CompactDatabase(db, temp, ""));
    EXPECT_EQ(IntegrityCheck(db), "ok\n");
    // Ordered by value, since VACUUM may renumber the rowids of a table that has no INTEGER
    // PRIMARY KEY.
    EXPECT_EQ(Sqlite(db, "SELECT * FROM t ORDER BY 1;"), rows);
    ::unlink(temp.c_str());
  }
  // A size that cannot be told is taken for a large one.
  EXPECT_TRUE(WorthCompactingAlongside(-1, dir_ / "sized.db"));
}

// The repair succeeds although the compaction begun with it cannot. CompactDatabase then gets no
// finished result, compacts again from the start, and that second attempt raises the error of the
// missing file.
TEST_F(EngineTest, ACompactionBegunThatFailedIsDoneAgainAndItsErrorReported) {
  const std::string db = dir_ / "gone.db";
  MakeDatabase(db, kBulkySql);
  const std::string before = ReadFile(db);
  const std::string temp = NewTemp();
  engine_.BeginCompaction(db, temp, "");
  // The copy's file goes before the compaction alongside the check can empty it.
  ::unlink(temp.c_str());
  engine_.RepairDatabase(db, "");
  EXPECT_EQ(ErrorOf([&] { engine_.CompactDatabase(db, temp, ""); }),
            ErrorNumberFromErrno(ENOENT, temp));
  EXPECT_TRUE(ReadFile(db) == before);
}

// A refused repair must leave nothing of the announced compaction behind: the destination stays
// empty, as the job made it, with no journal prepared beside it.
TEST_F(EngineTest, ACompactionBegunForADatabaseTheRepairCannotOpenLeavesItsFileEmpty) {
  const std::string db = dir_ / "not.db";
  WriteFile(db, testing::PatternBytes(8192));
  const std::string temp = NewTemp();
  engine_.BeginCompaction(db, temp, "");
  EXPECT_EQ(ErrorOf([&] { engine_.RepairDatabase(db, ""); }), 3026);
  EXPECT_EQ(FileSize(temp), 0);
  EXPECT_FALSE(testing::PathExists(temp + "-journal"));
}

// The 100-byte header is left whole, so the file still passes for a database and gives 3011 rather
// than 3026. Without the schema table there are no definitions to rebuild the tables from, so the
// repair has to give up without writing.
TEST_F(EngineTest, DamageOnTheSchemaPageGives3011AndLeavesTheFile) {
  const std::string db = dir_ / "schema.db";
  MakeDatabase(db, kBulkySql);
  std::string bytes = ReadFile(db);
  // Page 1 holds the schema table after the 100-byte header; its b-tree header is wiped.
  std::fill(bytes.begin() + 100, bytes.begin() + 4096, '\xee');
  WriteFile(db, bytes);
  EXPECT_EQ(ErrorOf([&] { engine_.RepairDatabase(db, ""); }), 3011);
  EXPECT_TRUE(ReadFile(db) == bytes);
}

TEST_F(EngineTest, ADatabaseInAnotherProcesssWriteTransactionIsLeftAlone) {
  // Shortens the wait for a lock, so that the refusals below come quickly.
  testing::ScopedEnv wait("TAVREL_BUSY_TIMEOUT", "0.3");
  const std::string db = dir_ / "busy.db";
  MakeDatabase(db, kBulkySql);
  // Made while nobody else uses the database, so that the replace further down has a valid copy
  // and is refused for the lock alone.
  const DatabaseCopy copy = Compact(db);
  HeldSqlite writer(db, "BEGIN IMMEDIATE; INSERT INTO t VALUES(200001, 'theirs');",
                    "COMMIT; SELECT count(*) FROM t WHERE id = 200001;");
  // The writer's one row is still in its own cache, so the file's bytes can be compared until it
  // commits.
  const std::string before = ReadFile(db);
  // The check only reads, which a writer allows until it commits.
  EXPECT_EQ(ErrorTextOf([&] { engine_.RepairDatabase(db, ""); }), "");
  // Refused before minutes of compaction, and again at the replace.
  EXPECT_EQ(ErrorTextOf([&] { Compact(db); }), "3005 database is locked (compaction), unchanged");
  EXPECT_EQ(ErrorTextOf([&] { engine_.ReplaceDatabase(copy); }),
            "3005 database is locked (copy back), unchanged");
  EXPECT_TRUE(ReadFile(db) == before);
  const auto r = writer.Release();
  EXPECT_EQ(r.exit_status, 0);
  // The other process commits and finds its row: the refused calls neither broke its lock nor
  // undid its work.
  EXPECT_EQ(r.out, "1\n");
}

// The copy the job deletes afterwards is cut to nothing once the copy back is committed, and never
// before: a copy back that is refused leaves it whole, and a copy the job keeps is never cut.
TEST_F(EngineTest, ACopyDeletedAfterIsEmptiedOnlyOnceTheDatabaseHoldsIt) {
  testing::ScopedEnv wait("TAVREL_BUSY_TIMEOUT", "0.3");
  struct Case {
    const char* name;
    bool deleted_after;
    bool refused;  // another process is writing the database
  } cases[] = {{"deleted after", true, false},
               {"kept", false, false},
               {"deleted after, but refused", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = dir_ / (std::string(c.name) + ".db");
    // A copy of tens of megabytes: a small one is left whole to its deletion.
    MakeDatabase(
        db,
        "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<44000)"
        " INSERT INTO t SELECT i, randomblob(900) FROM n; DELETE FROM t WHERE id % 2 = 0;");
    const std::string dump = Dump(db);
    DatabaseCopy copy = Compact(db);
    // Half of the 44000 rows remain, 22000 of 900 bytes each, so about 19.8 million bytes against
    // the 16777216 asked for here.
    ASSERT_GT(FileSize(copy.path), 16 << 20);
    // Set by the caller on the finished copy; CompactDatabase takes no such argument, and
    // ReplaceDatabase hands the flag on to the copy back.
    copy.deleted_after = c.deleted_after;
    const std::string made = ReadFile(copy.path);
    if (c.refused) {
      HeldSqlite writer(db, "BEGIN IMMEDIATE; INSERT INTO t VALUES(200001, 'theirs');");
      EXPECT_EQ(ErrorTextOf([&] { engine_.ReplaceDatabase(copy); }),
                "3005 database is locked (copy back), unchanged");
      // The bytes are compared, not just the size, since the copy is still the one compacted
      // version the job could try again with.
      EXPECT_TRUE(ReadFile(copy.path) == made);
      continue;
    }
    engine_.ReplaceDatabase(copy);
    EXPECT_EQ(Dump(db), dump);
    EXPECT_EQ(IntegrityCheck(db), "ok\n");
    if (c.deleted_after) {
      EXPECT_EQ(FileSize(copy.path), 0);
    } else {
      // Whole; the copy back moved on its header's change counter, as it does the database's.
      EXPECT_EQ(FileSize(copy.path), static_cast<long long>(made.size()));
      EXPECT_EQ(Dump(copy.path), dump);
    }
  }
}

// Orders text backwards: an application's own collation, which the engine does not have.
int Reversed(void*, int a_size, const void* a, int b_size, const void* b) {
  // SQLite hands a collation its text with a length in bytes and no terminating zero, so both
  // strings are built from pointer and size.
  const int r = std::string(static_cast<const char*>(a), a_size)
                    .compare(std::string(static_cast<const char*>(b), b_size));
  // Turns the sign round: "a" against "b" compares below zero and gives 1, so "b" sorts first.
  // Equal strings must still give 0.
  return r < 0 ? 1 : r > 0 ? -1 : 0;
}

// Makes `db` as an application would that registers the collation "rev": a healthy file whose
// column and index need it.
void MakeWithCollation(const std::string& db) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  // The collation is registered on this connection only; the file stores just its name. A
  // connection that lacks it can open the database but cannot compare the column's values or use
  // its index.
  ASSERT_EQ(sqlite3_create_collation(handle, "rev", SQLITE_UTF8, nullptr, Reversed), SQLITE_OK);
  const char* sql =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT COLLATE rev);"
      "CREATE INDEX t_name ON t(name);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)"
      " INSERT INTO t(name) SELECT printf('name %05d', i) FROM n;"
      "DELETE FROM t WHERE id % 3 = 0;";
  EXPECT_EQ(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  // The close must succeed, so that no connection of this process still has the file open when the
  // engine starts on it.
  ASSERT_EQ(sqlite3_close(handle), SQLITE_OK);
}

// Shared by two tests: the engine's error puts "3001 " before this text, the executable prints it
// after "ERROR " and ends the line.
constexpr char kNeedsRev[] =
    "needs the collation rev of the application that made it; left as it was";

TEST_F(EngineTest, ADatabaseThatNeedsAnApplicationsCollationIsLeftAsItWasAndSaysSo) {
  struct Case {
    const char* name;
    std::function<void(SqliteEngine&, const std::string& db, const std::string& temp)> job;
    bool damaged = false;  // a leaf of the table scrambled as well
  } cases[] = {
      {"repair and compaction",
       [](SqliteEngine& engine, const std::string& db, const std::string& temp) {
         engine.BeginCompaction(db, temp, "");
         engine.RepairDatabase(db, "");
         engine.ReplaceDatabase(engine.CompactDatabase(db, temp, ""));
       }},
      {"repair", [](SqliteEngine& engine, const std::string& db,
                    const std::string&) { engine.RepairDatabase(db, ""); }},
      {"repair of a damaged file",
       [](SqliteEngine& engine, const std::string& db, const std::string&) {
         engine.RepairDatabase(db, "");
       },
       true},
      {"compaction",
       [](SqliteEngine& engine, const std::string& db, const std::string& temp) {
         engine.ReplaceDatabase(engine.CompactDatabase(db, temp, ""));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = dir_ / "app.db";
    ::unlink(db.c_str());
    MakeWithCollation(db);
    // Scrambled before the reference bytes are read, so "left as it was" includes the damage. Even
    // damage that would call for a rebuild must end in the refusal, because the rows cannot be put
    // in order without the collation.
    if (c.damaged) testing::ScramblePage(db, testing::TreePages(db, "t", "leaf").at(2));
    const std::string before = ReadFile(db);
    const std::string temp = NewTemp();
    // A new engine for each case: a job that ends in an exception may leave a hold or an announced
    // compaction behind, which the next case would inherit.
    SqliteEngine engine;
    EXPECT_EQ(ErrorTextOf([&] { c.job(engine, db, temp); }), std::string("3001 ") + kNeedsRev);
    EXPECT_TRUE(ReadFile(db) == before);
    EXPECT_EQ(FileSize(temp), 0);
    ::unlink(temp.c_str());
    // With the test's own temp file gone, the database must be alone in the directory: no journal,
    // no WAL and no kept original.
    EXPECT_EQ(testing::FilesIn(dir_.path()), std::vector<std::string>{db});
  }
}

TEST_F(EngineTest, TheExecutableSaysWhichCollationADatabaseNeeds) {
  const std::string db = dir_ / "app.db";
  MakeWithCollation(db);
  const std::string before = ReadFile(db);
  for (const std::vector<std::string>& job :
       {std::vector<std::string>{}, std::vector<std::string>{"/R"},
        std::vector<std::string>{"/C"}}) {
    SCOPED_TRACE(job.empty() ? "the default job" : job[0]);
    std::vector<std::string> argv = {TAVREL_EXE, db, "/N"};
    argv.insert(argv.end(), job.begin(), job.end());
    // The executable gets a temporary directory of its own, so that whatever it leaves there can
    // be told from the files of the test.
    testing::ScopedTempDir temp;
    const auto r = testing::RunProcess(argv, {{"DISPLAY", ""}, {"TMPDIR", temp.path()}});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, std::string("ERROR ") + kNeedsRev + "\n");
    EXPECT_TRUE(ReadFile(db) == before);
    EXPECT_EQ(testing::FilesIn(dir_.path()), std::vector<std::string>{db});
    EXPECT_TRUE(testing::FilesIn(temp.path()).empty());
  }
}

// What a reader in another process saw while the database was being written.
std::string reader_db;
testing::ProcessResult reader_saw;
// Written by a signal handler, for which volatile sig_atomic_t is the type that the language
// allows.
volatile sig_atomic_t terms_seen = 0;

// Runs `act` once, as the copy back into `db` is about to write its second block.
class AtSecondBlock {
 public:
  AtSecondBlock(const std::string& db, std::function<void()> act)
      : io_({db, db + "-journal"}), use_(io_) {
    // The counter lives in the lambda and goes on from call to call. Writes to the journal do not
    // count, as their path differs. At the second write to the database, one block is already in
    // place and the rest is not, so the file is between its two states when `act` runs; a third
    // write makes the count 3 and does nothing.
    io_.Before([db, act = std::move(act), seen = 0](const testing::IoOp& op) mutable {
      if (op.kind == testing::IoOp::kWrite && op.path == db && ++seen == 2) act();
      return 0;
    });
  }

 private:
  // Declared before use_, which is built from it and must be destroyed before it.
  testing::PowerCutIo io_;
  ScopedFileIo use_;
};

TEST_F(EngineTest, WhileTheDatabaseIsWrittenOthersAreLockedOut) {
  const std::string db = dir_ / "locked.db";
  MakeDatabase(db, kBulkySql);
  const DatabaseCopy copy = Compact(db);
  reader_db = db;
  {
    AtSecondBlock reading(db, [] {
      // The reader is a separate process because the locks of this one would not keep its own
      // reads out, and closing the file here would drop them.
      reader_saw = testing::RunProcess({"sqlite3", reader_db, "SELECT count(*) FROM t;"});
    });
    engine_.ReplaceDatabase(copy);
  }
  EXPECT_NE(reader_saw.exit_status, 0);
  EXPECT_NE(reader_saw.err.find("database is locked"), std::string::npos) << reader_saw.err;
  // Read again once the replace has returned: the lock is gone and the 2000 rows are there.
  EXPECT_EQ(testing::RunProcess({"sqlite3", db, "SELECT count(*) FROM t;"}).out, "2000\n");
}

TEST_F(EngineTest, ATerminationSignalWaitsUntilTheDatabaseIsWritten) {
  const std::string db = dir_ / "signal.db";
  MakeDatabase(db, kBulkySql);
  const std::string dump = Dump(db);
  const long long size = FileSize(db);
  const DatabaseCopy copy = Compact(db);
  struct sigaction counting {
  }, old{};
  // If the signal got through during the write, this handler would count it and the test could
  // report so; the default action of SIGTERM would end the test program.
  counting.sa_handler = [](int) { terms_seen = terms_seen + 1; };
  sigaction(SIGTERM, &counting, &old);
  try {
    AtSecondBlock terminating(db, [] { raise(SIGTERM); });
    engine_.ReplaceDatabase(copy);
    // The replace must not return normally: the signal that it held back has to come out as an
    // InterruptedError once the database is written.
    ADD_FAILURE() << "the signal was lost";
  } catch (const InterruptedError& e) {
    EXPECT_EQ(e.signal(), SIGTERM);
    // Tells the caller that the interrupted job did its work; the dump and the size below confirm
    // that the whole copy was written, not a part.
    EXPECT_TRUE(e.database_changed());
  }
  // Handed to the caller, who ends the program after its own clean-up.
  EXPECT_EQ(terms_seen, 0);
  sigaction(SIGTERM, &old, nullptr);
  EXPECT_EQ(Dump(db), dump);
  EXPECT_LT(FileSize(db), size);
  EXPECT_FALSE(testing::PathExists(db + "-journal"));
}

TEST_F(EngineTest, TheReplacedDatabaseHasANewChangeCounter) {
  const std::string db = dir_ / "counter.db";
  MakeDatabase(db, kBulkySql);
  const std::string old_header = ReadFile(db).substr(0, 100);
  engine_.ReplaceDatabase(Compact(db));
  const std::string new_header = ReadFile(db).substr(0, 100);
  // Bytes 24 to 27 hold the change counter, by which other connections notice that the pages in
  // their cache are stale. Had it stayed the same, they could go on using pages of the old layout.
  EXPECT_NE(old_header.substr(24, 4), new_header.substr(24, 4));
  // Bytes 92 to 95 repeat the counter for which the page count in the header is valid. If the two
  // differed, SQLite would disregard that page count.
  EXPECT_EQ(new_header.substr(24, 4), new_header.substr(92, 4));
  EXPECT_EQ(IntegrityCheck(db), "ok\n");
}

// What decides the outcome is the journal mode: in WAL mode a reader does not stop the replace, in
// rollback mode its shared lock does. A commit made after the copy leads to a second copy in both
// modes.
TEST_F(EngineTest, ADatabaseInUseIsCompactedThroughSqliteOrRefusedAndNoCommitIsLost) {
  testing::ScopedEnv wait("TAVREL_BUSY_TIMEOUT", "0.3");
  const std::string wal = "PRAGMA journal_mode=WAL;";
  const auto writes = [](int id) {
    return [id](const std::string& db) {
      Sqlite(db, "INSERT INTO t VALUES(" + std::to_string(id) + ", 'theirs');");
      // The insert is committed and its process has ended, so there is nothing to hold; the null
      // pointer makes the loop skip the release.
      return std::unique_ptr<HeldSqlite>();
    };
  };
  const auto holds = [](const std::string& sql) {
    // The order of the two statements passed in matters. "SELECT ...; BEGIN;" leaves the
    // connection idle, since a plain BEGIN takes no lock before the first read, while "BEGIN;
    // SELECT ...;" keeps a read transaction open. Both leave a transaction for the COMMIT here to
    // end.
    return [sql](const std::string& db) {
      return std::make_unique<HeldSqlite>(
          db, sql, "COMMIT; SELECT count(*) FROM t; PRAGMA integrity_check;");
    };
  };
  struct Case {
    const char* name;
    std::string setup;
    std::function<std::unique_ptr<HeldSqlite>(const std::string&)> after_copy;
    const char* error;  // "" when the database is compacted
    // The 2000 rows of the bulky database, plus the one that `writes` adds after the copy: 2001
    // shows that the replace did not put an outdated copy over that commit.
    int rows;
  } cases[] = {
      {"WAL, held open by an idle connection", wal, holds("SELECT count(*) FROM t; BEGIN;"), "",
       2000},
      {"WAL, a read transaction held open", wal, holds("BEGIN; SELECT count(*) FROM t;"), "", 2000},
      {"WAL, written after the copy: copied again", wal, writes(300001), "", 2001},
      {"rollback, written after the copy: copied again", "", writes(300002), "", 2001},
      {"rollback, a read transaction held open", "", holds("BEGIN; SELECT count(*) FROM t;"),
       "3005 database is locked (copy back), unchanged", 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = dir_ / "in-use.db";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((db + suffix).c_str());
    MakeDatabase(db, c.setup + kBulkySql);
    const long long size = FileSize(db);
    const DatabaseCopy copy = Compact(db);
    auto held = c.after_copy(db);
    // The check only reads: whoever else reads or holds the database, the repair goes on. (In a
    // process of its own: this one holds the compaction's connections, whose locks a second
    // engine here could drop.)
    const auto repair = testing::RunProcess({TAVREL_EXE, db, "/R", "/N"}, {{"DISPLAY", ""}});
    EXPECT_EQ(repair.exit_status, 0) << repair.err;
    const std::string before = ReadFile(db);
    EXPECT_EQ(ErrorTextOf([&] { engine_.ReplaceDatabase(copy); }), c.error);
    if (held) {
      // The other process goes on through its own connection and finds every row, sound.
      const auto r = held->Release();
      EXPECT_EQ(r.exit_status, 0) << r.out;
      // The count and the integrity check run after the COMMIT, so they describe the replaced
      // database as a connection from before the replace sees it, "2000\nok\n" for instance.
      EXPECT_NE(r.out.find(std::to_string(c.rows) + "\nok\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM t;"), std::to_string(c.rows) + "\n");
    EXPECT_EQ(IntegrityCheck(db), "ok\n");
    if (*c.error) {
      EXPECT_TRUE(ReadFile(db) == before);
    } else {
      EXPECT_LT(FileSize(db), size * 3 / 4);
      // The journal mode has to survive the replace: the cases without a setup stay in "delete",
      // the others in "wal".
      EXPECT_EQ(Sqlite(db, "PRAGMA journal_mode;"), c.setup.empty() ? "delete\n" : "wal\n");
    }
    EXPECT_FALSE(testing::PathExists(db + "-journal"));
  }
}

}  // namespace
}  // namespace tavrel
