#include "files/kept_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "files/file_helpers.h"
#include "files/file_io.h"
#include "files/held_file.h"
#include "platform/errors.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::PathExists;
using testing::ReadFile;
using testing::ScopedTempDir;
using testing::WriteFile;

const LocalTime kTime{2026, 12, 22, 9, 5, 7};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(KeptFileTest, NamedAfterTheDatabaseAndTheTime) {
  EXPECT_EQ(KeptFileName("/srv/app.db", "damaged", kTime), "/srv/app.db.damaged-20261222-090507");
  EXPECT_EQ(KeptFileName("app.db", "compacted", {1999, 3, 20, 23, 59, 0}),
            "app.db.compacted-19990320-235900");
}

TEST(KeptFileTest, ACopyBesideTheDatabaseWithItsModeAndANewNameOnEachClash) {
  ScopedTempDir dir, temp;
  const std::string db = dir / "app.db";
  WriteFile(db, "database");
  ::chmod(db.c_str(), 0640);
  WriteFile(temp / "source", "the copy");
  // Someone's link at the first name is a clash, not a way to write elsewhere.
  ::symlink((temp / "elsewhere").c_str(), (db + ".damaged-20261222-090507").c_str());

  const std::string second = KeepBeside(db, temp / "source", "", "damaged", kTime);
  EXPECT_EQ(second, db + ".damaged-20261222-090507-2");
  EXPECT_EQ(ReadFile(second), "the copy");
  EXPECT_EQ(ModeOf(second), 0640u);
  EXPECT_FALSE(PathExists(temp / "elsewhere"));
  EXPECT_EQ(ReadFile(temp / "source"), "the copy");

  EXPECT_EQ(KeepBeside(db, temp / "source", "", "damaged", kTime),
            second.substr(0, second.size() - 1) + "3");
}

// The system's disk, in a process that kills itself once `limit` bytes have been copied.
class KilledMidCopy : public FileIo {
 public:
  explicit KilledMidCopy(uint64_t limit) : limit_(limit) {}
  ssize_t CopyRange(int from, int to, size_t size) override {
    return Counted(FileIo::CopyRange(from, to, std::min<size_t>(size, kStep)));
  }
  ssize_t Write(int fd, const void* data, size_t size) override {
    return Counted(FileIo::Write(fd, data, std::min<size_t>(size, kStep)));
  }

 private:
  static constexpr size_t kStep = 64 * 1024;
  ssize_t Counted(ssize_t n) {
    if (n > 0) copied_ += static_cast<uint64_t>(n);
    if (copied_ >= limit_) ::raise(SIGKILL);
    return n;
  }
  uint64_t limit_;
  uint64_t copied_ = 0;
};

TEST(KeptFileTest, AKillDuringACopyLeavesNoFileNamedLikeAWholeOne) {
  constexpr size_t kSize = 1 << 20;
  struct Case {
    const char* name;
    bool wal;
    uint64_t limit;
  } cases[] = {
      {"the file", false, kSize / 4},
      {"its wal", true, kSize / 4},
      {"the file, after its wal", true, kSize + kSize / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string db = dir / "app.db";
    WriteFile(db, testing::PatternBytes(kSize));
    std::vector<std::string> before = {db};
    if (c.wal) {
      WriteFile(db + "-wal", testing::PatternBytes(kSize));
      before.push_back(db + "-wal");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      KilledMidCopy io(c.limit);
      ScopedFileIo in_place(io);
      try {
        KeepBeside(db, db, c.wal ? db + "-wal" : "", "damaged", kTime);
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed mid-copy";
    std::vector<std::string> after = testing::FilesIn(dir.path());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
  }
}

// In a folder another user can write, her links at the kept file's names are clashes, never
// followed; the kept file, made by root, is the database owner's, with its mode.
TEST(KeptFileTest, AnotherUsersLinksAreNotFollowedAndTheKeptFileIsTheDatabaseOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, against another user";
  for (const auto& sharing : testing::kSharings) {
    SCOPED_TRACE(sharing.name);
    testing::SharedFolder shared(sharing.sharing);
    ScopedTempDir own;
    const std::string db = shared / "hers.db";
    WriteFile(db, "database");
    WriteFile(db + "-wal", "frames");
    testing::GiveToOtherUser(db);
    ASSERT_EQ(::chmod(db.c_str(), 0640), 0);
    const std::string base = KeptFileName(db, "damaged", kTime);
    const std::string target = own / "root-file";
    WriteFile(target, "root's own");
    for (const std::string& name : {base, base + "-2-wal"}) {
      ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
      testing::GiveToOtherUser(name);
    }
    const std::string kept = KeepBeside(db, db, db + "-wal", "damaged", kTime);
    EXPECT_EQ(kept, base + "-3");
    EXPECT_EQ(ReadFile(target), "root's own");
    for (const std::string& file : {kept, kept + "-wal"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, testing::kOtherUid);
      EXPECT_EQ(st.st_gid, testing::kOtherGid);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    EXPECT_EQ(ReadFile(kept), "database");
    EXPECT_EQ(ReadFile(kept + "-wal"), "frames");
    // Nothing but the database, its WAL, her links and the kept pair: no copy left unnamed.
    EXPECT_EQ(testing::FilesIn(shared.path()).size(), 6u);
  }
}

// Her folder on the way to the database, swapped for a link to another folder once the first kept
// copy is about to be made: a copy is made and named only in the folder the database lives in,
// never through her link.
TEST(KeptFileTest, AFolderSwappedForALinkMidCopyDoesNotMoveTheKeptFile) {
  struct Case {
    const char* name;
    bool wal;
    // With a WAL, the database is copied after the swap, by its path, which now leads through her
    // link: refused, and the WAL's copy, not yet named, goes with the job.
    bool kept;
  } cases[] = {{"the file alone", false, true}, {"the file after its wal", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::InEachSharedFolder([&](const std::string& shared) {
      const std::string hers = testing::MakeHerFolder(shared);
      const std::string db = hers + "/app.db";
      WriteFile(db, "database");
      if (c.wal) WriteFile(db + "-wal", "frames");
      if (::geteuid() == 0) testing::GiveToOtherUser(db);
      ScopedTempDir elsewhere;
      const std::string away = hers + ".away";
      bool swapped = false;
      testing::SwapBeforeFirstName io(
          [&] { swapped = testing::SwapFolderForLink(hers, away, elsewhere.path()); });
      std::string kept;
      int error = 0;
      {
        const HeldFile held(db);
        ScopedFileIo use(io);
        error = testing::ErrorOf(
            [&] { kept = KeepBeside(db, db, c.wal ? db + "-wal" : "", "damaged", kTime); });
      }
      ASSERT_TRUE(swapped);
      EXPECT_TRUE(testing::FilesIn(elsewhere.path()).empty());
      const std::string moved = away + "/app.db.damaged-20261222-090507";
      if (c.kept) {
        EXPECT_EQ(error, 0);
        EXPECT_EQ(kept, KeptFileName(db, "damaged", kTime));
        EXPECT_EQ(ReadFile(moved), "database");
        EXPECT_EQ(testing::FilesIn(away).size(), 2u);
      } else {
        EXPECT_NE(error, 0);
        EXPECT_EQ(testing::FilesIn(away).size(), 2u) << "a copy was left beside the database";
      }
    });
  }
}

TEST(KeptFileTest, AWalIsKeptAsTheKeptFilesWal) {
  ScopedTempDir dir;
  const std::string db = dir / "app.db";
  WriteFile(db, "database");
  WriteFile(db + "-wal", "frames");
  const std::string kept = KeepBeside(db, db, db + "-wal", "damaged", kTime);
  EXPECT_EQ(ReadFile(kept), "database");
  EXPECT_EQ(ReadFile(kept + "-wal"), "frames");
}

TEST(KeptFileTest, AMoveLeavesNoSource) {
  struct Case {
    const char* name;
    bool same_filesystem;
  } cases[] = {{"renamed on one filesystem", true}, {"copied across", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string db = dir / "app.db";
    WriteFile(db, "database");
    ::chmod(db.c_str(), 0604);
    // /dev/shm is another filesystem than the test folder on every ordinary machine.
    const std::string source = c.same_filesystem ? dir / "wz1.tmp" : "/dev/shm/tavrel-kept-test";
    WriteFile(source, "compacted");
    ::chmod(source.c_str(), 0600);
    const std::string kept = KeepBeside(db, source, "", "compacted", kTime, KeepHow::kMove);
    EXPECT_EQ(kept, db + ".compacted-20261222-090507");
    EXPECT_EQ(ReadFile(kept), "compacted");
    EXPECT_EQ(ModeOf(kept), 0604u);
    EXPECT_FALSE(PathExists(source));
    ::unlink(source.c_str());
  }
}

TEST(KeptFileTest, NoRoomIsSaidBeforeAByteIsWritten) {
  testing::ScopedFreeSpace full(1000);
  ScopedTempDir dir;
  const std::string db = dir / "app.db";
  WriteFile(db, std::string(64 * 1024, 'd'));
  try {
    KeepBeside(db, db, "", "damaged", kTime);
    FAIL() << "kept without room";
  } catch (const NotEnoughRoomError& e) {
    EXPECT_EQ(e.number(), 61);
    EXPECT_EQ(e.folder(), dir.path());
    EXPECT_EQ(e.missing(), 64u * 1024 - 1000);
  }
  EXPECT_EQ(testing::FilesIn(dir.path()).size(), 1u);
}

// The damaged original is kept with its WAL only while that WAL holds something; a file is kept
// once, whatever is asked after.
TEST(KeptOriginalTest, KeptWithItsWalOnlyWhenTheWalHoldsBytesAndOnlyOnce) {
  struct Case {
    const char* name;
    const char* wal;  // nullptr for none
    bool kept_with_wal;
  } cases[] = {
      {"no WAL", nullptr, false},
      {"an empty WAL", "", false},
      {"a WAL with frames", "frames", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string db = dir / "app.db";
    WriteFile(db, "damaged");
    if (c.wal) WriteFile(db + "-wal", c.wal);
    KeptOriginal original;
    original.KeepWithPendingWal(db);
    original.Keep(db);
    original.KeepWithPendingWal(db);
    const std::string kept = original.Release();
    ASSERT_NE(kept, "");
    EXPECT_EQ(ReadFile(kept), "damaged");
    EXPECT_EQ(PathExists(kept + "-wal"), c.kept_with_wal);
    if (c.kept_with_wal) {
      EXPECT_EQ(ReadFile(kept + "-wal"), c.wal);
    }
    // One kept file, and the database and its WAL as they were.
    EXPECT_EQ(testing::FilesIn(dir.path()).size(), (c.wal ? 2u : 1u) + (c.kept_with_wal ? 2u : 1u));
    EXPECT_EQ(ReadFile(db), "damaged");
  }
}

TEST(KeptOriginalTest, RemovedWithItsWalUnlessReleased) {
  ScopedTempDir dir;
  const std::string db = dir / "app.db";
  WriteFile(db, "damaged");
  WriteFile(db + "-wal", "frames");
  std::string kept;
  {
    KeptOriginal original;
    original.KeepWithPendingWal(db);
    ASSERT_EQ(testing::FilesIn(dir.path()).size(), 4u);
  }
  EXPECT_EQ(testing::FilesIn(dir.path()).size(), 2u);
  {
    KeptOriginal original;
    original.KeepWithPendingWal(db);
    kept = original.Release();
  }
  EXPECT_EQ(ReadFile(kept), "damaged");
  EXPECT_EQ(ReadFile(kept + "-wal"), "frames");
}

}  // namespace
}  // namespace tavrel
