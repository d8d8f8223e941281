// The page size found from a database file's pages when its header's page size field was damaged.
#include "engine/format/page_size.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/test_support.h"

namespace tavrel::format {
namespace {

// The header's page size field as SQLite stores `size` (65536 as 1).
std::string Field(uint32_t size) {
  const uint32_t stored = size == 65536 ? 1 : size;
  return std::string{static_cast<char>(stored >> 8), static_cast<char>(stored & 0xff)};
}

TEST(TruePageSizeTest, FindsTheSizeThePagesWereWrittenIn) {
  struct Case {
    const char* name;
    uint32_t written;   // the size the database was made with
    uint32_t header;    // what its header's field says then (0: left as it was)
    int rows;           // rows of about 100 bytes: how many pages it has
    std::optional<uint32_t> found;
  } cases[] = {
      {"healthy", 4096, 0, 2000, std::nullopt},
      {"healthy, pages of 512", 512, 0, 2000, std::nullopt},
      {"healthy, pages of 65536", 65536, 0, 2000, std::nullopt},
      {"a smaller size named", 4096, 1024, 2000, 4096},
      {"a larger size named", 4096, 8192, 2000, 4096},
      {"the largest named", 1024, 65536, 2000, 1024},
      {"the smallest named for the largest", 65536, 512, 2000, 65536},
      {"no valid size named", 4096, 3000, 2000, 4096},
      {"a single page, a smaller size named", 4096, 1024, 1, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string db = dir / "app.db";
    testing::MakeDatabase(
        db, "PRAGMA page_size=" + std::to_string(c.written) +
                ";CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                "CREATE INDEX t_v ON t(v);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                std::to_string(c.rows) + ") INSERT INTO t SELECT i, printf('%0100d', i) FROM n;");
    if (c.header != 0) testing::PatchFile(db, 16, Field(c.header));
    EXPECT_EQ(TruePageSize(db), c.found);
  }
}

TEST(TruePageSizeTest, AFileThatIsNoDatabaseHasNone) {
  testing::ScopedTempDir dir;
  const std::string file = dir / "notes.txt";
  testing::WriteFile(file, std::string(8192, 'x'));
  EXPECT_EQ(TruePageSize(file), std::nullopt);
}

}  // namespace
}  // namespace tavrel::format
