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

}  // namespace
}  // namespace tavrel
