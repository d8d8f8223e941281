// The power-cut double decides what the crash tables prove, so it is held to a disk's rules here:
// what a flush made durable stays, names last only once their folder is flushed, and the rest
// may go whole or in part.
#include "tests/power_cut_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "files/file_io.h"
#include "platform/unique_fd.h"
#include "tests/test_support.h"

namespace tavrel::testing {
namespace {

using Keep = PowerCutIo::Keep;

class PowerCutIoTest : public ::testing::Test {
 protected:
  // Writes `bytes` at `at` of `path` through the FileIo in use, creating it.
  static void Put(const std::string& path, const std::string& bytes, off_t at = 0,
                  bool flush = false) {
    UniqueFd fd(Io().Open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(PwriteAll(fd.get(), bytes.data(), bytes.size(), at));
    if (flush) {
      ASSERT_EQ(Io().Fsync(fd.get()), 0);
    }
  }

  ScopedTempDir dir_;
  const std::string old_file_ = dir_ / "old";
  const std::string new_file_ = dir_ / "new";
};

TEST_F(PowerCutIoTest, WhatAFlushMadeDurableStaysAndTheRestGoesAsTheDiskChooses) {
  struct Case {
    const char* name;
    Keep keep;
    bool folder_flushed;
    const char* old_after;  // what the file that existed holds after the restart
    bool new_exists;        // whether the file made meanwhile is there
  } cases[] = {
      {"nothing unflushed kept", Keep::kNothing, false, "flushed-", false},
      {"everything kept", Keep::kEverything, false, "flushed-unflushed", true},
      {"the folder flushed, nothing else", Keep::kNothing, true, "flushed-", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(new_file_.c_str());
    WriteFile(old_file_, "");
    PowerCutIo io({old_file_, new_file_});
    {
      ScopedFileIo use(io);
      Put(old_file_, "flushed-", 0, true);
      Put(old_file_, "unflushed", 8);
      Put(new_file_, "new", 0, true);
      if (c.folder_flushed) {
        ASSERT_TRUE(SyncFolderNamed(dir_.path().c_str()));
      }
    }
    io.Restart(c.keep);
    EXPECT_EQ(ReadFile(old_file_), c.old_after);
    EXPECT_EQ(PathExists(new_file_), c.new_exists);
    if (c.new_exists) {
      EXPECT_EQ(ReadFile(new_file_), "new");
    }
  }
}

TEST_F(PowerCutIoTest, AnUnlinkLastsOnlyOnceItsFolderIsFlushed) {
  for (const bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "folder flushed" : "folder not flushed");
    WriteFile(old_file_, "kept");
    PowerCutIo io({old_file_});
    {
      ScopedFileIo use(io);
      ASSERT_EQ(Io().Unlink(old_file_.c_str()), 0);
      if (flushed) {
        ASSERT_TRUE(SyncFolderNamed(dir_.path().c_str()));
      }
    }
    io.Restart(Keep::kNothing);
    EXPECT_EQ(PathExists(old_file_), !flushed);
  }
}

// A disk may write some sectors of one write and not others: among a few seeds, some restarts
// keep part of a write of many sectors, never a part smaller than a sector.
TEST_F(PowerCutIoTest, SomeSectorsOfAnUnflushedWriteMayStayAndOthersGo) {
  const std::string bytes(8 * 512, 'x');
  bool partly = false;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    WriteFile(old_file_, std::string(bytes.size(), '.'));
    PowerCutIo io({old_file_});
    {
      ScopedFileIo use(io);
      Put(old_file_, bytes);
    }
    io.Restart(Keep::kSome, seed);
    const std::string now = ReadFile(old_file_);
    ASSERT_EQ(now.size(), bytes.size());
    size_t kept = 0;
    for (size_t sector = 0; sector < 8; ++sector) {
      const std::string s = now.substr(sector * 512, 512);
      EXPECT_TRUE(s == std::string(512, 'x') || s == std::string(512, '.')) << "a torn sector";
      kept += s[0] == 'x';
    }
    partly = partly || (kept > 0 && kept < 8);
  }
  EXPECT_TRUE(partly);
}

TEST_F(PowerCutIoTest, AfterTheCutNothingReachesTheDisk) {
  WriteFile(old_file_, "before");
  PowerCutIo io({old_file_});
  io.CutBefore(1);
  {
    ScopedFileIo use(io);
    UniqueFd fd(Io().Open(old_file_.c_str(), O_RDWR | O_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    EXPECT_EQ(Io().Pwrite(fd.get(), "after", 5, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(io.cut());
  }
  EXPECT_EQ(ReadFile(old_file_), "before");
}

}  // namespace
}  // namespace tavrel::testing
