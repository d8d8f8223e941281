// The real executable killed during every moment of its job on an encrypted database, rollback
// or WAL: whatever it leaves, the library native to the file's format opens whole with the
// password, and whichever comes first, that library or Tavrel's next run, the rows stay as they
// were.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/sqlite/cipher.h"
#include "engine/sqlite/sqlite.h"
#include "platform/errors.h"
#include "tests/cipher_test_support.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::NativeRead;
using testing::ReadFile;
using testing::SchemeNamed;

const char* kPassword = "kill-pw";
const char* kContent = "SELECT count(*), total(length(v)), total(id) FROM t";

// Whether the journal at `path` is whole and hot: its header counts its records, written last.
bool JournalCountsRecords(const std::string& path) {
  const std::string head = testing::PathExists(path) ? ReadFile(path).substr(0, 12) : "";
  return head.size() == 12 && head[0] != '\0' && head.compare(8, 4, std::string(4, '\0')) != 0;
}

struct Case {
  const char* scheme;
  const char* mode;  // the database's journal mode
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.scheme << ", " << c.mode; }

class EncryptedKillTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    scheme_ = SchemeNamed(GetParam().scheme);
    if (!scheme_) GTEST_SKIP() << "built against a library without ciphers";
    if (std::string(scheme_->name) == "sqlcipher" && testing::Sqlcipher4Driver().empty()) {
      GTEST_SKIP() << "the SQLCipher 4 test driver was not built";
    }
    {
      sqlite::Connection db(original_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ApplyKey(db, *scheme_, kPassword);
      db.Exec(std::string("PRAGMA journal_mode=") + GetParam().mode +
              ";"
              "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<12000)"
              " INSERT INTO t SELECT i, printf('%0400d', i) FROM n;"
              "CREATE INDEX tv ON t(v); DELETE FROM t WHERE id % 3 <> 0;");
    }
    expected_ = NativeRead(*scheme_, original_, kPassword, kContent);
    ASSERT_EQ(expected_.substr(0, 3), "ok\n") << expected_;
  }

  testing::ProcessResult Tavrel(const std::string& db,
                                const std::function<bool(int pid)>& watch = nullptr) {
    return testing::RunProcess({TAVREL_EXE, db, "/N", "/P", kPassword},
                               {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"TMPDIR", dir_.path()}},
                               watch);
  }

  testing::ScopedTempDir dir_;
  const std::string original_ = dir_ / "original.db";
  const std::string db_ = dir_ / "app.db";
  const CipherScheme* scheme_ = nullptr;
  std::string expected_;
};

TEST_P(EncryptedKillTest, KilledAtAnyMomentTheFileStaysWholeForItsLibraryAndForTavrel) {
  const bool wal = std::string(GetParam().mode) == "WAL";
  // The database is written from when its journal counts its records (or, in WAL mode, the WAL
  // grows past its first frames); the kill comes then, or that long after.
  for (const int delay_us : {0, 200, 500, 1000, 2000, 5000, 20000}) {
    for (const bool native_first : {true, false}) {
      SCOPED_TRACE(std::to_string(delay_us) + " us after the copy back began, then " +
                   (native_first ? "the native library" : "tavrel") + " opens it");
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        ::unlink((db_ + suffix).c_str());
      }
      std::filesystem::copy_file(original_, db_);
      std::chrono::steady_clock::time_point seen{};
      Tavrel(db_, [&](int pid) {
        const auto now = std::chrono::steady_clock::now();
        if (seen == std::chrono::steady_clock::time_point{}) {
          const bool began = wal ? testing::FileSize(db_ + "-wal") > 64 * 1024
                                 : JournalCountsRecords(db_ + "-journal");
          if (!began) return false;
          seen = now;
        }
        if (now - seen < std::chrono::microseconds(delay_us)) return false;
        ::kill(pid, SIGKILL);
        return true;
      });
      EXPECT_NE(ReadFile(db_).compare(0, 16, "SQLite format 3"), 0);
      if (native_first) {
        ASSERT_EQ(NativeRead(*scheme_, db_, kPassword, kContent), expected_);
      }
      const auto again = Tavrel(db_);
      ASSERT_EQ(again.exit_status, 0) << again.err;
      ASSERT_EQ(NativeRead(*scheme_, db_, kPassword, kContent), expected_);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, EncryptedKillTest,
                         ::testing::Values(Case{"SQLCipher 4", "DELETE"},
                                           Case{"SQLCipher 4", "WAL"},
                                           Case{"SQLCipher 3", "DELETE"},
                                           Case{"SQLCipher 3", "WAL"}, Case{"ChaCha20", "DELETE"},
                                           Case{"ChaCha20", "WAL"}, Case{"AES-256", "DELETE"}),
                         [](const auto& info) {
                           std::string name =
                               std::string(info.param.scheme) + "_" + info.param.mode;
                           std::erase(name, ' ');
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace tavrel
