/*
 * Runs the whole-file operations against real files, links, folders and devices, then checks both
 * the returned outcome and what is left on disk. A failed copy is compared with a negated run-time
 * error number, a failed deletion with a plain one. The pending-events hook, the environment and
 * the reported free space reach beyond a single call, so the tests change them through objects
 * whose lifetime bounds the change. Refusals that rest on permission bits are checked only when
 * not running as root, which those bits do not stop.
 */
#include "files/file_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <regex>

#include "platform/events.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::PatternBytes;
using testing::ReadFile;
using testing::ScopedTempDir;
using testing::WriteFile;

// Counts the passes of pending events while it lives, running `each` on every pass.
class EventCounter {
 public:
  // The hook captures `this`, so the counter must stay at its address until its destructor runs. A
  // pass is counted before `each` is called.
  explicit EventCounter(std::function<void()> each = {}) {
    SetPendingEventsHook([this, each] {
      ++passes;
      if (each) each();
    });
  }
  // Installs an empty hook instead of putting an earlier one back, so two counters must not
  // overlap: the end of one would stop the other's counting.
  ~EventCounter() { SetPendingEventsHook({}); }
  int passes = 0;
};

// The refused paths fail for different reasons: the name (a dot-file), the kind of file (folder,
// FIFO), or a lookup that finds nothing, as with the dangling link.
TEST(FileExistsTest, FindsOnlyVisibleRegularFiles) {
  ScopedTempDir dir;
  WriteFile(dir / "plain.db", "x");
  WriteFile(dir / "readonly.db", "x");
  ::chmod((dir / "readonly.db").c_str(), 0444);
  WriteFile(dir / ".hidden.db", "x");
  ::mkdir((dir / "folder.db").c_str(), 0755);
  ::mkfifo((dir / "fifo.db").c_str(), 0644);
  ::symlink((dir / "gone.db").c_str(), (dir / "dangling.db").c_str());
  ::symlink((dir / "plain.db").c_str(), (dir / "link.db").c_str());
  // With this file, "star*.db" exists by its literal name, while "*.db" must give false although
  // as a pattern it would match several files here.
  WriteFile(dir / "star*.db", "x");

  struct Case {
    const char* name;
    std::string path;
    bool exists;
  } cases[] = {
      {"plain file", dir / "plain.db", true},
      {"read-only file", dir / "readonly.db", true},
      {"link to a file", dir / "link.db", true},
      {"dot-file", dir / ".hidden.db", false},
      {"folder", dir / "folder.db", false},
      {"FIFO", dir / "fifo.db", false},
      {"dangling link", dir / "dangling.db", false},
      {"missing file", dir / "missing.db", false},
      {"under a missing folder", dir / "none/plain.db", false},
      {"empty path", "", false},
      {"a star is not a pattern", dir / "*.db", false},
      {"a star in a real name", dir / "star*.db", true},
      {"trailing slash", dir / "plain.db/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileExists(c.path), c.exists);
  }
}

// The first file is still in place when the second name is made, so the two must differ.
TEST(MakeTempFileNameTest, CreatesAnEmptyPrivateFileInTheTemporaryFolder) {
  ScopedTempDir dir;
  testing::ScopedEnv tmpdir("TMPDIR", dir.path());
  const std::string first = MakeTempFileName();
  const std::string second = MakeTempFileName();
  for (const auto& name : {first, second}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::regex_match(name, std::regex(dir.path() + "/wz[A-Za-z0-9]{6}\\.tmp")));
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_NE(first, second);
}

// Two kinds of unusable folder: one that does not exist, and an existing path that is a regular
// file, so that nothing can be created under it.
TEST(MakeTempFileNameTest, AnUnusableFolderIsNamedInTheError) {
  ScopedTempDir dir;
  for (const std::string& folder : {dir / "missing", std::string("/proc/self/status")}) {
    SCOPED_TRACE(folder);
    testing::ScopedEnv tmpdir("TMPDIR", folder);
    try {
      MakeTempFileName();
      // Reached only when no error was raised; without it a call that succeeded would pass
      // unnoticed.
      ADD_FAILURE() << "a name was made";
    } catch (const NoTempFileError& e) {
      EXPECT_EQ(e.folder(), folder);
      EXPECT_NE(e.number(), 0);
    }
  }
}

// The cases fix the order of lookup: a non-empty TMPDIR wins, then a non-empty TMP, then "/tmp".
// In the last case the error must name the folder from TMP, not the empty TMPDIR.
TEST(MakeTempFileNameTest, AnEmptyVariableCountsAsUnsetAndTheFolderNamedIsTheOneUsed) {
  ScopedTempDir dir;
  const std::string missing = dir / "missing";
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir, tmp;
    std::string folder;  // where the file is made, or the folder the error names
    bool made;
  } cases[] = {
      {"TMPDIR names the folder", dir.path(), std::nullopt, dir.path(), true},
      {"an empty TMPDIR gives the default", "", std::nullopt, "/tmp", true},
      {"an empty TMPDIR lets TMP speak", "", dir.path(), dir.path(), true},
      {"both empty", "", "", "/tmp", true},
      {"the folder really tried is named", "", missing, missing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    testing::ScopedEnv tmp("TMP", c.tmp);
    // These two are kept unset in every case, so that values from the surrounding environment
    // cannot affect the outcome.
    testing::ScopedEnv temp("TEMP", std::nullopt);
    testing::ScopedEnv tempdir("TEMPDIR", std::nullopt);
    try {
      // A file made in "/tmp" lies outside `dir`, so it is unlinked by hand below.
      const std::string made = MakeTempFileName();
      EXPECT_TRUE(c.made);
      // The 3 added characters are "/wz": for "/tmp" the first 4 + 3 = 7 characters must be
      // "/tmp/wz".
      EXPECT_EQ(made.substr(0, c.folder.size() + 3), c.folder + "/wz");
      ::unlink(made.c_str());
    } catch (const NoTempFileError& e) {
      EXPECT_FALSE(c.made);
      EXPECT_EQ(e.folder(), c.folder);
    }
  }
}

// The sizes probe the block arithmetic: 32768 leaves no remainder, 32769 gives a 1-byte remainder
// and one block, and 3 MB + 123 gives 123 bytes and 96 blocks. The longer destination must be cut,
// since its old tail would otherwise survive.
TEST(CopyFileDataTest, CopiesEveryByteInPlace) {
  struct Case {
    const char* name;
    size_t source_size;
    std::optional<size_t> destination_size;  // nullopt: no destination yet
  } cases[] = {
      {"empty source", 0, 100},
      {"exactly one block", 32768, 0},
      {"one block and one byte", 32769, 32769},
      {"a few MB onto a shorter file", 3 * 1024 * 1024 + 123, 40000},
      {"onto a longer file", 50000, 5 * 1024 * 1024},
      {"onto a missing file", 70000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps the "missing file" destination truly missing.
    ScopedTempDir dir;
    const std::string source = PatternBytes(c.source_size);
    WriteFile(dir / "source", source);
    if (c.destination_size) WriteFile(dir / "destination", std::string(*c.destination_size, 'z'));
    EventCounter events;
    const auto out = CopyFileData(dir / "source", dir / "destination");
    EXPECT_EQ(out.result, static_cast<JobResult>(c.source_size));
    // Compared as a bool, so a mismatch does not print megabytes of content.
    EXPECT_TRUE(ReadFile(dir / "destination") == source);
    EXPECT_EQ(ReadFile(dir / "source"), source);
    // One pass per copy whatever its size, even for an empty source or one of many blocks.
    EXPECT_EQ(events.passes, 1);
  }
}

// The source is opened before the destination is touched, so a bad source must cost the
// destination nothing.
TEST(CopyFileDataTest, AnUnreadableSourceLeavesTheDestinationAlone) {
  ScopedTempDir dir;
  WriteFile(dir / "destination", "precious");
  ::mkdir((dir / "folder").c_str(), 0755);
  // A missing file gives 53, a missing folder on the way to it 76, and a folder in place of a file
  // 75, all negated.
  struct Case {
    const char* name;
    std::string source;
    JobResult result;
  } cases[] = {
      {"missing source", dir / "missing", -53},
      {"source under a missing folder", dir / "none/missing", -76},
      {"source is a folder", dir / "folder", -75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = CopyFileData(c.source, dir / "destination");
    EXPECT_EQ(out.result, c.result);
    EXPECT_FALSE(out.destination_changed);
    EXPECT_EQ(ReadFile(dir / "destination"), "precious");
  }
}

// A destination that refuses the open must be reported as unchanged; one that opens but refuses
// writes must still give the disk-full error.
TEST(CopyFileDataTest, AnUnwritableDestinationIsReported) {
  ScopedTempDir dir;
  WriteFile(dir / "source", PatternBytes(100000));
  ::mkdir((dir / "folder").c_str(), 0755);
  const auto to_folder = CopyFileData(dir / "source", dir / "folder");
  EXPECT_EQ(to_folder.result, -75);
  EXPECT_FALSE(to_folder.destination_changed);

  // /dev/full takes the open and refuses every write with ENOSPC.
  const auto to_full = CopyFileData(dir / "source", "/dev/full");
  EXPECT_EQ(to_full.result, -61);

  // Root can open a 0444 file for writing, so the refusal would not occur.
  if (::geteuid() != 0) {
    WriteFile(dir / "readonly", "precious");
    ::chmod((dir / "readonly").c_str(), 0444);
    const auto to_readonly = CopyFileData(dir / "source", dir / "readonly");
    EXPECT_EQ(to_readonly.result, -70);
    EXPECT_FALSE(to_readonly.destination_changed);
    EXPECT_EQ(ReadFile(dir / "readonly"), "precious");
  }
}

// With 1000 bytes free, growing from 10 to 100000 needs 99990 and fails, growing from 10000 to
// 10500 needs 500 and fits, and shrinking needs none.
TEST(CopyFileDataTest, OnlyTheGrowthNeedsRoom) {
  testing::ScopedFreeSpace full(1000);
  struct Case {
    const char* name;
    size_t source_size, destination_size;
    JobResult result;
  } cases[] = {
      {"growth beyond the free room", 100000, 10, -61},
      {"growth within the free room", 10500, 10000, 10500},
      {"shrinking needs no room", 100000, 200000, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string source = PatternBytes(c.source_size);
    const std::string old(c.destination_size, 'z');
    WriteFile(dir / "source", source);
    WriteFile(dir / "destination", old);
    const auto out = CopyFileData(dir / "source", dir / "destination");
    EXPECT_EQ(out.result, c.result);
    // The room is checked before the first write, so a refused copy must leave the old bytes
    // whole.
    EXPECT_TRUE(ReadFile(dir / "destination") == (c.result < 0 ? old : source));
    if (c.result < 0) {
      EXPECT_FALSE(out.destination_changed);
    }
  }
}

TEST(DeleteFileRetryTest, Outcomes) {
  ScopedTempDir dir;
  WriteFile(dir / "file", "x");
  const auto deleted = DeleteFileRetry(dir / "file");
  EXPECT_EQ(deleted.status, DeleteStatus::kDeleted);
  EXPECT_FALSE(testing::PathExists(dir / "file"));

  // The same path again, now gone: a missing file is an error, not a deletion that succeeded.
  const auto missing = DeleteFileRetry(dir / "file");
  EXPECT_EQ(missing.status, DeleteStatus::kFailed);
  EXPECT_EQ(missing.error, 53);
}

// The hook recreates the file after every deletion, so each attempt finds it again until the limit
// is used up. That ends in kNotDeleted, since no system call failed.
TEST(DeleteFileRetryTest, GivesUpOnAFileThatKeepsComingBack) {
  ScopedTempDir dir;
  const std::string path = dir / "phoenix";
  WriteFile(path, "x");
  EventCounter events([&] { WriteFile(path, "x"); });
  const auto out = DeleteFileRetry(path);
  EXPECT_EQ(out.status, DeleteStatus::kNotDeleted);
  EXPECT_EQ(events.passes, kDeleteAttempts);
}

// Passes 1 to 32766 put the file back and pass 32767 does not, so the file must be looked for once
// more after the last pass.
TEST(DeleteFileRetryTest, AFileGoneOnTheLastAttemptCountsAsDeleted) {
  ScopedTempDir dir;
  const std::string path = dir / "phoenix";
  WriteFile(path, "x");
  int pass = 0;
  EventCounter events([&] {
    if (++pass < kDeleteAttempts) WriteFile(path, "x");
  });
  EXPECT_EQ(DeleteFileRetry(path).status, DeleteStatus::kDeleted);
  EXPECT_EQ(events.passes, kDeleteAttempts);
}

// Removing a name needs write permission on its folder, not on the file; mode 0555 takes that
// away, and the refusal is reported as error 70.
TEST(DeleteFileRetryTest, AFileInAProtectedFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may delete anywhere";
  ScopedTempDir dir;
  ::mkdir((dir / "locked").c_str(), 0755);
  WriteFile(dir / "locked/file", "x");
  ::chmod((dir / "locked").c_str(), 0555);
  const auto out = DeleteFileRetry(dir / "locked/file");
  EXPECT_EQ(out.status, DeleteStatus::kFailed);
  EXPECT_EQ(out.error, 70);
}

}  // namespace
}  // namespace tavrel
