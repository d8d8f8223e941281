#include <gtest/gtest.h>

#include <string>

#include "engine/replace/replace.h"
#include "platform/errors.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

// Before any work, the database's folder must have room for the compacted copy and the copy
// back's journal (one filesystem here); otherwise the job stops at once naming the folder.
TEST(RoomForReplaceTest, TooLittleRoomStopsTheJobBeforeItBeginsAndNamesTheFolder) {
  testing::ScopedTempDir dir;
  const std::string db = dir / "room.db";
  testing::MakeDatabase(db, testing::kBulkySql);
  const auto size = static_cast<uint64_t>(testing::FileSize(db));
  struct Case {
    const char* name;
    uint64_t free;
    bool enough;
  } cases[] = {
      {"a full disk", 0, false},
      {"half the database", size / 2, false},
      {"as much as the database", size, false},
      {"a copy and a journal the size of the database, and a megabyte", 2 * size + (1 << 20), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedFreeSpace disk(c.free);
    if (c.enough) {
      EXPECT_NO_THROW(CheckRoomForReplace(db, dir.path()));
      continue;
    }
    try {
      CheckRoomForReplace(db, dir.path());
      ADD_FAILURE() << "no room, but the job would go on";
    } catch (const NotEnoughRoomError& e) {
      EXPECT_EQ(e.folder(), dir.path());
      EXPECT_GT(e.missing(), 0u);
      EXPECT_LE(e.missing(), 2 * size + (1 << 20) - c.free);
    }
  }
}

}  // namespace
}  // namespace tavrel
