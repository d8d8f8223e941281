/*
 * Raises termination signals in the child process that each EXPECT_EXIT starts, then checks in the
 * parent which files are left. A child is needed because the handler, once it has unlinked the
 * file, restores the default action and raises the signal again, which ends its process.
 */
#include "platform/termination.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/test_support.h"

namespace tavrel {
namespace {

TEST(RemoveOnTerminationTest, ATerminatedProgramLeavesNoHalfMadeFile) {
  testing::ScopedTempDir dir;
  const std::string path = dir / "wzHALF.tmp";
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    testing::WriteFile(path, "half of a compacted copy");
    EXPECT_EXIT(
        {
          RemoveOnTermination guard(path);
          raise(sig);
        },
        ::testing::KilledBySignal(sig), "");
    EXPECT_FALSE(testing::PathExists(path));
  }
}

TEST(RemoveOnTerminationTest, OnceTheGuardIsGoneTheFileStays) {
  testing::ScopedTempDir dir;
  const std::string path = dir / "wzDONE.tmp";
  testing::WriteFile(path, "a whole compacted copy");
  EXPECT_EXIT(
      {
        { RemoveOnTermination guard(path); }
        raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(testing::PathExists(path));
}

// The inner destructor puts the outer path back in the shared buffers, so the signal removes the
// outer file; the inner one, no longer guarded, stays.
TEST(RemoveOnTerminationTest, AnInnerGuardGivesTheOuterFileBackItsGuard) {
  testing::ScopedTempDir dir;
  const std::string outer = dir / "wzOUTER.tmp";
  const std::string inner = dir / "wzINNER.tmp";
  testing::WriteFile(outer, "the job's copy");
  testing::WriteFile(inner, "a rebuild's fresh database");
  EXPECT_EXIT(
      {
        RemoveOnTermination job(outer);
        { RemoveOnTermination rebuild(inner); }
        raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_FALSE(testing::PathExists(outer));
  EXPECT_TRUE(testing::PathExists(inner));
}

}  // namespace
}  // namespace tavrel
