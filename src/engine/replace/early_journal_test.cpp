#include "engine/replace/early_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/replace/replace.h"
#include "engine/sqlite_engine.h"
#include "platform/temp.h"
#include "platform/unique_fd.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

// Megabytes of free pages at the front of the file: a journal is begun early for it.
const std::string kShrinksByMuch =
    "CREATE TABLE a(x);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
    " INSERT INTO a SELECT printf('%0500d', i) FROM n;" +
    std::string(testing::kBulkySql) + "DROP TABLE a;";

// A journal begun early holds the database as it was when it began. It is handed to the replace
// only for a copy made of that very database: a commit in between, and the replace writes its own.
TEST(EarlyJournalTest, ItServesOnlyACopyOfTheDatabaseItBeganFrom) {
  struct Case {
    const char* name;
    const char* meanwhile;  // run by the sqlite3 shell after the journal began
    bool served;
  } cases[] = {
      {"nothing changed", "", true},
      {"a commit after the journal began", "UPDATE t SET v = v || 'x' WHERE id % 3 = 0;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string db = dir / "early.db";
    testing::MakeDatabase(db, kShrinksByMuch);
    const FileFingerprint before = TakeFingerprint(db);
    UniqueFd fd(::open(db.c_str(), O_RDONLY | O_CLOEXEC));
    EarlyJournal early = EarlyJournal::Begin(db, before, fd.get());
    if (*c.meanwhile) testing::Sqlite(db, c.meanwhile);
    const DatabaseCopy copy =
        SqliteEngine().CompactDatabase(db, CreateTempFile(dir.path(), "wz", ".tmp"), "");
    EXPECT_EQ(copy.before == before, c.served);
    EXPECT_EQ(early.Finish(copy).has_value(), c.served);
  }
}

}  // namespace
}  // namespace tavrel
