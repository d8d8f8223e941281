// What the engine's library and an independent SQLCipher make of what the other leaves behind
// after a crash: a hot rollback journal, and committed frames still in the WAL. The engine must
// know which of these it can hand to SQLCipher and take from it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>

#include "engine/sqlite/cipher.h"
#include "engine/sqlite/sqlite.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::FileSize;
using testing::PathExists;
using testing::ReadFile;
using testing::RunProcess;
using testing::RunSqlcipher4;
using testing::ScopedTempDir;

const char* const kKey = "after the crash";
// Enough rows that a ten-page cache spills long before the update ends.
const char* const kRows = "2000";
// Changes every row, so that most pages change.
const char* const kUpdate = "UPDATE t SET v = 'changed ' || v, b = zeroblob(length(b))";

// The engine's scheme for SQLCipher with the defaults of `legacy` (4 or 3).
CipherScheme Sqlcipher(int legacy) {
  for (const CipherScheme& scheme : CipherSchemes()) {
    if (std::string(scheme.name) == "sqlcipher" && scheme.legacy == legacy) return scheme;
  }
  ADD_FAILURE() << "no SQLCipher " << legacy << " scheme";
  return {};
}

// The driver's arguments for SQLCipher `legacy`: its own defaults are SQLCipher 4's.
std::vector<std::string> DriverArgs(int legacy, std::vector<std::string> args) {
  if (legacy != 4) args.insert(args.begin(), {"--compat", std::to_string(legacy)});
  return args;
}

// Makes the SQLCipher file `db` with the driver: kRows rows, every third deleted.
void DriverCreates(const std::string& db, int legacy, const std::string& journal_mode) {
  const auto r = RunSqlcipher4(
      DriverArgs(legacy, {"create", db, kRows, "--journal-mode", journal_mode}), kKey);
  ASSERT_EQ(r.exit_status, 0) << r.err;
}

// Runs `sql` on `db` through the engine's library, keyed as the engine keys SQLCipher `legacy`,
// with a ten-page cache and no automatic checkpoint, in a child that then ends with _exit(9): a
// crash, with no close and no rollback. Returns the child's exit status (9 when `sql` ran).
int EngineRunsThenCrashes(const std::string& db, int legacy, const std::string& sql) {
  const CipherScheme scheme = Sqlcipher(legacy);
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      sqlite::Connection c(db, SQLITE_OPEN_READWRITE);
      ApplyKey(c, scheme, kKey);
      c.Exec("PRAGMA cache_size=10; PRAGMA wal_autocheckpoint=0");
      c.Exec(sql);
      _exit(9);
    } catch (...) {
      _exit(1);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Opens `db` as the engine does, with the password alone, and reads it: the first read rolls back
// a hot journal and takes in a WAL. Returns "" or the error.
std::string EngineOpensAndReads(const std::string& db) {
  try {
    DatabaseKey key = KeyFor(db, std::string(";pwd=") + kKey);
    auto c = OpenWithKey(db, SQLITE_OPEN_READWRITE, key, 0);
    c->QueryInt("SELECT count(*) FROM t");
    c->Close();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// ---------------------------------------------------------------------------------------------
// Rollback journals

struct JournalRecords {
  uint32_t count = 0;          // records in the journal's first segment
  uint32_t stored_summed = 0;  // of them, those whose checksum holds over the page as stored
  uint32_t plain_summed = 0;   // those whose checksum holds over the plain page the record saves
};

uint32_t Word(const std::string& bytes, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// SQLite's journal checksum of `page`: `nonce` plus the bytes at page size - 200, - 400, ...
// down to above 0.
uint32_t Checksum(uint32_t nonce, const char* page, uint32_t page_size) {
  uint32_t sum = nonce;
  for (int64_t k = int64_t{page_size} - 200; k > 0; k -= 200) {
    sum += static_cast<unsigned char>(page[k]);
  }
  return sum;
}

// Returns every page of the SQLCipher 4 file `db` as the pager holds it, decrypted, by page number.
std::map<uint32_t, std::string> PlainPages(const std::string& db) {
  std::map<uint32_t, std::string> pages;
  sqlite::Connection c(db, SQLITE_OPEN_READONLY);
  ApplyKey(c, Sqlcipher(4), kKey);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(c.get(), "SELECT pgno, data FROM sqlite_dbpage", -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(c.get());
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    pages[static_cast<uint32_t>(sqlite3_column_int64(st, 0))].assign(
        static_cast<const char*>(sqlite3_column_blob(st, 1)),
        static_cast<size_t>(sqlite3_column_bytes(st, 1)));
  }
  sqlite3_finalize(st);
  return pages;
}

// Reads the first segment of the rollback journal `journal`: a 28-byte header (record count at 8,
// nonce at 12, sector size at 20, page size at 24) padded to the sector size, then records of a
// page number, the page and its checksum. `plain` holds the pages the records save, decrypted.
// Fails the test on a journal too short for its header's count.
JournalRecords FirstSegment(const std::string& journal,
                            const std::map<uint32_t, std::string>& plain) {
  JournalRecords records;
  if (journal.size() < 28) {
    ADD_FAILURE() << "no journal header";
    return records;
  }
  const uint32_t nonce = Word(journal, 12), sector = Word(journal, 20), page = Word(journal, 24);
  records.count = Word(journal, 8);
  if (records.count == 0 || sector + uint64_t{records.count} * (page + 8) > journal.size()) {
    ADD_FAILURE() << "a journal of " << journal.size() << " bytes cannot hold " << records.count
                  << " records of " << page << " bytes after " << sector;
    records.count = 0;
    return records;
  }
  for (uint32_t i = 0; i < records.count; ++i) {
    const size_t at = sector + size_t{i} * (page + 8);
    const uint32_t checksum = Word(journal, at + 4 + page);
    if (Checksum(nonce, journal.data() + at + 4, page) == checksum) ++records.stored_summed;
    const auto it = plain.find(Word(journal, at));
    if (it != plain.end() && it->second.size() == page &&
        Checksum(nonce, it->second.data(), page) == checksum) {
      ++records.plain_summed;
    }
  }
  return records;
}

enum class Side { kEngine, kDriver, kShell };

const char* NameOf(Side side) {
  return side == Side::kEngine ? "the engine" : side == Side::kDriver ? "SQLCipher 4" : "sqlcipher";
}

// Leaves a hot journal on the SQLCipher 4 file `db`: `side` updates every row under a ten-page
// cache, so that changed pages reach the file, and crashes before the commit.
void CrashesMidTransaction(Side side, const std::string& db) {
  if (side == Side::kDriver) {
    EXPECT_EQ(RunSqlcipher4({"die", db}, kKey).exit_status, 9);
  } else {
    EXPECT_EQ(EngineRunsThenCrashes(db, 4, std::string("BEGIN; ") + kUpdate), 9);
  }
  ASSERT_GT(FileSize(db + "-journal"), 0) << "no hot journal";
}

class CipherCompatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (CipherSchemes().empty()) GTEST_SKIP() << "built against a library without ciphers";
    if (testing::Sqlcipher4Driver().empty()) {
      GTEST_SKIP() << "the SQLCipher 4 driver was not built: run scripts/setup.sh to fetch it";
    }
  }
  ScopedTempDir dir_;
};

// SQLCipher sums a journal record's page as it stores it, encrypted; the engine's library sums the
// plain page and encrypts below the pager, so its checksums hold over the plain page only.
TEST_F(CipherCompatTest,
       AJournalRecordsChecksumSumsTheEncryptedPageInSqlcipherThePlainInTheEngine) {
  struct Case {
    const char* name;
    Side writer;
    bool encrypted_summed;
  } cases[] = {
      {"SQLCipher 4 sums the encrypted page", Side::kDriver, true},
      {"the engine sums the plain page", Side::kEngine, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = dir_ / (std::string(NameOf(c.writer)) + ".db");
    DriverCreates(db, 4, "delete");
    const std::map<uint32_t, std::string> plain = PlainPages(db);
    ASSERT_GT(plain.size(), 100u);
    CrashesMidTransaction(c.writer, db);
    const JournalRecords records = FirstSegment(ReadFile(db + "-journal"), plain);
    ASSERT_GT(records.count, 0u);
    EXPECT_EQ(records.stored_summed, c.encrypted_summed ? records.count : 0u)
        << records.stored_summed << " of " << records.count << " hold over the stored page";
    EXPECT_EQ(records.plain_summed, c.encrypted_summed ? 0u : records.count)
        << records.plain_summed << " of " << records.count << " hold over the plain page";
  }
}

// Hence the harm: a hot journal that one side left is taken by the other as ending at its first
// record, the rollback restores nothing, and the half-written database stays as the crash left
// it. Each side rolls back its own journals whole.
TEST_F(CipherCompatTest, AHotJournalIsRolledBackWholeOnlyByTheSideThatWroteIt) {
  struct Case {
    const char* name;
    Side writer, reader;
    bool restored;
  } cases[] = {
      {"SQLCipher 4 rolls back its own", Side::kDriver, Side::kDriver, true},
      {"the engine rolls back its own", Side::kEngine, Side::kEngine, true},
      {"the engine on SQLCipher 4's", Side::kDriver, Side::kEngine, false},
      {"SQLCipher 4 on the engine's", Side::kEngine, Side::kDriver, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = dir_ / (std::string(c.name) + ".db");
    DriverCreates(db, 4, "delete");
    const auto before = RunSqlcipher4({"check", db}, kKey);
    ASSERT_EQ(before.exit_status, 0) << before.out << before.err;
    CrashesMidTransaction(c.writer, db);

    std::string read_error;
    if (c.reader == Side::kEngine) {
      read_error = EngineOpensAndReads(db);
    } else {
      const auto read = RunSqlcipher4({"exec", db, "SELECT count(*) FROM t"}, kKey);
      if (read.exit_status != 0) read_error = read.err;
    }
    // Taken as done either way: not left for anyone to roll back again.
    EXPECT_FALSE(PathExists(db + "-journal"));

    const auto after = RunSqlcipher4({"check", db}, kKey);
    if (c.restored) {
      EXPECT_EQ(read_error, "");
      EXPECT_EQ(after.exit_status, 0) << after.out << after.err;
      EXPECT_EQ(after.out, before.out);
    } else {
      // The very read that rolled back already meets the half-written pages.
      EXPECT_NE(read_error.find("malformed"), std::string::npos) << read_error;
      EXPECT_NE(after.exit_status, 0) << "whole after all: " << after.out;
      EXPECT_NE(after.out, before.out) << "restored after all";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// WAL frames

// 64-bit FNV-1a of `bytes`.
uint64_t Fnv(const std::string& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (const char ch : bytes) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
  return h;
}

// What every side prints for a database: its integrity check, then each row of t in id order.
const char* const kContentSql =
    "PRAGMA integrity_check; SELECT id || '|' || v || '|' || hex(b) FROM t ORDER BY id";

// Returns `lines` (one row a line) in short: the first line, the number of lines and their digest.
std::string Summary(const std::string& lines) {
  const size_t count = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  std::ostringstream s;
  s << lines.substr(0, lines.find('\n')) << " lines=" << count << " fnv=" << std::hex << Fnv(lines);
  return s.str();
}

// Runs Debian's SQLCipher 3 shell on `db`, the key given on standard input, then `script`.
testing::ProcessResult Shell(const ScopedTempDir& dir, const std::string& db,
                             const std::string& script) {
  const std::string file = dir / "shell.sql";
  testing::WriteFile(file, std::string("PRAGMA key='") + kKey + "';\n" + script + "\n");
  return RunProcess({"sh", "-c", "sqlcipher -bail \"$0\" < \"$1\"", db, file});
}

// Returns the summary of what `side` reads in `db` (SQLCipher `legacy`), or its error.
std::string ContentSeenBy(Side side, int legacy, const std::string& db) {
  if (side == Side::kEngine) {
    try {
      DatabaseKey key = KeyFor(db, std::string(";pwd=") + kKey);
      auto c = OpenWithKey(db, SQLITE_OPEN_READWRITE, key, 0);
      std::string lines;
      sqlite3_stmt* st = nullptr;
      const char* tail = kContentSql;
      while (*tail && sqlite3_prepare_v2(c->get(), tail, -1, &st, &tail) == SQLITE_OK && st) {
        while (sqlite3_step(st) == SQLITE_ROW) {
          lines += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
          lines += '\n';
        }
        sqlite3_finalize(st);
      }
      c->Close();
      return Summary(lines);
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  const ScopedTempDir dir;
  const auto r = side == Side::kDriver
                     ? RunSqlcipher4(DriverArgs(legacy, {"exec", db, kContentSql}), kKey)
                     : Shell(dir, db, std::string(kContentSql) + ";");
  return r.exit_status == 0 ? Summary(r.out) : "error: " + r.err;
}

// `side` updates every row of `db` (SQLCipher `legacy`, WAL mode) with no automatic checkpoint,
// commits and crashes: the committed frames stay in the WAL, never checkpointed.
void CommitsThenCrashes(Side side, int legacy, const std::string& db) {
  if (side == Side::kEngine) {
    EXPECT_EQ(EngineRunsThenCrashes(db, legacy, std::string("BEGIN; ") + kUpdate + "; COMMIT"), 9);
  } else if (side == Side::kDriver) {
    EXPECT_EQ(RunSqlcipher4(DriverArgs(legacy, {"die", db, "--after-commit"}), kKey).exit_status,
              9);
  } else {
    // The shell is killed by a command of its own once the update is committed.
    const ScopedTempDir dir;
    const auto r = Shell(
        dir, db,
        std::string("PRAGMA wal_autocheckpoint=0;\n") + kUpdate + ";\n.system kill -9 $PPID\n");
    EXPECT_EQ(r.exit_status, 128 + SIGKILL) << r.err;
  }
}

TEST_F(CipherCompatTest, CommittedWalFramesAreReadWholeAcrossSides) {
  if (RunProcess({"sqlcipher", "-version"}).exit_status != 0) GTEST_SKIP() << "no sqlcipher";
  struct Case {
    const char* name;
    int legacy;
    Side writer, reader;
  } cases[] = {
      {"SQLCipher 4: the engine's frames read by SQLCipher 4", 4, Side::kEngine, Side::kDriver},
      {"SQLCipher 4: SQLCipher 4's frames read by the engine", 4, Side::kDriver, Side::kEngine},
      {"SQLCipher 3: the engine's frames read by SQLCipher 4.5 in its 3 compatibility", 3,
       Side::kEngine, Side::kDriver},
      {"SQLCipher 3: SQLCipher 4.5's frames in its 3 compatibility read by the engine", 3,
       Side::kDriver, Side::kEngine},
      {"SQLCipher 3: the engine's frames read by sqlcipher 3.4", 3, Side::kEngine, Side::kShell},
      {"SQLCipher 3: sqlcipher 3.4's frames read by the engine", 3, Side::kShell, Side::kEngine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTempDir dir;
    const std::string db = dir / "t.db";
    DriverCreates(db, c.legacy, "wal");
    const std::string before = ContentSeenBy(c.reader, c.legacy, db);
    ASSERT_EQ(before.substr(0, 3), "ok ") << before;

    CommitsThenCrashes(c.writer, c.legacy, db);
    // At least one frame past the WAL's 32-byte header.
    ASSERT_GT(FileSize(db + "-wal"), 32 + 1024) << "nothing left in the WAL";

    // What the writer committed: as it reads a copy of the database and its WAL itself.
    const ScopedTempDir copy;
    std::filesystem::copy_file(db, copy / "t.db");
    std::filesystem::copy_file(db + "-wal", copy / "t.db-wal");
    const std::string committed = ContentSeenBy(c.writer, c.legacy, copy / "t.db");
    ASSERT_EQ(committed.substr(0, 3), "ok ") << committed;
    ASSERT_NE(committed, before);

    EXPECT_EQ(ContentSeenBy(c.reader, c.legacy, db), committed);
  }
}

}  // namespace
}  // namespace tavrel
